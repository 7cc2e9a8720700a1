/*
 * Pins down the single-threaded contract of the request queue and of its two-lane variant: order,
 * capacity, return values and the fate of items that do not fit. The fixture's callbacks turn each
 * refused or dropped item into a text in events, so a test can compare both what left the queue
 * and what Drain finds still in it. Items are mostly unique_ptr, where null doubles as the answer
 * for an empty queue. The lane tests use their own fixture without callbacks.
 */
#include "commonlib/util/queue/request_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commonlib/util/queue/request_double_queue.h"

namespace vondle::queue {
namespace {

using Ptr = std::unique_ptr<std::string>;

Ptr P(const char* s) { return std::make_unique<std::string>(s); }

// A queue of texts whose callbacks record what they receive.
class RequestQueueTest : public ::testing::Test {
 protected:
  // Replaces the queue and sets both callbacks anew, but leaves events alone. A test that calls
  // this in a loop and compares events has to clear them itself.
  void Make(int64_t capacity) {
    q = NewRequestQueue<Ptr>(capacity);
    q->Failed = [this](Ptr p) { events.push_back("failed " + (p ? *p : "<null>")); };
    q->Overflowed = [this](Ptr p) { events.push_back("overflowed " + (p ? *p : "<null>")); };
  }
  void Fill(std::initializer_list<const char*> items) {
    for (const char* s : items) ASSERT_TRUE(q->Put(P(s)));
  }
  // Stops at the first null, so it empties the queue only if no null item is stored.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (Ptr p = q->GetNoWait()) out.push_back(*p);
    return out;
  }

  std::unique_ptr<RequestQueue<Ptr>> q;
  std::vector<std::string> events;
};

TEST_F(RequestQueueTest, FullQueueRefusesPutAndCallsFailedOnce) {
  Make(3);
  Fill({"a", "b", "c"});
  // The refused item itself goes to Failed; the three queued ones are untouched.
  EXPECT_FALSE(q->Put(P("d")));
  EXPECT_EQ(events, (std::vector<std::string>{"failed d"}));
  EXPECT_EQ(q->ToString(), "a,b,c");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RequestQueueTest, FullQueuePutForceDropsTheOldest) {
  Make(3);
  Fill({"a", "b", "c"});
  // False here means that something was dropped to make room, not that "d" was refused: it is
  // stored as the newest item.
  EXPECT_FALSE(q->PutForce(P("d")));
  EXPECT_EQ(events, (std::vector<std::string>{"overflowed a"}));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(RequestQueueTest, PutForceWithRoomCallsNothing) {
  Make(3);
  Fill({"a"});
  EXPECT_TRUE(q->PutForce(P("b")));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(q->Size(), 2);
}

TEST_F(RequestQueueTest, CapacityZeroOrBelowIsUnbounded) {
  for (int64_t cap : {0, -1}) {
    Make(cap);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(q->Put(P("x")));
      ASSERT_TRUE(q->PutForce(P("y")));
    }
    EXPECT_EQ(q->Size(), 2000);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(RequestQueueTest, LoweredCapacityDropsOnlyOnTheNextPutForce) {
  Make(3);
  Fill({"b", "c", "d"});
  q->SetCapacity(1);
  EXPECT_EQ(q->GetCapacity(), 1);
  EXPECT_EQ(q->Size(), 3);  // lowering drops nothing by itself
  EXPECT_FALSE(q->Put(P("e")));
  // Three items wait under a capacity of 1, so b, c and d all have to go before "e" fits. The
  // plain Put before it only refused its own item.
  EXPECT_FALSE(q->PutForce(P("e")));
  EXPECT_EQ(events,
            (std::vector<std::string>{"failed e", "overflowed b", "overflowed c", "overflowed d"}));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"e"}));
}

TEST_F(RequestQueueTest, RaisedCapacityAcceptsMore) {
  Make(1);
  Fill({"a"});
  EXPECT_FALSE(q->Put(P("b")));
  q->SetCapacity(2);
  EXPECT_TRUE(q->Put(P("b")));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RequestQueueTest, EmptyQueueTakesReturnNull) {
  Make(3);
  EXPECT_EQ(q->GetNoWait(), nullptr);
  // A timeout of zero or below means one try without waiting.
  EXPECT_EQ(q->GetTimeout(0), nullptr);
  EXPECT_EQ(q->GetTimeout(-100), nullptr);
  EXPECT_EQ(q->GetTimeout2(0), nullptr);
  EXPECT_EQ(q->GetTimeout(1), nullptr);
  EXPECT_EQ(q->GetTimeout2(1), nullptr);
  Fill({"a"});
  EXPECT_EQ(*q->GetTimeout(0), "a");  // a single try still takes
  Fill({"b"});
  // Added to the current time in a 64-bit count of nanoseconds, such a timeout would not fit. An
  // item is ready, so the call returns without waiting.
  EXPECT_EQ(*q->GetTimeout(int64_t{1} << 62), "b");  // a huge timeout is no overflow
  Fill({"c"});
  EXPECT_EQ(*q->GetTimeout2(INT64_MAX), "c");
}

