// The number-valued linked maps (IntIntLinkedMap, LongFloatLinkedMap,
// LongLongLinkedMap, StringIntLinkedMap, StringLongLinkedMap) over the
// insertion-ordered core of linked_core.h.
//
// What sets them apart from the maps of any values: a per-map NONE that
// stands for an absent value (what Get of a missing key and a put of a new key
// return); Add/AddFirst/AddLast, which sum on the maps with numeric keys
// (wrapping on integers) and replace on the text-keyed ones; AddNoOver on
// IntIntLinkedMap, which refuses new keys once full instead of evicting; and
// the wire forms of the maps with numeric keys. Keys are placed by the bucket
// hashes keyed at process start (bucket_hash.h); the wire forms follow the
// order list, never the buckets.
//
// Thread safety: one mutex per map, held by every lookup and change and for
// the whole of KeyArray, ToString, ToBytes and Sort; RemoveFirst/RemoveLast
// test for emptiness and remove under one hold. Size, IsEmpty, IsFull, SetMax
// and NONE are atomics. Walks copy a few elements per hold of the lock, and
// an entry carries its value as the walk found it (see linked_core.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/hmap/bucket_hash.h"
#include "commonlib/util/hmap/linked_core.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::hmap {
namespace detail {

template <typename V>
V WrapAdd(V a, V b) {
  if constexpr (std::is_floating_point_v<V>) {
    return a + b;
  } else {
    using U = std::make_unsigned_t<V>;
    return static_cast<V>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  }
}

inline uint64_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Numeric keys of the number-valued maps, placed by the keyed bucket hash.
// Entries are equal with equal key and value.
template <typename K>
struct NumberKeyTraits {
  using Key = K;
  using Probe = K;
  static Key View(Key k) { return k; }
  static Key Make(Probe p) { return p; }
  static uint64_t Hash(Probe p) noexcept {
    if constexpr (sizeof(K) <= 4) {
      return IntBucketHash(static_cast<uint32_t>(p));
    } else {
      return LongBucketHash(static_cast<uint64_t>(p));
    }
  }
  static bool Equal(Key a, Probe b) noexcept { return a == b; }
  static void AppendKey(std::string& out, Key k) { out += std::to_string(k); }
  template <typename E>
  static bool EntryEquals(const E& a, const E& b) {
    return a.GetKey() == b.GetKey() && a.GetValue() == b.GetValue();
  }
  template <typename E>
  static uint64_t EntryHashCode(const E& e) {
    const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(e.GetKey()));
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(e.GetValue())>>) {
      return k ^ FloatBits(e.GetValue());
    } else {
      return k ^ static_cast<uint64_t>(static_cast<int64_t>(e.GetValue()));
    }
  }
};

template <typename Traits, typename V, typename Derived>
class NumberLinkedMapOps : public LinkedBase<LinkedCore<Traits, V>, Derived> {
  using Base = LinkedBase<LinkedCore<Traits, V>, Derived>;

 protected:
  static constexpr bool kTextKeyed = std::is_same_v<typename Traits::Key, std::string>;

 public:
  using Core = LinkedCore<Traits, V>;
  using Key = typename Traits::Key;
  using Probe = typename Traits::Probe;
  using Entry = typename Core::Entry;
  using KeyEnumer = std::conditional_t<kTextKeyed, StringEnumer,
                                       std::conditional_t<sizeof(Key) == 4, IntEnumer, LongEnumer>>;

  // Placements of Put (PUT_LAST), PutLast (PUT_FORCE_LAST) and PutFirst
  // (PUT_FORCE_FIRST). Previous value; NONE for a new key. A text-keyed map
  // stores nothing under the empty text and returns NONE.
  V Put(Probe key, V value) { return PutMode(key, value, PUT_LAST); }
  V PutLast(Probe key, V value) { return PutMode(key, value, PUT_FORCE_LAST); }
  V PutFirst(Probe key, V value) { return PutMode(key, value, PUT_FORCE_FIRST); }
  // With numeric keys a present key's value becomes stored + value (integers
  // wrap); text-keyed maps replace, exactly as the Put of the same placement.
  V Add(Probe key, V value) { return AddMode(key, value, PUT_LAST); }
  V AddLast(Probe key, V value) { return AddMode(key, value, PUT_FORCE_LAST); }
  V AddFirst(Probe key, V value) { return AddMode(key, value, PUT_FORCE_FIRST); }

