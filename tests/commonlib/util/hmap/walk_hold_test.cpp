// What a walk over a large table holds, and for how long: entries it has
// handed out are freed as soon as they leave the table, the ones ahead of
// it once it has moved past them, and a walk standing on an entry that is
// moved (to either end) and then removed goes on from where the entry
// pointed. The address sanitizer checks that nothing a walk still reads has
// been freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::hmap {
namespace {

using Map = LongKeyLinkedMap<std::shared_ptr<int64_t>>;

// A table of keys 0 .. n-1, each value holding its key; `alive` watches the
// values.
struct Table {
  explicit Table(int64_t n) {
    for (int64_t k = 0; k < n; ++k) Add(k);
  }
  void Add(int64_t k, bool first = false) {
    auto v = std::make_shared<int64_t>(k);
    alive.push_back(v);
    if (first) {
      m.PutFirst(k, std::move(v));
    } else {
      m.Put(k, std::move(v));
    }
  }
  bool Freed(int64_t k) const { return alive[static_cast<size_t>(k)].expired(); }
  // How many of the values made for keys [from, to) are still alive.
  int64_t Alive(int64_t from, int64_t to) const {
    int64_t n = 0;
    for (int64_t k = from; k < to; ++k) n += Freed(k) ? 0 : 1;
    return n;
  }
  Map m;
  std::vector<std::weak_ptr<int64_t>> alive;
};

std::vector<int64_t> Rest(LongEnumer& e) {
  std::vector<int64_t> out;
  while (e.HasMoreElements()) out.push_back(e.NextLong());
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t k = from; k < to; ++k) out.push_back(k);
  return out;
}

TEST(WalkHoldTest, EntriesAWalkPassedAreFreedAtOnceTheOnesAheadOnceItMovesOn) {
  Table t(1000);
  ASSERT_TRUE(t.m.OrderIndexed());
  auto walk = t.m.Values();
  for (int64_t k = 0; k < 300; ++k) {
    ASSERT_TRUE(walk->HasMoreElements());
    ASSERT_EQ(*walk->NextElement(), k);
  }
  for (int64_t k = 0; k < 200; ++k) t.m.Remove(k);  // handed out
  for (int64_t k = 0; k < 200; ++k) EXPECT_TRUE(t.Freed(k)) << k;
  for (int64_t k = 400; k < 450; ++k) t.m.Remove(k);  // ahead
  std::vector<int64_t> rest;
  while (walk->HasMoreElements()) rest.push_back(*walk->NextElement());
  std::vector<int64_t> want = Range(300, 400);
  for (int64_t k = 450; k < 1000; ++k) want.push_back(k);
  EXPECT_EQ(rest, want);
  walk.reset();
  for (int64_t k = 400; k < 450; ++k) EXPECT_TRUE(t.Freed(k)) << k;
  for (int64_t k = 300; k < 400; ++k) EXPECT_FALSE(t.Freed(k)) << k;
}