// Null is stored and counted like any other item, so only Size shows that one was there. The two
// timed takes differ: GetTimeout discards nulls and keeps waiting, while GetTimeout2 returns the
// first thing it finds.
TEST_F(RequestQueueTest, NullItemsCannotBeToldFromAnEmptyQueue) {
  Make(0);
  EXPECT_TRUE(q->Put(nullptr));
  EXPECT_EQ(q->Size(), 1);
  EXPECT_EQ(q->GetNoWait(), nullptr);
  EXPECT_EQ(q->Size(), 0);
  // GetTimeout takes a null and goes on waiting for a real item.
  q->Put(nullptr);
  q->Put(P("a"));
  EXPECT_EQ(*q->GetTimeout(1000), "a");
  q->Put(nullptr);
  // The null is consumed and the wait then runs out, which leaves the queue empty.
  EXPECT_EQ(q->GetTimeout(20), nullptr);
  EXPECT_EQ(q->Size(), 0);
  // GetTimeout2 hands the null out.
  q->Put(nullptr);
  q->Put(P("b"));
  EXPECT_EQ(q->GetTimeout2(1000), nullptr);
  // Only the null was taken; "b" is still queued.
  EXPECT_EQ(q->Size(), 1);
}

TEST_F(RequestQueueTest, ClearDropsWithoutCallbacks) {
  Make(3);
  Fill({"a", "b"});
  q->Clear();
  EXPECT_EQ(q->Size(), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(q->GetNoWait(), nullptr);
}

TEST_F(RequestQueueTest, NoCallbacksLetItemsGo) {
  auto plain = NewRequestQueue<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(1);
  plain->Put(item);
  EXPECT_FALSE(plain->Put(item));
  EXPECT_FALSE(plain->PutForce(item));
  // One reference is the local item, the other the copy stored by PutForce, which took the place
  // of the first.
  EXPECT_EQ(item.use_count(), 2);  // the dropped and the refused copies are gone
}

TEST_F(RequestQueueTest, CallbackFaultReachesThePutterAndReleasesTheLock) {
  Make(1);
  q->Failed = [](Ptr) { throw std::runtime_error("full"); };
  Fill({"a"});
  // The exception from Failed passes through Put, and "b" is not stored: the next take gives "a"
  // and leaves room for "c".
  EXPECT_THROW(q->Put(P("b")), std::runtime_error);
  EXPECT_EQ(*q->GetNoWait(), "a");  // the mutex was released
  EXPECT_TRUE(q->Put(P("c")));
}

TEST_F(RequestQueueTest, OverflowCanForwardIntoAnotherQueue) {
  Make(2);
  auto spill = NewRequestQueue<Ptr>(0);
  // The callback holds spill by reference, so it must not run after spill is gone.
  q->Overflowed = [&](Ptr p) { spill->Put(std::move(p)); };
  Fill({"a", "b"});
  q->PutForce(P("c"));
  q->PutForce(P("d"));
  EXPECT_EQ(spill->ToString(), "a,b");
  EXPECT_EQ(q->ToString(), "c,d");
}

TEST(RequestQueueValueTest, PlainValuesAreQueuedByValue) {
  RequestQueue<int> q(2);
  EXPECT_TRUE(q.Put(0));  // 0 is a value here, not "no item"
  q.Put(5);
  EXPECT_EQ(q.GetTimeout(10), 0);
  EXPECT_EQ(q.GetTimeout(10), 5);
  // On an empty queue of int the result is a default 0, which looks just like the stored 0 taken
  // first.
  EXPECT_EQ(q.GetNoWait(), 0);
}

class RequestDoubleQueueTest : public ::testing::Test {
 protected:
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (Ptr p = q.GetNoWait()) out.push_back(*p);
    return out;
  }
  // Lane one holds 2 items and lane two holds 3, so a test can tell which limit applied.
  RequestDoubleQueue<Ptr> q{2, 3};
};

TEST_F(RequestDoubleQueueTest, LaneOneIsServedFirst) {
  q.Put2(P("x"));
  q.Put1(P("y"));
  // "x" was put earlier, but the lane decides before the age does.
  EXPECT_EQ(*q.GetNoWait(), "y");
  EXPECT_EQ(*q.GetNoWait(), "x");
  EXPECT_EQ(q.GetNoWait(), nullptr);

  q.Put2(P("2a"));
  q.Put2(P("2b"));
  q.Put1(P("1a"));
  EXPECT_EQ(*q.Get(), "1a");
  q.Put1(P("1b"));
  EXPECT_EQ(*q.GetTimeout(100), "1b");
  EXPECT_EQ(*q.GetTimeout(0), "2a");
  EXPECT_EQ(*q.Get(), "2b");
}

