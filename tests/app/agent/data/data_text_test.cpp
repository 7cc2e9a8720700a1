#include "app/agent/data/data_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/data/fake_lanes.h"

namespace vondle::data {
namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 400000 * kHour + 1000;  // just after an hour boundary

// A dictionary that never starts its thread: the test drives the passes and
// steps the clock.
struct Dict {
  explicit Dict(const std::string& conf = "")
      : source(agentconfig::ConfigFromText(conf)),
        clock(kStart),
        sender(
            lanes, source, [] { return std::make_shared<secure::Identity>(); }, clock),
        text(sender, source, clock, Options()) {}
  DataText::Options Options() {
    DataText::Options o;
    o.start_on_first_text = false;
    o.on_reset = [this] { ++resets; };
    return o;
  }
  // Passes until the queue is empty.
  void Drain() {
    while (text.QueueSize() > 0) text.Pass(0);
  }
  // The records of every text pack sent so far, in order.
  std::vector<pack::TextRec> SentRecords() {
    std::vector<pack::TextRec> out;
    for (auto& it : lanes.Take()) {
      auto* tp = dynamic_cast<pack::TextPack*>(it.pack.get());
      EXPECT_NE(tp, nullptr);
      if (tp == nullptr) continue;
      EXPECT_EQ(it.lane, 1);
      EXPECT_TRUE(it.flush);
      packs_seen++;
      for (auto& r : tp->records) out.push_back(r);
    }
    return out;
  }
  int Count(const std::vector<pack::TextRec>& recs, uint8_t kind, std::string_view text) {
    int n = 0;
    for (const auto& r : recs) n += (r.Div == kind && r.Text == text) ? 1 : 0;
    return n;
  }

  fake::FakeLanes lanes;
  agentconfig::StaticConfigSource source;
  dateutil::ManualClock clock;
  DataSender sender;
  int resets = 0;
  int packs_seen = 0;
  DataText text;
};

TEST(DataTextTest, OneRecordPerTextPerHour) {
  Dict d;
  d.text.SendText(pack::TEXT_SQL, "select 1 from dual");
  d.text.SendText(pack::TEXT_SQL, "select 1 from dual");
  d.text.SendText(pack::TEXT_SERVICE, "select 1 from dual");  // another kind: its own record
  EXPECT_EQ(d.text.QueueSize(), 2);
  d.Drain();
  d.clock.Advance(5000);
  d.text.Pass(0);
  auto recs = d.SentRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Div, pack::TEXT_SQL);
  EXPECT_EQ(recs[0].Hash, hash::HashStr("select 1 from dual"));
  EXPECT_EQ(recs[0].Text, "select 1 from dual");
  EXPECT_EQ(d.resets, 0);

  // Within the hour: nothing new.
  d.clock.Advance(kHour - 1000 - 5000 - 1);
  d.text.Pass(0);
  d.text.SendText(pack::TEXT_SQL, "select 1 from dual");
  EXPECT_EQ(d.text.QueueSize(), 0);
  EXPECT_EQ(d.resets, 0);

  // The next hour of the agent clock clears the sets: announced again.
  d.clock.Advance(1);
  d.text.Pass(0);
  EXPECT_EQ(d.resets, 1);
  d.text.SendText(pack::TEXT_SQL, "select 1 from dual");
  EXPECT_EQ(d.text.QueueSize(), 1);
}

TEST(DataTextTest, ServerDeltaMovesTheHour) {
  Dict d;
  d.text.SendText(pack::TEXT_SQL, "q");
  d.text.Pass(0);
  d.clock.SetDelta(kHour);  // the server clock is an hour ahead
  d.text.Pass(0);
  EXPECT_EQ(d.resets, 1);
  // The buffered record left before the sets were emptied.
  EXPECT_EQ(d.SentRecords().size(), 1u);
}

