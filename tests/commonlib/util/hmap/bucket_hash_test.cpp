// The linked tables place keys by a bucket hash keyed at process start, so
// keys picked to share one wire hash, or to be multiples of the bucket count,
// still spread over the buckets.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hmap/int_key_linked_map.h"
#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/long_key_linked_map.h"
#include "commonlib/util/hmap/number_linked_map.h"
#include "commonlib/util/hmap/string_key_linked_map.h"
#include "tests/support/crc_forge.h"

namespace vondle::hmap {
namespace {

constexpr int kKeys = 10000;
constexpr int64_t kMaxChain = 16;

// The bucket count a default table has after kKeys new keys: 101 buckets,
// then 2n+1 each time a new key finds size >= n * 0.75 (truncated).
int64_t FinalBuckets(int64_t keys) {
  int64_t n = 101;
  for (int64_t size = 0; size < keys; ++size) {
    if (size >= static_cast<int64_t>(static_cast<float>(n) * 0.75f)) n = 2 * n + 1;
  }
  return n;
}

template <typename Map, typename K>
int64_t LongestChain(const Map& m, const std::vector<K>& keys) {
  std::map<int64_t, int64_t> chains;
  int64_t longest = 0;
  for (const K& k : keys) longest = std::max(longest, ++chains[m.BucketOf(k)]);
  return longest;
}

// For the number-valued maps, which do not expose BucketOf: the core places
// a key at its traits' hash modulo the bucket count.
template <typename Traits, typename Map, typename K>
int64_t LongestChainByTraits(const Map& m, const std::vector<K>& keys) {
  std::map<uint64_t, int64_t> chains;
  int64_t longest = 0;
  const auto buckets = static_cast<uint64_t>(m.BucketCount());
  for (const K& k : keys) longest = std::max(longest, ++chains[Traits::Hash(k) % buckets]);
  return longest;
}

TEST(BucketHashTest, TextKeysOfOneHashStrSpread) {
  const std::vector<std::string> keys = testsupport::CollidingTexts(kKeys);
  // The fixture is what it claims: one HashStr, so one bucket by HashStr.
  for (const std::string& k : keys) ASSERT_EQ(hash::HashStr(k), hash::HashStr(keys[0]));
  StringKeyLinkedMap<std::shared_ptr<int>> m;
  for (int i = 0; i < kKeys; ++i) m.Put(keys[static_cast<size_t>(i)], std::make_shared<int>(i));
  ASSERT_EQ(m.Size(), kKeys);
  ASSERT_EQ(m.BucketCount(), FinalBuckets(kKeys));
  EXPECT_LT(LongestChain(m, keys), kMaxChain);
  // Every key is still found, and the walk is insertion order.
  for (int i = 0; i < kKeys; i += 97) EXPECT_EQ(*m.Get(keys[static_cast<size_t>(i)]), i);
  EXPECT_EQ(m.GetFirstKey(), keys.front());
  EXPECT_EQ(m.GetLastKey(), keys.back());

  StringIntLinkedMap counts;
  for (const std::string& k : keys) counts.Put(k, 1);
  EXPECT_LT(LongestChainByTraits<StringKeyTraits>(counts, keys), kMaxChain);
}

// Multiples of the final bucket count: all in bucket 0 under the plain key.
template <typename K>
std::vector<K> Multiples(int64_t step) {
  std::vector<K> keys;
  for (int64_t i = 1; i <= kKeys; ++i) keys.push_back(static_cast<K>(i * step));
  return keys;
}

TEST(BucketHashTest, IntegerKeysThatAreMultiplesOfTheBucketCountSpread) {
  const int64_t buckets = FinalBuckets(kKeys);
  ASSERT_EQ(buckets, 26111);
  {
    const auto keys = Multiples<int32_t>(buckets);
    IntKeyLinkedMap<std::shared_ptr<int>> m;
    for (int32_t k : keys) m.Put(k, std::make_shared<int>(k));
    ASSERT_EQ(m.BucketCount(), buckets);
    EXPECT_LT(LongestChain(m, keys), kMaxChain);
    EXPECT_EQ(*m.Get(keys[500]), keys[500]);
  }
  {
    // Long keys: multiples of the count, and keys that differ only in their
    // high half (which key XOR (key >> 32) folded onto one another).
    auto keys = Multiples<int64_t>(buckets);
    LongKeyLinkedMap<int> m;
    for (int64_t k : keys) m.Put(k, 1);
    EXPECT_LT(LongestChain(m, keys), kMaxChain);
    std::vector<int64_t> folded;
    for (int64_t i = 1; i <= kKeys; ++i) folded.push_back((i << 32) | i);
    LongKeyLinkedMap<int> f;
    for (int64_t k : folded) f.Put(k, 1);
    EXPECT_LT(LongestChain(f, folded), kMaxChain);
  }
  {
    const auto keys = Multiples<int32_t>(buckets);
    IntIntLinkedMap m;
    for (int32_t k : keys) m.Put(k, k);
    EXPECT_LT(LongestChainByTraits<detail::NumberKeyTraits<int32_t>>(m, keys), kMaxChain);
    EXPECT_EQ(m.Get(keys[7]), keys[7]);
  }
}

TEST(BucketHashTest, EmptyTablesAllocateNoBucketsUntilTheFirstPut) {
  // Bucket count and threshold are those of the table to come.
  StringKeyLinkedMap<std::shared_ptr<int>> m;
  EXPECT_EQ(m.BucketCount(), 101);
  EXPECT_EQ(m.Threshold(), 75);
  EXPECT_FALSE(m.ContainsKey("a"));
  EXPECT_EQ(m.Get("a"), nullptr);
  EXPECT_EQ(m.Remove("a"), nullptr);
  EXPECT_EQ(m.RemoveFirst(), nullptr);
  m.Sort([](const std::string& a, const std::string& b) { return a < b; });
  m.Clear();
  EXPECT_EQ(m.ToString(), "{}");
  EXPECT_FALSE(m.Keys()->HasMoreElements());
  m.Put("a", std::make_shared<int>(1));
  EXPECT_EQ(*m.Get("a"), 1);
  IntKeyLinkedMap<int> ints;
  EXPECT_FALSE(ints.ContainsValue(0));
  IntLinkedSet set;
  EXPECT_FALSE(set.Contains(3));
  set.Put(3);
  EXPECT_TRUE(set.Contains(3));
}

}  // namespace
}  // namespace vondle::hmap
