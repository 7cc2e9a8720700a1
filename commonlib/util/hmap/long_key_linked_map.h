// LongKeyLinkedMap: an insertion-ordered map from 64-bit keys to values of
// type V; the open-transaction table is a bounded one keyed by transaction
// id and walked by other threads while transactions come and go. Keys are
// placed by a bucket hash keyed at process start (bucket_hash.h); an entry's
// HashCode is key XOR (key >> 32), all 64 bits.
//
// Thread safety as StringKeyLinkedMap (one mutex per map; Size, IsEmpty,
// IsFull and SetMax are atomics; walks copy a few elements per hold of the
// lock; see linked_core.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/util/hmap/bucket_hash.h"
#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap {

struct LongKeyLinkedTraits {
  using Key = int64_t;
  using Probe = int64_t;
  static Key View(Key k) { return k; }
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept {
    return detail::LongBucketHash(static_cast<uint64_t>(p));
  }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
  static void AppendKey(std::string& out, Key k) { out += std::to_string(k); }
  template <typename N>
  static uint64_t EntryHashCode(const N& n) {
    return static_cast<uint64_t>(detail::EntryKey(n) ^ (detail::EntryKey(n) >> 32));
  }
};

template <typename V>
using LongKeyLinkedEntry = detail::LinkedEntryOf<LongKeyLinkedTraits, V>;

template <typename V>
class LongKeyLinkedMap final
    : public detail::LinkedMapOps<LongKeyLinkedTraits, V, LongKeyLinkedMap<V>> {
  using Base = detail::LinkedMapOps<LongKeyLinkedTraits, V, LongKeyLinkedMap<V>>;
  using Core = typename Base::Core;

 public:
  LongKeyLinkedMap() : LongKeyLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // REQUIRES: buckets >= 1 and load_factor > 0 (NewLongKeyLinkedMap checks).
  LongKeyLinkedMap(int64_t buckets, float load_factor)
      : Base(buckets < 1 ? 1 : buckets, load_factor,
             ThresholdFor(buckets < 1 ? 1 : buckets, load_factor)) {}

  // The keys in order; 0 after the end.
  std::unique_ptr<LongEnumer> Keys() const {
    return std::make_unique<detail::LongWalk<Core>>(
        this->core_, detail::KeyFns<Core, int64_t>(&detail::ExhaustedDefault<int64_t, Core>));
  }

  template <typename Out>
  static Out Exhausted(Core& c) {
    return detail::ExhaustedDefault<Out>(c);
  }
};

template <typename V>
std::shared_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMapDefault() {
  return std::make_shared<LongKeyLinkedMap<V>>();
}

// init_capacity buckets (0 gives 1); null for a negative capacity or a load
// factor that is not positive.
template <typename V>
std::shared_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMap(int64_t init_capacity, float load_factor) {
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<LongKeyLinkedMap<V>>(detail::BucketsFor(init_capacity), load_factor);
}

}  // namespace vondle::hmap
