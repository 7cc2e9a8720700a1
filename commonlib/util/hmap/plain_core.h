// The chained bucket table behind the plain (unordered) tables: IntKeyMap,
// IntIntMap, IntSet and StringSet.
//
// Their walk order is part of the wire (IntIntMap's ToBytes, the statistics
// records that write an IntKeyMap in walk order), so it is fixed: bucket n-1
// first, down to bucket 0, and within a bucket from the head of its chain. A
// new entry goes to the head of its chain; growth to 2n+1 buckets visits the
// old buckets from the last to the first, each chain from its head, and
// pushes every entry onto the head of its new chain.
//
// Thread safety: the owner holds `mu` around every call ending in `Locked`;
// `count` is atomic so that Size() needs no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commonlib/util/hmap/enumer.h"
#include "commonlib/util/hmap/linked_core.h"

namespace vondle::hmap::detail {

template <typename Traits, typename V>
class PlainCore {
 public:
  using Key = typename Traits::Key;
  using Probe = typename Traits::Probe;
  struct Node {
    Key key;
    V value;
    uint64_t hash;
    std::unique_ptr<Node> next;

    Node(Key k, V v, uint64_t h) : key(std::move(k)), value(std::move(v)), hash(h) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases the rest of the chain iteratively.
    ~Node() {
      std::unique_ptr<Node> rest = std::move(next);
      while (rest != nullptr) rest = std::move(rest->next);
    }
  };

  // REQUIRES: buckets >= 1.
  PlainCore(int64_t buckets, float load_factor)
      : table(static_cast<size_t>(buckets)),
        threshold(ThresholdFor(buckets, load_factor)),
        loadFactor(load_factor) {}
  ~PlainCore() = default;
  PlainCore(const PlainCore&) = delete;
  PlainCore& operator=(const PlainCore&) = delete;

  Node* FindLocked(Probe k) const {
    const uint64_t h = Traits::Hash(k);
    for (Node* n = table[h % table.size()].get(); n != nullptr; n = n->next.get()) {
      if (Traits::Equal(n->key, k)) return n;
    }
    return nullptr;
  }

  // REQUIRES: the key is absent.
  Node* InsertLocked(Probe k, V v) {
    auto node = std::make_unique<Node>(Traits::Make(k), std::move(v), Traits::Hash(k));
    if (count.load(std::memory_order_relaxed) >= threshold) GrowLocked();
    return PushLocked(std::move(node));
  }

  // Unlinks the key's entry and hands it back; null when absent.
  std::unique_ptr<Node> RemoveLocked(Probe k) {
    const uint64_t h = Traits::Hash(k);
    std::unique_ptr<Node>* pp = &table[h % table.size()];
    while (*pp != nullptr) {
      if (Traits::Equal((*pp)->key, k)) {
        std::unique_ptr<Node> n = std::move(*pp);
        *pp = std::move(n->next);
        count.fetch_sub(1, std::memory_order_relaxed);
        return n;
      }
      pp = &(*pp)->next;
    }
    return nullptr;
  }

  // Empties the table under `mu` (the owner's lock), keeping its bucket
  // count: the bucket array is swapped for a zeroed one made outside the
  // lock, and the former entries are freed after it.
  void Clear(std::mutex& mu) {
    std::vector<std::unique_ptr<Node>> former;
    std::vector<std::unique_ptr<Node>> fresh;
    for (;;) {
      size_t want = 0;
      {
        std::lock_guard<std::mutex> l(mu);
        if (count.load(std::memory_order_relaxed) == 0) return;
        if (fresh.size() == table.size()) {
          former.swap(table);
          table.swap(fresh);
          count.store(0, std::memory_order_relaxed);
          return;
        }
        want = table.size();
      }
      fresh.clear();
      fresh.resize(want);
    }
  }

  // Walk order: bucket n-1 down to 0, each chain from its head.
  template <typename F>
  void ForEachLocked(F&& f) const {
    for (size_t i = table.size(); i-- > 0;) {
      for (Node* n = table[i].get(); n != nullptr; n = n->next.get()) f(*n);
    }
  }

