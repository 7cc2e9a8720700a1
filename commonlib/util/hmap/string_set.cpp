/*
 * Pools texts in one table guarded by mu_. Put, Contains and Remove settle the empty text before
 * locking, so it never reaches the table, then call the core's Locked methods with the mutex held.
 * Keys copies the characters out under the lock, so its walk misses later changes.
 */
#include "commonlib/util/hmap/string_set.h"

#include <vector>

namespace vondle::hmap {

namespace {
// Allocated once and never deleted, so the reference stays valid even during static destruction.
const StringSet::Text& EmptyText() {
  static const auto* empty = new StringSet::Text(std::make_shared<const std::string>());
  return *empty;
}
}  // namespace

StringSet::Text StringSet::Put(std::string_view text) {
  if (text.empty()) return EmptyText();
  std::lock_guard<std::mutex> l(mu_);
  if (const auto* n = core_.FindLocked(text)) return n->key;
  return core_.InsertLocked(text, {})->key;
}

bool StringSet::Contains(std::string_view text) const {
  if (text.empty()) return false;
  std::lock_guard<std::mutex> l(mu_);
  return core_.FindLocked(text) != nullptr;
}

bool StringSet::Remove(std::string_view text) {
  if (text.empty()) return false;
  // Declared before the guard because locals are destroyed in reverse order.
  std::unique_ptr<Core::Node> removed;  // freed after the lock
  std::lock_guard<std::mutex> l(mu_);
  removed = core_.RemoveLocked(text);
  return removed != nullptr;
}

void StringSet::Clear() { core_.Clear(mu_); }

std::unique_ptr<StringEnumer> StringSet::Keys() const {
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> l(mu_);
    texts.reserve(static_cast<size_t>(Size()));
    core_.ForEachLocked([&](const Core::Node& n) { texts.push_back(*n.key); });
  }
  return std::make_unique<detail::SnapshotStrings>(std::move(texts));
}

int64_t StringSet::BucketCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int64_t>(core_.table.size());
}

}  // namespace vondle::hmap