TEST_F(RequestDoubleQueueTest, LanesKeepTheirOwnCapacity) {
  EXPECT_TRUE(q.Put1(P("a")));
  EXPECT_TRUE(q.Put1(P("b")));
  EXPECT_FALSE(q.Put1(P("c")));  // lane 2 has room, but lane 1 is full
  EXPECT_EQ(q.Size1(), 2);
  EXPECT_EQ(q.Size2(), 0);
  for (const char* s : {"p", "q", "r"}) EXPECT_TRUE(q.PutForce2(P(s)));
  // Lane two holds p, q and r, so "s" pushes out p. Lane one is full as well and keeps both of its
  // items.
  EXPECT_FALSE(q.PutForce2(P("s")));  // drops p, never lane 1
  EXPECT_EQ(q.ToString1(), "a,b");
  EXPECT_EQ(q.ToString2(), "q,r,s");
  EXPECT_FALSE(q.PutForce1(P("c")));
  EXPECT_EQ(q.ToString1(), "b,c");
  EXPECT_FALSE(q.Put2(P("t")));
  EXPECT_EQ(q.Size(), 5);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"b", "c", "q", "r", "s"}));
}

TEST_F(RequestDoubleQueueTest, CapacitiesChangeTogether) {
  EXPECT_EQ(q.GetCapacity1(), 2);
  EXPECT_EQ(q.GetCapacity2(), 3);
  // Zero lifts the limit of lane one, while lane two now takes a single item.
  q.SetCapacity(0, 1);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.Put1(P("a")));
  EXPECT_TRUE(q.Put2(P("b")));
  EXPECT_FALSE(q.Put2(P("c")));
  EXPECT_EQ(q.GetCapacity1(), 0);
  EXPECT_EQ(q.GetCapacity2(), 1);
}

TEST_F(RequestDoubleQueueTest, ClearEmptiesBothLanes) {
  q.Put1(P("a"));
  q.Put2(P("b"));
  q.Clear();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetNoWait(), nullptr);
  EXPECT_EQ(q.GetTimeout(5), nullptr);
}

TEST_F(RequestDoubleQueueTest, TimedTakeSkipsQueuedNulls) {
  q.Put1(nullptr);
  q.Put2(P("x"));
  // The null in lane one is taken and discarded, then the wait goes on to lane two.
  EXPECT_EQ(*q.GetTimeout(1000), "x");
}

// The batch put drops exactly as PutForce item by item would: the oldest
// first, each to Overflowed, in order, under a capacity of 3.
TEST_F(RequestQueueTest, PutForceAllDropsAsPutForceWouldPerItem) {
  struct Case {
    std::vector<const char*> before;
    std::vector<const char*> batch;
    std::vector<std::string> overflowed;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b"}, {}, {"a", "b"}},
      {{"a"}, {"b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b"}, {"c", "d"}, {"overflowed a"}, {"b", "c", "d"}},
      {{"a", "b", "c"},
       {"d", "e", "f", "g", "h"},
       {"overflowed a", "overflowed b", "overflowed c", "overflowed d", "overflowed e"},
       {"f", "g", "h"}},
      {{"a"}, {}, {}, {"a"}},
  };
  for (const Case& c : cases) {
    Make(3);
    // Make does not clear the record, so events of the previous case would otherwise show up in
    // this one.
    events.clear();
    for (const char* s : c.before) ASSERT_TRUE(q->Put(P(s)));
    std::vector<Ptr> batch;
    for (const char* s : c.batch) batch.push_back(P(s));
    // The result is the number of dropped items. With 3 queued and 5 in the batch, 8 items meet a
    // capacity of 3, so 5 go: a, b and c from the queue, then d and e from the batch itself.
    EXPECT_EQ(q->PutForceAll(std::span<Ptr>(batch)), static_cast<int64_t>(c.overflowed.size()));
    EXPECT_EQ(events, c.overflowed);
    EXPECT_EQ(Drain(), c.left);
  }
}

TEST_F(RequestQueueTest, PutForceAllOnAnUnboundedQueueKeepsEverything) {
  Make(0);
  std::vector<Ptr> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(P("x"));
  EXPECT_EQ(q->PutForceAll(std::span<Ptr>(batch)), 0);
  EXPECT_EQ(q->Size(), 1000);
  EXPECT_TRUE(events.empty());
}

TEST_F(RequestQueueTest, GetUpToTakesTheOldestAndAppends) {
  Make(10);
  Fill({"a", "b", "c", "d", "e"});
  std::vector<Ptr> out;
  out.push_back(P("kept"));
  // The count covers only the items taken by this call, not the one already in out.
  EXPECT_EQ(q->GetUpTo(out, 3, 0), 3u);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0], "kept");
  EXPECT_EQ(*out[1], "a");
  EXPECT_EQ(*out[3], "c");
  EXPECT_EQ(q->GetUpTo(out, 10, 0), 2u);
  EXPECT_EQ(*out.back(), "e");
  // Empty: a short wait ends with nothing.
  EXPECT_EQ(q->GetUpTo(out, 10, 1), 0u);
  // One item was there before, then 3 and 2 were added; the empty take leaves the vector as it
  // was.
  EXPECT_EQ(out.size(), 6u);
}

}  // namespace
}  // namespace vondle::queue
