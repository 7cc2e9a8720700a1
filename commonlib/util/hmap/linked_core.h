// The insertion-ordered hash core behind every linked map and linked set.
//
// A core is a chained bucket table (raw `hash_next` links) plus a circular,
// doubly linked order list through a sentinel `header`. The order list owns
// the nodes: each `link_next` is a std::shared_ptr, so a node handed to a
// caller of Entries() outlives its removal. The last
// node's `link_next` refers to the sentinel through a non-owning pointer, so
// the ring holds no ownership cycle.
//
// Thread safety: every field except `count`, `max` and `none` is guarded by
// `mu`; functions ending in `Locked` need it held. `count`, `max` and `none`
// are atomics so that Size/IsFull/SetMax/NONE work without the lock.
//
// Walkers: a Cursor names the node it yields next and takes `mu` for one
// step at a time. The core keeps a list of its live cursors; a node that
// leaves the order list (Remove, eviction) first moves every cursor standing
// on it to its successor, so a walk skips an entry removed under it and goes
// on, and a walker is never handed the value of an entry that has left the
// map. The one exception keeps HasMore honest: an entry that HasMore has
// promised and that leaves before the next step, taking the walk's end with
// it, is still handed out as it stood when promised (never an empty value or
// an exhausted fault). Clear ends every walk under way (after such a promised
// entry); Sort relinks the same nodes, so a
// walk under way goes on from its cursor in the new order. Between steps the
// walk follows the live list: entries appended (or moved to the end) before
// the cursor reaches the sentinel are seen, entries put at the front are not,
// and a node moved while a cursor stands on it carries the cursor along.
// Nodes handed out by Entries() are counted references and stay valid after
// they leave the map (with their links cleared).
//
// Buckets: the table is allocated at the first insert (an empty map costs
// only its core), with the bucket count the map was made with; until then
// BucketCount reports that count. Inside a decode (io::DecodeBudget) the
// table charges the decode for its buckets and nodes.
//
// Invariants (under `mu`): every linked node stands in exactly the bucket
// keyHash % table.size() and once in the order list; count equals the number
// of linked nodes; the table is empty only while no node was ever inserted,
// otherwise table.size() >= 1 and never decreases; every cursor's `at` is a
// linked node or the sentinel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commonlib/io/decode_budget.h"
#include "commonlib/util/hmap/enumer.h"
#include "commonlib/util/hmap/value_text.h"