TEST(DataTextTest, BoundedSetsEvictTheOldest) {
  Dict d("queue_text_size=10000\n");
  for (int i = 0; i < 2000; ++i) d.text.SendText(pack::TEXT_SERVICE, "/svc/" + std::to_string(i));
  EXPECT_EQ(d.text.QueueSize(), 2000);
  d.text.SendText(pack::TEXT_SERVICE, "/svc/1");  // still marked
  EXPECT_EQ(d.text.QueueSize(), 2000);
  d.text.SendText(pack::TEXT_SERVICE, "/svc/2000");  // the 2001st evicts /svc/0
  EXPECT_EQ(d.text.Caches().For(pack::TEXT_SERVICE).Size(), 2000);
  d.text.SendText(pack::TEXT_SERVICE, "/svc/0");  // announced again
  EXPECT_EQ(d.text.QueueSize(), 2002);
  d.text.SendText(pack::TEXT_SERVICE, "/svc/1");  // evicted by /svc/0 in turn
  EXPECT_EQ(d.text.QueueSize(), 2003);

  struct Bound {
    uint8_t kind;
    int64_t bound;
  };
  const Bound bounds[] = {{1, 2000},  {2, 2000},  {3, 1000},  {4, 2000},  {5, 1000},
                          {6, 5000},  {7, 20000}, {8, 1000},  {9, 2000},  {10, 2000},
                          {11, 2000}, {18, 1000}, {19, 1000}, {20, 1000}, {53, 1000},
                          {54, 1000}, {60, 1000}, {12, 1000}, {13, 1000}, {255, 1000}};
  for (const Bound& b : bounds) EXPECT_EQ(TextCaches::BoundOf(b.kind), b.bound) << int(b.kind);
}

TEST(DataTextTest, KindsWithoutASetShareTextCache) {
  Dict d("queue_text_size=10000\n");
  EXPECT_EQ(&d.text.Caches().For(pack::CONTAINER), &d.text.Caches().For(pack::TEXT_OKIND));
  EXPECT_NE(&d.text.Caches().For(pack::TEXT_SQL), &d.text.Caches().For(pack::CONTAINER));
  // The same hash under two sharing kinds is one mark.
  d.text.SendHashText(pack::CONTAINER, 77, "abc");
  d.text.SendHashText(pack::ONODE_NAME, 77, "abc");
  EXPECT_EQ(d.text.QueueSize(), 1);
  // 1000 container ids fill the shared set; a kind-57 text evicts the first.
  for (int i = 1; i < 1000; ++i) d.text.SendHashText(pack::CONTAINER, 1000 + i, "c");
  d.text.SendHashText(pack::TEXT_OKIND, 5, "kind");
  EXPECT_FALSE(d.text.Caches().For(pack::CONTAINER).Contains(77));
  EXPECT_TRUE(d.text.Caches().For(pack::CONTAINER).Contains(5));
  EXPECT_EQ(d.text.Caches().For(pack::CONTAINER).Size(), 1000);
}

TEST(DataTextTest, FullQueueRefusesAndLeavesTheTextUnmarked) {
  Dict d;  // queue_text_size 512
  for (int i = 0; i < 512; ++i) d.text.SendText(pack::TEXT_SQL, "sql " + std::to_string(i));
  EXPECT_EQ(d.text.QueueSize(), 512);
  d.text.SendText(pack::TEXT_SQL, "sql 512");
  EXPECT_EQ(d.text.QueueSize(), 512);
  EXPECT_FALSE(d.text.Caches().For(pack::TEXT_SQL).Contains(hash::HashStr("sql 512")));
  EXPECT_FALSE(d.text.AddHashText(pack::TEXT_ONAME, 1, "name"));
  EXPECT_EQ(d.text.RefusedRecords(), 2);

  d.text.Pass(0);  // room for one
  d.text.SendText(pack::TEXT_SQL, "sql 512");
  EXPECT_EQ(d.text.QueueSize(), 512);
  EXPECT_TRUE(d.text.Caches().For(pack::TEXT_SQL).Contains(hash::HashStr("sql 512")));
}

TEST(DataTextTest, BufferedMaxSendsAtOnce) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "never connected");
    Dict d;
    d.lanes.SetConnected(connected ? 1 : 0);
    const std::string stack(1024, 's');
    for (int i = 0; i < 100; ++i) {
      d.text.SendHashText(pack::TEXT_STACK_ELEMENTS, i, stack);
      d.text.Pass(0);
      if (i < 99) {
        EXPECT_EQ(d.lanes.Count(), 0u) << i;
      }
    }
    // 100 * 1024 = 102400 bytes: sent without waiting for the 5-s rule.
    auto recs = d.SentRecords();
    EXPECT_EQ(recs.size(), 100u);
    EXPECT_EQ(d.packs_seen, 1);
    EXPECT_EQ(d.text.BufferedLength(), 0);
  }
}

