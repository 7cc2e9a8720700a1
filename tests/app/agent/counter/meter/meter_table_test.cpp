/*
 * Runs the same random operations on MeterTable and on a plain list model and requires equal
 * results, sizes and order from both. RandomOps drives the pair, and Walk flattens the table, by
 * ForEach and by the iterator, into a vector that can be compared with the model's list. Two
 * further tests pin what the random runs do not look at: an eviction hands its slot to the new
 * key, and keys that differ only in their high bits or in the order of their halves stay distinct.
 */
#include "app/agent/counter/meter/meter_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <utility>
#include <vector>

#include "commonlib/lang/poid.h"

namespace vondle::meter {
namespace {

// The model: an ordered list of (key, value), oldest first.
template <typename K>
struct Model {
  explicit Model(int32_t max) : max(max) {}
  int32_t max;
  std::list<std::pair<K, int64_t>> items;

  auto FindIt(const K& k) {
    return std::find_if(items.begin(), items.end(), [&](const auto& e) { return e.first == k; });
  }
  // A key already present keeps its place; an absent one is appended with value 0. When max is
  // above 0 and the list is full, the front entry goes first, so the size never passes max. A max
  // of 0 means no limit.
  int64_t& Get(const K& k) {
    auto it = FindIt(k);
    if (it != items.end()) return it->second;
    if (max > 0 && static_cast<int32_t>(items.size()) >= max) items.pop_front();
    items.emplace_back(k, 0);
    return items.back().second;
  }
  int64_t& GetLast(const K& k) {
    auto it = FindIt(k);
    if (it != items.end()) {
      // splice relinks the node without copying it, which makes the entry the newest one, so
      // back() is then the entry asked for.
      items.splice(items.end(), items, it);
      return items.back().second;
    }
    return Get(k);
  }
  bool Remove(const K& k) {
    auto it = FindIt(k);
    if (it == items.end()) return false;
    items.erase(it);
    return true;
  }
};

template <typename K>
std::vector<std::pair<K, int64_t>> Walk(const MeterTable<K, int64_t>& t) {
  std::vector<std::pair<K, int64_t>> out;
  t.ForEach([&](const K& k, int64_t v) { out.emplace_back(k, v); });
  // The iterator walks the same order.
  size_t i = 0;
  for (const auto& e : t) {
    EXPECT_TRUE(i < out.size() && e.key == out[i].first && e.value == out[i].second);
    ++i;
  }
  EXPECT_EQ(i, out.size());
  return out;
}

template <typename K, typename MakeKey>
void RandomOps(int32_t max, int key_space, MakeKey make_key, uint32_t seed) {
  std::mt19937 rng(seed);
  MeterTable<K, int64_t> t(max);
  Model<K> m(max);
  for (int step = 0; step < 20000; ++step) {
    const K k = make_key(static_cast<int>(rng() % static_cast<uint32_t>(key_space)));
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        t.Get(k) += step;
        m.Get(k) += step;
        break;
      case 3:
        t.GetLast(k) += 1;
        m.GetLast(k) += 1;
        break;
      case 4:
        EXPECT_EQ(t.Remove(k), m.Remove(k));
        break;
      case 5: {
        const int64_t* v = t.Find(k);
        auto it = m.FindIt(k);
        // Both sides must agree on presence before either is dereferenced, hence the ASSERT.
        ASSERT_EQ(v != nullptr, it != m.items.end());
        if (v != nullptr) {
          EXPECT_EQ(*v, it->second);
        }
        break;
      }
      case 6:
        // One step in eight comes here and one in fifty of those clears, so 20000 steps give about
        // 50 clears.
        if (rng() % 50 == 0) {
          t.Clear();
          m.items.clear();
        } else {
          t.Put(k, -step);
          // The model has no Put: a present key is overwritten where it stands, and an absent one
          // goes through Get, so the eviction rule applies to it too.
          auto it = m.FindIt(k);
          if (it != m.items.end()) {
            it->second = -step;
          } else {
            m.Get(k) = -step;
          }
        }
        break;
      case 7: {
        // Sweep away the odd values.
        t.Sweep([](const K&, int64_t v) { return (v & 1) != 0; });
        // The lowest bit also marks odd negative values, such as the -step stored by Put: -3 & 1
        // is 1.
        m.items.remove_if([](const auto& e) { return (e.second & 1) != 0; });
        break;
      }
    }
    ASSERT_EQ(t.Size(), static_cast<int32_t>(m.items.size())) << "step " << step;
    if (step % 97 == 0) {
      const std::vector<std::pair<K, int64_t>> want(m.items.begin(), m.items.end());
      ASSERT_EQ(Walk(t), want) << "step " << step;
    }
  }
  const std::vector<std::pair<K, int64_t>> want(m.items.begin(), m.items.end());
  EXPECT_EQ(Walk(t), want);
}

TEST(MeterTableTest, MatchesTheModel) {
  auto int_key = [](int i) { return static_cast<int32_t>(i * 7919 - 300); };
  // The low 33 bits are the same in all these keys, so they differ only above them.
  auto long_key = [](int i) { return int64_t{i} << 33 | 5; };
  // Each i gives its own pair, and some pairs are swaps of others: 9 gives (2, 1) and 15 gives (1,
  // 2).
  auto poid_key = [](int i) { return lang::POID(i % 7, i / 7); };
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RandomOps<int32_t>(0, 500, int_key, seed);    // unbounded, grows and rehashes
    RandomOps<int32_t>(107, 300, int_key, seed);  // bounded, evicts
    RandomOps<int64_t>(20, 40, long_key, seed);
    RandomOps<lang::POID>(50, 120, poid_key, seed);
  }
}

TEST(MeterTableTest, BoundedTableReusesItsSlots) {
  MeterTable<int32_t, int64_t> t(3);
  for (int32_t k = 1; k <= 3; ++k) t.Get(k) = k;
  // Kept as an address to compare with later; it is not read again once key 1 is gone.
  const int64_t* first = t.Find(1);
  t.Get(4) = 4;  // evicts 1 and takes its slot
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_EQ(t.Find(4), first);
  EXPECT_EQ(t.First().key, 2);
  t.GetLast(2);
  EXPECT_EQ(t.First().key, 3);
  // GetLast made 2 the newest, so the order is 3, 4, 2 and this insertion evicts 3.
  t.Get(5);
  EXPECT_FALSE(t.Contains(3));
  EXPECT_TRUE(t.Contains(2));
}

TEST(MeterTableTest, CollidingKeysStayApart) {
  // Keys that share their low bits, and the pair keys' halves swapped.
  MeterTable<int64_t, int64_t> t;
  // The low 40 bits of these keys are zero, so a hash using only low bits would send them all to
  // one place.
  for (int64_t i = 0; i < 64; ++i) t.Get(i << 40) = i;
  for (int64_t i = 0; i < 64; ++i) ASSERT_EQ(*t.Find(i << 40), i);
  MeterTable<lang::PKIND, int64_t> p;
  p.Get(lang::PKIND(1, 2)) = 12;
  p.Get(lang::PKIND(2, 1)) = 21;
  EXPECT_EQ(*p.Find(lang::PKIND(1, 2)), 12);
  EXPECT_EQ(*p.Find(lang::PKIND(2, 1)), 21);
  EXPECT_EQ(p.Find(lang::PKIND(1, 1)), nullptr);
}

}  // namespace
}  // namespace vondle::meter
