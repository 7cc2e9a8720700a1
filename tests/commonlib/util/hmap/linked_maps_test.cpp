/*
 * Runs the insertion-ordered hash maps with int, long and object keys through their public calls,
 * and checks returned values, entry order and bucket counts. Each test builds its own map, changes
 * it and reads the order back through KeyArray, ToString or a walk. Several open a walk first and
 * change the map while it is under way, so the order of the calls is part of what is tested. The
 * only state that outlives a test is the static hash counter in the composite key.
 */
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commonlib/util/hmap/int_key_linked_map.h"
#include "commonlib/util/hmap/linked_map.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::hmap {
namespace {

using SP = std::shared_ptr<std::string>;
// Each call allocates a new string, so two calls with the same text give pointers that differ.
// ContainsValue compares by identity, which is why tests that look a value up keep the pointer
// they put.
SP S(const char* s) { return std::make_shared<std::string>(s); }
SP S(std::string s) { return std::make_shared<std::string>(std::move(s)); }

TEST(IntKeyLinkedMapTest, BucketHashAndEntryHashCode) {
  IntKeyLinkedMap<SP> m;
  // The bucket hash is keyed at process start: only its range is fixed.
  // (-1 and INT32_MIN shared bucket 33 under the plain key AND 0x7FFFFFFF.)
  for (int32_t k : {-1, INT32_MIN, 0, 101, INT32_MAX}) {
    EXPECT_LT(IntKeyLinkedTraits::Hash(k), uint64_t{1} << 32) << k;
    EXPECT_GE(m.BucketOf(k), 0) << k;
    EXPECT_LT(m.BucketOf(k), 101) << k;
  }
  m.Put(-1, S("x"));
  m.Put(-5, S("y"));
  auto e = m.Entries();
  auto first = e->NextElement();
  EXPECT_EQ(first->GetKey(), -1);
  EXPECT_EQ(first->HashCode(), 0u);             // -1 ^ (-1 >> 31) = 0
  EXPECT_EQ(e->NextElement()->HashCode(), 4u);  // -5 ^ -1 = 4
}

TEST(IntKeyLinkedMapTest, ConstructorsValidate) {
  auto m = NewIntKeyLinkedMap<SP>(0, 0.75f);
  ASSERT_NE(m, nullptr);
  // A capacity of 0 is raised to one bucket, whose threshold truncates to 0 (1 * 0.75). The first
  // Put therefore has to grow the table: 1 * 2 + 1 = 3 buckets, and 3 * 0.75 = 2.25 gives a
  // threshold of 2.
  EXPECT_EQ(m->BucketCount(), 1);
  EXPECT_EQ(m->Threshold(), 0);
  m->Put(1, S("a"));
  EXPECT_EQ(m->BucketCount(), 3);
  EXPECT_EQ(m->Threshold(), 2);
  // A negative capacity or a zero load factor yields a null pointer instead of an exception, so
  // callers must check the result.
  EXPECT_EQ(NewIntKeyLinkedMap<SP>(-1, 0.75f), nullptr);
  EXPECT_EQ(NewIntKeyLinkedMap<SP>(10, 0.0f), nullptr);
  auto d = NewIntKeyLinkedMapDefault<SP>();
  EXPECT_EQ(d->BucketCount(), 101);
  EXPECT_EQ(d->Threshold(), 75);
}

TEST(IntKeyLinkedMapTest, EmptyResultsAndExhaustion) {
  IntKeyLinkedMap<SP> m;
  // An empty map answers 0, which a caller cannot tell from a stored key 0.
  EXPECT_EQ(m.GetFirstKey(), 0);
  EXPECT_EQ(m.RemoveFirst(), nullptr);
  EXPECT_EQ(m.Put(1, S("a")), nullptr);
  auto k = m.Keys();
  EXPECT_EQ(k->NextInt(), 1);
  try {
    k->NextInt();
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no more next");
  }
  auto v = m.Values();
  v->NextElement();
  EXPECT_THROW(v->NextElement(), std::out_of_range);
  auto en = m.Entries();
  en->NextElement();
  EXPECT_THROW(en->NextElement(), std::out_of_range);

  // A walk guarded by HasMoreElements never meets the fault, even when its
  // last entry leaves between the two calls.
  m.Put(2, S("b"));
  auto guarded = m.Keys();
  ASSERT_EQ(guarded->NextInt(), 1);
  ASSERT_TRUE(guarded->HasMoreElements());
  m.Remove(2);
  // HasMoreElements has already promised key 2, so it is still handed out after its removal. Only
  // the next call finds the end.
  EXPECT_EQ(guarded->NextInt(), 2);
  EXPECT_FALSE(guarded->HasMoreElements());
  EXPECT_THROW(guarded->NextInt(), std::out_of_range);

  // HasNext and Next are the same walk under other names.
  auto keys = m.Keys();
  ASSERT_TRUE(keys->HasNext());
  EXPECT_EQ(keys->Next(), 1);
  EXPECT_FALSE(keys->HasNext());
  EXPECT_THROW(keys->Next(), std::out_of_range);
  auto values = m.Values();
  ASSERT_TRUE(values->HasNext());
  EXPECT_EQ(*values->Next(), "a");
  EXPECT_THROW(values->Next(), std::out_of_range);
}

TEST(IntKeyLinkedMapTest, GetLRU) {
  IntKeyLinkedMap<SP> m;
  m.Put(1, S("a"));
  m.Put(2, S("b"));
  m.Put(3, S("c"));
  // Key 3 is already last, so reading it leaves the order alone. Reading key 1 below moves it to
  // the end, and a miss on key 9 moves nothing.
  EXPECT_EQ(*m.GetLRU(3), "c");
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(*m.GetLRU(1), "a");
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 3, 1}));
  EXPECT_EQ(m.GetLRU(9), nullptr);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 3, 1}));
  // With a bound, Put evicts the least recently read first.
  m.SetMax(3);
  // The order is 2, 3, 1 here. Reading 2 makes it 3, 1, 2, so the Put of 4 into the full map
  // evicts 3 from the front.
  m.GetLRU(2);
  m.Put(4, S("d"));
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{1, 2, 4}));
}

