// MeterTable: the per-key table of a meter (by caller, database connection,
// outbound host, HTTP status, client id, window time): an insertion-ordered
// hash map from an integer key (or a pair of integers) to a small bucket
// held by value.
//
// It behaves as the linked maps of the collections package do for the
// operations the meters use: entries walk from the oldest to the newest; a
// bounded table (max > 0) holding max keys evicts its oldest entry before it
// adds a new key; PutLast moves a present key to the newest end. It differs
// in what it costs: no lock of its own, no node allocation per key, and a
// lookup returns a reference into the table rather than a shared pointer.
// Slots live in one vector and are reused after removal and eviction, so a
// table allocates only while it grows towards its largest size; once a key
// is present, finding and changing its bucket allocates nothing.
//
// Thread safety: none. A live table is guarded by the lock of the meter that
// owns it; a table handed out by a drain belongs to its new owner alone.
// References and pointers returned by Find/Get stay valid until the next
// insertion, removal or Clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "commonlib/lang/poid.h"

namespace vondle::meter {

// Hashes of the meter keys: a 64-bit finaliser over the key's integers, so
// that neighbouring ids and hashes spread over a power-of-two bucket array.
struct MeterKeyHash {
  static constexpr uint64_t Mix(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  uint64_t operator()(int32_t k) const noexcept { return Mix(static_cast<uint32_t>(k)); }
  uint64_t operator()(int64_t k) const noexcept { return Mix(static_cast<uint64_t>(k)); }
  uint64_t operator()(const lang::POID& k) const noexcept {
    return Mix(static_cast<uint64_t>(k.PCode) * 0x9E3779B97F4A7C15ULL ^
               static_cast<uint32_t>(k.Oid));
  }
  uint64_t operator()(const lang::PKIND& k) const noexcept {
    return Mix(static_cast<uint64_t>(k.PCode) * 0x9E3779B97F4A7C15ULL ^
               static_cast<uint32_t>(k.OKind));
  }
};

template <typename K, typename V, typename Hash = MeterKeyHash>
class MeterTable {
 public:
  struct Entry {
    K key{};
    V value{};
  };

  // max <= 0: unbounded.
  explicit MeterTable(int32_t max = 0) : max_(max > 0 ? max : 0) {
    heads_.assign(BucketsFor(max_ > 0 ? max_ : 8), kNil);
  }
  MeterTable(const MeterTable&) = default;
  MeterTable& operator=(const MeterTable&) = default;
  MeterTable(MeterTable&&) noexcept = default;
  MeterTable& operator=(MeterTable&&) noexcept = default;

  int32_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  int32_t Max() const noexcept { return max_; }

  V* Find(const K& key) noexcept {
    const int32_t i = FindSlot(key);
    return i == kNil ? nullptr : &nodes_[Index(i)].entry.value;
  }
  const V* Find(const K& key) const noexcept {
    const int32_t i = FindSlot(key);
    return i == kNil ? nullptr : &nodes_[Index(i)].entry.value;
  }
  bool Contains(const K& key) const noexcept { return FindSlot(key) != kNil; }

  // The bucket of `key`; a missing key is appended with a zero bucket
  // (after the oldest entry has been evicted from a full table).
  V& Get(const K& key) {
    const uint64_t h = Hash{}(key);
    const int32_t i = FindSlot(key, h);
    if (i != kNil) return nodes_[Index(i)].entry.value;
    return nodes_[Index(InsertNew(key, h))].entry.value;
  }
  // As Get, and the key moves to the newest end when present.
  V& GetLast(const K& key) {
    const uint64_t h = Hash{}(key);
    int32_t i = FindSlot(key, h);
    if (i == kNil) {
      i = InsertNew(key, h);
    } else if (i != last_) {
      Unlink(i);
      LinkLast(i);
    }
    return nodes_[Index(i)].entry.value;
  }
  // Stores `value` in place (a new key at the newest end).
  void Put(const K& key, const V& value) { Get(key) = value; }
  // Stores `value` and moves the key to the newest end.
  void PutLast(const K& key, const V& value) { GetLast(key) = value; }

  bool Remove(const K& key) noexcept {
    const int32_t i = FindSlot(key);
    if (i == kNil) return false;
    RemoveSlot(i);
    return true;
  }

