// A walk that has handed out part of a long fetch, while entries at the
// front of the table come and go: what it still stands on stays readable,
// and what was never in its fetch is freed as soon as it leaves the table.
// The address sanitizer checks that nothing a walk still reads was freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::hmap {
namespace {

using Map = LongKeyLinkedMap<std::shared_ptr<int64_t>>;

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
  // How many of the values made for keys [from, to) are still alive.
  int64_t Alive(int64_t from, int64_t to) const {
    int64_t n = 0;
    for (int64_t k = from; k < to; ++k) n += alive[static_cast<size_t>(k)].expired() ? 0 : 1;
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

// The walk has handed out 0 .. 9 of a table of 100 and stands on key 10.
// The entries it passed leave, so that the front of the table is free
// again; then key 10 moves to the front (which carries the walk along) and
// leaves (which sends the walk to the entry that followed it there, 9).
TEST(WalkReviewTest, AWalkStandingOnAnEntryMovedIntoTheFreedFrontThatThenLeaves) {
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
TEST(WalkReviewTest, APausedWalkKeepsNoEntryPutAndRemovedAfterItsFetch) {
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
TEST(WalkReviewTest, AWalkSentOntoAnEntryItPassedThatThenLeaves) {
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
