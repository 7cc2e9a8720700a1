/*
 * Implements the map's operations as short critical sections that take the shared mutex, then look
 * up, change or walk the bucket core through its Locked functions. A hit is updated in place, and
 * a miss in Put, Get or Remove answers with NONE. Walks run over vectors copied under the lock, so
 * iterating later needs no lock. The mutex is not recursive: code that holds it may call Size,
 * which reads an atomic, but not Put or KeyArray, which lock it again.
 */
#include "commonlib/util/hmap/int_int_map.h"

#include <fmt/format.h>

#include <iterator>

namespace vondle::hmap {

namespace {
// Adds modulo 2^32 through unsigned arithmetic, because signed overflow is undefined: 2147483647 +
// 1 gives -2147483648.
int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
}  // namespace

int32_t IntIntEntry::SetValue(int32_t v) {
  // The local shared_ptr keeps the mutex alive until the guard, declared after it, has released
  // it, even if the map is destroyed meanwhile.
  if (auto table = owner.lock()) {
    std::lock_guard<std::mutex> l(table->mu);
    if (auto* n = table->core.FindLocked(key)) {
      value = v;
      return std::exchange(n->value, v);
    }
  }
  // Reached when the table is gone or no longer has the key: only this entry changes, and nothing
  // is inserted again.
  return std::exchange(value, v);
}

std::string IntIntEntry::ToString() const { return fmt::format("{}={}", key, value); }

int32_t IntIntMap::Put(int32_t key, int32_t value) {
  std::lock_guard<std::mutex> l(s_->mu);
  if (auto* n = s_->core.FindLocked(key)) return std::exchange(n->value, value);
  s_->core.InsertLocked(key, value);
  return NONE.load(std::memory_order_relaxed);
}

int32_t IntIntMap::Get(int32_t key) const {
  std::lock_guard<std::mutex> l(s_->mu);
  const auto* n = s_->core.FindLocked(key);
  // A stored value equal to NONE looks the same as a missing key here; ContainsKey tells them
  // apart.
  return n != nullptr ? n->value : NONE.load(std::memory_order_relaxed);
}

int32_t IntIntMap::Add(int32_t key, int32_t value) {
  std::lock_guard<std::mutex> l(s_->mu);
  // With 5 stored, Add(key, 3) stores 8 and returns 5, whereas AddIfExist returns 8. The sum is
  // computed before the exchange overwrites the value.
  if (auto* n = s_->core.FindLocked(key)) return std::exchange(n->value, WrapAdd(n->value, value));
  s_->core.InsertLocked(key, value);
  return value;
}

int32_t IntIntMap::AddIfExist(int32_t key, int32_t value) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto* n = s_->core.FindLocked(key);
  if (n == nullptr) return 0;
  n->value = WrapAdd(n->value, value);
  return n->value;
}

int32_t IntIntMap::Remove(int32_t key) {
  std::unique_ptr<Core::Node> n;  // freed after the lock
  std::lock_guard<std::mutex> l(s_->mu);
  n = s_->core.RemoveLocked(key);
  return n != nullptr ? n->value : NONE.load(std::memory_order_relaxed);
}

bool IntIntMap::ContainsKey(int32_t key) const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->core.FindLocked(key) != nullptr;
}

bool IntIntMap::ContainsValue(int32_t value) const {
  std::lock_guard<std::mutex> l(s_->mu);
  bool found = false;
  s_->core.ForEachLocked([&](const Core::Node& n) { found = found || n.value == value; });
  return found;
}

std::vector<IntIntEntry> IntIntMap::SnapshotLocked() const {
  std::vector<IntIntEntry> out;
  out.reserve(static_cast<size_t>(Size()));
  s_->core.ForEachLocked([&](const Core::Node& n) { out.push_back({n.key, n.value, s_}); });
  return out;
}

std::unique_ptr<IntEnumer> IntIntMap::Keys() const {
  return std::make_unique<detail::SnapshotInts>(KeyArray(), "no more next int");
}

std::unique_ptr<IntEnumer> IntIntMap::Values() const {
  return std::make_unique<detail::SnapshotInts>(ValueArray(), "no more next int");
}

std::unique_ptr<Enumeration<IntIntEntry>> IntIntMap::Entries() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return std::make_unique<detail::SnapshotElements<IntIntEntry>>(SnapshotLocked(), "no more next");
}

std::vector<int32_t> IntIntMap::KeyArray() const {
  std::lock_guard<std::mutex> l(s_->mu);
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(Size()));
  s_->core.ForEachLocked([&](const Core::Node& n) { out.push_back(n.key); });
  return out;
}

std::vector<int32_t> IntIntMap::ValueArray() const {
  std::lock_guard<std::mutex> l(s_->mu);
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(Size()));
  s_->core.ForEachLocked([&](const Core::Node& n) { out.push_back(n.value); });
  return out;
}

// The comparison runs with the mutex held, so it must not call this map's locking methods, or the
// thread would block on itself.
void IntIntMap::Sort(const std::function<bool(int32_t, int32_t)>& less) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->core.SortLocked(less);
}

void IntIntMap::ToBytes(io::DataOutputX& out) const {
  std::lock_guard<std::mutex> l(s_->mu);
  out.WriteDecimal(Size());
  s_->core.ForEachLocked([&](const Core::Node& n) {
    out.WriteDecimal(n.key);
    out.WriteDecimal(n.value);
  });
}

IntIntMap& IntIntMap::ToObject(io::DataInputX& in) {
  // A zero or negative count reads no pairs. Existing entries are kept, and a key that is repeated
  // or already present takes the value read last.
  const int64_t count = in.ReadDecimal();
  // Every pair takes at least two bytes, so the loop ends with the input.
  for (int64_t i = 0; i < count; ++i) {
    // Keeps the low 32 bits of the decoded number: 4294967295 becomes -1.
    const auto key = static_cast<int32_t>(static_cast<uint64_t>(in.ReadDecimal()));
    const auto value = static_cast<int32_t>(static_cast<uint64_t>(in.ReadDecimal()));
    // Put locks per pair, so other threads can see or change a partly loaded table.
    Put(key, value);
  }
  return *this;
}

void IntIntMap::Clear() { s_->core.Clear(s_->mu); }

std::string IntIntMap::ToString() const {
  std::lock_guard<std::mutex> l(s_->mu);
  std::string out = "{";
  bool first = true;
  s_->core.ForEachLocked([&](const Core::Node& n) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}={}", n.key, n.value);
  });
  out += '}';
  return out;
}

int64_t IntIntMap::BucketCount() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return static_cast<int64_t>(s_->core.table.size());
}

int64_t IntIntMap::Threshold() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->core.threshold;
}

std::shared_ptr<IntIntMap> NewIntIntMap(int64_t init_capacity, float load_factor) {
  // A NaN load factor is refused too, since it does not compare greater than 0.
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<IntIntMap>(detail::BucketsFor(init_capacity), load_factor);
}

}  // namespace vondle::hmap