  V Get(Probe key) const {
    TableLock l(core_->mu);
    const auto* n = core_->FindLocked(key);
    return n != nullptr ? n->value : None();
  }
  bool ContainsKey(Probe key) const {
    TableLock l(core_->mu);
    return core_->FindLocked(key) != nullptr;
  }
  // Floats compare as numbers: NaN equals nothing.
  bool ContainsValue(V value) const {
    TableLock l(core_->mu);
    bool found = false;
    core_->ForEachLocked([&](const typename Core::Node& n) { found = found || n.value == value; });
    return found;
  }
  // The removed value; NONE when the key is absent.
  V Remove(Probe key) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    auto* n = core_->FindLocked(key);
    if (n == nullptr) return None();
    return core_->RemoveValueLocked(n, dead);
  }
  // On an empty map: 0 with numeric keys, NONE with text keys.
  V RemoveFirst() { return RemoveEnd(true); }
  V RemoveLast() { return RemoveEnd(false); }
  // On an empty map the sentinel's key: 0 or the empty text.
  Key GetFirstKey() const {
    TableLock l(core_->mu);
    return core_->FirstLocked()->key;
  }
  Key GetLastKey() const {
    TableLock l(core_->mu);
    return core_->LastLocked()->key;
  }
  // On an empty map: 0 with numeric keys, NONE with text keys.
  V GetFirstValue() const {
    TableLock l(core_->mu);
    return core_->EmptyLocked() ? EmptyResult() : core_->FirstLocked()->value;
  }
  V GetLastValue() const {
    TableLock l(core_->mu);
    return core_->EmptyLocked() ? EmptyResult() : core_->LastLocked()->value;
  }

  // The keys in order; after the end 0 or the empty text.
  std::unique_ptr<KeyEnumer> Keys() const {
    if constexpr (kTextKeyed) {
      return std::make_unique<StringWalk<Core>>(
          core_, KeyFns<Core, std::string>(&ExhaustedDefault<std::string, Core>));
    } else if constexpr (sizeof(Key) == 4) {
      return std::make_unique<IntWalk<Core>>(
          core_, KeyFns<Core, int32_t>(&ExhaustedDefault<int32_t, Core>));
    } else {
      return std::make_unique<LongWalk<Core>>(
          core_, KeyFns<Core, int64_t>(&ExhaustedDefault<int64_t, Core>));
    }
  }
  // The entries in order, each with its value as the walk found it; null
  // after the end.
  std::unique_ptr<Enumeration<std::shared_ptr<Entry>>> Entries() const {
    return MakeEntryWalk<Core>(core_);
  }

  Derived& SetNullValue(V none) {
    NONE.store(none, std::memory_order_relaxed);
    return static_cast<Derived&>(*this);
  }

 protected:
  NumberLinkedMapOps(int64_t buckets, float load_factor)
      : Base(std::make_shared<Core>(buckets < 1 ? 1 : buckets, load_factor,
                                    ThresholdFor(buckets < 1 ? 1 : buckets, load_factor))),
        NONE(core_->none) {}
  ~NumberLinkedMapOps() = default;
  using Base::core_;

  V None() const { return NONE.load(std::memory_order_relaxed); }
  V EmptyResult() const { return kTextKeyed ? None() : V{}; }

  V PutMode(Probe key, V value, PUT_MODE mode) {
    if constexpr (kTextKeyed) {
      if (key.empty()) return None();
    }
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    auto [present, old] = core_->PutLocked(key, value, mode, dead);
    return present ? old : None();
  }
  V AddMode(Probe key, V value, PUT_MODE mode) {
    if constexpr (kTextKeyed) {
      return PutMode(key, value, mode);
    } else {
      typename Core::Graveyard dead;
      TableLock l(core_->mu);
      if (auto* n = core_->FindLocked(key)) {
        const V old = core_->WriteValueLocked(
            n, [value](V& stored) { return std::exchange(stored, WrapAdd(stored, value)); });
        core_->PlaceLocked(n, mode);
        return old;
      }
      core_->InsertNewLocked(key, Traits::Hash(key), value, mode, dead);
      return None();
    }
  }
  V RemoveEnd(bool first) {
    typename Core::Graveyard dead;
    TableLock l(core_->mu);
    if (core_->EmptyLocked()) return EmptyResult();
    return core_->RemoveValueLocked(first ? core_->FirstLocked() : core_->LastLocked(), dead);
  }

  // Count as a Decimal, then each entry in order: key as a Decimal, value as a
  // Decimal (integers) or a float; under one hold of the lock.
  void ToBytesImpl(io::DataOutputX& out) const {
    TableLock l(core_->mu);
    out.WriteDecimal(this->Size());
    core_->ForEachLocked([&](const typename Core::Node& n) {
      out.WriteDecimal(static_cast<int64_t>(n.key));
      if constexpr (std::is_floating_point_v<V>) {
        out.WriteFloat(n.value);
      } else {
        out.WriteDecimal(static_cast<int64_t>(n.value));
      }
    });
  }
  // Puts each pair read; integers keep their low bits. The pairs read before
  // a decoding fault stay.
  void ToObjectImpl(io::DataInputX& in) {
    const int64_t count = in.ReadDecimal();
    // Each pair takes at least two bytes, so the loop ends with the input.
    for (int64_t i = 0; i < count; ++i) {
      const auto key = static_cast<Key>(static_cast<uint64_t>(in.ReadDecimal()));
      V value;
      if constexpr (std::is_floating_point_v<V>) {
        value = in.ReadFloat();
      } else {
        value = static_cast<V>(static_cast<uint64_t>(in.ReadDecimal()));
      }
      Put(key, value);
    }
  }

 public:
  // The value that stands for an absent value; 0 at creation. Clear keeps it.
  std::atomic<V>& NONE;
};

}  // namespace detail