namespace vondle::hmap {

// The growth threshold: bucket count times the load factor in single
// precision, truncated toward zero (saturating; NaN gives 0).
inline int64_t ThresholdFor(int64_t buckets, float load_factor) noexcept {
  const float t = static_cast<float>(buckets) * load_factor;
  if (!(t == t)) return 0;
  if (t >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Sign-extends a 32-bit number to 64 bits and reads it as unsigned.
inline constexpr uint64_t Widen(int32_t v) noexcept {
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

namespace detail {

struct NoValue {
  bool operator==(const NoValue&) const = default;
};

template <typename Traits, typename V>
class LinkedCore;

// One entry of a linked table. Key and keyHash never change once the node
// exists. GetValue/SetValue on a node handed out by Entries() take no lock
// (as the table's own walkers would); use them only while no other thread
// changes that entry.
template <typename Traits, typename V>
class LinkedNode {
 public:
  using Key = typename Traits::Key;

  LinkedNode() = default;
  LinkedNode(Key k, uint64_t h, V v) : key(std::move(k)), keyHash(h), value(std::move(v)) {}
  LinkedNode(const LinkedNode&) = delete;
  LinkedNode& operator=(const LinkedNode&) = delete;

  const Key& GetKey() const { return key; }
  const V& GetValue() const { return value; }
  V SetValue(V v) {
    std::swap(value, v);
    return v;
  }
  bool Equals(const LinkedNode& other) const {
    if constexpr (requires { Traits::EntryEquals(*this, other); }) {
      return Traits::EntryEquals(*this, other);
    } else {
      return Traits::Equal(key, Traits::View(other.key));
    }
  }
  uint64_t HashCode() const {
    if constexpr (requires { Traits::EntryHashCode(*this); }) {
      return Traits::EntryHashCode(*this);
    } else {
      return keyHash;
    }
  }
  std::string ToString() const {
    std::string out;
    AppendEntryText(out);
    return out;
  }
  void AppendEntryText(std::string& out) const {
    Traits::AppendKey(out, key);
    if constexpr (!std::is_same_v<V, NoValue>) {
      out += '=';
      if constexpr (requires { Traits::AppendValue(out, value); }) {
        Traits::AppendValue(out, value);
      } else {
        AppendText(out, value);
      }
    }
  }

  Key key{};
  uint64_t keyHash = 0;
  V value{};

 private:
  friend class LinkedCore<Traits, V>;
  template <typename Core>
  friend class Cursor;

  LinkedNode* hash_next = nullptr;        // guarded by the table's mu
  std::shared_ptr<LinkedNode> link_next;  // guarded by the table's mu; owns
  LinkedNode* link_prev = nullptr;        // guarded by the table's mu
};

template <typename V>
using NoneField = std::conditional_t<std::is_arithmetic_v<V>, std::atomic<V>, NoValue>;

template <typename Traits, typename V>
class LinkedCore {
 public:
  using Key = typename Traits::Key;
  using Probe = typename Traits::Probe;
  using Value = V;
  using Node = LinkedNode<Traits, V>;
  using NodePtr = std::shared_ptr<Node>;

  // REQUIRES: buckets >= 1.
  LinkedCore(int64_t buckets, float load_factor, int64_t first_threshold)
      : firstBuckets(static_cast<size_t>(buckets)),
        threshold(first_threshold),
        loadFactor(load_factor) {
    header.link_next = HeaderRef();
    header.link_prev = &header;
  }
  ~LinkedCore() { ClearLocked(); }
  LinkedCore(const LinkedCore&) = delete;
  LinkedCore& operator=(const LinkedCore&) = delete;

  NodePtr HeaderRef() { return NodePtr(NodePtr(), &header); }
  Node* FirstLocked() { return header.link_next.get(); }
  Node* LastLocked() { return header.link_prev; }
  bool EmptyLocked() const { return header.link_prev == &header; }

  static const Node* HashNext(const Node* n) { return n->hash_next; }

  // Buckets in the table, or that it will have once allocated.
  size_t BucketsLocked() const { return table.empty() ? firstBuckets : table.size(); }

  Node* FindLocked(Probe k, uint64_t h) const {
    if (table.empty()) return nullptr;
    for (Node* n = table[h % table.size()]; n != nullptr; n = n->hash_next) {
      if (n->keyHash == h && Traits::Equal(n->key, k)) return n;
    }
    return nullptr;
  }
  Node* FindLocked(Probe k) const { return FindLocked(k, Traits::Hash(k)); }

  // Places a present node as `mode` asks (only the FORCE modes move it).
  void PlaceLocked(Node* n, PUT_MODE mode) {
    if (mode == PUT_FORCE_FIRST && header.link_next.get() != n) {
      LinkAfterLocked(&header, UnlinkLocked(n));
    } else if (mode == PUT_FORCE_LAST && header.link_prev != n) {
      NodePtr self = UnlinkLocked(n);
      LinkAfterLocked(header.link_prev, std::move(self));
    }
  }

  // Put with the mode's placement. A present key takes the new value; the
  // result says whether it was present and holds the previous value.
  std::pair<bool, V> PutLocked(Probe k, V v, PUT_MODE mode) {
    const uint64_t h = Traits::Hash(k);
    if (Node* n = FindLocked(k, h)) {
      V old = std::exchange(n->value, std::move(v));
      PlaceLocked(n, mode);
      return {true, std::move(old)};
    }
    InsertNewLocked(Traits::Make(k), h, std::move(v), mode);
    return {false, V{}};
  }

  // Adds a new key (evicting and growing first as needed).
  // REQUIRES: the key is absent.
  Node* InsertNewLocked(Key key, uint64_t h, V v, PUT_MODE mode) {
    // Allocate before changing anything, so a failed allocation (or an
    // exhausted decode budget) evicts nothing.
    ChargeNode(key);
    auto node = std::make_shared<Node>(std::move(key), h, std::move(v));
    if (table.empty()) {
      io::DecodeBudget::Charge(io::HeapBlock(firstBuckets * sizeof(Node*)));
      table.assign(firstBuckets, nullptr);
    }
    const bool front = mode == PUT_FORCE_FIRST || mode == PUT_FIRST;
    const int64_t bound = max.load(std::memory_order_relaxed);
    if (bound > 0) {
      while (count.load(std::memory_order_relaxed) >= bound && !EmptyLocked()) {
        RemoveNodeLocked(front ? LastLocked() : FirstLocked(), ClearedValue());
      }
    }
    if (count.load(std::memory_order_relaxed) >= threshold) GrowLocked();
    Node* raw = node.get();
    const size_t b = h % table.size();
    raw->hash_next = table[b];
    table[b] = raw;
    LinkAfterLocked(front ? &header : header.link_prev, std::move(node));
    count.fetch_add(1, std::memory_order_relaxed);
    return raw;
  }

  // What an entry holds once it has left the map: NONE for the number-valued
  // maps, an empty value otherwise.
  V ClearedValue() const {
    if constexpr (std::is_arithmetic_v<V>) {
      return none.load(std::memory_order_relaxed);
    } else {
      return V{};
    }
  }

  // Takes a linked node out of its chain and the order list; its value is
  // replaced by `cleared` and the old value returned.
  V RemoveNodeLocked(Node* n, V cleared) {
    Node** pp = &table[n->keyHash % table.size()];
    while (*pp != n) pp = &(*pp)->hash_next;
    *pp = n->hash_next;
    n->hash_next = nullptr;
    count.fetch_sub(1, std::memory_order_relaxed);
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      // A walk that was promised this entry keeps what it held.
      if (c->promised.get() == n) c->saved = n->value;
      if (c->at == n) c->at = n->link_next.get();
    }
    V old = std::exchange(n->value, std::move(cleared));
    NodePtr self = UnlinkLocked(n);
    return old;
  }

  void GrowLocked() {
    const size_t old_n = table.size();
    const size_t new_n = 2 * old_n + 1;
    io::DecodeBudget::Charge(io::HeapBlock(new_n * sizeof(Node*)));
    std::vector<Node*> grown(new_n, nullptr);
    for (size_t i = old_n; i-- > 0;) {
      Node* n = table[i];
      while (n != nullptr) {
        Node* next = n->hash_next;
        const size_t b = n->keyHash % new_n;
        n->hash_next = grown[b];
        grown[b] = n;
        n = next;
      }
    }
    table.swap(grown);
    threshold = ThresholdFor(static_cast<int64_t>(new_n), loadFactor);
  }

  void ClearLocked() {
    std::fill(table.begin(), table.end(), nullptr);
    NodePtr cur = std::move(header.link_next);
    header.link_next = HeaderRef();
    header.link_prev = &header;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) c->at = &header;
    // Iterative, so that releasing a long list cannot recurse.
    while (cur.get() != &header) {
      NodePtr next = std::move(cur->link_next);
      cur->link_prev = nullptr;
      cur->hash_next = nullptr;
      cur = std::move(next);
    }
    count.store(0, std::memory_order_relaxed);
  }

  // Sorts the order list by less(key, key); the sort runs on a copy first, so
  // a throwing comparison leaves the table unchanged. The entries are then
  // relinked in sorted order as puts with PUT_LAST would: a table above its
  // bound keeps the last `max` entries of the sorted order.
  // REQUIRES: less is a strict weak order.
  template <typename Less>
  void SortLocked(Less& less) {
    std::vector<NodePtr> nodes;
    nodes.reserve(static_cast<size_t>(count.load(std::memory_order_relaxed)));
    for (Node* n = FirstLocked(); n != &header; n = n->link_next.get()) {
      nodes.push_back(n->link_prev->link_next);
    }
    std::sort(nodes.begin(), nodes.end(),
              [&less](const NodePtr& a, const NodePtr& b) { return less(a->key, b->key); });
    // Nothing below throws: the nodes are relinked, not copied.
    std::fill(table.begin(), table.end(), nullptr);
    for (NodePtr& n : nodes) {
      n->link_next.reset();
      n->link_prev = nullptr;
      n->hash_next = nullptr;
    }
    header.link_next = HeaderRef();
    header.link_prev = &header;
    count.store(0, std::memory_order_relaxed);
    const int64_t bound = max.load(std::memory_order_relaxed);
    for (NodePtr& n : nodes) {
      if (bound > 0) {
        while (count.load(std::memory_order_relaxed) >= bound && !EmptyLocked()) {
          RemoveNodeLocked(FirstLocked(), ClearedValue());
        }
      }
      if (count.load(std::memory_order_relaxed) >= threshold) GrowLocked();
      Node* raw = n.get();
      const size_t b = raw->keyHash % table.size();
      raw->hash_next = table[b];
      table[b] = raw;
      LinkAfterLocked(header.link_prev, std::move(n));
      count.fetch_add(1, std::memory_order_relaxed);
    }
  }

  template <typename F>
  void ForEachLocked(F&& f) {
    for (Node* n = FirstLocked(); n != &header; n = n->link_next.get()) f(*n);
  }

  std::vector<Key> KeyArrayLocked() {
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(count.load(std::memory_order_relaxed)));
    ForEachLocked([&](const Node& n) { keys.push_back(n.key); });
    return keys;
  }

  // "{" entries joined by ", " "}"; `line_end` follows every entry.
  std::string ToStringLocked(std::string_view line_end = {}) {
    std::string out = "{";
    bool first = true;
    ForEachLocked([&](const Node& n) {
      if (!first) out += ", ";
      first = false;
      n.AppendEntryText(out);
      out += line_end;
    });
    out += '}';
    return out;
  }

  // A live walk's position; listed in `cursors` while the walk exists.
  struct CursorHook {
    CursorHook* prev = nullptr;
    CursorHook* next = nullptr;
    Node* at = nullptr;  // the node to yield next, or &header at the end
    // The node that HasMore last promised, and its value if it has left the
    // map since (removal clears the node's own value).
    NodePtr promised;
    std::optional<V> saved;
  };
  void AttachLocked(CursorHook* c) {
    c->at = header.link_next.get();
    c->prev = nullptr;
    c->next = cursors;
    if (cursors != nullptr) cursors->prev = c;
    cursors = c;
  }
  void DetachLocked(CursorHook* c) {
    if (c->prev != nullptr) {
      c->prev->next = c->next;
    } else {
      cursors = c->next;
    }
    if (c->next != nullptr) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
  }
  // The owning reference to a linked node.
  NodePtr RefLocked(Node* n) const { return n->link_prev->link_next; }

  std::mutex mu;
  std::vector<Node*> table;       // guarded by mu; empty until the first insert
  size_t firstBuckets;            // the table's size once allocated
  CursorHook* cursors = nullptr;  // guarded by mu
  Node header;                    // guarded by mu (its links)
  std::atomic<int64_t> count{0};
  int64_t threshold;  // guarded by mu
  float loadFactor;
  std::atomic<int64_t> max{0};
  NoneField<V> none{};

 private:
  // A node and the heap behind its key, charged to an open decode.
  static void ChargeNode(const Key& key) {
    int64_t cost = io::kSharedCost<Node>;
    if constexpr (std::is_same_v<Key, std::string>) cost += io::TextHeap(key.size());
    io::DecodeBudget::Charge(cost);
  }
  static void LinkAfterLocked(Node* prev, NodePtr n) {
    Node* next = prev->link_next.get();
    n->link_next = std::move(prev->link_next);
    n->link_prev = prev;
    next->link_prev = n.get();
    prev->link_next = std::move(n);
  }
  // Returns the owning reference; the node's own links are cleared.
  static NodePtr UnlinkLocked(Node* n) {
    Node* prev = n->link_prev;
    NodePtr self = std::move(prev->link_next);
    prev->link_next = std::move(n->link_next);
    prev->link_next->link_prev = prev;
    n->link_prev = nullptr;
    return self;
  }
};

// A walk over a core's order list, one locked step at a time.
template <typename Core>
class Cursor {
 public:
  using Node = typename Core::Node;

  explicit Cursor(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->AttachLocked(&hook_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->DetachLocked(&hook_);
  }

  // True promises the caller one more element: should the walk end before
  // the next Step (its remaining entries removed by another thread), that
  // Step still yields the promised entry as it stood when promised, so a
  // walk guarded by HasMore is never handed an empty element or a fault.
  bool HasMore() {
    std::lock_guard<std::mutex> l(core_->mu);
    if (hook_.at != &core_->header) {
      if (hook_.promised.get() != hook_.at) {
        hook_.promised = core_->RefLocked(hook_.at);
        hook_.saved.reset();
      }
      return true;
    }
    hook_.promised.reset();
    hook_.saved.reset();
    return false;
  }

  // Calls f(node) on the node under the cursor, under the lock, and moves
  // on; false (f not called) once the walk has ended and no element is
  // promised.
  template <typename F>
  bool Step(F&& f) {
    std::lock_guard<std::mutex> l(core_->mu);
    Node* n = hook_.at;
    if (n == &core_->header) {
      if (hook_.promised == nullptr) return false;
      yielding_ = std::move(hook_.promised);
      if (hook_.saved) {
        const Node held(yielding_->key, yielding_->keyHash, std::move(*hook_.saved));
        hook_.saved.reset();
        f(held);
      } else {
        f(static_cast<const Node&>(*yielding_));
      }
      yielding_.reset();
      return true;
    }
    hook_.promised.reset();
    hook_.saved.reset();
    f(static_cast<const Node&>(*n));
    hook_.at = n->link_next.get();
    return true;
  }

  // The owning reference to the node being yielded (inside Step's f).
  std::shared_ptr<Node> CurrentLocked() const {
    return yielding_ != nullptr ? yielding_ : core_->RefLocked(hook_.at);
  }
  Core& core() { return *core_; }

 private:
  std::shared_ptr<Core> core_;
  typename Core::CursorHook hook_;  // guarded by core_->mu
  std::shared_ptr<Node> yielding_;  // guarded by core_->mu; set only inside Step
};

// Enumerator classes over a Cursor. Yield maps a node to the element; the
// exhausted function gives (or throws) the result after the end.
template <typename Core, typename Out>
struct WalkFns {
  using Node = typename Core::Node;
  Out (*yield)(const Node&, Core&);
  Out (*exhausted)(Core&);
};

template <typename Core, typename Out>
class CursorWalk {
 public:
  CursorWalk(std::shared_ptr<Core> core, WalkFns<Core, Out> fns)
      : cursor_(std::move(core)), fns_(fns) {}
  bool HasMore() { return cursor_.HasMore(); }
  Out Next() {
    Out out{};
    if (!cursor_.Step([&](const typename Core::Node& n) { out = fns_.yield(n, cursor_.core()); })) {
      return fns_.exhausted(cursor_.core());
    }
    return out;
  }

 private:
  Cursor<Core> cursor_;
  WalkFns<Core, Out> fns_;
};

// Walk yielding the node itself (Entries()).
template <typename Core>
class EntryWalk final : public Enumeration<std::shared_ptr<typename Core::Node>> {
 public:
  using NodePtr = std::shared_ptr<typename Core::Node>;
  EntryWalk(std::shared_ptr<Core> core, NodePtr (*exhausted)(Core&))
      : cursor_(std::move(core)), exhausted_(exhausted) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  NodePtr NextElement() override {
    NodePtr out;
    if (!cursor_.Step([&](const typename Core::Node&) { out = cursor_.CurrentLocked(); })) {
      return exhausted_(cursor_.core());
    }
    return out;
  }

 private:
  Cursor<Core> cursor_;
  NodePtr (*exhausted_)(Core&);
};

template <typename Core, typename Out>
class ElementWalk final : public Enumeration<Out> {
 public:
  ElementWalk(std::shared_ptr<Core> core, WalkFns<Core, Out> fns) : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  Out NextElement() override { return walk_.Next(); }

 private:
  CursorWalk<Core, Out> walk_;
};

template <typename Core>
class StringWalk final : public StringEnumer {
 public:
  StringWalk(std::shared_ptr<Core> core, WalkFns<Core, std::string> fns)
      : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  std::string NextString() override { return walk_.Next(); }

 private:
  CursorWalk<Core, std::string> walk_;
};

template <typename Core>
class IntWalk final : public IntEnumer {
 public:
  IntWalk(std::shared_ptr<Core> core, WalkFns<Core, int32_t> fns) : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  int32_t NextInt() override { return walk_.Next(); }

 private:
  CursorWalk<Core, int32_t> walk_;
};

template <typename Core>
class LongWalk final : public LongEnumer {
 public:
  LongWalk(std::shared_ptr<Core> core, WalkFns<Core, int64_t> fns) : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  int64_t NextLong() override { return walk_.Next(); }

 private:
  CursorWalk<Core, int64_t> walk_;
};

template <typename Core>
class FloatWalk final : public FloatEnumer {
 public:
  FloatWalk(std::shared_ptr<Core> core, WalkFns<Core, float> fns) : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  float NextFloat() override { return walk_.Next(); }

 private:
  CursorWalk<Core, float> walk_;
};

template <typename Core, typename Out>
Out YieldKey(const typename Core::Node& n, Core&) {
  return static_cast<Out>(n.key);
}
template <typename Core, typename Out>
Out YieldValue(const typename Core::Node& n, Core&) {
  return static_cast<Out>(n.value);
}
template <typename Out, typename Core>
Out ExhaustedDefault(Core&) {
  return Out{};
}
template <typename Out, typename Core>
Out ExhaustedNone(Core& c) {
  return c.none.load(std::memory_order_relaxed);
}
template <typename Out, typename Core>
Out ExhaustedThrow(Core&) {
  throw std::out_of_range("no more next");
}

// What every linked container offers over its core, whatever it stores:
// order, bound and diagnostics. Derived is the container (for SetMax
// chaining).
template <typename Core, typename Derived>
class LinkedBase {
 public:
  LinkedBase(const LinkedBase&) = delete;
  LinkedBase& operator=(const LinkedBase&) = delete;

  std::vector<typename Core::Key> KeyArray() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->KeyArrayLocked();
  }

  int64_t Size() const { return core_->count.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Size() == 0; }
  bool IsFull() const {
    const int64_t m = core_->max.load(std::memory_order_relaxed);
    return m > 0 && Size() >= m;
  }
  // Sets the bound; evicts nothing until the next new key arrives.
  Derived& SetMax(int64_t max) {
    core_->max.store(max, std::memory_order_relaxed);
    return static_cast<Derived&>(*this);
  }

  void Clear() {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->ClearLocked();
  }
  // less(a, b) is true when key a sorts before key b.
  // REQUIRES: less is a strict weak order and does not call into this
  // container; a throwing less leaves it unchanged.
  template <typename Less>
  void Sort(Less less) {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->SortLocked(less);
  }

  std::string ToString() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->ToStringLocked();
  }

  // Buckets in the table now, and the size that grows it; for tests and
  // diagnostics.
  int64_t BucketCount() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return static_cast<int64_t>(core_->BucketsLocked());
  }
  int64_t Threshold() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->threshold;
  }

 protected:
  explicit LinkedBase(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LinkedBase() = default;

  std::shared_ptr<Core> core_;
};

