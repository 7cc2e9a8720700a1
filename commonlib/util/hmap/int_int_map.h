// IntIntMap: an unordered map from 32-bit keys to 32-bit values, with a
// per-table NONE that stands for a missing key. The counter pack writes it in
// its walk order (ToBytes), so the bucket scheme is fixed: see plain_core.h.
//
// Thread safety: one mutex, held by every lookup and change and for the whole
// of ToBytes, KeyArray, ValueArray, Sort and ToString. Size, IsEmpty, IsFull,
// SetMax and NONE are atomics. Keys(), Values() and Entries() walk a copy
// taken under the lock when they are made; an entry they hand out reaches the
// table under its lock through SetValue. IsFull reports the bound; no
// operation enforces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/hmap/plain_core.h"

namespace vondle::hmap {
namespace detail {

// The lock and buckets of an IntIntMap, shared with the entries that its
// walks hand out so that their SetValue reaches the table.
struct IntIntShared {
  IntIntShared(int64_t buckets, float load_factor) : core(buckets, load_factor) {}
  mutable std::mutex mu;
  PlainCore<IntPlainTraits, int32_t> core;  // guarded by mu
};

}  // namespace detail

// A (key, value) pair of an IntIntMap, as its Entries() walk hands it out:
// the value as the walk found it.
struct IntIntEntry {
  int32_t key = 0;
  int32_t value = 0;
  // The table the entry was walked from; none for an entry made by hand.
  std::weak_ptr<detail::IntIntShared> owner{};

  int32_t GetKey() const { return key; }
  int32_t GetValue() const { return value; }
  // Stores v in this entry and, under the table's lock, in the table's entry
  // for the key while the key is there; returns the previous value (the
  // table's when it was reached).
  int32_t SetValue(int32_t v);
  bool Equals(const IntIntEntry& o) const { return key == o.key && value == o.value; }
  uint64_t HashCode() const { return Widen(key) ^ Widen(value); }
  std::string ToString() const;
};

class IntIntMap final {
 public:
  // 101 buckets, load factor 0.75, threshold 75.
  IntIntMap() : IntIntMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // REQUIRES: buckets >= 1 and load_factor > 0 (NewIntIntMap checks them).
  IntIntMap(int64_t buckets, float load_factor)
      : s_(std::make_shared<detail::IntIntShared>(buckets < 1 ? 1 : buckets, load_factor)) {}
  IntIntMap(const IntIntMap&) = delete;
  IntIntMap& operator=(const IntIntMap&) = delete;

  // Previous value; NONE for a new key.
  int32_t Put(int32_t key, int32_t value);
  int32_t Get(int32_t key) const;
  // Present key: stored += value (wrapping), previous stored value returned.
  // New key: added with value, and value returned.
  int32_t Add(int32_t key, int32_t value);
  // Present key: stored += value (wrapping), new stored value returned.
  // Missing key: nothing is added and 0 is returned (not NONE).
  int32_t AddIfExist(int32_t key, int32_t value);
  // The removed value; NONE for a missing key.
  int32_t Remove(int32_t key);
  bool ContainsKey(int32_t key) const;
  bool ContainsValue(int32_t value) const;

  // Walks in walk order; an exhausted NextInt raises "no more next int",
  // an exhausted NextElement "no more next" (std::out_of_range).
  std::unique_ptr<IntEnumer> Keys() const;
  std::unique_ptr<IntEnumer> Values() const;
  std::unique_ptr<Enumeration<IntIntEntry>> Entries() const;
  std::vector<int32_t> KeyArray() const;
  std::vector<int32_t> ValueArray() const;

  // Re-adds the entries in the order `less` gives their keys, each at the
  // head of its bucket. REQUIRES: less is a strict weak order; a throwing
  // less leaves the table unchanged.
  void Sort(const std::function<bool(int32_t, int32_t)>& less);

  // Decimal count, then (key, value) Decimals in walk order, under one hold
  // of the lock so that the count matches the pairs.
  void ToBytes(io::DataOutputX& out) const;
  // Reads the form of ToBytes and Puts each pair; returns this table. Raises
  // io::DecodeError on truncated input (the pairs read before stay).
  IntIntMap& ToObject(io::DataInputX& in);

  void Clear();
  int64_t Size() const { return s_->core.count.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Size() == 0; }
  bool IsFull() const {
    const int64_t m = max_.load(std::memory_order_relaxed);
    return m > 0 && Size() >= m;
  }
  IntIntMap& SetMax(int64_t max) {
    max_.store(max, std::memory_order_relaxed);
    return *this;
  }
  std::string ToString() const;

  int64_t BucketCount() const;
  int64_t Threshold() const;

  // The value that stands for a missing key; 0 at creation.
  std::atomic<int32_t> NONE{0};

 private:
  using Core = detail::PlainCore<detail::IntPlainTraits, int32_t>;
  std::vector<IntIntEntry> SnapshotLocked() const;

  std::shared_ptr<detail::IntIntShared> s_;
  std::atomic<int64_t> max_{0};
};

// A table of init_capacity buckets (0 gives 1); null for a negative capacity
// or a load factor that is not positive.
std::shared_ptr<IntIntMap> NewIntIntMap(int64_t init_capacity, float load_factor);
inline std::shared_ptr<IntIntMap> NewIntIntMapDefault() { return std::make_shared<IntIntMap>(); }

}  // namespace vondle::hmap
