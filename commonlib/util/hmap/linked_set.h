// LinkedSet: an insertion-ordered, optionally bounded set of composite keys
// (LinkedKey, see linked_key.h); the topology node keeps its links in two.
//
// Thread safety as IntLinkedSet: one mutex for every lookup and change,
// atomics for Size/IsEmpty/IsFull/SetMax, Keys() walks a few locked elements at a
// time. The keys' Hash and Equals run under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commonlib/util/hmap/linked_core.h"
#include "commonlib/util/hmap/linked_key.h"

namespace vondle::hmap {

// Put*, Remove and RemoveFirst/RemoveLast return the argument key (not the
// stored one).
template <typename K = std::shared_ptr<const LinkedKey>>
class LinkedSet final : public detail::LinkedSetOps<detail::LinkedKeyTraits<K>, LinkedSet<K>> {
  using Base = detail::LinkedSetOps<detail::LinkedKeyTraits<K>, LinkedSet<K>>;
  using Core = typename Base::Core;

 public:
  LinkedSet() = default;

  // The removed key; nullopt on an empty set.
  std::optional<K> RemoveFirst() { return this->RemoveEnd(true, std::nullopt); }
  std::optional<K> RemoveLast() { return this->RemoveEnd(false, std::nullopt); }
  // The keys in order; an empty key after the end.
  std::unique_ptr<Enumeration<K>> Keys() const {
    return std::make_unique<detail::ElementWalk<Core, K>>(
        this->core_, detail::KeyFns<Core, K>(&detail::ExhaustedDefault<K, Core>));
  }
};

template <typename K = std::shared_ptr<const LinkedKey>>
std::shared_ptr<LinkedSet<K>> NewLinkedSet() {
  return std::make_shared<LinkedSet<K>>();
}

}  // namespace vondle::hmap
