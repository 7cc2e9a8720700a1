// The insertion-ordered hash core behind every linked map and linked set.
//
// A core is a chained bucket table (raw `hash_next` links) plus a doubly
// linked order list that starts at the sentinel `header`. The order list owns
// the nodes: each `link_next` is a std::unique_ptr, and the last node's is
// null (the list closes back on the sentinel through `header.link_prev`).
// Nodes never leave the core's hands: a caller gets copies (keys, values) or
// an entry (LinkedEntryOf) that holds a copy of the node's key and value.
//
// Thread safety: every field except `count`, `max` and `none` is guarded by
// `mu`; functions ending in `Locked` need it held. `count`, `max` and `none`
// are atomics so that Size/IsFull/SetMax/NONE work without the lock. Nodes
// and values that leave the map (removal, eviction, Clear, Sort) are unlinked
// under the lock and freed after it: the operations collect them in a
// Graveyard declared before their lock.
//
// Walkers: a walk that never pauses must not take the lock (and its cache
// line) away from the puts and removals of its table, nor write in the
// nodes they touch. A Cursor therefore fetches the next nodes of the order
// list under one hold of the lock (kBatch of them, or kRun from a table of
// more than a few dozen entries, whose order array, OrderIndex, lets the
// fetch copy pointers instead of chasing a link, and a cache miss, per
// node), copying only the first element there. It copies the other elements
// without the lock, a few at a time, while no change has touched the fetch:
// a change to one of its nodes that the walk has not yet handed out (its
// value, its link to the next node, its removal) marks the walk stale, and
// the walk drops its copies and fetches again from where it stands. Until
// the walk fetches again the nodes it holds stay allocated (a removed one
// is kept on `retired`), and a
// change of a value that it may be copying waits for the copy (see
// WriteValueLocked). Keys never change, so copying them needs no more. What
// a walk holds is named in its hook by slots of the order array, or in a
// small filter, so that a change elsewhere costs the table a test or two
// per walk (see CursorHook); and a walk waits for the lock on lines of its
// own, let in by the table's other users (see TableMutex). So what a walker
// observes is what a walk taking the lock for every element would:
// - Each step yields the node under the cursor as it stands at that step and
//   follows that node's `link_next` as it stands then. Entries appended (or
//   moved to the end) before the cursor reaches the end are seen, entries put
//   at the front are not, and a node moved while the cursor stands on it
//   carries the cursor along.
// - A node that leaves the map (Remove, eviction) first moves every cursor
//   standing on it to its successor, so the walk skips it and goes on: a
//   removal never ends a walk early.
// - HasMore makes sure the next element is at hand (copying or fetching it)
//   and promises it; Next hands it out without locking again. An element
//   promised by HasMore is handed out as
//   it stood when copied, whatever happens to its entry meanwhile.
// - A step is taken when the element is fetched: once the cursor has passed
//   the last entry, entries appended later are not seen.
// - Clear and Sort detach the whole former order list intact. A walk under
//   way goes on over the former nodes, with the values they held, and ends
//   at their end; the detached list is kept alive by the cursors on it
//   (ChainHold) and freed, outside the lock, when the last of them leaves.
//
// Buckets: the table is allocated at the first insert (an empty map costs
// only its core), with the bucket count the map was made with; until then
// BucketCount reports that count. Inside a decode (io::DecodeBudget) the
// table charges the decode for its buckets and nodes.
//
// Invariants (under `mu`): every linked node stands in exactly the bucket
// keyHash % table.size() and once in the order list; count equals the number
// of linked nodes; the table is empty only while no node was ever inserted,
// otherwise table.size() >= 1 and never decreases; every position of a
// cursor (`pos`) is a linked node, a node of a detached list held by its
// `chain`, or null (the end), and a linked one outside its fetch is in its
// `targets`; every node of a cursor's `batch` is one of those or on
// `retired`, where a node stays while some cursor MayHold it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A table's mutex, with a hint of whether it is held and a count of the
// threads that found it held and wait for it. The tables hold their locks for
// a few dozen nanoseconds at a time: a thread that finds the lock held spins
// (reading the hint) a little before it sleeps, since a futex sleep and
// wake-up costs far more than the wait.
//
// A walk that never pauses takes its table's lock once per fetch. Were it to
// wait for the lock on the lock's own cache line, every look would take the
// line away from the puts and removals, which take the lock several times a
// microsecond, and cost their next lock and unlock a transfer of the line
// between cores (a few hundred nanoseconds on distant cores). So a walk
// waits on lines of its own making instead: it counts itself in
// `walks_wanting`, which only walks write (twice a fetch), and waits for
// `grants` to move; every unlock that finds a walk wanting moves it, and the
// next lock of the table's other users first lets the walk in. A grant that
// comes too late or goes to a thread that takes the lock first costs the
// walk one more wait; after about a millisecond it queues for the lock like
// anyone else, so that it cannot starve. A walk that does not come (one
// descheduled while it waits) holds the others back a couple of
// microseconds once: they let walks in again only once a walk has taken
// the lock since (`walks_in`). Those lines (a WalkGate) are made by the
// first walk that has to wait, so that a table that is never walked while
// in use (a small map's) costs a pointer more.
struct WalkGate {
  alignas(64) std::atomic<int32_t> walks_wanting{0};
  std::atomic<uint32_t> walks_in{0};
  // `walks_in` as it stood when a wait for a walk ran out.
  std::atomic<uint32_t> stalled_at{~uint32_t{0}};
  alignas(64) std::atomic<uint32_t> grants{0};
};

