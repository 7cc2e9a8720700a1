// IntKeyLinkedMap: an insertion-ordered map from 32-bit keys to values of
// type V (usually std::shared_ptr<T>); IntMapValue and the meters keep theirs
// in one. Keys are placed by a bucket hash keyed at process start
// (bucket_hash.h), so no peer can pick keys that share a chain; an entry's
// HashCode is key XOR (key >> 31).
//
// Thread safety as StringKeyLinkedMap (one mutex per map; Size, IsEmpty,
// IsFull and SetMax are atomics; walks copy a few elements per hold of the
// lock; see linked_core.h).
// KeyArray, GetKeySet, ToKeySet, ToString and ToFormatString run under one
// hold of the lock. Exhausted walks raise std::out_of_range("no more next").
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include "commonlib/util/hmap/bucket_hash.h"
#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap {

struct IntKeyLinkedTraits {
  using Key = int32_t;
  using Probe = int32_t;
  static Key View(Key k) { return k; }
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept { return detail::IntBucketHash(static_cast<uint32_t>(p)); }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
  static void AppendKey(std::string& out, Key k) { out += std::to_string(k); }
  template <typename E>
  static uint64_t EntryHashCode(const E& e) {
    return Widen(e.GetKey() ^ (e.GetKey() >> 31));
  }
};

template <typename V>
using IntKeyLinkedEntry = detail::LinkedEntryOf<IntKeyLinkedTraits, V>;

template <typename V>
class IntKeyLinkedMap final
    : public detail::LinkedMapOps<IntKeyLinkedTraits, V, IntKeyLinkedMap<V>> {
  using Base = detail::LinkedMapOps<IntKeyLinkedTraits, V, IntKeyLinkedMap<V>>;
  using Core = typename Base::Core;

 public:
  IntKeyLinkedMap() : IntKeyLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // REQUIRES: buckets >= 1 and load_factor > 0 (NewIntKeyLinkedMap checks).
  IntKeyLinkedMap(int64_t buckets, float load_factor)
      : Base(buckets < 1 ? 1 : buckets, load_factor,
             ThresholdFor(buckets < 1 ? 1 : buckets, load_factor)) {}

  std::unique_ptr<IntEnumer> Keys() const {
    return std::make_unique<detail::IntWalk<Core>>(
        this->core_, detail::KeyFns<Core, int32_t>(&detail::ExhaustedThrow<int32_t, Core>));
  }
  // The enumerator that Values() returns.
  std::unique_ptr<Enumeration<V>> ValueIterator() const { return this->Values(); }

  // Moves a present key to the end (unless it is last already) and returns
  // its value; an empty value, moving nothing, for an absent key.
  V GetLRU(int32_t key) {
    detail::TableLock l(this->core_->mu);
    auto* n = this->core_->FindLocked(key);
    if (n == nullptr) return V{};
    this->core_->PlaceLocked(n, PUT_FORCE_LAST);
    return n->value;
  }
  // True when some entry's value equals `value` (references by identity),
  // examining the buckets from the last to the first. A null argument raises
  // std::invalid_argument("Value is Nil").
  bool ContainsValue(const V& value) const {
    if constexpr (requires { value == nullptr; }) {
      if (value == nullptr) throw std::invalid_argument("Value is Nil");
    }
    detail::TableLock l(this->core_->mu);
    const auto& core = *this->core_;
    for (size_t i = core.table.size(); i-- > 0;) {
      for (const Node* n = core.ChainHeadLocked(i); n != nullptr; n = core.ChainNextLocked(n)) {
        if (n->value == value) return true;
      }
    }
    return false;
  }
  // A new unbounded IntLinkedSet of the keys in order.
  std::shared_ptr<IntLinkedSet> GetKeySet() const {
    auto set = NewIntLinkedSet();
    for (int32_t k : this->KeyArray()) set->Put(k);
    return set;
  }
  // The keys as a list running from the last key to the first.
  std::list<int32_t> ToKeySet() const {
    std::list<int32_t> out;
    for (int32_t k : this->KeyArray()) out.push_front(k);
    return out;
  }
  // As ToString, with a line feed after every entry.
  std::string ToFormatString() const {
    detail::TableLock l(this->core_->mu);
    return this->core_->ToStringLocked("\n");
  }

  template <typename Out>
  static Out Exhausted(Core& c) {
    return detail::ExhaustedThrow<Out>(c);
  }

 private:
  using Node = typename Core::Node;
};

template <typename V>
std::shared_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMapDefault() {
  return std::make_shared<IntKeyLinkedMap<V>>();
}

// init_capacity buckets (0 gives 1); null for a negative capacity or a load
// factor that is not positive.
template <typename V>
std::shared_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMap(int64_t init_capacity, float load_factor) {
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<IntKeyLinkedMap<V>>(detail::BucketsFor(init_capacity), load_factor);
}

}  // namespace vondle::hmap
