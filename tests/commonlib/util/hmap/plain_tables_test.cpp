/*
 * Tests the hash tables that keep no insertion order: an int-to-int map, an int-keyed map of
 * arbitrary values, an int set and a set of shared texts. Walk order follows the buckets from
 * highest to lowest and, within a bucket, from the newest entry to the oldest, so many expected
 * lists are derived from key modulo bucket count. The same order decides the byte form, which is
 * why decoding can reorder keys that share a bucket. A randomized test compares the int map with a
 * standard unordered map.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/hmap/int_int_map.h"
#include "commonlib/util/hmap/int_key_map.h"
#include "commonlib/util/hmap/int_set.h"
#include "commonlib/util/hmap/string_set.h"

namespace vondle::hmap {
namespace {

using io::Bytes;

Bytes ToBytes(const IntIntMap& m) {
  io::DataOutputX out;
  m.ToBytes(out);
  return out.ToByteArray();
}

// Drains the walk it is given, leaving it exhausted. HasMoreElements has to guard each step
// because some of these walks throw at the end instead of returning a default.
std::vector<int32_t> Walk(IntEnumer& e) {
  std::vector<int32_t> out;
  while (e.HasMoreElements()) out.push_back(e.NextInt());
  return out;
}

TEST(IntIntMapTest, WalkOrderAndWireForm) {
  IntIntMap m;
  EXPECT_EQ(ToBytes(m), Bytes{0x00});
  m.Put(1, 10);
  m.Put(2, 20);
  m.Put(102, 30);  // shares bucket 1 with key 1, ahead of it
  // With 101 buckets, key 2 sits in bucket 2 and walks first; 102 and 1 share bucket 1, where the
  // later arrival stands at the head.
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 102, 1}));
  EXPECT_EQ(m.ValueArray(), (std::vector<int32_t>{20, 30, 10}));
  EXPECT_EQ(ToBytes(m), (Bytes{0x01, 0x03, 0x01, 0x02, 0x01, 0x14, 0x01, 0x66, 0x01, 0x1E, 0x01,
                               0x01, 0x01, 0x0A}));
  EXPECT_EQ(m.ToString(), "{2=20, 102=30, 1=10}");
}

TEST(IntIntMapTest, NegativeKeysBucketAsUnsigned) {
  // -1 lands in bucket 78 of 101 and -2 in 77, not 100 and 99.
  IntIntMap m;
  // The bucket numbers come from the key widened to 64 bits and read as unsigned: 2^64 leaves 79
  // modulo 101, so -1 gives 78 and -2 gives 77. Key 77 is put first so that -2 lands ahead of it
  // in the same bucket.
  m.Put(77, 0);
  m.Put(-2, 0);
  m.Put(-1, 0);
  m.Put(79, 0);
  m.Put(100, 0);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{100, 79, -1, -2, 77}));
  io::DataOutputX out;
  m.ToBytes(out);
  io::DataInputX in(out.ToByteArray());
  IntIntMap back;
  back.ToObject(in);
  // Read back in walk order, the two keys of bucket 77 change places.
  EXPECT_EQ(back.KeyArray(), (std::vector<int32_t>{100, 79, -1, 77, -2}));
}

TEST(IntIntMapTest, AddAndAddIfExist) {
  IntIntMap m;
  m.NONE = -9;
  // For an absent key this Add returns the amount itself, not NONE. The second call returns the
  // former 5 while storing 10, so the two equal results have different meanings.
  EXPECT_EQ(m.Add(7, 5), 5);
  EXPECT_EQ(m.Add(7, 5), 5);
  EXPECT_EQ(m.Get(7), 10);
  // Unlike Add, AddIfExist returns the new sum, and it never inserts.
  EXPECT_EQ(m.AddIfExist(7, 1), 11);
  EXPECT_EQ(m.AddIfExist(8, 1), 0);  // not NONE
  EXPECT_FALSE(m.ContainsKey(8));
  EXPECT_EQ(m.Get(8), -9);
  EXPECT_EQ(m.Put(9, 1), -9);
  EXPECT_EQ(m.Remove(9), 1);
  EXPECT_EQ(m.Remove(9), -9);
  m.Put(1, INT32_MAX);
  EXPECT_EQ(m.Add(1, 1), INT32_MAX);
  EXPECT_EQ(m.Get(1), INT32_MIN);
  EXPECT_TRUE(m.ContainsValue(INT32_MIN));
  EXPECT_FALSE(m.ContainsValue(12345));
}

TEST(IntIntMapTest, GrowthThresholdsAndClear) {
  IntIntMap m;
  // Growth is checked only when a new key arrives and the count has already reached the threshold,
  // so 75 keys fit in 101 buckets. Updating keys 3 and 4 changes nothing; key 1000 triggers the
  // move to 203.
  for (int i = 0; i < 75; ++i) m.Put(i, i);
  EXPECT_EQ(m.BucketCount(), 101);
  m.Put(3, 99);
  m.Add(4, 1);
  EXPECT_EQ(m.BucketCount(), 101);
  m.Put(1000, 0);
  EXPECT_EQ(m.BucketCount(), 203);
  EXPECT_EQ(m.Threshold(), 152);
  // Each growth goes to twice the buckets plus one, and the threshold is three quarters of that
  // rounded down: 203 leads to 407, and 407 * 0.75 = 305.25 gives 305.
  const std::pair<int64_t, int64_t> steps[] = {{407, 305}, {815, 611}, {1631, 1223}};
  int next = 2000;
  for (auto [buckets, threshold] : steps) {
    while (m.BucketCount() < buckets) m.Add(next++, 1);
    EXPECT_EQ(m.BucketCount(), buckets);
    EXPECT_EQ(m.Threshold(), threshold);
  }
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.BucketCount(), 1631);
}

TEST(IntIntMapTest, GrowthReversesSharedChains) {
  // Three keys in bucket 0 of 1: after growth to 3 buckets the walk follows
  // the rehash, newest first within a chain.
  auto m = NewIntIntMap(0, 0.75f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->BucketCount(), 1);
  EXPECT_EQ(m->Threshold(), 0);
  m->Put(3, 0);  // grows first to 3 buckets, threshold 2
  EXPECT_EQ(m->BucketCount(), 3);
  EXPECT_EQ(m->Threshold(), 2);
  // Key 6 also falls into bucket 0 of 3 and goes ahead of key 3, which sets up the shared chain
  // that the next growth splits.
  m->Put(6, 0);
  m->Put(9, 0);  // count 2 >= 2: grows to 7 (threshold 5) before adding
  EXPECT_EQ(m->BucketCount(), 7);
  // Old bucket 0 held 6, 3 (head first); both move to the heads of buckets
  // 6 and 3; 9 goes to bucket 2.
  EXPECT_EQ(m->KeyArray(), (std::vector<int32_t>{6, 3, 9}));
  EXPECT_EQ(NewIntIntMap(-1, 0.75f), nullptr);
  EXPECT_EQ(NewIntIntMap(10, 0.0f), nullptr);
  EXPECT_EQ(NewIntIntMap(10, -1.0f), nullptr);
}

TEST(IntIntMapTest, SortReaddsAtChainHeads) {
  IntIntMap m;
  for (int32_t k : {203, 1, 102, 5, 4}) m.Put(k, k * 2);
  // Sorting cannot override bucket order; it only decides the order in which keys are added again,
  // and so the order inside a shared bucket. Adding 1, 102 and 203 at the head leaves 203 in
  // front.
  m.Sort([](int32_t a, int32_t b) { return a < b; });
  // Keys of bucket 1 (1, 102, 203) now walk in reverse sorted order.
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{5, 4, 203, 102, 1}));
  EXPECT_EQ(m.Get(102), 204);
  EXPECT_EQ(m.Size(), 5);
  int calls = 0;
  // The comparison throws on its third call. Order and size must be as before, and the Put that
  // follows shows that the map can still be changed.
  EXPECT_THROW(m.Sort([&](int32_t a, int32_t b) {
    if (++calls == 3) throw std::runtime_error("x");
    return a > b;
  }),
               std::runtime_error);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{5, 4, 203, 102, 1}));
  m.Put(6, 0);
  EXPECT_EQ(m.Size(), 6);
}

TEST(IntIntMapTest, EnumeratorsAndExhaustion) {
  IntIntMap m;
  EXPECT_FALSE(m.Keys()->HasMoreElements());
  // Walks of this map throw when nothing is left, where the linked maps return a default value.
  EXPECT_THROW(m.Keys()->NextInt(), std::out_of_range);
  EXPECT_THROW(m.Entries()->NextElement(), std::out_of_range);
  EXPECT_EQ(m.ToString(), "{}");
  m.Put(1, 10);
  m.Put(2, 20);
  // All three walks have to be created before the Remove, since the test is about what they
  // captured at that moment.
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  m.Remove(1);  // the walks go on over what the table held when they were made
  EXPECT_EQ(Walk(*keys), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(Walk(*values), (std::vector<int32_t>{20, 10}));
  auto e = entries->NextElement();
  EXPECT_EQ(e.GetKey(), 2);
  EXPECT_EQ(e.ToString(), "2=20");
  EXPECT_EQ(e.HashCode(), 2u ^ 20u);
  EXPECT_TRUE(e.Equals(IntIntEntry{2, 20}));
  EXPECT_FALSE(e.Equals(IntIntEntry{2, 21}));
}

TEST(IntIntMapTest, ToObjectReadsPairsAndStopsOnTruncation) {
  {
    // Key 05 01 00 00 00 07 (a five-byte Decimal) is cut to its low 32 bits.
    const Bytes b = {0x01, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00,
                     0x07, 0x01, 0x05, 0x01, 0x07, 0x01, 0x06};
    io::DataInputX in(b);
    IntIntMap m;
    EXPECT_EQ(&m.ToObject(in), &m);
    EXPECT_EQ(m.Size(), 1);  // key 7 twice: the later value wins
    EXPECT_EQ(m.Get(7), 6);
  }
  {
    const Bytes b = {0x01, 0x03, 0x01, 0x01, 0x01, 0x02, 0x01, 0x03};
    io::DataInputX in(b);
    IntIntMap m;
    m.Put(9, 9);  // not cleared first
    // The count promises three pairs but the input ends after the second key. The pair already
    // read stays, and so does key 9 from before the call.
    EXPECT_THROW(m.ToObject(in), io::DecodeError);
    EXPECT_EQ(m.Get(1), 2);
    EXPECT_TRUE(m.ContainsKey(9));
  }
  {
    const Bytes b = {0x01, 0xFF};  // a negative count reads nothing
    io::DataInputX in(b);
    IntIntMap m;
    m.ToObject(in);
    EXPECT_EQ(m.Size(), 0);
  }
}

TEST(IntIntMapTest, EveryPrefixOfAFormDecodesOrFailsCleanly) {
  IntIntMap m;
  // The keys cover both ends of the int range as well as short encodings, so the prefixes cut
  // through numbers of different lengths.
  for (int32_t k : {-1, 0, 300, INT32_MIN, INT32_MAX}) m.Put(k, k / 3);
  const Bytes full = ToBytes(m);
  // Runs from the empty prefix up to and including the full form. Only DecodeError is accepted, so
  // any other exception fails the test.
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    io::DataInputX in(prefix);
    IntIntMap back;
    try {
      back.ToObject(in);
    } catch (const io::DecodeError&) {
    }
    EXPECT_LE(back.Size(), 5);
  }
  io::DataInputX in(full);
  IntIntMap back;
  back.ToObject(in);
  // The bytes match exactly because these five keys fall into five different buckets; two keys
  // sharing a bucket would come back in swapped order.
  EXPECT_EQ(ToBytes(back), full);
}

TEST(IntIntMapTest, MatchesModelUnderRandomOperations) {
  std::mt19937 rng(7);
  IntIntMap m;
  std::unordered_map<int32_t, int32_t> model;
  for (int step = 0; step < 30000; ++step) {
    // 600 possible keys far exceed the initial 101 buckets, so the run covers both growth and
    // shared chains.
    const auto key = static_cast<int32_t>(rng() % 600) - 300;
    const auto value = static_cast<int32_t>(rng());
    // Taken before the operation, so it still holds the former value that Put, Add and Remove are
    // expected to return.
    auto it = model.find(key);
    switch (rng() % 5) {
      case 0:
        EXPECT_EQ(m.Put(key, value), it != model.end() ? it->second : 0);
        model[key] = value;
        break;
      case 1: {
        const int32_t got = m.Add(key, value);
        if (it != model.end()) {
          EXPECT_EQ(got, it->second);
          // Adding as unsigned gives the model the same wraparound as the map without signed
          // overflow, which would be undefined behaviour. The values span the full int range, so
          // this does occur.
          it->second = static_cast<int32_t>(static_cast<uint32_t>(it->second) +
                                            static_cast<uint32_t>(value));
        } else {
          EXPECT_EQ(got, value);
          model[key] = value;
        }
        break;
      }
      case 2:
        EXPECT_EQ(m.Remove(key), it != model.end() ? it->second : 0);
        model.erase(key);
        break;
      case 3:
        EXPECT_EQ(m.Get(key), it != model.end() ? it->second : 0);
        break;
      case 4:
        // Clearing is kept rare, about once in 2500 steps, so that the table has time to fill up
        // between clears.
        if (rng() % 500 == 0) {
          m.Clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(m.Size(), static_cast<int64_t>(model.size()));
  }
  auto keys = m.KeyArray();
  // Building a set drops repeats, so equal sizes mean that the walk handed out no key twice.
  EXPECT_EQ(std::unordered_set<int32_t>(keys.begin(), keys.end()).size(), model.size());
}

TEST(IntKeyMapTest, SupplementalHashAndWalkOrder) {
  auto m = NewIntKeyMap<std::shared_ptr<std::string>>(101, 0.75f);
  ASSERT_NE(m, nullptr);
  // 4096 hashes to 4385, bucket 42; 100 hashes to 98.
  m->Put(4096, std::make_shared<std::string>("a"));
  m->Put(100, std::make_shared<std::string>("b"));
  m->Put(42, std::make_shared<std::string>("c"));  // 42 hashes to 40
  // The order follows the hashed buckets and not the keys: 4385 % 101 = 42, so the buckets walked
  // are 98, 42 and 40.
  EXPECT_EQ(m->KeyArray(), (std::vector<int32_t>{100, 4096, 42}));
  EXPECT_EQ(m->ToString(), "{100=b, 4096=a, 42=c}");
  EXPECT_EQ(m->ToFormatString(), "{\n\t100=b\n\t4096=a\n\t42=c\n}");
  m->Put(7, nullptr);  // a stored null is a value like any other
  // Get returns null both for a stored null and for an absent key, so only ContainsKey can tell 7
  // from 8.
  EXPECT_EQ(m->Get(7), nullptr);
  EXPECT_TRUE(m->ContainsKey(7));
  EXPECT_EQ(m->Get(8), nullptr);
  EXPECT_FALSE(m->ContainsKey(8));
  EXPECT_EQ(*m->Remove(4096), "a");
  EXPECT_EQ(m->Remove(4096), nullptr);
  auto held = m->Get(100);
  EXPECT_TRUE(m->ContainsValue(held));
  EXPECT_FALSE(m->ContainsValue(std::make_shared<std::string>("b")));  // identity
}

TEST(IntKeyMapTest, ConstructorsAndExhaustion) {
  EXPECT_EQ((NewIntKeyMap<int>(-1, 0.75f)), nullptr);
  EXPECT_EQ((NewIntKeyMap<int>(10, 0.0f)), nullptr);
  auto m = NewIntKeyMap<int>(0, 0.75f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->BucketCount(), 1);
  EXPECT_EQ(m->Threshold(), 0);
  m->Put(1, 1);
  EXPECT_EQ(m->BucketCount(), 3);
  EXPECT_EQ(m->Threshold(), 2);
  auto e = m->Entries();
  ASSERT_TRUE(e->HasMoreElements());
  EXPECT_EQ(e->NextElement().ToString(), "1=1");
  try {
    // The step past the end must throw; FAIL is reached only if it returns normally. The message
    // text is checked as well, so rewording it breaks this test.
    e->NextElement();
    FAIL();
  } catch (const std::out_of_range& err) {
    EXPECT_STREQ(err.what(), "Panic NextElement no more next");
  }
  auto k = m->Keys();
  k->NextInt();
  EXPECT_THROW(k->NextInt(), std::out_of_range);
}

TEST(IntKeyMapTest, PutAllAndEntrySetValue) {
  IntKeyMap<std::shared_ptr<int>> a(101, 1.0f), b(101, 1.0f);
  a.Put(1, std::make_shared<int>(1));
  a.Put(2, std::make_shared<int>(2));
  // Copying from a null pointer or from the map itself has to leave the contents unchanged.
  b.PutAll(&a);
  b.PutAll(nullptr);
  b.PutAll(&b);
  EXPECT_EQ(b.KeyArray(), a.KeyArray());
  IntKeyEntry<std::shared_ptr<int>> e{5, std::make_shared<int>(5)};
  // An entry refuses a null value and returns null while keeping its 5, although Put on the map
  // accepts null.
  EXPECT_EQ(e.SetValue(nullptr), nullptr);
  EXPECT_EQ(*e.GetValue(), 5);
  EXPECT_EQ(*e.SetValue(std::make_shared<int>(6)), 5);
}

// An entry handed out by a walk shares the table's entry: SetValue reaches
// the table under its lock while the key is there.
TEST(IntKeyMapTest, WalkedEntrySetValueReachesTheTable) {
  IntKeyMap<std::shared_ptr<int>> m(101, 1.0f);
  m.Put(1, std::make_shared<int>(1));
  m.Put(2, std::make_shared<int>(2));
  auto e = m.Entries();
  auto first = e->NextElement();  // key 2: bucket 2 walks before bucket 1
  ASSERT_EQ(first.GetKey(), 2);
  EXPECT_EQ(*first.SetValue(std::make_shared<int>(20)), 2);
  EXPECT_EQ(*m.Get(2), 20);
  EXPECT_EQ(*first.GetValue(), 20);
  EXPECT_EQ(first.SetValue(nullptr), nullptr);  // refused
  EXPECT_EQ(*m.Get(2), 20);
  m.Remove(2);
  // The entry has left the table, so SetValue returns its last value, 20, and changes nothing but
  // the entry.
  EXPECT_EQ(*first.SetValue(std::make_shared<int>(21)), 20);  // only the entry now
  EXPECT_FALSE(m.ContainsKey(2));
  EXPECT_EQ(*first.GetValue(), 21);
}

TEST(IntIntMapTest, WalkedEntrySetValueReachesTheTable) {
  IntIntMap m;
  m.Put(1, 10);
  m.Put(2, 20);
  auto e = m.Entries();
  // The entry is held by value here, yet SetValue still reaches the table while the key is
  // present.
  IntIntEntry first = e->NextElement();
  ASSERT_EQ(first.GetKey(), 2);
  EXPECT_EQ(first.SetValue(21), 20);
  EXPECT_EQ(m.Get(2), 21);
  EXPECT_EQ(first.GetValue(), 21);
  m.Remove(2);
  EXPECT_EQ(first.SetValue(22), 21);
  EXPECT_FALSE(m.ContainsKey(2));
  IntIntEntry loose{7, 1};  // made by hand: belongs to no table
  EXPECT_EQ(loose.SetValue(2), 1);
  EXPECT_EQ(loose.GetValue(), 2);
}

TEST(IntSetTest, MembershipOrderAndWalkWithRemoval) {
  IntSet s;
  EXPECT_EQ(s.ToString(), "{}");
  EXPECT_TRUE(s.Put(1));
  EXPECT_TRUE(s.Put(2));
  EXPECT_FALSE(s.Put(2));
  EXPECT_EQ(s.ToString(), "{2, 1}");
  EXPECT_EQ(s.Remove(5), 0);
  s.Put(5);
  EXPECT_EQ(s.Remove(5), 5);
  // Remove returns the key it removed, or 0 if there was none. For key 0 both outcomes look alike,
  // so Contains is needed to tell them apart.
  EXPECT_EQ(s.Remove(0), 0);
  s.Put(0);
  EXPECT_EQ(s.Remove(0), 0);
  EXPECT_FALSE(s.Contains(0));
  s.Put(-1);  // bucket 78
  s.Put(77);
  EXPECT_EQ(s.ToString(), "{-1, 77, 2, 1}");
  // The repeated 3 counts once: four members plus 3 and 4 makes six.
  const int32_t more[] = {3, 4, 3};
  s.PutAll(more);
  EXPECT_EQ(s.Size(), 6);
  auto e = s.Values();
  std::vector<int32_t> handed;
  while (e->HasMoreElements()) {
    const int32_t v = e->NextInt();
    // Removing the element just handed out must not disturb the walk, so it cannot depend on that
    // entry to find the next one.
    EXPECT_EQ(s.Remove(v), v);  // each one still a member when handed out
    handed.push_back(v);
  }
  // Walk order: bucket 100 down to 0 (-1 stands in 78, 77 in 77, 4 in 4, ...).
  EXPECT_EQ(handed, (std::vector<int32_t>{-1, 77, 4, 3, 2, 1}));
  EXPECT_EQ(s.Size(), 0);
  // An exhausted walk of the set returns 0, unlike the throwing walk of the int map.
  EXPECT_EQ(e->NextInt(), 0);
  // The first 75 keys fill the table to its threshold, and the 76th makes it grow from 101 to 203
  // buckets. Clear afterwards keeps the larger table.
  for (int i = 0; i < 76; ++i) s.Put(i);
  EXPECT_EQ(s.BucketCount(), 203);
  s.Clear();
  EXPECT_EQ(s.BucketCount(), 203);
}

TEST(StringSetTest, PoolSemantics) {
  StringSet s;
  // Putting the empty text hands back an empty text but stores nothing, so the set never reports
  // it as a member.
  EXPECT_EQ(*s.Put(""), "");
  EXPECT_EQ(s.Size(), 0);
  EXPECT_FALSE(s.Contains(""));
  EXPECT_FALSE(s.Remove(""));
  auto held = s.Put("abc");
  std::string other = "abc";
  // The text passed in equals the held one but is a separate string, so matching addresses prove
  // that callers share a single instance.
  auto again = s.Unipoint(other);
  EXPECT_EQ(again.get(), held.get());  // the held text, not a new copy
  EXPECT_EQ(s.Size(), 1);
  EXPECT_TRUE(s.HasKey("abc"));
  s.Put("a");  // bucket 29
  // "abc" is in bucket 67: it walks first.
  auto k = s.Keys();
  EXPECT_EQ(k->NextString(), "abc");
  EXPECT_EQ(k->NextString(), "a");
  EXPECT_FALSE(k->HasMoreElements());
  EXPECT_EQ(k->NextString(), "");
  EXPECT_TRUE(s.Remove("abc"));
  EXPECT_FALSE(s.Contains("abc"));
  EXPECT_EQ(*held, "abc");  // a caller's text stays valid after removal
}

}  // namespace
}  // namespace vondle::hmap