// Operations shared by the two linked sets: Put* and Remove return the
// argument when the member was present, nullopt otherwise.
template <typename Traits, typename Derived>
class LinkedSetOps : public LinkedBase<LinkedCore<Traits, NoValue>, Derived> {
  using Base = LinkedBase<LinkedCore<Traits, NoValue>, Derived>;

 public:
  using Core = LinkedCore<Traits, NoValue>;
  using Key = typename Traits::Key;
  using Probe = typename Traits::Probe;

  // PUT_LAST: a present member keeps its place; a new one is added at the
  // end (after evicting from the front when full).
  std::optional<Key> Put(Probe k) { return PutMode(k, PUT_LAST); }
  // As Put; a present member moves to the end.
  std::optional<Key> PutLast(Probe k) { return PutMode(k, PUT_FORCE_LAST); }
  // A new member goes to the front (evicting from the end when full); a
  // present member moves to the front.
  std::optional<Key> PutFirst(Probe k) { return PutMode(k, PUT_FORCE_FIRST); }
  bool Contains(Probe k) const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FindLocked(k) != nullptr;
  }
  std::optional<Key> Remove(Probe k) {
    std::lock_guard<std::mutex> l(core_->mu);
    auto* n = core_->FindLocked(k);
    if (n == nullptr) return std::nullopt;
    core_->RemoveNodeLocked(n, {});
    return k;
  }
  // The sentinel's key (0, an empty key) on an empty set.
  Key GetFirst() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FirstLocked()->key;
  }
  Key GetLast() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->LastLocked()->key;
  }

 protected:
  LinkedSetOps() : Base(std::make_shared<Core>(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR, 75)) {}
  ~LinkedSetOps() = default;
  using Base::core_;

  std::optional<Key> PutMode(Probe k, PUT_MODE mode) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->PutLocked(k, {}, mode).first) return k;
    return std::nullopt;
  }
  // The removed member; on an empty set `empty`. The test and the removal
  // run under one hold of the lock.
  std::optional<Key> RemoveEnd(bool first, std::optional<Key> empty) {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->EmptyLocked()) return empty;
    auto* n = first ? core_->FirstLocked() : core_->LastLocked();
    Key k = n->key;
    core_->RemoveNodeLocked(n, {});
    return k;
  }
};