// IntIntLinkedMap: int32 -> int32 (client addresses and user agents to
// counts; statistics tables).
class IntIntLinkedMap final : public detail::NumberLinkedMapOps<detail::NumberKeyTraits<int32_t>,
                                                                int32_t, IntIntLinkedMap> {
  using Base =
      detail::NumberLinkedMapOps<detail::NumberKeyTraits<int32_t>, int32_t, IntIntLinkedMap>;

 public:
  IntIntLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // As Add, except that a new key is refused (nothing stored, nothing
  // evicted, NONE returned) when the map is bounded and full.
  int32_t AddNoOver(int32_t key, int32_t value) {
    Core::Graveyard dead;
    detail::TableLock l(core_->mu);
    if (auto* n = core_->FindLocked(key)) {
      return core_->WriteValueLocked(n, [value](int32_t& stored) {
        return std::exchange(stored, detail::WrapAdd(stored, value));
      });
    }
    const int64_t m = core_->max.load(std::memory_order_relaxed);
    if (m > 0 && Size() >= m) return None();
    core_->InsertNewLocked(key, detail::NumberKeyTraits<int32_t>::Hash(key), value, PUT_LAST, dead);
    return None();
  }
  // The values in order; 0 after the end.
  std::unique_ptr<IntEnumer> Values() const {
    return std::make_unique<detail::IntWalk<Core>>(
        core_, detail::ValueFns<Core, int32_t>(&detail::ExhaustedDefault<int32_t, Core>));
  }
  void ToBytes(io::DataOutputX& out) const { ToBytesImpl(out); }
  IntIntLinkedMap& ToObject(io::DataInputX& in) {
    ToObjectImpl(in);
    return *this;
  }
};
using IntIntLinkedEntry = IntIntLinkedMap::Entry;
inline std::shared_ptr<IntIntLinkedMap> NewIntIntLinkedMap() {
  return std::make_shared<IntIntLinkedMap>();
}

// LongFloatLinkedMap: int64 -> float32 (processor samples).
class LongFloatLinkedMap final : public detail::NumberLinkedMapOps<detail::NumberKeyTraits<int64_t>,
                                                                   float, LongFloatLinkedMap> {
  using Base =
      detail::NumberLinkedMapOps<detail::NumberKeyTraits<int64_t>, float, LongFloatLinkedMap>;

 public:
  LongFloatLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // The values in order; NONE after the end.
  std::unique_ptr<FloatEnumer> Values() const {
    return std::make_unique<detail::FloatWalk<Core>>(
        core_, detail::ValueFns<Core, float>(&detail::ExhaustedNone<float, Core>));
  }
  void ToBytes(io::DataOutputX& out) const { ToBytesImpl(out); }
  LongFloatLinkedMap& ToObject(io::DataInputX& in) {
    ToObjectImpl(in);
    return *this;
  }
};
using LongFloatLinkedEntry = LongFloatLinkedMap::Entry;
inline std::shared_ptr<LongFloatLinkedMap> NewLongFloatLinkedMap() {
  return std::make_shared<LongFloatLinkedMap>();
}

