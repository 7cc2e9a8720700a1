#include "commonlib/util/hmap/string_key_linked_map.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace vondle::hmap {
namespace {

using Map = StringKeyLinkedMap<std::shared_ptr<int>>;

std::shared_ptr<int> P(int v) { return std::make_shared<int>(v); }

std::vector<std::string> Order(const Map& m) { return m.KeyArray(); }

std::vector<std::string> Walk(StringEnumer& e) {
  std::vector<std::string> out;
  while (e.HasMoreElements()) out.push_back(e.NextString());
  return out;
}

TEST(StringKeyLinkedMapTest, GrowthKeepsOrderAndFollowsTwoNPlusOne) {
  Map m;
  EXPECT_EQ(m.BucketCount(), 101);
  EXPECT_EQ(m.Threshold(), 75);
  std::vector<std::string> want;
  for (int i = 0; i < 75; ++i) {
    want.push_back("k" + std::to_string(i));
    m.Put(want.back(), P(i));
  }
  EXPECT_EQ(m.BucketCount(), 101);
  m.Put("k0", P(100));  // a present key never grows the table
  EXPECT_EQ(m.BucketCount(), 101);
  want.push_back("k75");
  m.Put("k75", P(75));
  EXPECT_EQ(m.BucketCount(), 203);
  EXPECT_EQ(m.Threshold(), 152);
  EXPECT_EQ(Order(m), want);
  for (int i = 0; i < 75; ++i) EXPECT_EQ(*m.Get("k" + std::to_string(i + 1)), i + 1);

  const std::pair<int64_t, int64_t> steps[] = {{407, 305}, {815, 611}, {1631, 1223}};
  int next = 76;
  for (auto [buckets, threshold] : steps) {
    while (m.BucketCount() < buckets) m.Put("k" + std::to_string(next++), P(0));
    EXPECT_EQ(m.BucketCount(), buckets);
    EXPECT_EQ(m.Threshold(), threshold);
  }
  m.Clear();
  EXPECT_EQ(m.BucketCount(), 1631);  // never shrinks
  EXPECT_EQ(m.Size(), 0);
}

TEST(StringKeyLinkedMapTest, BucketVectors) {
  Map m;
  // Buckets follow the keyed hash; an entry's HashCode is still the text
  // hash, sign-extended.
  EXPECT_LT(m.BucketOf(""), 101);
  EXPECT_LT(m.BucketOf("123456789"), 101);
  EXPECT_EQ(hash::HashStr("123456789"), -873187034);
  m.Put("", P(1));
  m.Put("123456789", P(2));
  EXPECT_TRUE(m.ContainsKey(""));
  EXPECT_EQ(*m.Get(""), 1);
  auto e = m.Entries();
  EXPECT_EQ(e->NextElement()->HashCode(), 0u);
  EXPECT_EQ(e->NextElement()->HashCode(), static_cast<uint64_t>(int64_t{-873187034}));
}

TEST(StringKeyLinkedMapTest, BoundedPutModes) {
  Map m;
  m.SetMax(3);
  m.Put("a", P(1));
  m.Put("b", P(2));
  m.Put("c", P(3));
  m.Put("d", P(4));
  EXPECT_EQ(Order(m), (std::vector<std::string>{"b", "c", "d"}));
  m.PutFirst("e", P(5));
  EXPECT_EQ(Order(m), (std::vector<std::string>{"e", "b", "c"}));
  EXPECT_TRUE(m.IsFull());
  auto old = m.PutLast("b", P(6));
  EXPECT_EQ(*old, 2);
  EXPECT_EQ(Order(m), (std::vector<std::string>{"e", "c", "b"}));
  // A present key in a full map evicts nothing.
  old = m.Put("c", P(7));
  EXPECT_EQ(*old, 3);
  EXPECT_EQ(Order(m), (std::vector<std::string>{"e", "c", "b"}));
  EXPECT_EQ(*m.Get("c"), 7);
}

TEST(StringKeyLinkedMapTest, LoweredBoundEvictsOnNextNewKey) {
  Map m;
  for (const char* k : {"a", "b", "c", "d", "e"}) m.Put(k, P(0));
  m.SetMax(2);
  EXPECT_EQ(m.Size(), 5);
  m.Put("f", P(0));
  EXPECT_EQ(Order(m), (std::vector<std::string>{"e", "f"}));
}

TEST(StringKeyLinkedMapTest, PutFirstMovesAndReturnsPrevious) {
  Map m;
  m.Put("j", P(1));
  auto x = P(2);
  m.Put("k", x);
  auto prev = m.PutFirst("k", P(3));
  EXPECT_EQ(prev, x);  // the same object, not a copy
  EXPECT_EQ(Order(m), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(*m.Get("k"), 3);
  EXPECT_EQ(m.Put("new", P(4)), nullptr);
}

TEST(StringKeyLinkedMapTest, EmptyMapAndAbsentKeys) {
  Map m;
  EXPECT_EQ(m.GetFirstKey(), "");
  EXPECT_EQ(m.GetLastKey(), "");
  EXPECT_EQ(m.GetFirstValue(), nullptr);
  EXPECT_EQ(m.RemoveFirst(), nullptr);
  EXPECT_EQ(m.RemoveLast(), nullptr);
  EXPECT_EQ(m.ToString(), "{}");
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.IsFull());
  m.Put("a", P(1));
  EXPECT_EQ(m.Remove("zz"), nullptr);
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(*m.Remove("a"), 1);
  EXPECT_EQ(m.Size(), 0);
  auto keys = m.Keys();
  EXPECT_FALSE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextString(), "");
  auto values = m.Values();
  EXPECT_EQ(values->NextElement(), nullptr);
}