struct TableMutex {
  TableMutex() = default;
  TableMutex(const TableMutex&) = delete;
  TableMutex& operator=(const TableMutex&) = delete;
  ~TableMutex() { delete gate.load(std::memory_order_acquire); }
  // The gate, made if need be; null when it could not be had.
  WalkGate* Gate() {
    WalkGate* g = gate.load(std::memory_order_acquire);
    if (g != nullptr) return g;
    auto* fresh = new (std::nothrow) WalkGate;
    if (fresh == nullptr) return nullptr;
    if (gate.compare_exchange_strong(g, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return g;
  }
  std::mutex m;
  std::atomic<bool> held{false};
  std::atomic<int32_t> waiting{0};
  std::atomic<WalkGate*> gate{nullptr};
};

// Holds a TableMutex for one operation.
class TableLock {
 public:
  // A blocking lock() on a held mutex sleeps in the kernel at once, so the
  // lock is only ever tried until the spin is used up.
  explicit TableLock(TableMutex& mu) : mu_(mu) {
    LetWalksIn();
    if (mu_.m.try_lock()) {
      mu_.held.store(true, std::memory_order_relaxed);
    } else {
      WaitAndTake();
    }
  }
  // For the fetches of a walk: waits for a grant (see TableMutex).
  struct AfterWaiters {};
  TableLock(TableMutex& mu, AfterWaiters) : mu_(mu) {
    if (mu_.waiting.load(std::memory_order_relaxed) == 0 &&
        !mu_.held.load(std::memory_order_relaxed) && mu_.m.try_lock()) {
      mu_.held.store(true, std::memory_order_relaxed);
      return;
    }
    WalkGate* gate = mu_.Gate();
    if (gate == nullptr) {
      WaitAndTake();
      return;
    }
    gate->walks_wanting.fetch_add(1, std::memory_order_relaxed);
    struct Wanted {
      WalkGate& gate;
      ~Wanted() {
        gate.walks_in.fetch_add(1, std::memory_order_relaxed);
        gate.walks_wanting.fetch_sub(1, std::memory_order_relaxed);
      }
    } wanted{*gate};
    for (int round = 0; round < kGrantRounds; ++round) {
      const uint32_t seen = gate->grants.load(std::memory_order_relaxed);
      for (int i = 0; i < kGrantWait && gate->grants.load(std::memory_order_relaxed) == seen; ++i) {
        Pause();
      }
      if (mu_.m.try_lock()) {
        mu_.held.store(true, std::memory_order_relaxed);
        return;
      }
    }
    WaitAndTake();
  }
  // As the plain lock, yielding the processor to the waiting threads too
  // (those asleep on the mutex take a while to wake): for the slices of a
  // long operation, which would otherwise take the lock back before they
  // wake.
  struct YieldToWaiters {};
  TableLock(TableMutex& mu, YieldToWaiters) : mu_(mu) {
    LetWalksIn();
    for (int i = 0; i < kYields && mu_.waiting.load(std::memory_order_relaxed) > 0; ++i) {
      if (i < kSpins) {
        Pause();
      } else {
        std::this_thread::yield();
      }
    }
    if (mu_.m.try_lock()) {
      mu_.held.store(true, std::memory_order_relaxed);
    } else {
      WaitAndTake();
    }
  }
  ~TableLock() {
    mu_.held.store(false, std::memory_order_relaxed);
    mu_.m.unlock();
    WalkGate* gate = mu_.gate.load(std::memory_order_acquire);
    if (gate != nullptr && gate->walks_wanting.load(std::memory_order_relaxed) > 0) {
      gate->grants.fetch_add(1, std::memory_order_relaxed);
    }
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  static constexpr int kSpins = 256;
  static constexpr int kYields = kSpins + 256;
  // A walk's wait for a grant, in pauses (a few dozen nanoseconds each on
  // current processors), before it looks at the lock itself; and the rounds
  // of those before it queues.
  static constexpr int kGrantWait = 64;
  static constexpr int kGrantRounds = 500;
  // How long the table's other users wait for a walk that wants the lock to
  // take it.
  static constexpr int kLetIn = 64;
  static void Pause() { CpuPause(); }
  void LetWalksIn() {
    WalkGate* gate = mu_.gate.load(std::memory_order_acquire);
    if (gate == nullptr || gate->walks_wanting.load(std::memory_order_relaxed) <= 0) return;
    const uint32_t in = gate->walks_in.load(std::memory_order_relaxed);
    if (gate->stalled_at.load(std::memory_order_relaxed) == in) return;
    // Until a walk has come in: with several walks waiting by turns, the
    // wanting count may never fall to zero.
    for (int i = 0; i < kLetIn; ++i) {
      if (gate->walks_wanting.load(std::memory_order_relaxed) <= 0 ||
          gate->walks_in.load(std::memory_order_relaxed) != in) {
        return;
      }
      Pause();
    }
    gate->stalled_at.store(in, std::memory_order_relaxed);
  }
  void Take() {
    mu_.m.lock();
    mu_.held.store(true, std::memory_order_relaxed);
  }
  // Counted as waiting until the lock is ours.
  // Spins reading the hint, trying the lock when it reads free; sleeps only
  // once the spin is used up.
  void WaitAndTake() {
    mu_.waiting.fetch_add(1, std::memory_order_relaxed);
    bool taken = false;
    for (int i = 0; i < kSpins && !taken; ++i) {
      if (!mu_.held.load(std::memory_order_relaxed) && mu_.m.try_lock()) {
        mu_.held.store(true, std::memory_order_relaxed);
        taken = true;
      } else {
        Pause();
      }
    }
    if (!taken) Take();
    mu_.waiting.fetch_sub(1, std::memory_order_relaxed);
  }
  TableMutex& mu_;
};

// Waits out a spin of a few hundred pauses, then yields the processor: the
// other side holds on for a few copies of values.
class Backoff {
 public:
  void Wait() {
    if (++spins_ < 512) {
      CpuPause();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  int spins_ = 0;
};

// "key=value" in the entry format of the table (just the key for sets).
template <typename Traits, typename V>
void AppendEntryText(std::string& out, const typename Traits::Key& key, const V& value) {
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

// One node of a linked table; only the core (under its lock) touches it.
template <typename Traits, typename V>
struct LinkedNode {
  using Key = typename Traits::Key;

  LinkedNode() = default;
  LinkedNode(Key k, uint64_t h, V v, uint64_t s)
      : key(std::move(k)), keyHash(h), value(std::move(v)), serial(s) {}
  LinkedNode(const LinkedNode&) = delete;
  LinkedNode& operator=(const LinkedNode&) = delete;
  // Releases the rest of the list iteratively, so that freeing a long list
  // cannot recurse.
  ~LinkedNode() {
    std::unique_ptr<LinkedNode> rest = std::move(link_next);
    while (rest != nullptr) rest = std::move(rest->link_next);
  }

  Key key{};
  uint64_t keyHash = 0;
  V value{};
  // Names the entry across Sort (which rebuilds the nodes): unique per key
  // insertion in its core.
  uint64_t serial = 0;
  // Where the core's order index has the node (see OrderIndex), while it has one.
  uint32_t slot = 0;
  LinkedNode* hash_next = nullptr;
  std::unique_ptr<LinkedNode> link_next;  // owns; null after the last node
  LinkedNode* link_prev = nullptr;        // the sentinel before the first node
};

template <typename Traits, typename V>
class LinkedCore;

// An entry of a linked map as a walk hands it out: the key and a copy of the
// value taken under the map's lock when the walk reached the entry, so it
// stays safe to read whatever the map does afterwards. SetValue goes to the
// map under its lock. An entry is a value object: use it from one thread at
// a time.
// The key of a node or of a walked entry, for the traits' hash codes.
template <typename N>
const auto& EntryKey(const N& n) {
  if constexpr (requires { n.GetKey(); }) {
    return n.GetKey();
  } else {
    return n.key;
  }
}

template <typename Traits, typename V>
class LinkedEntryOf {
 public:
  using Key = typename Traits::Key;
  using Core = LinkedCore<Traits, V>;

  LinkedEntryOf(Key k, uint64_t h, V v, uint64_t serial, std::weak_ptr<Core> owner)
      : key_(std::move(k)),
        keyHash_(h),
        value_(std::move(v)),
        serial_(serial),
        owner_(std::move(owner)) {}

  const Key& GetKey() const { return key_; }
  // The value as the walk found it, or as this entry's SetValue last set it.
  const V& GetValue() const { return value_; }
  // Stores v in this entry and, under the map's lock, in the map's entry when
  // it is still there (Sort keeps it; removal, eviction and Clear do not).
  // Returns the previous value: the map's when it was reached, else this
  // entry's. Never moves the entry.
  V SetValue(V v);

  bool Equals(const LinkedEntryOf& other) const {
    if constexpr (requires { Traits::EntryEquals(*this, other); }) {
      return Traits::EntryEquals(*this, other);
    } else {
      return Traits::Equal(key_, Traits::View(other.key_));
    }
  }
  uint64_t HashCode() const {
    if constexpr (requires { Traits::EntryHashCode(*this); }) {
      return Traits::EntryHashCode(*this);
    } else {
      return keyHash_;
    }
  }
  std::string ToString() const {
    std::string out;
    AppendEntryText<Traits, V>(out, key_, value_);
    return out;
  }

 private:
  Key key_;
  uint64_t keyHash_;
  V value_;
  uint64_t serial_;
  std::weak_ptr<Core> owner_;
};

// A table's bucket array: a vector's work in two words rather than three,
// which keeps every map's core within its former size.
template <typename T>
class BucketArray {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  // Every element `fill`; throws std::bad_alloc as a vector would.
  void assign(size_t n, T fill) {
    auto fresh = std::make_unique_for_overwrite<T[]>(n);
    std::fill(fresh.get(), fresh.get() + n, fill);
    data_ = std::move(fresh);
    size_ = n;
  }
  void swap(BucketArray& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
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
  using NodeOwner = std::unique_ptr<Node>;
  using Entry = LinkedEntryOf<Traits, V>;

  // A former order list that walks are still on; shared by their cursors.
  struct ChainHold {
    NodeOwner head;
  };

  // What an operation takes out of the table under the lock, to be freed
  // after it: declare one before the lock.
  struct Graveyard {
    NodeOwner nodes;  // chained through link_next
    NodeOwner list;   // a former order list
    // A former order list that walks are on, held until the buckets no
    // longer name its nodes.
    std::shared_ptr<ChainHold> chain;
    void Bury(NodeOwner n) {
      n->link_next = std::move(nodes);
      nodes = std::move(n);
    }
  };

  // REQUIRES: buckets >= 1.
  LinkedCore(int64_t buckets, float load_factor, int64_t first_threshold)
      : firstBuckets(static_cast<size_t>(buckets)),
        threshold(first_threshold),
        loadFactor(load_factor) {
    header.link_prev = &header;
  }
  LinkedCore(const LinkedCore&) = delete;
  LinkedCore& operator=(const LinkedCore&) = delete;

  // The first and last entries; the sentinel on an empty table.
  Node* FirstLocked() { return header.link_next != nullptr ? header.link_next.get() : &header; }
  Node* LastLocked() { return header.link_prev; }
  bool EmptyLocked() const { return header.link_next == nullptr; }

  // A bucket chain is a run of linked nodes, possibly followed by nodes
  // that a Clear took out and has not yet cut off (see Clear); these walk
  // a chain's linked nodes.
  bool LinkedLocked(const Node* n) const { return n != nullptr && n->serial > clearedSerial; }
  const Node* ChainHeadLocked(size_t b) const {
    return LinkedLocked(table[b]) ? table[b] : nullptr;
  }
  const Node* ChainNextLocked(const Node* n) const {
    return LinkedLocked(n->hash_next) ? n->hash_next : nullptr;
  }

  // Buckets in the table, or that it will have once allocated.
  size_t BucketsLocked() const { return table.empty() ? firstBuckets : table.size(); }

  Node* FindLocked(Probe k, uint64_t h) const {
    if (table.empty()) return nullptr;
    for (Node* n = table[h % table.size()]; LinkedLocked(n); n = n->hash_next) {
      if (n->keyHash == h && Traits::Equal(n->key, k)) return n;
    }
    return nullptr;
  }
  Node* FindLocked(Probe k) const { return FindLocked(k, Traits::Hash(k)); }

  // A change to n's value or to its link to the next node: the walks that
  // hold n and have not passed it fetch again.
  void TouchedLocked(const Node* n) {
    if (n == &header) return;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      if (c->Concerns(n)) c->stale.store(true, std::memory_order_relaxed);
    }
  }

  // Runs f(value) on a linked node's value to change it. A walk that holds
  // the node may be copying values outside the lock: the change marks the
  // walk stale (so it copies no more of its fetch) and waits for a copy in
  // progress to end. The flags pair up as in Dekker's algorithm: the walk
  // raises `reading` and then reads `stale`; this raises `stale` and then
  // reads `reading`.
  template <typename F>
  decltype(auto) WriteValueLocked(Node* n, F&& f) {
    bool held = false;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      if (c->Concerns(n)) {
        c->stale.store(true, std::memory_order_seq_cst);
        held = true;
      }
    }
    if (held) {
      for (CursorHook* c = cursors; c != nullptr; c = c->next) {
        if (!c->Concerns(n)) continue;
        Backoff b;
        while (c->reading.load(std::memory_order_seq_cst)) b.Wait();
      }
    }
    return f(n->value);
  }

  // Places a present node as `mode` asks (only the FORCE modes move it).
  // A walk that holds n goes on holding it in its new place, where it gets
  // a new slot.
  void PlaceLocked(Node* n, PUT_MODE mode) {
    const bool moves = (mode == PUT_FORCE_FIRST && header.link_next.get() != n) ||
                       (mode == PUT_FORCE_LAST && header.link_prev != n);
    if (!moves) return;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      if (c->MayHold(n)) c->Hold(n);
    }
    if (mode == PUT_FORCE_FIRST) {
      LinkAfterLocked(&header, UnlinkLocked(n));
    } else {
      NodeOwner self = UnlinkLocked(n);
      LinkAfterLocked(header.link_prev, std::move(self));
    }
  }

  // Put with the mode's placement. A present key takes the new value; the
  // result says whether it was present and holds the previous value.
  // Evicted entries go to `dead`.
  std::pair<bool, V> PutLocked(Probe k, V v, PUT_MODE mode, Graveyard& dead) {
    const uint64_t h = Traits::Hash(k);
    if (Node* n = FindLocked(k, h)) {
      V old = WriteValueLocked(n, [&v](V& value) { return std::exchange(value, std::move(v)); });
      PlaceLocked(n, mode);
      return {true, std::move(old)};
    }
    InsertNewLocked(Traits::Make(k), h, std::move(v), mode, dead);
    return {false, V{}};
  }

  // Adds a new key (evicting and growing first as needed); evicted entries
  // go to `dead`. REQUIRES: the key is absent.
  Node* InsertNewLocked(Key key, uint64_t h, V v, PUT_MODE mode, Graveyard& dead) {
    // Allocate before changing anything, so a failed allocation (or an
    // exhausted decode budget) evicts nothing.
    ChargeNode(key, count.load(std::memory_order_relaxed) + 1);
    auto node = std::make_unique<Node>(std::move(key), h, std::move(v), next_serial + 1);
    if (table.empty()) {
      io::DecodeBudget::Charge(io::HeapBlock(firstBuckets * sizeof(Node*)));
      table.assign(firstBuckets, nullptr);
    }
    ++next_serial;
    const bool front = mode == PUT_FORCE_FIRST || mode == PUT_FIRST;
    const int64_t bound = max.load(std::memory_order_relaxed);
    if (bound > 0) {
      while (count.load(std::memory_order_relaxed) >= bound && !EmptyLocked()) {
        RemoveNodeLocked(front ? LastLocked() : FirstLocked(), dead);
      }
    }
    if (count.load(std::memory_order_relaxed) >= threshold) GrowLocked();
    Node* raw = node.get();
    PushOnChainLocked(raw);
    LinkAfterLocked(front ? &header : header.link_prev, std::move(node));
    count.fetch_add(1, std::memory_order_relaxed);
    IndexLocked();
    return raw;
  }

  // Takes a linked node out of its chain and the order list; cursors
  // standing on it move on to its successor. Returns false when the node
  // went to `dead`, to be freed after the lock (the caller may move from it
  // until then); true when a walk still holds it: it is kept (unchanged,
  // and readable under the lock) until that walk fetches again.
  bool RemoveNodeLocked(Node* n, Graveyard& dead) {
    Node** pp = &table[n->keyHash % table.size()];
    while (*pp != n) pp = &(*pp)->hash_next;
    *pp = n->hash_next;
    n->hash_next = nullptr;
    count.fetch_sub(1, std::memory_order_relaxed);
    Node* after = n->link_next.get();
    // Asked before the node leaves the index, while its slot is its own.
    const bool kept = cursors != nullptr && ForgetLocked(n, after);
    NodeOwner self = UnlinkLocked(n);
    if (!kept) {
      dead.Bury(std::move(self));
      return false;
    }
    self->link_next = std::move(retired);
    if (self->link_next != nullptr) self->link_next->link_prev = n;
    retired = std::move(self);
    return true;
  }
  // Removes n and hands back its value: moved out when the node goes to
  // `dead`, copied when a walk still holds it.
  V RemoveValueLocked(Node* n, Graveyard& dead) {
    return RemoveNodeLocked(n, dead) ? n->value : std::move(n->value);
  }
  Key RemoveKeyLocked(Node* n, Graveyard& dead) {
    return RemoveNodeLocked(n, dead) ? n->key : std::move(n->key);
  }

  void GrowLocked() {
    const size_t old_n = table.size();
    const size_t new_n = 2 * old_n + 1;
    io::DecodeBudget::Charge(io::HeapBlock(new_n * sizeof(Node*)));
    BucketArray<Node*> grown;
    grown.assign(new_n, nullptr);
    for (size_t i = old_n; i-- > 0;) {
      Node* n = table[i];
      while (LinkedLocked(n)) {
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

  // Empties the table, keeping its bucket count; every node and value is
  // freed after the lock. A small bucket array is emptied at once. A large
  // one is not: the lock is held for constant time to detach the order list
  // and mark every node made so far as taken out (by its serial), so that
  // lookups and puts stop at them; then the buckets are cut off before
  // those nodes a slice at a time, so that a put meanwhile waits for one
  // slice at most. The nodes are freed once no bucket names them.
  void Clear() {
    Graveyard dead;
    {
      TableLock l(mu);
      if (EmptyLocked()) return;
      if (table.size() <= kClearInPlace) {
        std::fill(table.begin(), table.end(), nullptr);
        DetachOrderLocked(dead);
        return;
      }
      clearedSerial = next_serial;
      DetachOrderLocked(dead);
    }
    for (size_t from = 0;; from += kClearSlice) {
      TableLock l(mu, TableLock::YieldToWaiters{});
      const size_t to = std::min(table.size(), from + kClearSlice);
      for (size_t b = from; b < to; ++b) {
        Node** pp = &table[b];
        while (LinkedLocked(*pp)) pp = &(*pp)->hash_next;
        *pp = nullptr;
      }
      if (to == table.size()) break;
    }
  }

  // Sorts the order list by less(key, key). The sort runs on a copy and the
  // new nodes are made before anything changes, so a throwing comparison or
  // allocation leaves the table as it was. The former list is then detached
  // (walks under way stay on it) and the entries are linked anew as puts
  // with PUT_LAST would: a table above its bound keeps the last `max`
  // entries of the sorted order. Each new node keeps its entry's serial, so
  // entries handed out before the Sort still reach the table.
  // REQUIRES: less is a strict weak order.
  template <typename Less>
  void SortLocked(Less& less, Graveyard& dead) {
    std::vector<const Node*> order;
    order.reserve(static_cast<size_t>(count.load(std::memory_order_relaxed)));
    for (const Node* n = header.link_next.get(); n != nullptr; n = n->link_next.get()) {
      order.push_back(n);
    }
    std::sort(order.begin(), order.end(),
              [&less](const Node* a, const Node* b) { return less(a->key, b->key); });
    const int64_t bound = max.load(std::memory_order_relaxed);
    size_t from = 0;
    if (bound > 0 && order.size() > static_cast<size_t>(bound)) {
      from = order.size() - static_cast<size_t>(bound);
    }
    std::vector<NodeOwner> sorted;
    sorted.reserve(order.size() - from);
    for (size_t i = from; i < order.size(); ++i) {
      const Node* n = order[i];
      sorted.push_back(std::make_unique<Node>(n->key, n->keyHash, n->value, n->serial));
    }
    // Nothing below throws but the detaching hold, before any change.
    std::fill(table.begin(), table.end(), nullptr);
    DetachOrderLocked(dead);
    for (NodeOwner& n : sorted) {
      if (count.load(std::memory_order_relaxed) >= threshold) GrowLocked();
      Node* raw = n.get();
      PushOnChainLocked(raw);
      LinkAfterLocked(header.link_prev, std::move(n));
      count.fetch_add(1, std::memory_order_relaxed);
      IndexLocked();
    }
  }

  template <typename F>
  void ForEachLocked(F&& f) const {
    for (const Node* n = header.link_next.get(); n != nullptr; n = n->link_next.get()) f(*n);
  }

  std::vector<Key> KeyArrayLocked() const {
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(count.load(std::memory_order_relaxed)));
    ForEachLocked([&](const Node& n) { keys.push_back(n.key); });
    return keys;
  }

  // "{" entries joined by ", " "}"; `line_end` follows every entry.
  std::string ToStringLocked(std::string_view line_end = {}) const {
    std::string out = "{";
    bool first = true;
    ForEachLocked([&](const Node& n) {
      if (!first) out += ", ";
      first = false;
      AppendEntryText<Traits, V>(out, n.key, n.value);
      out += line_end;
    });
    out += '}';
    return out;
  }

  // Elements a walk fetches under one hold of the lock: a few dozen from a
  // small table or a detached list (the fetch follows their links), more
  // from an order index (the fetch copies pointers), so that a walk that
  // never pauses over a large table takes its lock once per kRun elements.
  static constexpr int kBatch = 32;
  static constexpr int kRun = 512;

  // A live walk's fetch and where it stands; listed in `cursors` while the
  // walk exists. Written under the lock, but for `progress` and `reading`;
  // `batch` and `slots` are also read by the walk's own thread without it.
  //
  // The nodes of the fetch may be read by the walk without the lock until
  // it fetches again: a change to one of them that the walk has not yet
  // handed out marks it stale (and a change of a value waits for a copy in
  // progress), and one that leaves the table is kept until then. A fetch
  // from an order index names its nodes by their slots, [lo, hi] (the index
  // keeps the list's order in its slots, so those are the nodes from the
  // first of the fetch to its last); a fetch that follows links names them
  // in a Bloom filter. Either may name more nodes than the fetch has (a slot
  // freed at an end of the index and given to a new node, a false positive
  // of the filter): a change to such a node only makes the walk fetch
  // again, and keeps a removed node until then, so neither needs to be
  // exact, only never to miss. When the index lays its slots out anew (it
  // compacts, is dropped or emptied) the walk names its nodes in the filter
  // instead; a node moved to an end gets a new slot, so it goes there too.
  //
  // Where the walk stands (`pos`) is kept exact: pos[i] is the node it goes
  // on from once it has handed out i elements of the fetch (i <= fetched),
  // null at the end; a node that leaves moves the positions on it to its
  // successor. The positions outside the fetch (the node after it, and the
  // successors of removed nodes beyond it) are listed in `targets`, so that
  // the removal of a node that no walk stands on costs a test or two.
  struct CursorHook {
    CursorHook() { Use(small_batch, small_pos, small_slots, kBatch); }
    CursorHook(const CursorHook&) = delete;
    CursorHook& operator=(const CursorHook&) = delete;

    CursorHook* prev = nullptr;
    CursorHook* next = nullptr;
    // The nodes of the last fetch, in order, and their slots (by_slot).
    Node** batch = nullptr;
    uint32_t* slots = nullptr;
    Node** pos = nullptr;  // [cap + 1]
    int cap = kBatch;      // the most a fetch takes
    int fetched = 0;
    // Whether the walk holds anything (it has not ended).
    bool holding = false;
    bool by_slot = false;
    uint32_t lo = 0, hi = 0;
    // The newest serial when fetched: a node made since (in a slot freed at
    // an end of the index, or matching the filter) is none of the fetch's,
    // so that churn while a walk pauses keeps nothing alive.
    uint64_t newest = 0;
    // The filter's words in use, less one.
    uint32_t fmask = kSmallWords - 1;
    // The distinct positions outside the fetch; past kTargets of them,
    // every node counts as one.
    static constexpr int kTargets = 8;
    Node* targets[kTargets] = {};
    int ntargets = 0;
    bool targets_overflow = false;
    // Keeps the detached list that the walk stands in alive (null while it
    // is in the table's list).
    std::shared_ptr<ChainHold> chain;
    // Room for fetches of kRun, made by the walk before it fetches from a
    // large table (never under the lock); null until then, or when it could
    // not be had.
    struct LargeRoom {
      Node* batch[kRun];
      Node* pos[kRun + 1];
      uint32_t slots[kRun];
    };
    std::unique_ptr<LargeRoom> large;
    // Two bits a node; the walk writes nothing in the nodes, so that the
    // table's other operations keep their cache lines. A fetch of kBatch
    // uses the first kSmallWords words, one of kRun all of them.
    static constexpr uint32_t kSmallWords = 8;
    static constexpr uint32_t kLargeWords = 128;
    alignas(64) uint64_t filter[kLargeWords] = {};
    // Set by a change to a node of the fetch that the walk has not passed;
    // read without the lock.
    alignas(64) std::atomic<bool> stale{false};
    // Written by the walk without the lock: raised while it copies values;
    // the slot of the next element it hands out (by_slot), so that a change
    // to a node it has passed leaves it alone.
    alignas(64) std::atomic<bool> reading{false};
    std::atomic<uint32_t> progress{0};
    Node* small_batch[kBatch];
    Node* small_pos[kBatch + 1];
    uint32_t small_slots[kBatch];

    // REQUIRES: the filter clear.
    void Use(Node** room, Node** pos_room, uint32_t* slot_room, int n) {
      batch = room;
      pos = pos_room;
      slots = slot_room;
      cap = n;
      fmask = (n > kBatch ? kLargeWords : kSmallWords) - 1;
    }
    static uint64_t Mix(const Node* n) {
      return (reinterpret_cast<uintptr_t>(n) >> 4) * 0x9E3779B97F4A7C15ull;
    }
    bool InFilter(const Node* n) const {
      const uint64_t h = Mix(n);
      return (filter[(h >> 56) & fmask] >> ((h >> 50) & 63) & 1) != 0 &&
             (filter[(h >> 40) & fmask] >> ((h >> 34) & 63) & 1) != 0;
    }
    void Hold(const Node* n) {
      const uint64_t h = Mix(n);
      filter[(h >> 56) & fmask] |= uint64_t{1} << ((h >> 50) & 63);
      filter[(h >> 40) & fmask] |= uint64_t{1} << ((h >> 34) & 63);
    }
    void ClearFilter() { std::fill(filter, filter + fmask + 1, 0); }
    // Whether n's slot (as it stood when n was linked last) is among the
    // fetch's; wrap-safe.
    bool InSlots(const Node* n) const {
      return by_slot && static_cast<uint32_t>(n->slot - lo) <= static_cast<uint32_t>(hi - lo);
    }
    // Whether n is a node of the fetch, exactly.
    bool InBatch(const Node* n) const {
      if (n->serial > newest) return false;
      if (InSlots(n)) {
        const uint32_t* at =
            std::lower_bound(slots, slots + fetched, n->slot,
                             [this](uint32_t a, uint32_t b) { return a - lo < b - lo; });
        if (at != slots + fetched && *at == n->slot && batch[at - slots] == n) return true;
      }
      return InFilter(n) && std::find(batch, batch + fetched, n) != batch + fetched;
    }
    // Whether n may be a node of the fetch, which the walk may read.
    bool MayHold(const Node* n) const {
      return holding && n->serial <= newest && (InSlots(n) || InFilter(n));
    }
    // Whether a change to n concerns the walk: n may be a node of the fetch
    // that it has not yet handed out (what it has handed out it never reads
    // again).
    // A node of the fetch moved to an end is in the filter, and may have
    // taken a slot freed there that the walk has passed: its slot alone
    // does not clear it.
    bool Concerns(const Node* n) const {
      if (!holding || n->serial > newest) return false;
      if (InSlots(n)) {
        const uint32_t at = progress.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(n->slot - lo) >= static_cast<uint32_t>(at - lo)) return true;
      }
      return InFilter(n);
    }
    bool StandsOn(const Node* n) const {
      if (!holding) return false;
      if (targets_overflow) return true;
      return std::find(targets, targets + ntargets, n) != targets + ntargets;
    }
    void Target(Node* n) {
      if (n == nullptr || targets_overflow || StandsOn(n)) return;
      if (ntargets == kTargets) {
        targets_overflow = true;
      } else {
        targets[ntargets++] = n;
      }
    }
    void Untarget(const Node* n) {
      Node** at = std::find(targets, targets + ntargets, n);
      if (at != targets + ntargets) *at = targets[--ntargets];
    }
    // Names the nodes of the fetch in the filter rather than by slots.
    void ToFilter() {
      if (!by_slot) return;
      for (int i = 0; i < fetched; ++i) Hold(batch[i]);
      by_slot = false;
    }
  };
  void AttachLocked(CursorHook* c) {
    c->fetched = 0;
    c->by_slot = false;
    c->pos[0] = header.link_next.get();
    c->holding = c->pos[0] != nullptr;
    c->Target(c->pos[0]);
    c->prev = nullptr;
    c->next = cursors;
    if (cursors != nullptr) cursors->prev = c;
    cursors = c;
  }
  void DetachLocked(CursorHook* c, Graveyard& dead) {
    if (c->prev != nullptr) {
      c->prev->next = c->next;
    } else {
      cursors = c->next;
    }
    if (c->next != nullptr) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    ReleaseLocked(c, dead);
  }
  // Drops what c holds; kept nodes that no walk holds any more go to `dead`.
  void ReleaseLocked(CursorHook* c, Graveyard& dead) {
    c->holding = false;
    c->by_slot = false;
    c->ClearFilter();
    c->ntargets = 0;
    c->targets_overflow = false;
    for (Node* n = retired.get(); n != nullptr;) {
      Node* next = n->link_next.get();
      bool held = false;
      for (const CursorHook* o = cursors; o != nullptr && !held; o = o->next) held = o->MayHold(n);
      if (!held) dead.Bury(UnretireLocked(n));
      n = next;
    }
  }
  // Under the lock: c moves past `yielded` elements of its last fetch, then
  // fetches the next elements (at most c->cap). Returns how many there
  // were; 0 at the end.
  int FetchLocked(CursorHook* c, int yielded, Graveyard& dead) {
    Node* n = c->holding ? c->pos[yielded] : nullptr;
    ReleaseLocked(c, dead);
    c->stale.store(false, std::memory_order_relaxed);
    c->newest = next_serial;
    int got = 0;
    if (IndexedLocked() && c->chain == nullptr && n != nullptr && !index->Knows(n)) {
      FailIndexLocked();
    }
    if (c->chain == nullptr && n != nullptr && IndexedLocked()) {
      // Positions outside a detached list are linked nodes, all in the index.
      if (c->large != nullptr && c->cap != kRun) {
        c->Use(c->large->batch, c->large->pos, c->large->slots, kRun);
      }
      size_t i = index->IndexOf(n);
      while (n != nullptr && got < c->cap) {
        c->batch[got] = n;
        c->pos[got] = n;
        c->slots[got] = index->SlotAt(i);
        n = index->NextAfter(i);
        ++got;
      }
      c->lo = c->slots[0];
      c->hi = c->slots[got - 1];
      c->by_slot = true;
      c->progress.store(c->lo, std::memory_order_relaxed);
    } else {
      // Following links costs a cache miss a node under the lock: a short
      // fetch.
      if (c->cap != kBatch) c->Use(c->small_batch, c->small_pos, c->small_slots, kBatch);
      while (n != nullptr && got < c->cap) {
        c->batch[got] = n;
        c->pos[got] = n;
        c->Hold(n);
        n = n->link_next.get();
        ++got;
      }
    }
    c->pos[got] = n;
    c->Target(n);
    c->fetched = got;
    c->holding = got > 0;
    return got;
  }
  // Whether a walk's fetches would come from an order index, read without
  // the lock: the walk then makes room for longer fetches first.
  bool LargeHint() const { return count.load(std::memory_order_relaxed) >= OrderIndex::kFrom; }

  // The order list as an array of node pointers, so that a walk's fetch
  // under the lock reads a few lines of pointers instead of chasing the
  // links of each node (which another core has just written: a cache miss
  // apiece, all while the lock is held). Nodes enter at either end, as the
  // order list only ever links them; a node that leaves leaves a hole. A
  // node's `slot` minus `base` is its index. The holes at the ends are
  // trimmed at once; the index is compacted once the holes inside outnumber
  // the nodes, so it holds no more than about twice the nodes it has held at
  // most (like the buckets, its array does not shrink). Kept only for
  // tables that reached kFrom entries, so small maps pay nothing; a failed
  // allocation drops it (walks then chase the links). Guarded by mu.
  class OrderIndex {
   public:
    static constexpr int64_t kFrom = 64;
    bool Has() const { return on_; }
    // Whether n stands where its slot says (always, for a linked node).
    bool Knows(const Node* n) const {
      const size_t i = IndexOf(n);
      return i >= head_ && i < tail_ && slots_[i] == n;
    }
    size_t IndexOf(const Node* n) const { return static_cast<uint32_t>(n->slot - base_); }
    uint32_t SlotAt(size_t i) const { return base_ + static_cast<uint32_t>(i); }
    // Changes whenever nodes may get other slots than they had, or slots
    // may name other nodes than they did (but for those freed at the ends
    // and given again).
    uint64_t Layout() const { return layout_; }
    // The node after index i, skipping holes; i moves to it. Null at the end.
    Node* NextAfter(size_t& i) const {
      do {
        ++i;
      } while (i < tail_ && slots_[i] == nullptr);
      return i < tail_ ? slots_[i] : nullptr;
    }
    // Builds the index over the list starting at `first` (`count` nodes).
    // Not after a failed allocation, until the list goes away.
    void Build(Node* first, int64_t count) {
      if (failed_) return;
      try {
        slots_.assign(2 * static_cast<size_t>(count) + kSpare, nullptr);
      } catch (...) {
        Fail();
        return;
      }
      on_ = true;
      ++layout_;
      base_ = 0;
      head_ = tail_ = kSpare / 2;
      live_ = 0;
      for (Node* n = first; n != nullptr; n = n->link_next.get()) Append(n);
    }
    void Append(Node* n) {
      if (tail_ == slots_.size() && !Relayout(false)) return;
      n->slot = base_ + static_cast<uint32_t>(tail_);
      slots_[tail_++] = n;
      ++live_;
    }
    void Prepend(Node* n) {
      if (head_ == 0 && !Relayout(true)) return;
      --head_;
      n->slot = base_ + static_cast<uint32_t>(head_);
      slots_[head_] = n;
      ++live_;
    }
    void Remove(const Node* n) {
      if (!Knows(n)) {
        Fail();
        return;
      }
      slots_[IndexOf(n)] = nullptr;
      --live_;
      while (head_ < tail_ && slots_[head_] == nullptr) ++head_;
      while (tail_ > head_ && slots_[tail_ - 1] == nullptr) --tail_;
      if (tail_ - head_ - live_ > live_ + kSpare) Compact();
    }
    // The order list went away (Clear, Sort): the index is emptied but
    // keeps its array, as the table keeps its buckets, so that the puts that
    // follow (during a Clear's slices, say, while another thread frees the
    // former nodes) allocate nothing; and one that failed may be tried again.
    void Empty() {
      ++layout_;
      if (on_) {
        head_ = tail_ = kSpare / 2;
        live_ = 0;
      }
      failed_ = false;
    }
    // Stops keeping the index until the list goes away.
    void Fail() {
      ++layout_;
      on_ = false;
      failed_ = true;
      std::vector<Node*>().swap(slots_);
    }

   private:
    static constexpr size_t kSpare = 16;
    // Moves the nodes to the front, skipping holes: every node's slot
    // changes.
    void Compact() {
      ++layout_;
      size_t j = 0;
      for (size_t i = head_; i < tail_; ++i) {
        if (Node* n = slots_[i]) {
          slots_[j] = n;
          n->slot = base_ + static_cast<uint32_t>(j);
          ++j;
        }
      }
      head_ = 0;
      tail_ = j;
    }
    // Makes room at the front or the back: the span moves as a block (base
    // follows, so no node's slot changes), into a larger array when this
    // one is short of twice the nodes. False when the array could not be
    // grown: the index is dropped.
    bool Relayout(bool front) {
      if (tail_ - head_ - live_ > live_) Compact();
      const size_t span = tail_ - head_;
      const size_t want = 2 * span + kSpare;
      const size_t off = front ? (want - span) / 2 : kSpare / 2;
      const uint32_t base = base_ + static_cast<uint32_t>(head_) - static_cast<uint32_t>(off);
      if (slots_.size() >= want) {
        if (off < head_) {
          std::copy(slots_.begin() + static_cast<ptrdiff_t>(head_),
                    slots_.begin() + static_cast<ptrdiff_t>(tail_),
                    slots_.begin() + static_cast<ptrdiff_t>(off));
        } else {
          std::copy_backward(slots_.begin() + static_cast<ptrdiff_t>(head_),
                             slots_.begin() + static_cast<ptrdiff_t>(tail_),
                             slots_.begin() + static_cast<ptrdiff_t>(off + span));
        }
      } else {
        std::vector<Node*> grown;
        try {
          grown.assign(want, nullptr);
        } catch (...) {
          Fail();
          return false;
        }
        std::copy(slots_.begin() + static_cast<ptrdiff_t>(head_),
                  slots_.begin() + static_cast<ptrdiff_t>(tail_),
                  grown.begin() + static_cast<ptrdiff_t>(off));
        slots_.swap(grown);
      }
      base_ = base;
      head_ = off;
      tail_ = off + span;
      return true;
    }

    std::vector<Node*> slots_;
    bool on_ = false;
    bool failed_ = false;
    uint32_t base_ = 0;
    size_t head_ = 0, tail_ = 0;  // the span [head_, tail_): nodes and holes
    size_t live_ = 0;             // the nodes in the span
    uint64_t layout_ = 0;
  };

  mutable TableMutex mu;
  BucketArray<Node*> table;       // guarded by mu; empty until the first insert
  size_t firstBuckets;            // the table's size once allocated
  CursorHook* cursors = nullptr;  // guarded by mu
  // Made with the table's first order index (a pointer, so that a small
  // map's core stays small); guarded by mu.
  std::unique_ptr<OrderIndex> index;
  bool IndexedLocked() const { return index != nullptr && index->Has(); }
  // Nodes that left the table while a walk held them, chained through
  // link_next (owning) and link_prev; guarded by mu.
  NodeOwner retired;
  Node header;  // guarded by mu (its links)
  std::atomic<int64_t> count{0};
  int64_t threshold;  // guarded by mu
  float loadFactor;
  NoneField<V> none{};  // beside loadFactor: a small map's core stays small
  std::atomic<int64_t> max{0};
  uint64_t next_serial = 0;  // guarded by mu
  // Nodes with serials up to this one were taken out by a Clear; guarded by
  // mu.
  uint64_t clearedSerial = 0;

 private:
  // A node and the heap behind its key, charged to an open decode. A table
  // that reaches OrderIndex::kFrom entries keeps an order array of about two
  // pointers per node: the node that makes it reach that size pays for the
  // slots of all before it, every later one for its own.
  static void ChargeNode(const Key& key, int64_t count_after) {
    int64_t cost = io::kSharedCost<Node>;
    if (count_after >= OrderIndex::kFrom) {
      const int64_t slots = count_after == OrderIndex::kFrom ? OrderIndex::kFrom : 1;
      cost += slots * static_cast<int64_t>(2 * sizeof(Node*));
    }
    if constexpr (std::is_same_v<Key, std::string>) cost += io::TextHeap(key.size());
    io::DecodeBudget::Charge(cost);
  }
  // Tables up to this many buckets are emptied at once by Clear, larger
  // ones this many buckets per hold of the lock.
  static constexpr size_t kClearInPlace = 4096;
  static constexpr size_t kClearSlice = 512;

  // Starts the order index once the table is large enough.
  void IndexLocked() {
    const int64_t n = count.load(std::memory_order_relaxed);
    if (n < OrderIndex::kFrom || IndexedLocked()) return;
    if (index == nullptr) {
      index.reset(new (std::nothrow) OrderIndex);
      if (index == nullptr) return;
    }
    index->Build(header.link_next.get(), n);
    SlotsChangedLocked();
  }
  void FailIndexLocked() {
    index->Fail();
    SlotsChangedLocked();
  }
  // The walks that name what they hold by slots name it in their filters.
  void SlotsChangedLocked() {
    for (CursorHook* c = cursors; c != nullptr; c = c->next) c->ToFilter();
  }

  // Heads n's bucket chain with n.
  void PushOnChainLocked(Node* n) {
    Node*& head = table[n->keyHash % table.size()];
    n->hash_next = LinkedLocked(head) ? head : nullptr;
    head = n;
  }

  // n leaves the table (`after` was its successor): the walks that may
  // still read it fetch again, and the positions on it move to `after`.
  // Returns whether a walk may still read it: it must be kept until then.
  bool ForgetLocked(const Node* n, Node* after) {
    bool kept = false;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      // Kept only for a walk whose fetch really has it: a false match of
      // the filter or of a slot would keep nodes for as long as a walk
      // waits.
      const bool reads = c->Concerns(n) && c->InBatch(n);
      if (!reads && !c->StandsOn(n)) continue;
      if (reads) {
        c->stale.store(true, std::memory_order_relaxed);
        kept = true;
      }
      int last_moved = -1;
      for (int i = 0; i <= c->fetched; ++i) {
        if (c->pos[i] == n) {
          c->pos[i] = after;
          last_moved = i;
        }
      }
      c->Untarget(n);
      // A position moved onto a node of the fetch ahead of it is followed
      // as that node is; onto any other node (one the walk has passed,
      // reached through a node moved to the front, say) it is listed.
      if (last_moved >= 0 && after != nullptr) {
        Node** end = c->batch + c->fetched;
        Node** at = std::find(c->batch, end, after);
        if (at == end || at - c->batch <= last_moved) c->Target(after);
      }
    }
    return kept;
  }
  // Takes a retired node out of the retired list.
  NodeOwner UnretireLocked(Node* n) {
    NodeOwner& slot = n->link_prev != nullptr ? n->link_prev->link_next : retired;
    NodeOwner self = std::move(slot);
    slot = std::move(n->link_next);
    if (slot != nullptr) slot->link_prev = n->link_prev;
    n->link_prev = nullptr;
    return self;
  }

  void LinkAfterLocked(Node* prev, NodeOwner n) {
    TouchedLocked(prev);
    Node* raw = n.get();
    raw->link_next = std::move(prev->link_next);
    raw->link_prev = prev;
    if (raw->link_next != nullptr) {
      raw->link_next->link_prev = raw;
    } else {
      header.link_prev = raw;
    }
    prev->link_next = std::move(n);
    if (IndexedLocked()) {
      const uint64_t layout = index->Layout();
      if (prev == &header) {
        index->Prepend(raw);
      } else if (raw->link_next == nullptr) {
        index->Append(raw);
      } else {
        index->Fail();  // the order list links only at its ends
      }
      if (index->Layout() != layout) SlotsChangedLocked();
    }
  }
  // Returns the owning reference; the node's own links are cleared.
  NodeOwner UnlinkLocked(Node* n) {
    if (IndexedLocked()) {
      const uint64_t layout = index->Layout();
      index->Remove(n);
      if (index->Layout() != layout) SlotsChangedLocked();
    }
    Node* prev = n->link_prev;
    TouchedLocked(prev);
    TouchedLocked(n);
    NodeOwner self = std::move(prev->link_next);
    prev->link_next = std::move(n->link_next);
    if (prev->link_next != nullptr) {
      prev->link_next->link_prev = prev;
    } else {
      header.link_prev = prev;
    }
    n->link_prev = nullptr;
    return self;
  }
  // Takes the whole order list out at once (the buckets are the caller's
  // business). Cursors standing in it stay there and keep it alive; without
  // them it goes to `dead`.
  void DetachOrderLocked(Graveyard& dead) {
    NodeOwner former = std::move(header.link_next);
    header.link_prev = &header;
    if (index != nullptr) {
      index->Empty();
      SlotsChangedLocked();
    }
    count.store(0, std::memory_order_relaxed);
    std::shared_ptr<ChainHold> hold;
    for (CursorHook* c = cursors; c != nullptr; c = c->next) {
      if (c->chain != nullptr) continue;  // on a list detached before
      if (!c->holding) continue;          // ended
      if (hold == nullptr) hold = std::make_shared<ChainHold>();
      c->chain = hold;
    }
    if (hold != nullptr) {
      hold->head = std::move(former);
      dead.chain = std::move(hold);
    } else {
      dead.list = std::move(former);
    }
  }
};

template <typename Traits, typename V>
V LinkedEntryOf<Traits, V>::SetValue(V v) {
  V previous{};
  bool reached = false;
  if (std::shared_ptr<Core> core = owner_.lock()) {
    TableLock l(core->mu);
    auto* n = core->FindLocked(Traits::View(key_));
    if (n != nullptr && n->serial == serial_) {
      previous = core->WriteValueLocked(n, [&v](V& value) { return std::exchange(value, v); });
      reached = true;
    }
  }
  V own = std::exchange(value_, std::move(v));
  return reached ? std::move(previous) : std::move(own);
}

// A walk over a core's order list. A fetch, under one hold of the lock,
// takes the next few nodes and copies the first element; the walk copies
// the others without the lock while no change has touched the fetch.
template <typename Core>
class Cursor {
 public:
  using Node = typename Core::Node;

  explicit Cursor(std::shared_ptr<Core> core) : core_(std::move(core)) {
    TableLock l(core_->mu);
    core_->AttachLocked(&hook_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    // Freed after the lock.
    typename Core::Graveyard dead;
    std::shared_ptr<typename Core::ChainHold> chain;
    TableLock l(core_->mu);
    core_->DetachLocked(&hook_, dead);
    chain = std::move(hook_.chain);
  }

  // Moves past the `yielded` first elements of the last fetch, then, under
  // one hold of the lock, takes the next elements (at most kBatch), calls
  // take_first(node) on the first, and returns how many there were; 0 at
  // the end.
  // REQUIRES: yielded <= the count of the last fetch.
  template <typename F>
  int Fetch(int yielded, F&& take_first) {
    // Freed after the lock.
    typename Core::Graveyard dead;
    std::shared_ptr<typename Core::ChainHold> finished;
    if (hook_.large == nullptr && core_->LargeHint()) {
      hook_.large.reset(new (std::nothrow) typename Core::CursorHook::LargeRoom);
    }
    TableLock l(core_->mu, TableLock::AfterWaiters{});
    const int got = core_->FetchLocked(&hook_, yielded, dead);
    by_slot_ = hook_.by_slot;
    if (got > 0) {
      take_first(static_cast<const Node&>(*hook_.batch[0]));
    } else {
      finished = std::move(hook_.chain);
    }
    return got;
  }
  // Calls take(node, i) on the elements [from, to) of the last fetch
  // without the lock, unless a change has touched the fetch; returns the end
  // of what it copied (`from` when stale: the walk fetches again). With
  // `values`, the walk raises `reading` over the copies, so that a change of
  // a value waits for them (see WriteValueLocked).
  template <typename F>
  int CopyAhead(int from, int to, bool values, F&& take) {
    // The walk is done with the elements before `from`.
    if (by_slot_) hook_.progress.store(hook_.slots[from], std::memory_order_release);
    if (!values) {
      if (Stale()) return from;
      for (int i = from; i < to; ++i) take(static_cast<const Node&>(*hook_.batch[i]), i);
      return to;
    }
    hook_.reading.store(true, std::memory_order_seq_cst);
    struct Lower {
      std::atomic<bool>& r;
      ~Lower() { r.store(false, std::memory_order_release); }
    } lower{hook_.reading};
    if (hook_.stale.load(std::memory_order_seq_cst)) return from;
    for (int i = from; i < to; ++i) take(static_cast<const Node&>(*hook_.batch[i]), i);
    return to;
  }
  // True when a change may have made the last fetch stale.
  bool Stale() const { return hook_.stale.load(std::memory_order_relaxed); }

  Core& core() const { return *core_; }
  const std::shared_ptr<Core>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  typename Core::CursorHook hook_;  // guarded by core_->mu
  // Whether the last fetch named its nodes by slots (hook_.by_slot may
  // change under the lock meanwhile; `slots` does not).
  bool by_slot_ = false;
};

// What a walk hands out. `take` copies the element from the node (under
// the lock, or with its value pinned when `pin`) into a Stash; `give` turns
// the stash into the element; `exhausted` gives (or throws) the result after
// the end.
template <typename Core, typename Out, typename Stash = Out>
struct WalkFns {
  using Node = typename Core::Node;
  void (*take)(const Node&, Stash&);
  Out (*give)(Stash&, const std::shared_ptr<Core>&);
  Out (*exhausted)(Core&);
  bool pin;  // take reads the value, which changes in place: copy it as WriteValueLocked allows
};

template <typename Out>
Out GiveStash(Out& s, const auto&) {
  return std::move(s);
}

// HasMore makes sure that an element is at hand (copying the next few
// without the lock, or fetching when the last fetch is used up or stale) and
// promises it; Next hands it out as it stood when copied. Copies are handed
// out while no change has touched the fetch, and dropped (outside the lock)
// otherwise.
template <typename Core, typename Out, typename Stash = Out>
class CursorWalk {
 public:
  CursorWalk(std::shared_ptr<Core> core, WalkFns<Core, Out, Stash> fns)
      : cursor_(std::move(core)), fns_(fns) {}
  bool HasMore() {
    if (promised_) return true;
    if (ended_) return false;
    if (next_ < got_ && !cursor_.Stale()) {
      if (next_ == copied_) {
        copied_ = cursor_.CopyAhead(
            next_, std::min(got_, next_ + kGroup), fns_.pin,
            [this](const typename Core::Node& n, int i) { fns_.take(n, Slot(i)); });
      }
      if (next_ < copied_ && !cursor_.Stale()) return promised_ = true;
    }
    for (int i = next_; i < copied_; ++i) Slot(i) = Stash{};
    got_ = cursor_.Fetch(next_, [this](const typename Core::Node& n) { fns_.take(n, Slot(0)); });
    next_ = 0;
    copied_ = got_ > 0 ? 1 : 0;
    ended_ = got_ == 0;
    return promised_ = !ended_;
  }
  Out Next() {
    if (!HasMore()) return fns_.exhausted(cursor_.core());
    promised_ = false;
    return fns_.give(Slot(next_++), cursor_.core_ptr());
  }

 private:
  // Elements copied under one raise of `reading`.
  static constexpr int kGroup = 8;
  static_assert((kGroup & (kGroup - 1)) == 0);
  // The copy of element i of the fetch: the copies ahead, [next_, copied_),
  // are never more than kGroup, so they take turns in a ring.
  Stash& Slot(int i) { return stash_[static_cast<size_t>(i) & (kGroup - 1)]; }
  Cursor<Core> cursor_;
  WalkFns<Core, Out, Stash> fns_;
  // Copies of the fetch's elements [next_, copied_); handed out by moving.
  std::array<Stash, kGroup> stash_{};
  int next_ = 0;           // the next element of the fetch to hand out
  int copied_ = 0;         // the end of the copies
  int got_ = 0;            // elements in the fetch
  bool promised_ = false;  // HasMore answered true for stash_[next_]
  bool ended_ = false;     // a fetch found the end (the walk stays there)
};

template <typename Core, typename Out, typename Stash = Out>
class ElementWalk final : public Enumeration<Out> {
 public:
  ElementWalk(std::shared_ptr<Core> core, WalkFns<Core, Out, Stash> fns)
      : walk_(std::move(core), fns) {}
  bool HasMoreElements() override { return walk_.HasMore(); }
  Out NextElement() override { return walk_.Next(); }

 private:
  CursorWalk<Core, Out, Stash> walk_;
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
void TakeKey(const typename Core::Node& n, Out& out) {
  out = static_cast<Out>(n.key);
}
template <typename Core, typename Out>
void TakeValue(const typename Core::Node& n, Out& out) {
  out = static_cast<Out>(n.value);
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

// The walk functions of Keys() and Values().
template <typename Core, typename Out>
WalkFns<Core, Out> KeyFns(Out (*exhausted)(Core&)) {
  return {&TakeKey<Core, Out>, &GiveStash<Out>, exhausted, false};
}
template <typename Core, typename Out>
WalkFns<Core, Out> ValueFns(Out (*exhausted)(Core&)) {
  return {&TakeValue<Core, Out>, &GiveStash<Out>, exhausted, true};
}

// Entries(): the node's key and value are copied under the lock; the entry
// object is made after it.
template <typename Core>
struct EntryStash {
  typename Core::Key key{};
  uint64_t keyHash = 0;
  typename Core::Value value{};
  uint64_t serial = 0;
};
template <typename Core>
void TakeEntry(const typename Core::Node& n, EntryStash<Core>& s) {
  s.key = n.key;
  s.keyHash = n.keyHash;
  s.value = n.value;
  s.serial = n.serial;
}
template <typename Core>
std::shared_ptr<typename Core::Entry> GiveEntry(EntryStash<Core>& s,
                                                const std::shared_ptr<Core>& core) {
  return std::make_shared<typename Core::Entry>(std::move(s.key), s.keyHash, std::move(s.value),
                                                s.serial, core);
}
template <typename Core>
using EntryWalk = ElementWalk<Core, std::shared_ptr<typename Core::Entry>, EntryStash<Core>>;
template <typename Core>
std::unique_ptr<Enumeration<std::shared_ptr<typename Core::Entry>>> MakeEntryWalk(
    std::shared_ptr<Core> core,
    std::shared_ptr<typename Core::Entry> (*exhausted)(Core&) =
        &ExhaustedDefault<std::shared_ptr<typename Core::Entry>, Core>) {
  using Out = std::shared_ptr<typename Core::Entry>;
  return std::make_unique<EntryWalk<Core>>(
      std::move(core),
      WalkFns<Core, Out, EntryStash<Core>>{&TakeEntry<Core>, &GiveEntry<Core>, exhausted, true});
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
    TableLock l(core_->mu);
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

  // Removes every entry; walks under way go on over the former entries.
  void Clear() { core_->Clear(); }
  // less(a, b) is true when key a sorts before key b. Walks under way go on
  // over the former order.
  // REQUIRES: less is a strict weak order and does not call into this
  // container; a throwing less leaves it unchanged.
  template <typename Less>
  void Sort(Less less) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    core_->SortLocked(less, dead);
  }

  std::string ToString() const {
    TableLock l(core_->mu);
    return core_->ToStringLocked();
  }

  // Buckets in the table now, and the size that grows it; for tests and
  // diagnostics.
  int64_t BucketCount() const {
    TableLock l(core_->mu);
    return static_cast<int64_t>(core_->BucketsLocked());
  }
  int64_t Threshold() const {
    TableLock l(core_->mu);
    return core_->threshold;
  }
  // Whether walks fetch through the order index (tables that reached its
  // size and never failed to grow it); for tests and diagnostics.
  bool OrderIndexed() const {
    TableLock l(core_->mu);
    return core_->IndexedLocked();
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
    TableLock l(core_->mu);
    return core_->FindLocked(k) != nullptr;
  }
  std::optional<Key> Remove(Probe k) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    auto* n = core_->FindLocked(k);
    if (n == nullptr) return std::nullopt;
    core_->RemoveNodeLocked(n, dead);
    return k;
  }
  // The sentinel's key (0, an empty key) on an empty set.
  Key GetFirst() const {
    TableLock l(core_->mu);
    return core_->FirstLocked()->key;
  }
  Key GetLast() const {
    TableLock l(core_->mu);
    return core_->LastLocked()->key;
  }

 protected:
  LinkedSetOps() : Base(std::make_shared<Core>(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR, 75)) {}
  ~LinkedSetOps() = default;
  using Base::core_;

  std::optional<Key> PutMode(Probe k, PUT_MODE mode) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    if (core_->PutLocked(k, {}, mode, dead).first) return k;
    return std::nullopt;
  }
  // The removed member; on an empty set `empty`. The test and the removal
  // run under one hold of the lock.
  std::optional<Key> RemoveEnd(bool first, std::optional<Key> empty) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    if (core_->EmptyLocked()) return empty;
    return core_->RemoveKeyLocked(first ? core_->FirstLocked() : core_->LastLocked(), dead);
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
  using Entry = typename Core::Entry;

  // PUT_LAST: a new key is appended, a present key keeps its place. Returns
  // the previous value, or an empty value for a new key.
  V Put(Probe key, V value) { return PutMode(key, std::move(value), PUT_LAST); }
  // PUT_FORCE_LAST: as Put, and a present key moves to the end.
  V PutLast(Probe key, V value) { return PutMode(key, std::move(value), PUT_FORCE_LAST); }
  // PUT_FORCE_FIRST: a new key goes to the front, a present key moves there.
  V PutFirst(Probe key, V value) { return PutMode(key, std::move(value), PUT_FORCE_FIRST); }

  V Get(Probe key) const {
    TableLock l(core_->mu);
    const auto* n = core_->FindLocked(key);
    return n != nullptr ? n->value : V{};
  }
  bool ContainsKey(Probe key) const {
    TableLock l(core_->mu);
    return core_->FindLocked(key) != nullptr;
  }
  // The removed value; an empty value when the key is absent.
  V Remove(Probe key) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    auto* n = core_->FindLocked(key);
    if (n == nullptr) return V{};
    return core_->RemoveValueLocked(n, dead);
  }
  // The emptiness test and the removal run under one hold of the lock.
  V RemoveFirst() { return RemoveEnd(true); }
  V RemoveLast() { return RemoveEnd(false); }
  // On an empty map the sentinel's key and value: an empty key, an empty value.
  Key GetFirstKey() const {
    TableLock l(core_->mu);
    return core_->FirstLocked()->key;
  }
  Key GetLastKey() const {
    TableLock l(core_->mu);
    return core_->LastLocked()->key;
  }
  V GetFirstValue() const {
    TableLock l(core_->mu);
    return core_->FirstLocked()->value;
  }
  V GetLastValue() const {
    TableLock l(core_->mu);
    return core_->LastLocked()->value;
  }

  std::unique_ptr<Enumeration<V>> Values() const {
    return std::make_unique<ElementWalk<Core, V>>(
        core_, ValueFns<Core, V>(&Derived::template Exhausted<V>));
  }
  // Each entry holds the key and a copy of the value as the walk found them.
  std::unique_ptr<Enumeration<std::shared_ptr<Entry>>> Entries() const {
    return MakeEntryWalk<Core>(core_, &Derived::template Exhausted<std::shared_ptr<Entry>>);
  }

  // Bucket index of a key under the current table size.
  int64_t BucketOf(Probe key) const {
    TableLock l(core_->mu);
    return static_cast<int64_t>(Traits::Hash(key) % core_->BucketsLocked());
  }

 protected:
  LinkedMapOps(int64_t buckets, float load_factor, int64_t threshold)
      : Base(std::make_shared<Core>(buckets, load_factor, threshold)) {}
  ~LinkedMapOps() = default;
  using Base::core_;

  V PutMode(Probe key, V value, PUT_MODE mode) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    return core_->PutLocked(key, std::move(value), mode, dead).second;
  }
  V RemoveEnd(bool first) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    if (core_->EmptyLocked()) return V{};
    return core_->RemoveValueLocked(first ? core_->FirstLocked() : core_->LastLocked(), dead);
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