  // Re-adds every entry in the order that `less` gives its keys, each at the
  // head of its bucket. The sort runs on a copy first, so a throwing
  // comparison changes nothing. REQUIRES: less is a strict weak order.
  template <typename Less>
  void SortLocked(Less& less) {
    std::vector<Node*> nodes;
    nodes.reserve(static_cast<size_t>(count.load(std::memory_order_relaxed)));
    ForEachLocked([&](Node& n) { nodes.push_back(&n); });
    std::sort(nodes.begin(), nodes.end(),
              [&less](const Node* a, const Node* b) { return less(a->key, b->key); });
    // `nodes` now names every entry: take them out of the chains unowned, then
    // push them back in sorted order.
    for (auto& head : table) {
      Node* n = head.release();
      while (n != nullptr) n = n->next.release();
    }
    count.store(0, std::memory_order_relaxed);
    for (Node* n : nodes) PushLocked(std::unique_ptr<Node>(n));
  }

  std::vector<std::unique_ptr<Node>> table;  // guarded by the owner's mu
  std::atomic<int64_t> count{0};
  int64_t threshold;  // guarded by the owner's mu
  float loadFactor;

 private:
  Node* PushLocked(std::unique_ptr<Node> node) {
    Node* raw = node.get();
    auto& head = table[raw->hash % table.size()];
    node->next = std::move(head);
    head = std::move(node);
    count.fetch_add(1, std::memory_order_relaxed);
    return raw;
  }

  void GrowLocked() {
    const size_t old_n = table.size();
    const size_t new_n = 2 * old_n + 1;
    std::vector<std::unique_ptr<Node>> grown(new_n);
    for (size_t i = old_n; i-- > 0;) {
      std::unique_ptr<Node> n = std::move(table[i]);
      while (n != nullptr) {
        std::unique_ptr<Node> next = std::move(n->next);
        auto& head = grown[n->hash % new_n];
        n->next = std::move(head);
        head = std::move(n);
        n = std::move(next);
      }
    }
    table.swap(grown);
    threshold = ThresholdFor(static_cast<int64_t>(new_n), loadFactor);
  }
};

// An enumerator over a copy of the elements taken, under the table's lock,
// when the enumerator was made: a walk never races the table, and may remove
// the elements it has been handed.
template <typename T>
class SnapshotWalk {
 public:
  explicit SnapshotWalk(std::vector<T> items) : items_(std::move(items)) {}
  bool HasMore() const { return next_ < items_.size(); }
  // REQUIRES: HasMore().
  T Take() { return std::move(items_[next_++]); }

 private:
  std::vector<T> items_;
  size_t next_ = 0;
};

template <typename T>
class SnapshotElements final : public Enumeration<T> {
 public:
  SnapshotElements(std::vector<T> items, const char* exhausted)
      : walk_(std::move(items)), exhausted_(exhausted) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  T NextElement() override {
    if (!walk_.HasMore()) throw std::out_of_range(exhausted_);
    return walk_.Take();
  }

 private:
  SnapshotWalk<T> walk_;
  const char* exhausted_;
};

// exhausted == nullptr: NextInt gives 0 after the end; otherwise it throws
// with that text.
class SnapshotInts final : public IntEnumer {
 public:
  SnapshotInts(std::vector<int32_t> items, const char* exhausted)
      : walk_(std::move(items)), exhausted_(exhausted) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  int32_t NextInt() override {
    if (!walk_.HasMore()) {
      if (exhausted_ != nullptr) throw std::out_of_range(exhausted_);
      return 0;
    }
    return walk_.Take();
  }

 private:
  SnapshotWalk<int32_t> walk_;
  const char* exhausted_;
};

class SnapshotStrings final : public StringEnumer {
 public:
  explicit SnapshotStrings(std::vector<std::string> items) : walk_(std::move(items)) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  std::string NextString() override { return walk_.HasMore() ? walk_.Take() : std::string(); }

 private:
  SnapshotWalk<std::string> walk_;
};

struct IntPlainTraits {
  using Key = int32_t;
  using Probe = int32_t;
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept { return Widen(p); }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
};

// The supplemental hash of IntKeyMap: every shift is of the key itself.
struct IntSupplementalTraits {
  using Key = int32_t;
  using Probe = int32_t;
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe k) noexcept {
    const int32_t h = k ^ (k >> 20) ^ (k >> 12) ^ (k >> 7) ^ (k >> 4);
    return static_cast<uint64_t>(h & 0x7FFFFFFF);
  }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
};

}  // namespace vondle::hmap::detail
