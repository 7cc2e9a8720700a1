// LinkedSet: an insertion-ordered, optionally bounded set of composite keys
// (LinkedKey, see linked_key.h); the topology node keeps its links in two.
//
// Thread safety as IntLinkedSet: one mutex for every lookup and change,
// atomics for Size/IsEmpty/IsFull/SetMax, Keys() walks one locked step at a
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

template <typename K = std::shared_ptr<const LinkedKey>>
class LinkedSet final {
  using Traits = detail::LinkedKeyTraits<K>;
  using Core = detail::LinkedCore<Traits, detail::NoValue>;

 public:
  using Entry = detail::LinkedNode<Traits, detail::NoValue>;

  LinkedSet() : core_(std::make_shared<Core>(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR, 75)) {}
  LinkedSet(const LinkedSet&) = delete;
  LinkedSet& operator=(const LinkedSet&) = delete;

  // The argument key (not the stored one) when an equal key was present;
  // nullopt when the key was added.
  std::optional<K> Put(const K& k) { return PutMode(k, PUT_LAST); }
  std::optional<K> PutLast(const K& k) { return PutMode(k, PUT_FORCE_LAST); }
  std::optional<K> PutFirst(const K& k) { return PutMode(k, PUT_FORCE_FIRST); }
  bool Contains(const K& k) const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FindLocked(k) != nullptr;
  }
  // The argument key when an equal key was removed; nullopt otherwise.
  std::optional<K> Remove(const K& k) {
    std::lock_guard<std::mutex> l(core_->mu);
    auto* n = core_->FindLocked(k);
    if (n == nullptr) return std::nullopt;
    core_->RemoveNodeLocked(n, {});
    return k;
  }
  // The removed key; nullopt on an empty set.
  std::optional<K> RemoveFirst() { return RemoveEnd(true); }
  std::optional<K> RemoveLast() { return RemoveEnd(false); }
  // An empty key on an empty set.
  K GetFirst() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FirstLocked()->key;
  }
  K GetLast() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->LastLocked()->key;
  }
  // The keys in order; an empty key after the end.
  std::unique_ptr<Enumeration<K>> Keys() const {
    return std::make_unique<detail::ElementWalk<Core, K>>(
        core_,
        detail::WalkFns<Core, K>{&detail::YieldKey<Core, K>, &detail::ExhaustedDefault<K, Core>});
  }
  std::vector<K> KeyArray() const {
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
  LinkedSet& SetMax(int64_t max) {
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

 private:
  std::optional<K> PutMode(const K& k, PUT_MODE mode) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->PutLocked(k, {}, mode).first) return k;
    return std::nullopt;
  }
  std::optional<K> RemoveEnd(bool first) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->EmptyLocked()) return std::nullopt;
    auto* n = first ? core_->FirstLocked() : core_->LastLocked();
    K k = n->key;
    core_->RemoveNodeLocked(n, {});
    return k;
  }

  std::shared_ptr<Core> core_;
};

template <typename K = std::shared_ptr<const LinkedKey>>
std::shared_ptr<LinkedSet<K>> NewLinkedSet() {
  return std::make_shared<LinkedSet<K>>();
}

}  // namespace vondle::hmap