// The walk stands on key 10 (it has handed out 0 .. 9) when key 10 moves and
// then perhaps leaves. A move carries the walk along; a removal sends it to
// the entry that followed.
TEST(WalkHoldTest, AWalkStandingOnAnEntryThatMovesAndLeavesGoesOnFromWhereItPointed) {
  struct Case {
    const char* name;
    bool to_front;
    bool then_remove;
    std::vector<int64_t> want;  // what the walk yields after 0 .. 9
  };
  std::vector<int64_t> front_kept = {10};
  for (int64_t k = 0; k < 10; ++k) front_kept.push_back(k);
  for (int64_t k = 11; k < 1000; ++k) front_kept.push_back(k);
  std::vector<int64_t> front_removed = Range(0, 10);
  for (int64_t k = 11; k < 1000; ++k) front_removed.push_back(k);
  const Case cases[] = {
      {"moved to the end", false, false, {10}},
      {"moved to the end and removed", false, true, {}},
      {"moved to the front", true, false, front_kept},
      {"moved to the front and removed", true, true, front_removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(1000);
    auto walk = t.m.Keys();
    for (int64_t k = 0; k < 10; ++k) {
      ASSERT_TRUE(walk->HasMoreElements());
      ASSERT_EQ(walk->NextLong(), k);
    }
    auto v = std::make_shared<int64_t>(10);
    if (c.to_front) {
      t.m.PutFirst(10, v);
    } else {
      t.m.PutLast(10, v);
    }
    if (c.then_remove) t.m.Remove(10);
    // Churn that frees nodes, so that a freed node the walk still named
    // would be read after its reuse.
    for (int64_t k = 5000; k < 5100; ++k) t.m.Put(k, std::make_shared<int64_t>(k));
    for (int64_t k = 5000; k < 5100; ++k) t.m.Remove(k);
    EXPECT_EQ(Rest(*walk), c.want);
  }
}

// Removals from the middle until the order array compacts (every slot
// changes) while a walk holds a long fetch, then removals of entries ahead
// of it: the walk skips exactly those.
TEST(WalkHoldTest, AWalkHoldingALongFetchWhileTheArrayCompacts) {
  Table t(2000);
  auto walk = t.m.Keys();
  for (int64_t k = 0; k < 100; ++k) {
    ASSERT_TRUE(walk->HasMoreElements());
    ASSERT_EQ(walk->NextLong(), k);
  }
  std::vector<int64_t> want;
  for (int64_t k = 100; k < 2000; ++k) {
    // Keep every third entry beyond 700 and all up to it.
    if (k < 700 || k % 3 == 0) {
      want.push_back(k);
    } else {
      t.m.Remove(k);
    }
  }
  for (int64_t k = 150; k < 160; ++k) t.m.Remove(k);
  want.erase(
      std::remove_if(want.begin(), want.end(), [](int64_t k) { return k >= 150 && k < 160; }),
      want.end());
  EXPECT_TRUE(t.m.OrderIndexed());
  EXPECT_EQ(Rest(*walk), want);
  walk.reset();
  for (int64_t k = 150; k < 160; ++k) EXPECT_TRUE(t.Freed(k)) << k;
}

// Two walks, one paused, while the other walks the table over and over and
// entries come and go: what only the running walk held is freed as it
// moves on, so the paused one keeps no more than its own fetch alive.
TEST(WalkHoldTest, APausedWalkKeepsOnlyWhatItHoldsAlive) {
  Table t(1000);
  auto paused = t.m.Keys();
  ASSERT_TRUE(paused->HasMoreElements());
  ASSERT_EQ(paused->NextLong(), 0);
  int64_t next = 1000;
  for (int round = 0; round < 20; ++round) {
    auto running = t.m.Values();
    int64_t n = 0;
    while (running->HasMoreElements()) {
      running->NextElement();
      if (++n % 10 != 0) continue;
      // The open-transaction pattern: one in, the oldest out.
      auto v = std::make_shared<int64_t>(next);
      t.alive.push_back(v);
      t.m.Put(next++, std::move(v));
      t.m.Remove(t.m.GetFirstKey());
    }
  }
  // What left the table is freed, but for the entries of the paused walk's
  // fetch (some hundreds from the front).
  int64_t left = 0, kept = 0;
  for (int64_t k = 0; k < next; ++k) {
    if (t.m.ContainsKey(k)) continue;
    ++left;
    if (!t.Freed(k)) ++kept;
  }
  EXPECT_GT(left, 1500);
  EXPECT_LT(kept, left / 2);
  paused.reset();
  for (int64_t k = 0; k < next; ++k) {
    if (!t.m.ContainsKey(k)) {
      EXPECT_TRUE(t.Freed(k)) << k;
    }
  }
}

// The walk has handed out 0 .. 9 of a table of 100 and stands on key 10.
// The entries it passed leave, so that the front of the table is free
// again; then key 10 moves to the front (which carries the walk along) and
// leaves (which sends the walk to the entry that followed it there, 9).
TEST(WalkHoldTest, AWalkStandingOnAnEntryMovedIntoTheFreedFrontThatThenLeaves) {
  Table t(100);
  ASSERT_TRUE(t.m.OrderIndexed());
  auto walk = t.m.Keys();
  for (int64_t k = 0; k < 10; ++k) {
    ASSERT_TRUE(walk->HasMoreElements());
    ASSERT_EQ(walk->NextLong(), k);
  }
  for (int64_t k = 0; k < 9; ++k) t.m.Remove(k);
  t.m.PutFirst(10, std::make_shared<int64_t>(10));
  t.m.Remove(10);
  // Churn that reuses freed memory.
  for (int64_t k = 5000; k < 5100; ++k) t.m.Put(k, std::make_shared<int64_t>(k));
  for (int64_t k = 5000; k < 5100; ++k) t.m.Remove(k);
  std::vector<int64_t> want = {9};
  for (int64_t k = 11; k < 100; ++k) want.push_back(k);
  EXPECT_EQ(Rest(*walk), want);
}

// A walk that paused after its first element while entries are put at the
// front and removed again, many times over: none of them was ever in its
// fetch, so each is freed as it leaves (the walk keeps only its fetch
// alive, not an ever longer list). Once over a large table (whose fetch is
// named by slots of the order array, which the new entries take again),
// once over a small one (whose fetch is named in a filter).
TEST(WalkHoldTest, APausedWalkKeepsNoEntryPutAndRemovedAfterItsFetch) {
  struct Case {
    const char* name;
    int64_t size;
    bool first;  // put at the front, else at the back
    int64_t group;
  };
  const Case cases[] = {
      {"large, at the front", 100, true, 1},
      {"large, at the back", 100, false, 1},
      {"small, at the front", 40, true, 20},
      {"small, at the back", 40, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(c.size);
    auto paused = t.m.Keys();
    ASSERT_TRUE(paused->HasMoreElements());
    ASSERT_EQ(paused->NextLong(), 0);
    // The front (or back) entry leaves, so that its place is free.
    t.m.Remove(c.first ? 0 : c.size - 1);
    const int64_t from = 1000;
    int64_t next = from;
    t.alive.resize(static_cast<size_t>(from));
    for (int round = 0; round < 200; ++round) {
      const int64_t start = next;
      for (int64_t i = 0; i < c.group; ++i) t.Add(next++, c.first);
      for (int64_t k = start; k < next; ++k) t.m.Remove(k);
    }
    EXPECT_EQ(t.Alive(from, next), 0);
    std::vector<int64_t> want;
    for (int64_t k = 1; k < c.size - (c.first ? 0 : 1); ++k) want.push_back(k);
    EXPECT_EQ(Rest(*paused), want);
  }
}

// The walk has handed out 0 .. 511 of a table of 600 (its whole first
// fetch) and stands on key 512. Key 512 moves to the front (which carries
// the walk along) and leaves (which sends it to the entry that followed,
// 0, one it has passed); then 0 leaves too, sending it on to 1.
TEST(WalkHoldTest, AWalkSentOntoAnEntryItPassedThatThenLeaves) {
  Table t(600);
  auto walk = t.m.Keys();
  for (int64_t k = 0; k < 512; ++k) {
    ASSERT_TRUE(walk->HasMoreElements());
    ASSERT_EQ(walk->NextLong(), k);
  }
  t.m.PutFirst(512, std::make_shared<int64_t>(512));
  t.m.Remove(512);
  t.m.Remove(0);
  for (int64_t k = 5000; k < 5100; ++k) t.m.Put(k, std::make_shared<int64_t>(k));
  for (int64_t k = 5000; k < 5100; ++k) t.m.Remove(k);
  std::vector<int64_t> want;
  for (int64_t k = 1; k < 600; ++k) {
    if (k != 512) want.push_back(k);
  }
  EXPECT_EQ(Rest(*walk), want);
}

}  // namespace
}  // namespace vondle::hmap