// LongLongLinkedMap: int64 -> int64 (real-time users to last-seen time,
// bytes-sent and memory samples).
class LongLongLinkedMap final : public detail::NumberLinkedMapOps<detail::NumberKeyTraits<int64_t>,
                                                                  int64_t, LongLongLinkedMap> {
  using Base =
      detail::NumberLinkedMapOps<detail::NumberKeyTraits<int64_t>, int64_t, LongLongLinkedMap>;

 public:
  LongLongLinkedMap() : LongLongLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // REQUIRES: buckets >= 1 and load_factor > 0 (NewLongLongLinkedMap checks).
  LongLongLinkedMap(int64_t buckets, float load_factor) : Base(buckets, load_factor) {}

  // The values in order; 0 after the end.
  std::unique_ptr<LongEnumer> Values() const {
    return std::make_unique<detail::LongWalk<Core>>(
        core_, detail::ValueFns<Core, int64_t>(&detail::ExhaustedDefault<int64_t, Core>));
  }
  void ToBytes(io::DataOutputX& out) const { ToBytesImpl(out); }
  LongLongLinkedMap& ToObject(io::DataInputX& in) {
    ToObjectImpl(in);
    return *this;
  }
};
using LongLongLinkedEntry = LongLongLinkedMap::Entry;
// init_capacity buckets (0 gives 1); null for a negative capacity or a load
// factor that is not positive.
inline std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMap(int64_t init_capacity,
                                                               float load_factor) {
  if (!detail::ValidCapacity(init_capacity, load_factor)) return nullptr;
  return std::make_shared<LongLongLinkedMap>(detail::BucketsFor(init_capacity), load_factor);
}
inline std::shared_ptr<LongLongLinkedMap> NewLongLongLinkedMapDefault() {
  return std::make_shared<LongLongLinkedMap>();
}

// StringIntLinkedMap: text -> int32 (the extension pack's header).
class StringIntLinkedMap final
    : public detail::NumberLinkedMapOps<StringKeyTraits, int32_t, StringIntLinkedMap> {
  using Base = detail::NumberLinkedMapOps<StringKeyTraits, int32_t, StringIntLinkedMap>;

 public:
  StringIntLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // The values in order; 0 after the end.
  std::unique_ptr<Enumeration<int32_t>> Values() const {
    return std::make_unique<detail::ElementWalk<Core, int32_t>>(
        core_, detail::ValueFns<Core, int32_t>(&detail::ExhaustedDefault<int32_t, Core>));
  }
};
using StringIntLinkedEntry = StringIntLinkedMap::Entry;
inline std::shared_ptr<StringIntLinkedMap> NewStringIntLinkedMap() {
  return std::make_shared<StringIntLinkedMap>();
}

// StringLongLinkedMap: text -> int64 (the agent log's last time per code).
class StringLongLinkedMap final
    : public detail::NumberLinkedMapOps<StringKeyTraits, int64_t, StringLongLinkedMap> {
  using Base = detail::NumberLinkedMapOps<StringKeyTraits, int64_t, StringLongLinkedMap>;

 public:
  StringLongLinkedMap() : Base(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // The values in order; 0 after the end.
  std::unique_ptr<Enumeration<int64_t>> Values() const {
    return std::make_unique<detail::ElementWalk<Core, int64_t>>(
        core_, detail::ValueFns<Core, int64_t>(&detail::ExhaustedDefault<int64_t, Core>));
  }
};
using StringLongLinkedEntry = StringLongLinkedMap::Entry;
inline std::shared_ptr<StringLongLinkedMap> NewStringLongLinkedMap() {
  return std::make_shared<StringLongLinkedMap>();
}

}  // namespace vondle::hmap
