/*
 * Keeps the members as keys of the bucket core with an empty value type, locking one mutex around
 * each lookup, change or copy. Size reads an atomic, so methods can call it while they hold the
 * mutex.
 */
#include "commonlib/util/hmap/int_set.h"

#include <fmt/format.h>

#include <iterator>

namespace vondle::hmap {

bool IntSet::Put(int32_t value) {
  std::lock_guard<std::mutex> l(mu_);
  if (core_.FindLocked(value) != nullptr) return false;
  core_.InsertLocked(value, {});
  return true;
}

// Locks once per value, so other threads can see a partly added batch; repeated values change
// nothing.
void IntSet::PutAll(std::span<const int32_t> values) {
  for (int32_t v : values) Put(v);
}

bool IntSet::Contains(int32_t value) const {
  std::lock_guard<std::mutex> l(mu_);
  return core_.FindLocked(value) != nullptr;
}

int32_t IntSet::Remove(int32_t value) {
  std::unique_ptr<Core::Node> removed;  // freed after the lock
  std::lock_guard<std::mutex> l(mu_);
  removed = core_.RemoveLocked(value);
  // Removing the member 0 also returns 0, so the result can't tell that from a miss.
  return removed != nullptr ? value : 0;
}

void IntSet::Clear() { core_.Clear(mu_); }

std::unique_ptr<IntEnumer> IntSet::Values() const {
  std::vector<int32_t> members;
  {
    std::lock_guard<std::mutex> l(mu_);
    members.reserve(static_cast<size_t>(Size()));
    core_.ForEachLocked([&](const Core::Node& n) { members.push_back(n.key); });
  }
  return std::make_unique<detail::SnapshotInts>(std::move(members), nullptr);
}

std::string IntSet::ToString() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out = "{";
  bool first = true;
  core_.ForEachLocked([&](const Core::Node& n) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", n.key);
  });
  out += '}';
  return out;
}

int64_t IntSet::BucketCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int64_t>(core_.table.size());
}

}  // namespace vondle::hmap
