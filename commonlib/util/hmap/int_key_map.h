// IntKeyMap: an unordered map from 32-bit keys to values of type V (usually
// std::shared_ptr<T>). The statistics records write their sub-records in its
// walk order, so the bucket scheme is fixed: see plain_core.h; keys spread by
// the supplemental hash.
//
// Thread safety: one mutex, held by every lookup and change and by KeyArray;
// Size is atomic. Keys(), Values() and Entries() copy the table under the
// lock when they are made and walk the copy; an entry they hand out reaches
// the table under its lock through SetValue. ToString, ToFormatString and
// PutAll lock only inside Entries and each Put. Removed and cleared entries
// are freed after the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/util/hmap/plain_core.h"
#include "commonlib/util/hmap/value_text.h"

namespace vondle::hmap {
namespace detail {

// The lock and buckets of an IntKeyMap, shared with the entries that its
// walks hand out so that their SetValue reaches the table.
template <typename V>
struct IntKeyShared {
  IntKeyShared(int64_t buckets, float load_factor) : core(buckets, load_factor) {}
  mutable std::mutex mu;
  PlainCore<IntSupplementalTraits, V> core;  // guarded by mu
};

}  // namespace detail

// A (key, value) pair of an IntKeyMap, as its Entries() walk hands it out:
// the value as the walk found it.
template <typename V>
struct IntKeyEntry {
  int32_t Key = 0;
  V Value{};
  // The table the entry was walked from; none for an entry made by hand.
  std::weak_ptr<detail::IntKeyShared<V>> Owner{};

  int32_t GetKey() const { return Key; }
  const V& GetValue() const { return Value; }
  // A null value is refused: the old value stays and an empty value is
  // returned. Otherwise stores v in this entry and, under the table's lock,
  // in the table's entry for the key while the key is there; returns the
  // previous value (the table's when it was reached).
  V SetValue(V v) {
    if constexpr (requires { v == nullptr; }) {
      if (v == nullptr) return V{};
    }
    V previous{};
    bool reached = false;
    if (auto table = Owner.lock()) {
      std::lock_guard<std::mutex> l(table->mu);
      if (auto* n = table->core.FindLocked(Key)) {
        previous = std::exchange(n->value, v);
        reached = true;
      }
    }
    V own = std::exchange(Value, std::move(v));
    return reached ? std::move(previous) : std::move(own);
  }
  bool Equals(const IntKeyEntry& o) const { return Key == o.Key; }
  uint64_t HashCode() const { return Widen(Key); }
  std::string ToString() const {
    std::string out = std::to_string(Key);
    out += '=';
    AppendText(out, Value);
    return out;
  }
};

template <typename V>
class IntKeyMap final {
 public:
  using Entry = IntKeyEntry<V>;

  // REQUIRES: buckets >= 1 and load_factor > 0 (NewIntKeyMap checks them).
  IntKeyMap(int64_t buckets, float load_factor)
      : s_(std::make_shared<Shared>(buckets < 1 ? 1 : buckets, load_factor)) {}
  IntKeyMap(const IntKeyMap&) = delete;
  IntKeyMap& operator=(const IntKeyMap&) = delete;

  // Previous value; an empty value for a new key.
  V Put(int32_t key, V value) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto* n = s_->core.FindLocked(key)) return std::exchange(n->value, std::move(value));
    s_->core.InsertLocked(key, std::move(value));
    return V{};
  }
  V Get(int32_t key) const {
    std::lock_guard<std::mutex> l(s_->mu);
    const auto* n = s_->core.FindLocked(key);
    return n != nullptr ? n->value : V{};
  }
  bool ContainsKey(int32_t key) const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->core.FindLocked(key) != nullptr;
  }
  // True when some entry holds a value equal to `value` (references compare
  // by identity).
  bool ContainsValue(const V& value) const {
    std::lock_guard<std::mutex> l(s_->mu);
    bool found = false;
    s_->core.ForEachLocked(
        [&](const typename Core::Node& n) { found = found || n.value == value; });
    return found;
  }
  V Remove(int32_t key) {
    std::unique_ptr<typename Core::Node> n;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      n = s_->core.RemoveLocked(key);
    }
    return n != nullptr ? std::move(n->value) : V{};
  }

  // Walks in walk order; after the end NextInt raises "Panic NextInt no more
  // next" and NextElement "Panic NextElement no more next" (std::out_of_range).
  std::unique_ptr<IntEnumer> Keys() const {
    return std::make_unique<detail::SnapshotInts>(KeyArray(), "Panic NextInt no more next");
  }
  std::unique_ptr<Enumeration<V>> Values() const {
    std::vector<V> values;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      values.reserve(static_cast<size_t>(Size()));
      s_->core.ForEachLocked([&](const typename Core::Node& n) { values.push_back(n.value); });
    }
    return std::make_unique<detail::SnapshotElements<V>>(std::move(values),
                                                         "Panic NextElement no more next");
  }
  std::unique_ptr<Enumeration<Entry>> Entries() const {
    return std::make_unique<detail::SnapshotElements<Entry>>(EntryArray(),
                                                             "Panic NextElement no more next");
  }
  std::vector<int32_t> KeyArray() const {
    std::lock_guard<std::mutex> l(s_->mu);
    std::vector<int32_t> keys;
    keys.reserve(static_cast<size_t>(Size()));
    s_->core.ForEachLocked([&](const typename Core::Node& n) { keys.push_back(n.key); });
    return keys;
  }
  // Puts every entry of `other` in its walk order; nothing for null.
  void PutAll(const IntKeyMap* other) {
    if (other == nullptr) return;
    for (auto& e : other->EntryArray()) Put(e.Key, std::move(e.Value));
  }
  void Clear() { s_->core.Clear(s_->mu); }
  int64_t Size() const { return s_->core.count.load(std::memory_order_relaxed); }

  // "{k=v, k=v}" in walk order.
  std::string ToString() const {
    std::string out = "{";
    bool first = true;
    for (const auto& e : EntryArray()) {
      if (!first) out += ", ";
      first = false;
      out += e.ToString();
    }
    out += '}';
    return out;
  }
  // "{\n", then "\tk=v\n" per entry, then "}".
  std::string ToFormatString() const {
    std::string out = "{\n";
    for (const auto& e : EntryArray()) {
      out += '\t';
      out += e.ToString();
      out += '\n';
    }
    out += '}';
    return out;
  }

  int64_t BucketCount() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return static_cast<int64_t>(s_->core.table.size());
  }
  int64_t Threshold() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->core.threshold;
  }

 private:
  using Core = detail::PlainCore<detail::IntSupplementalTraits, V>;

  std::vector<Entry> EntryArray() const {
    std::lock_guard<std::mutex> l(s_->mu);
    std::vector<Entry> out;
    out.reserve(static_cast<size_t>(Size()));
    s_->core.ForEachLocked([&](const typename Core::Node& n) {
      out.push_back(Entry{n.key, n.value, s_});
    });
    return out;
  }

  using Shared = detail::IntKeyShared<V>;
  std::shared_ptr<Shared> s_;
};

// A table of init_capacity buckets (0 gives 1); null for a negative capacity
// or a load factor that is not positive.
template <typename V>
std::shared_ptr<IntKeyMap<V>> NewIntKeyMap(int64_t init_capacity, float load_factor) {
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<IntKeyMap<V>>(detail::BucketsFor(init_capacity), load_factor);
}

}  // namespace vondle::hmap
