// LinkedMap: an insertion-ordered map from composite keys (LinkedKey, see
// linked_key.h) to values of type V. K is a key object with Equals/Hash
// members or a std::shared_ptr to one (std::shared_ptr<const LinkedKey> for
// polymorphic keys).
//
// Thread safety as StringKeyLinkedMap. The keys' Hash and Equals run under
// the map's lock and must not call back into the map; a fault they raise
// leaves the map's lock released.
#pragma once

#include <cstdint>
#include <memory>

#include "commonlib/util/hmap/linked_core.h"
#include "commonlib/util/hmap/linked_key.h"

namespace vondle::hmap {

template <typename K, typename V>
using LinkedEntry = detail::LinkedEntryOf<detail::LinkedKeyTraits<K>, V>;

template <typename K, typename V>
class LinkedMap final
    : public detail::LinkedMapOps<detail::LinkedKeyTraits<K>, V, LinkedMap<K, V>> {
  using Base = detail::LinkedMapOps<detail::LinkedKeyTraits<K>, V, LinkedMap<K, V>>;
  using Core = typename Base::Core;

 public:
  LinkedMap() : LinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // REQUIRES: buckets >= 1 and load_factor > 0 (NewLinkedMap checks).
  LinkedMap(int64_t buckets, float load_factor)
      : Base(buckets < 1 ? 1 : buckets, load_factor,
             ThresholdFor(buckets < 1 ? 1 : buckets, load_factor)) {}

  // The keys in order; an empty key after the end.
  std::unique_ptr<Enumeration<K>> Keys() const {
    return std::make_unique<detail::ElementWalk<Core, K>>(
        this->core_, detail::KeyFns<Core, K>(&detail::ExhaustedDefault<K, Core>));
  }

  template <typename Out>
  static Out Exhausted(Core& c) {
    return detail::ExhaustedDefault<Out>(c);
  }
};

template <typename K, typename V>
std::shared_ptr<LinkedMap<K, V>> NewLinkedMapDefault() {
  return std::make_shared<LinkedMap<K, V>>();
}

// init_capacity buckets (0 gives 1); null for a negative capacity or a load
// factor that is not positive.
template <typename K, typename V>
std::shared_ptr<LinkedMap<K, V>> NewLinkedMap(int64_t init_capacity, float load_factor) {
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<LinkedMap<K, V>>(detail::BucketsFor(init_capacity), load_factor);
}

}  // namespace vondle::hmap