TEST(StringKeyLinkedMapTest, FirstLastAndRemoveEnds) {
  Map m;
  m.Put("a", P(1));
  m.Put("b", P(2));
  m.Put("c", P(3));
  EXPECT_EQ(m.GetFirstKey(), "a");
  EXPECT_EQ(m.GetLastKey(), "c");
  EXPECT_EQ(*m.GetFirstValue(), 1);
  EXPECT_EQ(*m.GetLastValue(), 3);
  EXPECT_EQ(*m.RemoveFirst(), 1);
  EXPECT_EQ(*m.RemoveLast(), 3);
  EXPECT_EQ(Order(m), (std::vector<std::string>{"b"}));
}

TEST(StringKeyLinkedMapTest, TextForm) {
  StringKeyLinkedMap<int> m;
  m.Put("a", 1);
  m.Put("b", 2);
  EXPECT_EQ(m.ToString(), "{a=1, b=2}");
  StringKeyLinkedMap<std::shared_ptr<std::string>> s;
  s.Put("x", nullptr);
  s.Put("y", std::make_shared<std::string>("z"));
  EXPECT_EQ(s.ToString(), "{x=<nil>, y=z}");
}

TEST(StringKeyLinkedMapTest, SortOrdersByKeyAndKeepsValues) {
  Map m;
  m.Put("c", P(3));
  m.Put("a", P(1));
  m.Put("b", P(2));
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_EQ(Order(m), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*m.Get("a"), 1);
  EXPECT_EQ(*m.Get("c"), 3);
  EXPECT_EQ(m.ToString(), "{a=1, b=2, c=3}");
  // Lookups still find every key in its bucket.
  m.Put("d", P(4));
  EXPECT_EQ(Order(m), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(StringKeyLinkedMapTest, SortWithThrowingComparisonLeavesMapUnchanged) {
  Map m;
  for (int i = 0; i < 50; ++i) m.Put("k" + std::to_string(49 - i), P(i));
  const auto before = Order(m);
  int calls = 0;
  EXPECT_THROW(m.Sort([&](const std::string& x, const std::string& y) {
    if (++calls == 30) throw std::runtime_error("boom");
    return x < y;
  }),
               std::runtime_error);
  EXPECT_EQ(Order(m), before);
  EXPECT_EQ(m.Size(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*m.Get("k" + std::to_string(49 - i)), i);
  m.Put("zz", P(0));  // the lock was released
  EXPECT_EQ(m.Size(), 51);
}

TEST(StringKeyLinkedMapTest, SortAboveLoweredBoundKeepsLastOfSortedOrder) {
  Map m;
  for (const char* k : {"e", "a", "d", "b", "c"}) m.Put(k, P(0));
  m.SetMax(2);
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_EQ(Order(m), (std::vector<std::string>{"d", "e"}));
  EXPECT_FALSE(m.ContainsKey("a"));
}

TEST(StringKeyLinkedMapTest, WalkGoesOnFromTheSuccessorOfARemovedEntry) {
  Map m;
  m.Put("a", P(1));
  m.Put("b", P(2));
  m.Put("c", P(3));
  m.Put("d", P(4));
  auto values = m.Values();
  ASSERT_TRUE(values->HasMoreElements());
  EXPECT_EQ(*values->NextElement(), 1);
  m.Remove("b");    // the cursor stands on b
  m.RemoveFirst();  // a, already yielded
  ASSERT_TRUE(values->HasMoreElements());
  EXPECT_EQ(*values->NextElement(), 3);
  auto again = m.Values();  // stands on c
  m.SetMax(2);
  m.Put("e", P(5));  // evicts c: the new walk moves on to d
  EXPECT_EQ(*again->NextElement(), 4);
  EXPECT_EQ(*again->NextElement(), 5);
  EXPECT_FALSE(again->HasMoreElements());
  EXPECT_EQ(*values->NextElement(), 4);
  EXPECT_EQ(*values->NextElement(), 5);
  EXPECT_FALSE(values->HasMoreElements());
  EXPECT_EQ(values->NextElement(), nullptr);
  // A cursor on the last entry ends when it is removed.
  auto keys = m.Keys();  // on d
  m.Remove("d");         // moves on to e
  m.Remove("e");         // the last one: nothing is left to walk
  EXPECT_FALSE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextString(), "");
}

// HasMoreElements promises an element: it fetches the entry under the lock,
// and the next step hands it out as it stood then, key and value, whatever
// happens to it meanwhile (removal, eviction, Clear, a new value).
TEST(StringKeyLinkedMapTest, PromisedEntryIsHandedOutAsItStood) {
  using Entries =
      std::unique_ptr<Enumeration<std::shared_ptr<StringKeyLinkedEntry<std::shared_ptr<int>>>>>;
  struct Case {
    const char* name;
    void (*change)(Map&);  // runs after the walk has promised b
  };
  const Case cases[] = {
      {"removed", [](Map& m) { m.Remove("b"); }},
      {"removed with its successor",
       [](Map& m) {
         m.Remove("b");
         m.Remove("c");
       }},
      {"evicted",
       [](Map& m) {
         m.SetMax(1);
         m.Put("x", P(9));  // evicts a, b and c
       }},
      {"cleared", [](Map& m) { m.Clear(); }},
      {"given a new value", [](Map& m) { m.Put("b", P(20)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    m.Put("a", P(1));
    m.Put("b", P(2));
    m.Put("c", P(3));
    auto values = m.Values();
    auto keys = m.Keys();
    Entries entries = m.Entries();
    ASSERT_EQ(*values->NextElement(), 1);
    ASSERT_EQ(keys->NextString(), "a");
    ASSERT_EQ(entries->NextElement()->GetKey(), "a");
    ASSERT_TRUE(values->HasMoreElements());
    ASSERT_TRUE(keys->HasMoreElements());
    ASSERT_TRUE(entries->HasMoreElements());
    c.change(m);
    auto v = values->NextElement();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2);
    EXPECT_EQ(keys->NextString(), "b");
    auto e = entries->NextElement();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetKey(), "b");
    ASSERT_NE(e->GetValue(), nullptr);
    EXPECT_EQ(*e->GetValue(), 2);
    EXPECT_EQ(e->ToString(), "b=2");
  }
}

// Two HasMoreElements in a row promise the same element; an exhausted walk
// stays exhausted.
TEST(StringKeyLinkedMapTest, PromiseHoldsUntilTheNextStep) {
  Map m;
  m.Put("x", P(7));
  m.Put("y", P(8));
  auto walk = m.Values();
  ASSERT_TRUE(walk->HasMoreElements());  // promises x
  m.Remove("x");
  ASSERT_TRUE(walk->HasMoreElements());  // still x
  EXPECT_EQ(*walk->NextElement(), 7);
  EXPECT_EQ(*walk->NextElement(), 8);  // the walk went on from x's successor
  EXPECT_FALSE(walk->HasMoreElements());
  m.Put("z", P(9));  // after the end: not seen
  EXPECT_FALSE(walk->HasMoreElements());
  EXPECT_EQ(walk->NextElement(), nullptr);
}

// Sort leaves a walk under way on the former order, with the values the
// entries held, and the map in the new one.
TEST(StringKeyLinkedMapTest, WalkUnderSortGoesOnOverTheFormerOrder) {
  Map m;
  m.Put("c", P(3));
  m.Put("a", P(1));
  m.Put("b", P(2));
  auto keys = m.Keys();
  auto entries = m.Entries();  // started before the Sort, not yet stepped
  EXPECT_EQ(keys->NextString(), "c");
  EXPECT_EQ(keys->NextString(), "a");      // the cursor now stands on b
  auto held = m.Entries()->NextElement();  // c, handed out before the Sort
  m.Sort([](const std::string& x, const std::string& y) { return x < y; });
  m.Put("b", P(20));  // changes the sorted map, not the former nodes
  m.Put("d", P(4));
  EXPECT_EQ(Walk(*keys), (std::vector<std::string>{"b"}));
  std::vector<std::string> seen;
  while (entries->HasMoreElements()) seen.push_back(entries->NextElement()->ToString());
  EXPECT_EQ(seen, (std::vector<std::string>{"c=3", "a=1", "b=2"}));
  EXPECT_EQ(Order(m), (std::vector<std::string>{"a", "b", "c", "d"}));
  // An entry handed out before the Sort still names its entry in the map.
  EXPECT_EQ(*held->SetValue(P(30)), 3);
  EXPECT_EQ(*m.Get("c"), 30);
}

TEST(StringKeyLinkedMapTest, WalkFollowsLiveChanges) {
  Map m;
  m.Put("a", P(1));
  m.Put("b", P(2));
  m.Put("c", P(3));
  auto keys = m.Keys();
  EXPECT_EQ(keys->NextString(), "a");
  m.Remove("c");          // ahead of the cursor: skipped
  m.PutFirst("z", P(0));  // to the front: not seen
  m.Put("d", P(4));       // appended: seen
  m.PutLast("a", P(5));   // already yielded, moved to the end: seen again
  EXPECT_EQ(Walk(*keys), (std::vector<std::string>{"b", "d", "a"}));
}

// Clear leaves a walk under way on the former entries, with their values;
// the walk, and the entries it handed out, outlive the map.
TEST(StringKeyLinkedMapTest, WalkGoesOnAcrossClearAndOutlivesTheMap) {
  std::shared_ptr<Enumeration<std::shared_ptr<StringKeyLinkedEntry<std::shared_ptr<int>>>>> entries;
  std::shared_ptr<StringKeyLinkedEntry<std::shared_ptr<int>>> held;
  {
    auto m = NewStringKeyLinkedMap<std::shared_ptr<int>>();
    m->Put("a", P(1));
    m->Put("b", P(2));
    entries = m->Entries();
    held = entries->NextElement();
    EXPECT_EQ(held->GetKey(), "a");
    EXPECT_EQ(*held->GetValue(), 1);
    EXPECT_EQ(held->ToString(), "a=1");
    auto other = m->Values();
    auto fresh_after = m->Keys();
    m->Clear();
    m->Put("c", P(3));  // the cleared map goes on; the walks do not see it
    ASSERT_TRUE(other->HasMoreElements());
    EXPECT_EQ(*other->NextElement(), 1);
    EXPECT_EQ(*other->NextElement(), 2);
    EXPECT_FALSE(other->HasMoreElements());
    EXPECT_EQ(Walk(*fresh_after), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Walk(*m->Keys()), (std::vector<std::string>{"c"}));
    // An entry that left with Clear no longer reaches the map.
    EXPECT_EQ(*held->SetValue(P(10)), 1);
    EXPECT_EQ(*held->GetValue(), 10);
    EXPECT_FALSE(m->ContainsKey("a"));
  }
  // The map is gone; its walk goes on over what it held, and the entry it
  // handed out is still valid.
  ASSERT_TRUE(entries->HasMoreElements());
  auto b = entries->NextElement();
  EXPECT_EQ(b->GetKey(), "b");
  EXPECT_EQ(*b->GetValue(), 2);
  EXPECT_FALSE(entries->HasMoreElements());
  EXPECT_EQ(held->GetKey(), "a");
  EXPECT_EQ(*held->SetValue(P(11)), 10);
}

// Checks the map against a list + hash map model under random operations.
TEST(StringKeyLinkedMapTest, MatchesModelUnderRandomOperations) {
  for (int64_t bound : {0, 1, 7, 40}) {
    std::mt19937 rng(static_cast<uint32_t>(bound) + 1);
    StringKeyLinkedMap<int> m;
    m.SetMax(bound);
    std::list<std::pair<std::string, int>> order;
    std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> index;
    auto evict_for = [&](bool front) {
      if (bound <= 0) return;
      while (static_cast<int64_t>(order.size()) >= bound) {
        auto victim = front ? std::prev(order.end()) : order.begin();
        index.erase(victim->first);
        order.erase(victim);
      }
    };
    for (int step = 0; step < 20000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 120);
      const int value = static_cast<int>(rng() % 1000);
      auto it = index.find(key);
      switch (rng() % 8) {
        case 0:
        case 1: {  // Put
          const int got = m.Put(key, value);
          if (it != index.end()) {
            EXPECT_EQ(got, it->second->second);
            it->second->second = value;
          } else {
            EXPECT_EQ(got, 0);
            evict_for(false);
            order.emplace_back(key, value);
            index[key] = std::prev(order.end());
          }
          break;
        }
        case 2: {  // PutLast
          m.PutLast(key, value);
          if (it != index.end())
            order.erase(it->second);
          else
            evict_for(false);
          order.emplace_back(key, value);
          index[key] = std::prev(order.end());
          break;
        }
        case 3: {  // PutFirst
          m.PutFirst(key, value);
          if (it != index.end())
            order.erase(it->second);
          else
            evict_for(true);
          order.emplace_front(key, value);
          index[key] = order.begin();
          break;
        }
        case 4: {  // Remove
          const int got = m.Remove(key);
          if (it != index.end()) {
            EXPECT_EQ(got, it->second->second);
            order.erase(it->second);
            index.erase(it);
          } else {
            EXPECT_EQ(got, 0);
          }
          break;
        }
        case 5: {  // Get
          EXPECT_EQ(m.Get(key), it != index.end() ? it->second->second : 0);
          EXPECT_EQ(m.ContainsKey(key), it != index.end());
          break;
        }
        case 6: {  // RemoveFirst / RemoveLast
          const bool first = rng() % 2 == 0;
          const int got = first ? m.RemoveFirst() : m.RemoveLast();
          if (order.empty()) {
            EXPECT_EQ(got, 0);
          } else {
            auto victim = first ? order.begin() : std::prev(order.end());
            EXPECT_EQ(got, victim->second);
            index.erase(victim->first);
            order.erase(victim);
          }
          break;
        }
        case 7:
          if (rng() % 200 == 0) {
            m.Clear();
            order.clear();
            index.clear();
          }
          break;
      }
      ASSERT_EQ(m.Size(), static_cast<int64_t>(order.size()));
      if (step % 500 == 0) {
        std::vector<std::string> want;
        for (auto& [k, v] : order) want.push_back(k);
        ASSERT_EQ(m.KeyArray(), want);
        auto values = m.Values();
        for (auto& [k, v] : order) ASSERT_EQ(values->NextElement(), v);
        ASSERT_FALSE(values->HasMoreElements());
      }
    }
  }
}

}  // namespace
}  // namespace vondle::hmap
