// IntLinkedSet: an insertion-ordered, optionally bounded set of 32-bit
// integers (the text dictionary's announced hashes, URL hashes). Members are
// placed by a bucket hash keyed at process start (bucket_hash.h); an entry's
// HashCode is the member sign-extended.
//
// Thread safety: one mutex, held by Put*, Contains, Remove*, GetFirst/Last,
// KeyArray, Clear, ToString and Sort; Size, IsEmpty, IsFull and SetMax are
// atomics. Keys() walks the live order list a few locked elements at a time (see
// linked_core.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commonlib/util/hmap/bucket_hash.h"
#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap {

struct IntLinkedSetTraits {
  using Key = int32_t;
  using Probe = int32_t;
  static Key View(Key k) { return k; }
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept { return detail::IntBucketHash(static_cast<uint32_t>(p)); }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
  static void AppendKey(std::string& out, Key k) { out += std::to_string(k); }
  template <typename N>
  static uint64_t EntryHashCode(const N& n) {
    return Widen(detail::EntryKey(n));
  }
};

using IntLinkedSetry = detail::LinkedNode<IntLinkedSetTraits, detail::NoValue>;

class IntLinkedSet final : public detail::LinkedSetOps<IntLinkedSetTraits, IntLinkedSet> {
 public:
  // 101 buckets, load factor 0.75, threshold 75, unbounded.
  IntLinkedSet() = default;

  // On an empty set the integer 0 (not nullopt), as the package's callers
  // expect.
  std::optional<int32_t> RemoveFirst() { return RemoveEnd(true, 0); }
  std::optional<int32_t> RemoveLast() { return RemoveEnd(false, 0); }
  // The members in order; 0 after the end.
  std::unique_ptr<IntEnumer> Keys() const {
    return std::make_unique<detail::IntWalk<Core>>(
        core_, detail::KeyFns<Core, int32_t>(&detail::ExhaustedDefault<int32_t, Core>));
  }
};

inline std::shared_ptr<IntLinkedSet> NewIntLinkedSet() { return std::make_shared<IntLinkedSet>(); }

}  // namespace vondle::hmap