TEST(IntKeyLinkedMapTest, ExtrasAndTextForms) {
  IntKeyLinkedMap<SP> m;
  auto x = S("x");
  m.Put(1, x);
  m.Put(2, S("y"));
  EXPECT_EQ(m.ToString(), "{1=x, 2=y}");
  EXPECT_EQ(m.ToFormatString(), "{1=x\n, 2=y\n}");
  // The list comes out in the reverse of the map's order, while the set from GetKeySet keeps that
  // order.
  EXPECT_EQ(m.ToKeySet(), (std::list<int32_t>{2, 1}));
  auto set = m.GetKeySet();
  EXPECT_EQ(set->KeyArray(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(set->BucketCount(), 101);
  EXPECT_TRUE(m.ContainsValue(x));
  EXPECT_FALSE(m.ContainsValue(S("x")));  // identity, not content
  try {
    m.ContainsValue(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Value is Nil");
  }
  m.Put(3, S("z"));  // the lock was released by the fault
  auto it = m.ValueIterator();
  EXPECT_EQ(*it->NextElement(), "x");
  IntKeyLinkedMap<int> nums;
  // Zero is an ordinary value for a map of ints. Only a null pointer is refused by ContainsValue.
  nums.Put(5, 0);
  EXPECT_TRUE(nums.ContainsValue(0));
  EXPECT_FALSE(nums.ContainsValue(1));
}

TEST(LongKeyLinkedMapTest, BucketHashKeysAndEmptyResults) {
  LongKeyLinkedMap<SP> m;
  for (int64_t k : {int64_t{-1}, int64_t{4294967297LL}, INT64_MIN}) {
    EXPECT_LT(LongKeyLinkedTraits::Hash(k), uint64_t{1} << 32) << k;
    EXPECT_LT(m.BucketOf(k), 101) << k;
  }
  EXPECT_EQ(m.GetFirstKey(), 0);
  EXPECT_EQ(m.RemoveLast(), nullptr);
  EXPECT_EQ(m.ToString(), "{}");
  m.Put(4294967297LL, S("a"));
  m.Put(-7, S("b"));
  EXPECT_EQ(m.ToString(), "{4294967297=a, -7=b}");
  auto k = m.Keys();
  EXPECT_EQ(k->NextLong(), 4294967297LL);
  EXPECT_EQ(k->NextLong(), -7);
  EXPECT_FALSE(k->HasMoreElements());
  // Past its end this walk returns 0, where the int-key walk throws out_of_range. Callers have to
  // rely on HasMoreElements, since 0 may also be a stored key.
  EXPECT_EQ(k->NextLong(), 0);
  auto e = m.Entries();
  // 4294967297 ^ (4294967297 >> 32) = 4294967297 ^ 1 = 4294967296, so the result is not cut to 32
  // bits.
  EXPECT_EQ(e->NextElement()->HashCode(), 4294967296u);
  EXPECT_EQ(NewLongKeyLinkedMap<SP>(-1, 0.75f), nullptr);
  EXPECT_EQ(NewLongKeyLinkedMap<SP>(0, 0.75f)->BucketCount(), 1);
  EXPECT_EQ(NewLongKeyLinkedMapDefault<SP>()->Threshold(), 75);
}

TEST(LongKeyLinkedMapTest, OpenTransactionCycle) {
  auto m = NewLongKeyLinkedMap<SP>(101, 0.75f);
  m->SetMax(100);
  for (int64_t id = 1; id <= 1000; ++id) {
    m->Put(id, S("tx"));
    if (id % 3 == 0) {
      // The key removed is the one put just before the newest, so eviction from the front cannot
      // have taken it yet and Remove must find it.
      EXPECT_NE(m->Remove(id - 1), nullptr);
    }
  }
  // Removing 998 after the Put of 999 leaves 99 entries, and the Put of 1000 fills the map to its
  // bound again.
  EXPECT_EQ(m->Size(), 100);
  EXPECT_EQ(m->GetLastKey(), 1000);
  // At most one growth is expected, 101 * 2 + 1 = 203, because 203 buckets carry 152 entries at
  // this load factor and the bound holds the map near 100.
  EXPECT_LE(m->BucketCount(), 203);
}

// A walk hands out the values of the entries it has reached as they stand
// at each step, also when they change or leave after the walk fetched them
// and before it hands them out; what leaves is handed back whole.
TEST(LongKeyLinkedMapTest, WalkSeesChangesAfterItsFetch) {
  auto m = NewLongKeyLinkedMap<std::shared_ptr<int64_t>>(101, 0.75f);
  for (int64_t k = 0; k < 10; ++k) m->Put(k, std::make_shared<int64_t>(k));
  auto values = m->Values();
  auto entries = m->Entries();
  ASSERT_TRUE(values->HasMoreElements());
  ASSERT_TRUE(entries->HasMoreElements());
  EXPECT_EQ(*values->NextElement(), 0);
  EXPECT_EQ(*entries->NextElement()->GetValue(), 0);
  m->Put(2, std::make_shared<int64_t>(200));
  auto removed = m->Remove(3);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(*removed, 3);
  m->RemoveFirst();  // the entry both walks have passed
  m->Put(10, std::make_shared<int64_t>(10));
  std::vector<int64_t> seen, seen_entries;
  while (values->HasMoreElements()) seen.push_back(*values->NextElement());
  while (entries->HasMoreElements()) seen_entries.push_back(*entries->NextElement()->GetValue());
  // Key 2 shows its new value 200, key 3 is skipped because it left before its turn, and key 10 is
  // reached although it was appended after the walks began.
  const std::vector<int64_t> want{1, 200, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(seen_entries, want);
}

// Clear of a table too large to empty at once: no former key is found
// again, by lookups, puts or ContainsValue, while the bucket count stays and
// a walk under way goes on over the former entries.
TEST(IntKeyLinkedMapTest, ClearOfALargeTable) {
  constexpr int32_t kN = 20000;
  auto m = NewIntKeyLinkedMap<SP>(101, 0.75f);
  // Holding the old values here keeps them alive after Clear, so no new string can take over an
  // old address and confuse the pointer comparisons below.
  std::vector<SP> old;
  for (int32_t k = 0; k < kN; ++k) {
    old.push_back(S("old" + std::to_string(k)));
    m->Put(k, old.back());
  }
  const int64_t buckets = m->BucketCount();
  // Makes sure the table really is large: 20000 entries at a load factor of 0.75 need more than
  // 26000 buckets.
  ASSERT_GT(buckets, 4096);
  auto walk = m->Values();
  ASSERT_TRUE(walk->HasMoreElements());
  m->Clear();
  EXPECT_EQ(m->Size(), 0);
  EXPECT_EQ(m->BucketCount(), buckets);
  for (int32_t k = 0; k < kN; k += 7) {
    EXPECT_EQ(m->Get(k), nullptr) << k;
    EXPECT_FALSE(m->ContainsKey(k)) << k;
  }
  EXPECT_FALSE(m->ContainsValue(old[5]));
  // Put returns the value it replaces, so null shows that the former entry for the key was not
  // found. Only even keys return, which leaves the odd ones to prove that lookups still miss.
  for (int32_t k = 0; k < kN; k += 2) EXPECT_EQ(m->Put(k, S("new" + std::to_string(k))), nullptr);
  EXPECT_EQ(m->Size(), kN / 2);
  for (int32_t k = 0; k < kN; ++k) {
    const SP v = m->Get(k);
    if (k % 2 == 0) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, "new" + std::to_string(k));
    } else {
      EXPECT_EQ(v, nullptr) << k;
    }
  }
  EXPECT_FALSE(m->ContainsValue(old[4]));
  int32_t k = 0;
  while (walk->HasMoreElements()) {
    // Checked before old is indexed, so a walk that strayed into the new entries would fail here
    // and not read past the vector.
    ASSERT_LT(k, kN);
    EXPECT_EQ(walk->NextElement(), old[static_cast<size_t>(k)]);
    ++k;
  }
  EXPECT_EQ(k, kN);
}

// A composite key of two ints, as the statistics keys are.
struct I2 : LinkedKey {
  // Two separately built keys with the same ints are equal and hash alike, which lets a lookup use
  // a fresh object. The dynamic_cast makes a key of another type unequal.
  I2(int a, int b) : a(a), b(b) {}
  bool Equals(const LinkedKey& other) const override {
    const auto* o = dynamic_cast<const I2*>(&other);
    return o != nullptr && o->a == a && o->b == b;
  }
  uint64_t Hash() const override {
    ++hash_calls;
    return static_cast<uint64_t>(a) * 31 + static_cast<uint64_t>(b);
  }
  std::string ToString() const override { return std::to_string(a) + "/" + std::to_string(b); }
  int a, b;
  // Shared by all keys of this type and never reset, so a test must compare it with an earlier
  // reading and not with a fixed number.
  static inline int hash_calls = 0;
};

// Fails while the map is hashing it, to show what a Put leaves behind when the key itself throws.
struct ThrowingKey : LinkedKey {
  bool Equals(const LinkedKey&) const override { return false; }
  uint64_t Hash() const override { throw std::runtime_error("bad key"); }
};

TEST(LinkedMapTest, CompositeKeys) {
  using Key = std::shared_ptr<const LinkedKey>;
  LinkedMap<Key, int> m;
  const Key k1 = std::make_shared<I2>(1, 2);
  m.Put(k1, 10);
  m.Put(std::make_shared<I2>(3, 4), 20);
  EXPECT_EQ(m.Get(std::make_shared<I2>(1, 2)), 10);
  EXPECT_TRUE(m.ContainsKey(std::make_shared<I2>(3, 4)));
  EXPECT_FALSE(m.ContainsKey(std::make_shared<I2>(4, 3)));
  // The stored key stays; only the value changes.
  EXPECT_EQ(m.Put(std::make_shared<I2>(1, 2), 11), 10);
  // Compares pointers: the first key is still the object put first, not the equal one passed with
  // the value 11.
  EXPECT_EQ(m.GetFirstKey(), k1);
  EXPECT_EQ(m.ToString(), "{1/2=11, 3/4=20}");
  // Growth reuses the stored hashes.
  for (int i = 0; i < 200; ++i) m.Put(std::make_shared<I2>(100, i), i);
  const int calls = I2::hash_calls;
  m.Put(std::make_shared<I2>(100, 1000), 0);
  // The Put computes the hash of its own key once and asks none of the 202 stored keys for theirs.
  EXPECT_EQ(I2::hash_calls, calls + 1);
  EXPECT_EQ(m.Size(), 203);
  auto keys = m.Keys();
  EXPECT_EQ(keys->NextElement(), k1);
  LinkedMap<Key, int> empty;
  EXPECT_EQ(empty.GetFirstKey(), nullptr);
  // With object keys, a walk past the end returns a null key and does not throw.
  EXPECT_EQ(empty.Keys()->NextElement(), nullptr);
  EXPECT_EQ(empty.RemoveFirst(), 0);
}

TEST(LinkedMapTest, KeyFaultsReleaseTheLockAndNullKeysAreRefused) {
  using Key = std::shared_ptr<const LinkedKey>;
  LinkedMap<Key, int> m;
  EXPECT_THROW(m.Put(std::make_shared<ThrowingKey>(), 1), std::runtime_error);
  EXPECT_THROW(m.Put(Key(), 1), std::invalid_argument);
  // This Put would hang if either failed call had kept the lock, and the size of 1 shows that
  // neither left an entry.
  m.Put(std::make_shared<I2>(1, 1), 1);
  EXPECT_EQ(m.Size(), 1);
  auto d = NewLinkedMap<Key, int>(0, 0.5f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->BucketCount(), 1);
  EXPECT_EQ((NewLinkedMap<Key, int>(-3, 0.5f)), nullptr);
  EXPECT_EQ((NewLinkedMapDefault<Key, int>()->Threshold()), 75);
}

// Keys stored by value need no allocation of their own.
struct Pair {
  int32_t a = 0, b = 0;
  bool Equals(const Pair& o) const { return a == o.a && b == o.b; }
  // Puts b in the upper half: {1, 2} gives 1 ^ (2 << 32) = 8589934593. A negative a sign-extends
  // into that half too, but equal pairs still hash alike.
  uint64_t Hash() const { return static_cast<uint64_t>(a) ^ (static_cast<uint64_t>(b) << 32); }
  std::string ToString() const { return std::to_string(a) + ":" + std::to_string(b); }
};

TEST(LinkedMapTest, ValueKeys) {
  LinkedMap<Pair, int64_t> m;
  m.Put(Pair{1, 2}, 3);
  m.PutFirst(Pair{0, 0}, 1);
  EXPECT_EQ(m.Get(Pair{1, 2}), 3);
  EXPECT_EQ(m.ToString(), "{0:0=1, 1:2=3}");
  // The comparison says whether x goes before y, so this sorts by falling a and brings {1, 2}
  // ahead of {0, 0}.
  m.Sort([](const Pair& x, const Pair& y) { return x.a > y.a; });
  EXPECT_EQ(m.GetFirstKey().a, 1);
}

}  // namespace
}  // namespace vondle::hmap