TEST(DataTextTest, FiveSecondRuleWaitsForASession) {
  Dict d;
  d.lanes.SetConnected(0);
  d.text.SendText(pack::TEXT_ERROR, "boom");
  d.text.Pass(0);
  d.clock.Advance(10000);
  d.text.Pass(0);
  EXPECT_EQ(d.lanes.Count(), 0u);  // no session: the timer keeps restarting
  d.lanes.SetConnected(1);
  d.clock.Advance(4999);
  d.text.Pass(0);
  EXPECT_EQ(d.lanes.Count(), 0u);
  d.clock.Advance(1);
  d.text.Pass(0);
  EXPECT_EQ(d.SentRecords().size(), 1u);
  // Nothing buffered: nothing sent, however long.
  d.clock.Advance(60000);
  d.text.Pass(0);
  EXPECT_EQ(d.lanes.Count(), 0u);
}

TEST(DataTextTest, WallClockStepDoesNotSendEarly) {
  Dict d;
  d.text.SendText(pack::TEXT_ERROR, "boom");
  d.text.Pass(0);
  d.clock.Set(kStart + 30000);  // the wall clock jumps; the steady one does not
  d.text.Pass(0);
  EXPECT_EQ(d.lanes.Count(), 0u);
}

TEST(DataTextTest, TextResetSendsClearsAndLogs) {
  Dict d;
  d.text.SendText(pack::TEXT_MESSAGE, "m1");
  d.text.Pass(0);
  d.source.Set(agentconfig::ConfigFromText("text_reset=7\n"));
  d.text.Pass(0);
  EXPECT_EQ(d.resets, 1);
  EXPECT_EQ(d.SentRecords().size(), 1u);
  EXPECT_EQ(d.text.Caches().For(pack::TEXT_MESSAGE).Size(), 0);
  d.text.Pass(0);  // the same value again: no second reset
  EXPECT_EQ(d.resets, 1);
  d.text.SendText(pack::TEXT_MESSAGE, "m1");
  EXPECT_EQ(d.text.QueueSize(), 1);
}

TEST(DataTextTest, LaneRefusalReArmsTheHashes) {
  Dict d;
  d.lanes.Refuse(1, true);
  d.text.SendText(pack::TEXT_SQL, "a");
  d.text.SendText(pack::TEXT_SQL, "b");
  d.text.AddHashText(pack::TEXT_ONAME, 42, "agent");  // unmarked: nothing to take back
  d.Drain();
  d.clock.Advance(5000);
  d.text.Pass(0);
  EXPECT_EQ(d.text.RefusedPacks(), 1);
  EXPECT_EQ(d.lanes.Refused(), 1);
  EXPECT_EQ(d.text.Caches().For(pack::TEXT_SQL).Size(), 0);

  d.lanes.Refuse(1, false);
  d.text.SendText(pack::TEXT_SQL, "a");  // announced again at its next use
  d.text.SendText(pack::TEXT_SQL, "b");
  d.Drain();
  d.clock.Advance(5000);
  d.text.Pass(0);
  auto recs = d.SentRecords();
  EXPECT_EQ(d.Count(recs, pack::TEXT_SQL, "a"), 1);
  EXPECT_EQ(d.Count(recs, pack::TEXT_SQL, "b"), 1);
  EXPECT_EQ(d.text.RefusedPacks(), 1);
  EXPECT_TRUE(d.text.Caches().For(pack::TEXT_SQL).Contains(hash::HashStr("a")));
}

TEST(DataTextTest, EmptyTextsArePendingAllTheSame) {
  Dict d;
  d.text.SendText(pack::TEXT_SQL, "");  // hash 0, no bytes
  d.text.Pass(0);
  d.clock.Advance(5000);
  d.text.Pass(0);
  auto recs = d.SentRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Hash, 0);
}

TEST(DataTextTest, TextPackIsStampedAndTimed) {
  Dict d("encrypt_level=1\n");
  d.clock.SetDelta(123);
  d.text.SendText(pack::TEXT_SQL, "x");
  d.text.Pass(0);
  d.clock.Advance(5000);
  d.text.Pass(0);
  auto items = d.lanes.Take();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].flag, kFlagHide);  // Sent at level 1
  EXPECT_EQ(items[0].pack->GetTime(), kStart + 5000 + 123);
}

}  // namespace
}  // namespace vondle::data
