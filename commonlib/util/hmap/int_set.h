// IntSet: an unordered set of 32-bit integers (the hashes of configured
// names, asked for membership on hot paths).
//
// Thread safety: one mutex, held by Put, Contains, Remove, Clear and
// ToString; Size is atomic. Values() walks a copy taken under the lock, so a
// walker may remove the members it has been handed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "commonlib/util/hmap/plain_core.h"

namespace vondle::hmap {

class IntSet final {
 public:
  // 101 buckets, load factor 0.75, threshold 75.
  IntSet() : core_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  IntSet(const IntSet&) = delete;
  IntSet& operator=(const IntSet&) = delete;

  // True when added, false when already a member.
  bool Put(int32_t value);
  void PutAll(std::span<const int32_t> values);
  bool Contains(int32_t value) const;
  // The value when it was a member; 0 otherwise.
  int32_t Remove(int32_t value);
  void Clear();
  // Members in walk order (bucket n-1 down to 0); 0 after the end.
  std::unique_ptr<IntEnumer> Values() const;
  int64_t Size() const { return core_.count.load(std::memory_order_relaxed); }
  std::string ToString() const;

  int64_t BucketCount() const;

 private:
  using Core = detail::PlainCore<detail::IntPlainTraits, detail::NoValue>;
  mutable std::mutex mu_;
  Core core_;  // guarded by mu_
};

inline std::shared_ptr<IntSet> NewIntSet() { return std::make_shared<IntSet>(); }

}  // namespace vondle::hmap
