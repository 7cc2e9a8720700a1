// IntLinkedSet: an insertion-ordered, optionally bounded set of 32-bit
// integers (the text dictionary's announced hashes, URL hashes).
//
// Thread safety: one mutex, held by Put*, Contains, Remove*, GetFirst/Last,
// KeyArray, Clear, ToString and Sort; Size, IsEmpty, IsFull and SetMax are
// atomics. Keys() walks the live order list one locked step at a time (see
// linked_core.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap {

struct IntLinkedSetTraits {
  using Key = int32_t;
  using Probe = int32_t;
  static Key View(Key k) { return k; }
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept { return Widen(p); }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
  static void AppendKey(std::string& out, Key k) { out += std::to_string(k); }
};

using IntLinkedSetry = detail::LinkedNode<IntLinkedSetTraits, detail::NoValue>;

class IntLinkedSet final {
  using Core = detail::LinkedCore<IntLinkedSetTraits, detail::NoValue>;

 public:
  // 101 buckets, load factor 0.75, threshold 75, unbounded.
  IntLinkedSet() : core_(std::make_shared<Core>(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR, 75)) {}
  IntLinkedSet(const IntLinkedSet&) = delete;
  IntLinkedSet& operator=(const IntLinkedSet&) = delete;

  // The member when it was present (PUT_LAST: it keeps its place); nullopt
  // when it was added at the end (after evicting from the front when full).
  std::optional<int32_t> Put(int32_t v) { return PutMode(v, PUT_LAST); }
  // As Put; a present member moves to the end.
  std::optional<int32_t> PutLast(int32_t v) { return PutMode(v, PUT_FORCE_LAST); }
  // A new member goes to the front (evicting from the end when full); a
  // present member moves to the front.
  std::optional<int32_t> PutFirst(int32_t v) { return PutMode(v, PUT_FORCE_FIRST); }
  bool Contains(int32_t v) const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FindLocked(v) != nullptr;
  }
  // The member when it was present; nullopt otherwise.
  std::optional<int32_t> Remove(int32_t v) {
    std::lock_guard<std::mutex> l(core_->mu);
    auto* n = core_->FindLocked(v);
    if (n == nullptr) return std::nullopt;
    core_->RemoveNodeLocked(n, {});
    return v;
  }
  // On an empty set the integer 0 (not nullopt), as the package's callers
  // expect; the test and the removal run under one hold of the lock.
  std::optional<int32_t> RemoveFirst() { return RemoveEnd(true); }
  std::optional<int32_t> RemoveLast() { return RemoveEnd(false); }
  // 0 on an empty set.
  int32_t GetFirst() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FirstLocked()->key;
  }
  int32_t GetLast() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->LastLocked()->key;
  }
  // The members in order; 0 after the end.
  std::unique_ptr<IntEnumer> Keys() const {
    return std::make_unique<detail::IntWalk<Core>>(
        core_, detail::WalkFns<Core, int32_t>{&detail::YieldKey<Core, int32_t>,
                                              &detail::ExhaustedDefault<int32_t, Core>});
  }
  std::vector<int32_t> KeyArray() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->KeyArrayLocked();
  }
  void Clear() {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->ClearLocked();
  }
  int64_t Size() const { return core_->count.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Size() == 0; }
  bool IsFull() const {
    const int64_t m = core_->max.load(std::memory_order_relaxed);
    return m > 0 && Size() >= m;
  }
  IntLinkedSet& SetMax(int64_t max) {
    core_->max.store(max, std::memory_order_relaxed);
    return *this;
  }
  std::string ToString() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->ToStringLocked();
  }
  // REQUIRES: less is a strict weak order; a throwing less changes nothing.
  template <typename Less>
  void Sort(Less less) {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->SortLocked(less);
  }
  int64_t BucketCount() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return static_cast<int64_t>(core_->table.size());
  }

 private:
  std::optional<int32_t> PutMode(int32_t v, PUT_MODE mode) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->PutLocked(v, {}, mode).first) return v;
    return std::nullopt;
  }
  std::optional<int32_t> RemoveEnd(bool first) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->EmptyLocked()) return 0;
    auto* n = first ? core_->FirstLocked() : core_->LastLocked();
    const int32_t v = n->key;
    core_->RemoveNodeLocked(n, {});
    return v;
  }

  std::shared_ptr<Core> core_;
};

inline std::shared_ptr<IntLinkedSet> NewIntLinkedSet() { return std::make_shared<IntLinkedSet>(); }

}  // namespace vondle::hmap
