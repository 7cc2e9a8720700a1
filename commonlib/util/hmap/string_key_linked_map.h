// StringKeyLinkedMap: an insertion-ordered map from text keys to values of
// type V (usually std::shared_ptr<T>: the map keeps the object it is given).
//
// Thread safety: one mutex per map, held for each whole lookup and change
// (Put*, Get, ContainsKey, Remove*, the first/last accessors, KeyArray,
// Clear, Sort, ToString). Size, IsEmpty, IsFull and SetMax read or write
// atomics without it. Keys(), Values() and Entries() walk the live order list,
// copying a few elements per hold of the lock (see linked_core.h for what a
// walker observes); an entry carries its value as the walk found it, and its
// SetValue reaches the map under the lock. An enumerator may outlive the map.
// Lookups take std::string_view and allocate nothing.
//
// Keys are placed by a bucket hash keyed at process start (bucket_hash.h),
// not by HashStr: the order of the walks is insertion order either way, and
// no peer can pick keys that share a chain. An entry's HashCode is still the
// HashStr of its key, sign-extended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hmap/bucket_hash.h"
#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap {

struct StringKeyTraits {
  using Key = std::string;
  using Probe = std::string_view;
  static Probe View(const Key& k) { return k; }
  static Key Make(Probe p) { return Key(p); }
  static uint64_t Hash(Probe p) noexcept { return detail::TextBucketHash(p); }
  static bool Equal(const Key& stored, Probe p) noexcept { return stored == p; }
  static void AppendKey(std::string& out, const Key& k) { out += k; }
  // The text hash, sign-extended to 64 bits.
  template <typename N>
  static uint64_t EntryHashCode(const N& n) {
    return Widen(hash::HashStr(detail::EntryKey(n)));
  }
};

template <typename V>
using StringKeyLinkedEntry = detail::LinkedEntryOf<StringKeyTraits, V>;

template <typename V>
class StringKeyLinkedMap final
    : public detail::LinkedMapOps<StringKeyTraits, V, StringKeyLinkedMap<V>> {
  using Base = detail::LinkedMapOps<StringKeyTraits, V, StringKeyLinkedMap<V>>;
  using Core = typename Base::Core;

 public:
  // 101 buckets, load factor 0.75, threshold 75, unbounded.
  StringKeyLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR, 75) {}

  // The keys in order; an exhausted walk gives the empty text.
  std::unique_ptr<StringEnumer> Keys() const {
    return std::make_unique<detail::StringWalk<Core>>(
        this->core_,
        detail::KeyFns<Core, std::string>(&detail::ExhaustedDefault<std::string, Core>));
  }

  template <typename Out>
  static Out Exhausted(Core& c) {
    return detail::ExhaustedDefault<Out>(c);
  }
};

template <typename V>
std::shared_ptr<StringKeyLinkedMap<V>> NewStringKeyLinkedMap() {
  return std::make_shared<StringKeyLinkedMap<V>>();
}

}  // namespace vondle::hmap
