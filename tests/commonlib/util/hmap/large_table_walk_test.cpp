// Walks over tables large enough for a walk to fetch its elements through
// the table's array of its order (tables of a few dozen entries chase the
// order list's links instead): entries put at either end, moved, removed
// from the middle (so that the array is compacted), evicted, sorted and
// cleared, with walks under way and between the changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::hmap {
namespace {

using Map = LongKeyLinkedMap<std::shared_ptr<int64_t>>;

std::shared_ptr<int64_t> V(int64_t k) { return std::make_shared<int64_t>(k); }

// Every way of walking the map, each checked against the order list that
// KeyArray reads under the lock.
void ExpectWalksFollowTheOrder(const Map& m) {
  EXPECT_TRUE(m.OrderIndexed());
  const std::vector<int64_t> order = m.KeyArray();
  std::vector<int64_t> keys, values, entries;
  for (auto e = m.Keys(); e->HasMoreElements();) keys.push_back(e->NextLong());
  for (auto e = m.Values(); e->HasMoreElements();) {
    auto v = e->NextElement();
    ASSERT_NE(v, nullptr);
    values.push_back(*v);
  }
  for (auto e = m.Entries(); e->HasMoreElements();) {
    auto entry = e->NextElement();
    ASSERT_NE(entry->GetValue(), nullptr);
    EXPECT_EQ(*entry->GetValue(), entry->GetKey());
    entries.push_back(entry->GetKey());
  }
  EXPECT_EQ(keys, order);
  EXPECT_EQ(values, order);  // every value holds its key
  EXPECT_EQ(entries, order);
  EXPECT_TRUE(m.OrderIndexed());  // it agreed with the order list throughout
}

// Random changes of every kind, in bursts of different mixes: appends with
// removals from the front (the open-transaction pattern), puts at the front
// and moves to either end, removals all over (holes in the middle), bounded
// puts that evict at either end, Sort and Clear. After each burst every walk
// yields the order list.
TEST(LargeTableWalkTest, WalksFollowTheOrderListThroughEveryKindOfChange) {
  struct Mix {
    const char* name;
    int append, put_first, move_last, move_first, remove_any, remove_first, remove_last;
  };
  const Mix mixes[] = {
      {"appends and removals from the front", 5, 0, 0, 0, 0, 5, 0},
      {"puts at the front and removals from the end", 0, 5, 0, 0, 0, 0, 5},
      {"moves to either end", 2, 2, 3, 3, 0, 0, 0},
      {"removals from the middle", 3, 1, 0, 0, 6, 0, 0},
      {"everything", 2, 2, 1, 1, 2, 1, 1},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    std::mt19937 rng(17);
    Map m;
    for (int64_t k = 0; k < 500; ++k) m.Put(k, V(k));
    const int total = mix.append + mix.put_first + mix.move_last + mix.move_first + mix.remove_any +
                      mix.remove_first + mix.remove_last;
    int64_t next_key = 500;
    for (int burst = 0; burst < 60; ++burst) {
      if (burst == 20) m.SetMax(300);  // evicts on the next new keys
      if (burst == 40) m.SetMax(0);
      if (burst == 30) m.Sort([](int64_t a, int64_t b) { return a > b; });
      if (burst == 50) {
        m.Clear();
        for (int64_t k = 0; k < 200; ++k, ++next_key) m.Put(next_key, V(next_key));
      }
      for (int op = 0; op < 150; ++op) {
        const std::vector<int64_t> keys = m.KeyArray();
        const int64_t some = keys.empty() ? 0 : keys[rng() % keys.size()];
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        if ((pick -= mix.append) < 0) {
          m.Put(next_key, V(next_key));
          ++next_key;
        } else if ((pick -= mix.put_first) < 0) {
          m.PutFirst(next_key, V(next_key));
          ++next_key;
        } else if ((pick -= mix.move_last) < 0) {
          m.PutLast(some, V(some));
        } else if ((pick -= mix.move_first) < 0) {
          m.PutFirst(some, V(some));
        } else if ((pick -= mix.remove_any) < 0) {
          m.Remove(some);
        } else if ((pick -= mix.remove_first) < 0) {
          m.RemoveFirst();
        } else {
          m.RemoveLast();
        }
        if (m.Size() < 100) {  // keep the table large
          for (int i = 0; i < 100; ++i, ++next_key) m.Put(next_key, V(next_key));
        }
      }
      ExpectWalksFollowTheOrder(m);
    }
  }
}

// A walk stepped between changes: the entries that stay put (the residents,
// in the middle of the table) are all seen, once each and in order, while
// entries around them are put at either end and removed, the entry under
// the cursor among them. (A move carries a cursor standing on the entry
// along, past the residents or back before them, so there are none.)
TEST(LargeTableWalkTest, AWalkSteppedBetweenChangesSeesEveryResidentInOrder) {
  constexpr int64_t kResidents = 400;  // keys 1000 ..
  std::mt19937 rng(5);
  Map m;
  auto put_transient = [&](bool front) {
    const int64_t k = static_cast<int64_t>(rng() % 900);
    if (m.ContainsKey(k)) {
      m.Remove(k);
    } else if (front) {
      m.PutFirst(k, V(k));
    } else {
      m.Put(k, V(k));
    }
  };
  for (int i = 0; i < 100; ++i) put_transient(true);
  for (int64_t k = 1000; k < 1000 + kResidents; ++k) m.Put(k, V(k));
  for (int i = 0; i < 100; ++i) put_transient(false);
  for (int round = 0; round < 20; ++round) {
    auto values = m.Values();
    int64_t next_resident = 1000;
    for (int steps = 0; steps < 100000 && values->HasMoreElements(); ++steps) {
      for (int i = 0; i < 3; ++i) {
        const int64_t some = static_cast<int64_t>(rng() % 900);
        switch (rng() % 4) {
          case 0:
            put_transient(true);
            break;
          case 1:
            put_transient(false);
            break;
          case 2:
          case 3:
            m.Remove(some);
            break;
        }
      }
      auto v = values->NextElement();
      ASSERT_NE(v, nullptr);
      if (*v >= 1000) {
        ASSERT_EQ(*v, next_resident);
        ++next_resident;
      }
    }
    EXPECT_EQ(next_resident, 1000 + kResidents);
  }
  EXPECT_TRUE(m.OrderIndexed());
}

// The element promised by HasMoreElements, in the middle of what the walk
// fetched, is handed out as it stood, and the walk goes on as the change
// leaves it: from the successor of what was removed, over the former nodes
// after Sort and Clear, or to the end once everything it held was evicted.
TEST(LargeTableWalkTest, PromisedElementInTheMiddleOfAFetch) {
  struct Case {
    const char* name;
    void (*change)(Map&);
    std::vector<int64_t> rest;  // what the walk yields after key 40
  };
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> r;
    for (int64_t k = from; k < to; ++k) r.push_back(k);
    return r;
  };
  const Case cases[] = {
      {"removed", [](Map& m) { m.Remove(40); }, range(41, 200)},
      {"removed with the rest of the fetch and more",
       [](Map& m) {
         for (int64_t k = 40; k < 120; ++k) m.Remove(k);
       },
       range(120, 200)},
      {"given a new value", [](Map& m) { m.Put(40, V(4040)); }, range(41, 200)},
      {"moved to the end", [](Map& m) { m.PutLast(40, V(40)); },
       [&] {
         auto r = range(41, 200);
         r.push_back(40);
         return r;
       }()},
      {"evicted with everything",
       [](Map& m) {
         m.SetMax(1);
         m.Put(1000, V(1000));
       },
       {}},
      {"sorted", [](Map& m) { m.Sort([](int64_t a, int64_t b) { return a > b; }); },
       range(41, 200)},
      {"cleared",
       [](Map& m) {
         m.Clear();
         m.Put(1000, V(1000));
       },
       range(41, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    for (int64_t k = 0; k < 200; ++k) m.Put(k, V(k));
    auto values = m.Values();
    auto entries = m.Entries();
    for (int64_t k = 0; k < 40; ++k) {
      ASSERT_EQ(*values->NextElement(), k);
      ASSERT_EQ(entries->NextElement()->GetKey(), k);
    }
    ASSERT_TRUE(values->HasMoreElements());
    ASSERT_TRUE(entries->HasMoreElements());
    c.change(m);
    auto v = values->NextElement();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 40);
    auto e = entries->NextElement();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetKey(), 40);
    ASSERT_NE(e->GetValue(), nullptr);
    EXPECT_EQ(*e->GetValue(), 40);
    std::vector<int64_t> rest, rest_entries;
    while (values->HasMoreElements()) rest.push_back(*values->NextElement());
    while (entries->HasMoreElements()) rest_entries.push_back(*entries->NextElement()->GetValue());
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(rest_entries, c.rest);
  }
}