  // Empties the table; the storage is kept for reuse.
  void Clear() noexcept {
    nodes_.clear();
    for (auto& h : heads_) h = kNil;
    first_ = last_ = free_ = kNil;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, oldest first.
  template <typename F>
  void ForEach(F&& f) const {
    for (int32_t i = first_; i != kNil; i = nodes_[Index(i)].next) {
      const Entry& e = nodes_[Index(i)].entry;
      f(e.key, e.value);
    }
  }
  // Walks from the oldest entry; an entry for which f(key, value) returns
  // true is removed.
  template <typename F>
  void Sweep(F&& f) {
    for (int32_t i = first_; i != kNil;) {
      const int32_t next = nodes_[Index(i)].next;
      Entry& e = nodes_[Index(i)].entry;
      if (f(e.key, e.value)) RemoveSlot(i);
      i = next;
    }
  }

  // The oldest entry; REQUIRES: !Empty().
  const Entry& First() const noexcept { return nodes_[Index(first_)].entry; }

  class const_iterator {
   public:
    const_iterator(const MeterTable* t, int32_t i) : t_(t), i_(i) {}
    const Entry& operator*() const { return t_->nodes_[Index(i_)].entry; }
    const Entry* operator->() const { return &t_->nodes_[Index(i_)].entry; }
    const_iterator& operator++() {
      i_ = t_->nodes_[Index(i_)].next;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const MeterTable* t_;
    int32_t i_;
  };
  const_iterator begin() const { return const_iterator(this, first_); }
  const_iterator end() const { return const_iterator(this, kNil); }

 private:
  static constexpr int32_t kNil = -1;

  struct Node {
    Entry entry;
    uint64_t hash = 0;
    int32_t chain = kNil;  // next in the bucket, or in the free list
    int32_t prev = kNil;   // order list
    int32_t next = kNil;
  };

  static size_t Index(int32_t i) noexcept { return static_cast<size_t>(i); }
  static size_t BucketsFor(int64_t n) noexcept {
    size_t b = 8;
    while (b < static_cast<size_t>(n)) b <<= 1;
    return b;
  }
  size_t BucketOf(uint64_t h) const noexcept {
    return static_cast<size_t>(h) & (heads_.size() - 1);
  }

  int32_t FindSlot(const K& key) const noexcept { return FindSlot(key, Hash{}(key)); }
  int32_t FindSlot(const K& key, uint64_t h) const noexcept {
    for (int32_t i = heads_[BucketOf(h)]; i != kNil; i = nodes_[Index(i)].chain) {
      const Node& n = nodes_[Index(i)];
      if (n.hash == h && n.entry.key == key) return i;
    }
    return kNil;
  }

  int32_t InsertNew(const K& key, uint64_t h) {
    if (max_ > 0 && size_ >= max_) RemoveSlot(first_);
    int32_t i;
    if (free_ != kNil) {
      i = free_;
      free_ = nodes_[Index(i)].chain;
      nodes_[Index(i)] = Node{};
    } else {
      // The only allocation: the table grows towards its largest size.
      nodes_.emplace_back();
      i = static_cast<int32_t>(nodes_.size() - 1);
      if (max_ == 0 && nodes_.size() > heads_.size()) Rehash(heads_.size() * 2);
    }
    Node& n = nodes_[Index(i)];
    n.entry.key = key;
    n.hash = h;
    const size_t b = BucketOf(h);
    n.chain = heads_[b];
    heads_[b] = i;
    LinkLast(i);
    ++size_;
    return i;
  }

  void RemoveSlot(int32_t i) noexcept {
    Node& n = nodes_[Index(i)];
    int32_t* pp = &heads_[BucketOf(n.hash)];
    while (*pp != i) pp = &nodes_[Index(*pp)].chain;
    *pp = n.chain;
    Unlink(i);
    n.entry = Entry{};
    n.chain = free_;
    free_ = i;
    --size_;
  }

  void Unlink(int32_t i) noexcept {
    Node& n = nodes_[Index(i)];
    if (n.prev != kNil) {
      nodes_[Index(n.prev)].next = n.next;
    } else {
      first_ = n.next;
    }
    if (n.next != kNil) {
      nodes_[Index(n.next)].prev = n.prev;
    } else {
      last_ = n.prev;
    }
    n.prev = n.next = kNil;
  }
  void LinkLast(int32_t i) noexcept {
    Node& n = nodes_[Index(i)];
    n.prev = last_;
    n.next = kNil;
    if (last_ != kNil) {
      nodes_[Index(last_)].next = i;
    } else {
      first_ = i;
    }
    last_ = i;
  }

  // Unbounded tables only; every slot is in use when it runs (no free list).
  void Rehash(size_t buckets) {
    heads_.assign(buckets, kNil);
    for (int32_t i = first_; i != kNil; i = nodes_[Index(i)].next) {
      Node& n = nodes_[Index(i)];
      const size_t b = BucketOf(n.hash);
      n.chain = heads_[b];
      heads_[b] = i;
    }
  }

  std::vector<Node> nodes_;
  std::vector<int32_t> heads_;  // size: a power of two
  int32_t first_ = kNil;
  int32_t last_ = kNil;
  int32_t free_ = kNil;
  int32_t size_ = 0;
  int32_t max_ = 0;
};

}  // namespace vondle::meter