// Operations shared by the four maps whose values are any values, over a
// core; Derived is the map class (for SetMax chaining).
template <typename Traits, typename V, typename Derived>
class LinkedMapOps : public LinkedBase<LinkedCore<Traits, V>, Derived> {
  using Base = LinkedBase<LinkedCore<Traits, V>, Derived>;

 public:
  using Core = LinkedCore<Traits, V>;
  using Key = typename Traits::Key;
  using Probe = typename Traits::Probe;
  using Entry = typename Core::Node;

  // PUT_LAST: a new key is appended, a present key keeps its place. Returns
  // the previous value, or an empty value for a new key.
  V Put(Probe key, V value) { return PutMode(key, std::move(value), PUT_LAST); }
  // PUT_FORCE_LAST: as Put, and a present key moves to the end.
  V PutLast(Probe key, V value) { return PutMode(key, std::move(value), PUT_FORCE_LAST); }
  // PUT_FORCE_FIRST: a new key goes to the front, a present key moves there.
  V PutFirst(Probe key, V value) { return PutMode(key, std::move(value), PUT_FORCE_FIRST); }

  V Get(Probe key) const {
    std::lock_guard<std::mutex> l(core_->mu);
    const auto* n = core_->FindLocked(key);
    return n != nullptr ? n->value : V{};
  }
  bool ContainsKey(Probe key) const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FindLocked(key) != nullptr;
  }
  // The removed value; an empty value when the key is absent.
  V Remove(Probe key) {
    std::lock_guard<std::mutex> l(core_->mu);
    auto* n = core_->FindLocked(key);
    return n != nullptr ? core_->RemoveNodeLocked(n, V{}) : V{};
  }
  // The emptiness test and the removal run under one hold of the lock.
  V RemoveFirst() {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->EmptyLocked() ? V{} : core_->RemoveNodeLocked(core_->FirstLocked(), V{});
  }
  V RemoveLast() {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->EmptyLocked() ? V{} : core_->RemoveNodeLocked(core_->LastLocked(), V{});
  }
  // On an empty map the sentinel's key and value: an empty key, an empty value.
  Key GetFirstKey() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FirstLocked()->key;
  }
  Key GetLastKey() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->LastLocked()->key;
  }
  V GetFirstValue() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->FirstLocked()->value;
  }
  V GetLastValue() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->LastLocked()->value;
  }

  std::unique_ptr<Enumeration<V>> Values() const {
    return std::make_unique<ElementWalk<Core, V>>(
        core_, WalkFns<Core, V>{&YieldValue<Core, V>, Derived::template Exhausted<V>});
  }
  std::unique_ptr<Enumeration<std::shared_ptr<Entry>>> Entries() const {
    return std::make_unique<EntryWalk<Core>>(core_,
                                             Derived::template Exhausted<std::shared_ptr<Entry>>);
  }

  // Bucket index of a key under the current table size.
  int64_t BucketOf(Probe key) const {
    std::lock_guard<std::mutex> l(core_->mu);
    return static_cast<int64_t>(Traits::Hash(key) % core_->BucketsLocked());
  }

 protected:
  LinkedMapOps(int64_t buckets, float load_factor, int64_t threshold)
      : Base(std::make_shared<Core>(buckets, load_factor, threshold)) {}
  ~LinkedMapOps() = default;
  using Base::core_;

  V PutMode(Probe key, V value, PUT_MODE mode) {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->PutLocked(key, std::move(value), mode).second;
  }
};

// Validates constructor arguments as the package does everywhere: a negative
// capacity or a load factor that is not positive makes no table; capacity 0
// makes one bucket.
inline bool ValidCapacity(int64_t init_capacity, float load_factor) {
  return init_capacity >= 0 && load_factor > 0;
}
inline int64_t BucketsFor(int64_t init_capacity) { return init_capacity == 0 ? 1 : init_capacity; }

}  // namespace detail
}  // namespace vondle::hmap