// Small maps (a MapValue's) keep no array; a table gets one at 64 entries
// and keeps it, as it keeps its buckets, through Clear and Sort.
TEST(LargeTableWalkTest, OnlyLargeTablesKeepTheArray) {
  Map m;
  for (int64_t k = 0; k < 63; ++k) m.Put(k, V(k));
  EXPECT_FALSE(m.OrderIndexed());
  m.Put(63, V(63));
  EXPECT_TRUE(m.OrderIndexed());
  m.Remove(0);
  EXPECT_TRUE(m.OrderIndexed());
  m.Clear();
  EXPECT_TRUE(m.OrderIndexed());
  m.PutFirst(2, V(2));
  m.Put(3, V(3));
  m.PutFirst(1, V(1));
  ExpectWalksFollowTheOrder(m);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{1, 2, 3}));
  m.Sort([](int64_t a, int64_t b) { return a > b; });
  ExpectWalksFollowTheOrder(m);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{3, 2, 1}));
}

// The sets run the same walks over nodes without values.
TEST(LargeTableWalkTest, SetWalksFollowTheOrderList) {
  IntLinkedSet s;
  std::mt19937 rng(3);
  for (int32_t k = 0; k < 300; ++k) s.Put(k);
  auto walk = s.Keys();
  std::vector<int32_t> early;
  for (int i = 0; i < 10; ++i) early.push_back(walk->NextInt());
  for (int op = 0; op < 3000; ++op) {
    const int32_t k = static_cast<int32_t>(rng() % 600);
    switch (rng() % 3) {
      case 0:
        s.PutFirst(k);
        break;
      case 1:
        s.PutLast(k);
        break;
      case 2:
        s.Remove(k);
        break;
    }
  }
  std::vector<int32_t> keys;
  for (auto e = s.Keys(); e->HasMoreElements();) keys.push_back(e->NextInt());
  EXPECT_EQ(keys, s.KeyArray());
  EXPECT_TRUE(s.OrderIndexed());
  // The early walk ends without failing, having yielded only members.
  for (int steps = 0; steps < 100000 && walk->HasMoreElements(); ++steps) {
    const int32_t k = walk->NextInt();
    EXPECT_GE(k, 0);
    EXPECT_LT(k, 600);
  }
  EXPECT_EQ(early, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A walk stands on an entry that is removed while the entry after it is one
// appended after the walk fetched (in the place of the array that a removed
// last entry left), the array is then compacted, and that entry is removed
// too: the walk goes on past both and ends, reading nothing freed.
TEST(LargeTableWalkTest, WalkGoesOnPastAnEntryAppendedAfterItsFetchThroughACompaction) {
  Map m;
  for (int64_t k = 0; k < 100; ++k) m.Put(k, V(k));
  auto keys = m.Keys();
  for (int64_t k = 0; k < 98; ++k) ASSERT_EQ(keys->NextLong(), k);
  m.Remove(99);
  m.Put(1000, V(1000));
  m.Remove(98);                                   // the walk now goes on at 1000
  for (int64_t k = 1; k <= 90; ++k) m.Remove(k);  // holes: the array is compacted
  ASSERT_TRUE(m.OrderIndexed());
  m.Remove(1000);
  std::vector<int64_t> rest;
  for (int steps = 0; steps < 1000 && keys->HasMoreElements(); ++steps) {
    rest.push_back(keys->NextLong());
  }
  EXPECT_EQ(rest, std::vector<int64_t>{});
}

// Entries put and removed again while a walk waits keep nothing alive once
// gone, however many come and go: the walk could never reach them.
TEST(LargeTableWalkTest, EntriesThatComeAndGoWhileAWalkWaitsAreFreed) {
  struct Case {
    const char* name;
    int64_t removed_before;  // the last entries removed before the churn
  };
  const Case cases[] = {{"no entry removed before", 0},
                        {"the last entry removed before", 1},
                        {"the last ten entries removed before", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    for (int64_t k = 0; k < 100; ++k) m.Put(k, V(k));
    auto keys = m.Keys();
    ASSERT_EQ(keys->NextLong(), 0);
    for (int64_t k = 99; k >= 100 - c.removed_before; --k) m.Remove(k);
    std::vector<std::weak_ptr<int64_t>> gone;
    for (int64_t k = 1000; k < 3000; ++k) {
      auto v = V(k);
      gone.push_back(v);
      m.Put(k, std::move(v));
      m.Remove(k);
    }
    int alive = 0;
    for (const auto& w : gone) alive += w.expired() ? 0 : 1;
    EXPECT_EQ(alive, 0);
    std::vector<int64_t> rest;
    while (keys->HasMoreElements()) rest.push_back(keys->NextLong());
    std::vector<int64_t> want;
    for (int64_t k = 1; k < 100 - c.removed_before; ++k) want.push_back(k);
    EXPECT_EQ(rest, want);
  }
}

// A walk that waits while the table runs as a queue (appends at the end,
// removals from the front) stands, as the removals move it, on the front
// entry: the entries put after its fetch and removed meanwhile are freed,
// not kept for it, and the walk goes on from the front.
TEST(LargeTableWalkTest, AWaitingWalkKeepsNothingOfAQueueRunningPastIt) {
  const int64_t sizes[] = {20, 100, 1000};  // chased links, one fetch, longer than a fetch
  for (const int64_t size : sizes) {
    SCOPED_TRACE(size);
    Map m;
    for (int64_t k = 0; k < size; ++k) m.Put(k, V(k));
    auto keys = m.Keys();
    ASSERT_EQ(keys->NextLong(), 0);
    constexpr int64_t kFirstNew = 100000, kChurn = 3000;
    std::vector<std::weak_ptr<int64_t>> gone;
    int64_t front = 0;  // the initial keys first, then the new ones in turn
    for (int64_t i = 0; i < kChurn; ++i) {
      m.Put(kFirstNew + i, V(kFirstNew + i));
      const int64_t k = front < size ? front : kFirstNew + (front - size);
      ++front;
      if (k >= kFirstNew) gone.push_back(m.Get(k));
      ASSERT_TRUE(m.Remove(k) != nullptr);
    }
    int alive = 0;
    for (const auto& w : gone) alive += w.expired() ? 0 : 1;
    EXPECT_EQ(alive, 0);
    std::vector<int64_t> rest, want;
    while (keys->HasMoreElements()) rest.push_back(keys->NextLong());
    for (int64_t k = kFirstNew + kChurn - size; k < kFirstNew + kChurn; ++k) want.push_back(k);
    EXPECT_EQ(rest, want);
  }
}

// `r` followed by the keys [a, n).
std::vector<int64_t> Then(int64_t a, int64_t n, std::vector<int64_t> r) {
  for (int64_t k = a; k < n; ++k) r.push_back(k);
  return r;
}

// An entry moved to either end and then removed while a walk holds it
// (the walk stands on key 10, the next it hands out): the walk goes on as a
// cursor would that the move carried along and the removal moved on.
TEST(LargeTableWalkTest, EntryMovedThenRemovedWhileAWalkHoldsIt) {
  struct Case {
    const char* name;
    void (*change)(Map&);
    // What the walk yields after key 9, of a table of keys [0, n).
    std::vector<int64_t> (*rest)(int64_t n);
  };
  const Case cases[] = {
      {"the walk's entry, moved to the end",
       [](Map& m) {
         m.PutLast(10, V(10));
         m.Remove(10);
       },
       [](int64_t) { return std::vector<int64_t>{}; }},
      {"the walk's entry, moved to the front",
       [](Map& m) {
         m.PutFirst(10, V(10));
         m.Remove(10);
       },
       [](int64_t n) { return Then(11, n, Then(0, 10, {})); }},
      {"the next entry, moved to the end",
       [](Map& m) {
         m.PutLast(11, V(11));
         m.Remove(11);
       },
       [](int64_t n) { return Then(12, n, {10}); }},
      {"the next entry, moved to the front",
       [](Map& m) {
         m.PutFirst(11, V(11));
         m.Remove(11);
       },
       [](int64_t n) { return Then(12, n, {10}); }},
  };
  for (const int64_t n : {int64_t{20}, int64_t{200}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << n << " entries");
      Map m;
      for (int64_t k = 0; k < n; ++k) m.Put(k, V(k));
      auto values = m.Values();
      for (int64_t k = 0; k < 10; ++k) ASSERT_EQ(*values->NextElement(), k);
      c.change(m);
      std::vector<int64_t> rest;
      for (int steps = 0; steps < 1000 && values->HasMoreElements(); ++steps) {
        auto v = values->NextElement();
        ASSERT_NE(v, nullptr);
        rest.push_back(*v);
      }
      EXPECT_EQ(rest, c.rest(n));
    }
  }
}

}  // namespace
}  // namespace vondle::hmap
