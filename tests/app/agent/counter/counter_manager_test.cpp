/*
 * Drives the counter loop one tick at a time over a virtual clock and checks which packs it sends,
 * for which slot, and what they cover. A test sets the clock, calls Make, then Begin, then Ticks,
 * and reads the result with Packs, which takes the packs out of the sink so that each call sees
 * new ones only. Make replaces the manager, its configuration source and its sleeper, so hooks on
 * those are set after it. The clock, the sink and the reload count live on, so tests that loop
 * over cases put them back themselves.
 */
#include "app/agent/counter/counter_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_self.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

using countertest::BlockingTask;
using countertest::CountLines;
using countertest::kBase;
using countertest::LoopTest;
using countertest::Record;
using countertest::RecordTask;
using countertest::VirtualSleeper;

TEST_F(LoopTest, SlotsFollowTheServerClock) {
  // The server clock starts at kBase + 2445, 2555 ms before the boundary. One sleep of 2000 ms and
  // three polls of 200 ms make 2600 ms, so the tick comes at kBase + 5045, 45 ms late.
  clock_.SetDelta(2345);
  Make();
  m_->Begin();
  Ticks(5);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 5u);
  ASSERT_EQ(sent_.size(), 5u);
  for (size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i].Time % 5000, 0);
    // Within 200 ms after the boundary of the server clock: the system
    // clock reads 2345 ms less.
    const int64_t late = sent_[i].system + 2345 - packs[i].Time;
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 200);
    if (i > 0) {
      EXPECT_EQ(packs[i].Time - packs[i - 1].Time, 5000);
    }
    EXPECT_EQ(packs[i].Pcode, fake::FakeIdentity::kPcode);
    EXPECT_EQ(packs[i].Oid, fake::FakeIdentity::kOid);
    // The first covers the 2.6 s since start.
    EXPECT_EQ(packs[i].Duration, i == 0 ? 3 : 5);
  }
  // The first slot after start: server time kBase + 2445 lies in the slot
  // of kBase.
  EXPECT_EQ(packs[0].Time, kBase + 5000);
  EXPECT_EQ(reloads_, 5);
}

TEST_F(LoopTest, FirstSleepIsWholeSecondsAndAtMostThree) {
  struct Case {
    int64_t start;  // server time at Begin
    int64_t first;  // first sleep
  };
  // The first sleep is the time to go cut to whole seconds, with 3000 ms as the upper limit: 4900
  // gives 4000, held to 3000, while 1001 gives 1000.
  const std::vector<Case> cases = {
      {kBase + 100, 3000},   // 4900 ms to go
      {kBase + 2100, 2000},  // 2900 ms
      {kBase + 3999, 1000},  // 1001 ms
      {kBase + 4100, 200},   // 900 ms: no whole second, polls only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    clock_.Set(c.start);
    Make();
    m_->Begin();
    Ticks(1);
    const std::vector<int64_t> sleeps = sleeper_->Sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps[0], c.first);
    // After the long sleep the loop polls. In the first case 1900 ms remain at kBase + 3100, and
    // ten polls end at kBase + 5100.
    for (size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 200);
  }
}

TEST_F(LoopTest, IntervalIsReadOnceAndAtLeastFiveSeconds) {
  struct Case {
    std::string line;
    int64_t interval;
  };
  // A value under 5000, negative ones included, is raised to 5000; 10000 is taken as it is.
  for (const Case& c : std::vector<Case>{{"_counter_interval=1000", 5000},
                                         {"_counter_interval=10000", 10000},
                                         {"_counter_interval=-3", 5000}}) {
    SCOPED_TRACE(c.line);
    clock_.Set(kBase + 100);
    sink_.Clear();
    Make({c.line});
    EXPECT_EQ(m_->Interval(), c.interval);
    m_->Begin();
    Ticks(3);
    const std::vector<pack::CounterPack1> packs = Packs();
    ASSERT_EQ(packs.size(), 3u);
    for (size_t i = 0; i < packs.size(); ++i) {
      EXPECT_EQ(packs[i].Time % c.interval, 0);
      if (i > 0) {
        EXPECT_EQ(packs[i].Time - packs[i - 1].Time, c.interval);
      }
      // This holds for the first pack too: the start lies 100 ms after a boundary and the tick 100
      // ms after the next. With 10000 that is 3000 ms and 35 polls of 200 ms, 10 s in all.
      EXPECT_EQ(packs[i].Duration, c.interval / 1000);
    }
    // A later record does not change the interval.
    source_->Set(Record({"_counter_interval=20000"}));
    Ticks(1);
    // The earlier packs were taken out above, so index 0 is the pack of this one tick, still one
    // old interval after the last.
    EXPECT_EQ(Packs()[0].Time - packs.back().Time, c.interval);
  }
}

TEST_F(LoopTest, DurationRoundsHalfUpAndZeroDropsThePack) {
  struct Case {
    int64_t elapsed;   // steady ms since the reference
    int32_t duration;  // 0: dropped
  };
  // Half a second decides: 4499 ms rounds to 4 and 4500 ms to 5, while 499 ms rounds to 0 and
  // leaves nothing to send.
  const std::vector<Case> cases = {{4499, 4}, {4500, 5}, {499, 0}, {500, 1}, {5000, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    clock_.Set(kBase + 100);
    // Steady readings move only when the test says so.
    Make({}, 7, /*moves_steady=*/false);
    m_->Begin();
    // The pauses inside the tick leave the steady clock alone, so this advance is the whole span
    // the pack measures, however long the tick polls for its boundary.
    clock_.Advance(c.elapsed);
    // The count runs on over the cases, so a dropped pack is checked against its value before the
    // tick.
    const int64_t reloads = reloads_;
    Ticks(1);
    const std::vector<pack::CounterPack1> packs = Packs();
    if (c.duration == 0) {
      EXPECT_TRUE(packs.empty());
      EXPECT_EQ(reloads_, reloads);
      // The drop comes before the tasks run, so they do not collect into a pack that is never
      // sent.
      EXPECT_TRUE(record_->seen().empty());
      continue;
    }
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].Duration, c.duration);
    ASSERT_EQ(record_->seen().size(), 1u);
    // The tasks get the exact milliseconds beside the rounded seconds: 4499 here goes with a
    // Duration of 4.
    EXPECT_EQ(record_->seen()[0].CollectIntervalMs, c.elapsed);
    EXPECT_EQ(record_->seen()[0].Duration, c.duration);
  }
}

TEST_F(LoopTest, ADroppedFirstPackRenewsTheReference) {
  // The first boundary is 300 ms away: the tick comes at most 200 ms after
  // it, less than 500 ms after start.
  clock_.Set(kBase + 4700);
  Make();
  m_->Begin();
  Ticks(2);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].Time, kBase + 10000);
  EXPECT_EQ(packs[0].Duration, 5);
  // Duration alone would not show the renewal. Two polls bring the dropped tick to kBase + 5100,
  // and the next comes at kBase + 10100, 5000 ms later; counted from the start it would be 5400
  // ms, which also rounds to 5.
  EXPECT_EQ(record_->seen().at(0).CollectIntervalMs, 5000);
}

TEST_F(LoopTest, NoPackWithoutIdentityThenOneCoveringTheGap) {
  // Either number being zero is enough to hold the pack back.
  for (const auto& [pcode, oid] : std::vector<std::pair<int64_t, int32_t>>{{0, 5}, {5, 0}}) {
    SCOPED_TRACE(pcode);
    clock_.Set(kBase + 100);
    trace::AgentIdentity none;
    none.PCODE = pcode;
    none.OID = oid;
    identity_.SetIdentity(none);
    Make();
    m_->Begin();
    Ticks(3);
    EXPECT_TRUE(Packs().empty());
    // The key file is looked at only after a send, so three ticks without a pack leave the count
    // at 0.
    EXPECT_EQ(reloads_, 0);
    trace::AgentIdentity known;
    known.PCODE = 11;
    known.OID = 22;
    identity_.SetIdentity(known);
    Ticks(1);
    const std::vector<pack::CounterPack1> packs = Packs();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].Pcode, 11);
    EXPECT_EQ(packs[0].Oid, 22);
    // Unlike a pack dropped for its zero duration, a tick without identity keeps the reference.
    // Four ticks of 5 s each are covered by this pack, so no time is lost to the rates.
    EXPECT_EQ(packs[0].Duration, 20);
    EXPECT_EQ(record_->seen().at(0).CollectIntervalMs, 20000);
    EXPECT_EQ(reloads_, 1);
    reloads_ = 0;
  }
}

TEST_F(LoopTest, CounterEnabledAndTheReportedType) {
  struct Case {
    int16_t app_type;
    bool enabled;
    int16_t ap_type;  // on the wire
    int32_t service_count;
  };
  // Types 20 to 22 become 6 only while counters are enabled; disabled, type 21 goes out as 21.
  // ServiceCount is 7 where the RecordTask ran and 0 where no task did.
  const std::vector<Case> cases = {
      {21, false, 21, 0}, {21, true, 6, 7}, {20, true, 6, 7}, {22, true, 6, 7},
      {7, true, 7, 7},    {7, false, 7, 0}, {4, true, 4, 7},  {23, true, 23, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.app_type << " " << c.enabled);
    clock_.Set(kBase + 100);
    reloads_ = 0;
    Make({c.enabled ? "counter_enabled=true" : "counter_enabled=false"}, c.app_type);
    // The manager keeps the configured type; the change to 6 shows in the pack alone.
    EXPECT_EQ(m_->AppType(), c.app_type);
    m_->Begin();
    Ticks(2);
    const std::vector<pack::CounterPack1> packs = Packs();
    ASSERT_EQ(packs.size(), 2u);
    for (const pack::CounterPack1& p : packs) {
      EXPECT_EQ(p.ApType, c.ap_type);
      EXPECT_EQ(p.ServiceCount, c.service_count);
      // The header is there either way.
      EXPECT_EQ(p.Duration, 5);
      EXPECT_EQ(p.ActSvcSlice.size(), 3u);
    }
    EXPECT_EQ(record_->seen().size(), c.enabled ? 2u : 0u);
    // The key file is looked at after each send, also without tasks.
    EXPECT_EQ(reloads_, 2);
  }
}

TEST_F(LoopTest, HeaderFromIdentityAndConfiguration) {
  Make({"vondle.okind=web", "vondle.onode=node-a"});
  m_->Begin();
  Ticks(1);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].Pcode, fake::FakeIdentity::kPcode);
  EXPECT_EQ(packs[0].Oid, fake::FakeIdentity::kOid);
  // The pack carries the names as hashes, not as text.
  EXPECT_EQ(packs[0].Okind, hash::HashStr("web"));
  EXPECT_EQ(packs[0].Onode, hash::HashStr("node-a"));
}

TEST_F(LoopTest, BackwardDeltaStepSkipsAnEqualSlotAndSendsAnEarlierOne) {
  Make();
  m_->Begin();
  Ticks(1);  // kBase + 5000, sent at kBase + 5100
  ASSERT_EQ(Packs().at(0).Time, kBase + 5000);

  // Back 300 ms: the next boundary the loop sees is kBase + 5000 again.
  clock_.SetDelta(-300);
  // Server time falls from kBase + 5100 to kBase + 4800, so the loop meets a slot it has already
  // sent.
  Ticks(1);
  EXPECT_TRUE(Packs().empty());
  // Still the one look from the first send: a skipped slot does not count as a send.
  EXPECT_EQ(reloads_, 1);
  Ticks(1);
  std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].Time, kBase + 10000);
  // The skipped tick (at kBase + 8100 of the system clock) kept the
  // reference: this pack covers the time since the pack at kBase + 5100.
  EXPECT_EQ(record_->seen().back().CollectIntervalMs, 5200);

  // Back 7 s more: an earlier slot is sent as it stands, with one line.
  vondle::testsupport::StdoutCapture cap;
  // The delta is absolute, not added to the last one. The system clock stands at kBase + 10300, so
  // server time is now kBase + 3000.
  clock_.SetDelta(-7300);
  Ticks(2);
  packs = Packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].Time, kBase + 5000);
  EXPECT_EQ(packs[1].Time, kBase + 10000);
  const std::string out = cap.Text();
  // Each slot is compared with the one sent just before it. kBase + 5000 after kBase + 10000 goes
  // back and logs; kBase + 10000 after that goes forward and does not, though that slot was sent
  // earlier.
  EXPECT_EQ(CountLines(out, "KX300-02"), 1) << out;
  EXPECT_NE(out.find("[KX300-02] Counter time went back t=" + std::to_string(kBase + 5000) +
                     ", last=" + std::to_string(kBase + 10000)),
            std::string::npos)
      << out;
}

TEST_F(LoopTest, HostClockStepUndoneByTimeSyncKeepsTheHeartbeat) {
  constexpr int64_t kHour = 3'600'000;
  Make();
  m_->Begin();
  Ticks(2);
  // Set moves the system clock but not the steady one, as a step of the host clock would.
  clock_.Set(clock_.SystemNow() + kHour);  // the host clock jumps forward
  Ticks(4);
  clock_.SetDelta(-kHour);  // the time sync undoes it
  Ticks(3);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 9u);
  // An hour is a multiple of 5000 ms, so the slots stay on the same grid: they jump ahead by an
  // hour after the second pack and come back after the sixth, with no tick left without a pack.
  const std::vector<int64_t> want = {
      kBase + 5000,          kBase + 10000,         kBase + kHour + 15000,
      kBase + kHour + 20000, kBase + kHour + 25000, kBase + kHour + 30000,
      kBase + 35000,         kBase + 40000,         kBase + 45000};
  for (size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i].Time, want[i]);
    // Rates come from the steady clock: every pack covers its 5 s.
    EXPECT_EQ(packs[i].Duration, 5);
  }
}

TEST_F(LoopTest, ShutdownSendsOneMorePackThenEmptiesTheMeters) {
  fake::FakeTracerConfig tconf;
  alert::HitMapAlert alerts(tconf, clock_);
  meter::MeterService service(tconf, identity_, clock_, alerts);
  meter::MeterActiveX activex(identity_);
  meter::MeterHTTPC httpc(tconf);
  meter::MeterSQL sql(tconf);
  meter::MeterSelf self(tconf, clock_);
  meter::MeterConnPool pool;
  meter::MeterUsers users(tconf, clock_);
  // Make copies this set into the seams, so it has to be filled before that call.
  meters_ = {&pool, &activex, &httpc, &self, &service, &sql, &users};

  service::TxRecord rec;
  rec.Elapsed = 100;
  service.Add(rec, fake::FakeIdentity::kPcode, 1, 77);
  activex.AddTx(0, 0, 0);
  httpc.Add(5, 100, false);
  sql.Add(6, 100, false);
  pool.AddDBConnPool(9, 1, 2);
  users.AddMeterUsers(1234);
  // Shows that the meter held something, so that the zero at the end means it was emptied.
  ASSERT_EQ(users.Size(), 1);

  Make();
  m_->Begin();
  // The flag comes while the tick sleeps: that tick still sends.
  sleeper_->SetAfter([this] { source_->Shutdown = true; });
  vondle::testsupport::StdoutCapture cap;
  // The loop looks at the flag before it sleeps, not after: this tick sends and returns true, and
  // the next one returns false without a pack and clears the meters.
  EXPECT_TRUE(m_->Tick());
  EXPECT_EQ(Packs().size(), 1u);
  EXPECT_FALSE(m_->ShutDown());
  EXPECT_FALSE(m_->Tick());
  EXPECT_TRUE(m_->ShutDown());
  EXPECT_TRUE(Packs().empty());
  EXPECT_NE(cap.Text().find("[KX211-03] Shutdown CounterManager and clear meter"),
            std::string::npos)
      << cap.Text();

  // The only task here is the RecordTask, which touches no meter, so the entries added above were
  // still there until the shutdown.
  EXPECT_EQ(service.GetBucket().Count, 0);
  const meter::CallerStat callers = service.ResetStat();
  EXPECT_TRUE(callers.StatByOID->Empty());
  EXPECT_EQ(activex.Unknown(), 0);
  EXPECT_EQ(httpc.GetBucketReset().Count, 0);
  EXPECT_TRUE(httpc.ResetStat()->Empty());
  EXPECT_EQ(sql.GetBucketReset().Count, 0);
  EXPECT_EQ(pool.GetBucketReset()->Active->Size(), 0);
  EXPECT_EQ(users.Size(), 0);
}

TEST_F(LoopTest, DebugLines) {
  Make({"debug_counter_enabled=true"});
  // The capture opens before Begin, so it holds the lines of both the start and the tick.
  vondle::testsupport::StdoutCapture cap;
  m_->Begin();
  Ticks(1);
  const std::string out = cap.Text();
  EXPECT_NE(out.find("[DEBUG] CounterManger go pcode=1001,oid=2002"), std::string::npos) << out;
  EXPECT_NE(
      out.find("[DEBUG] Send CounterManager t=" + std::to_string(kBase + 5000) + ", d=5, e=0"),
      std::string::npos)
      << out;
}

// A task that lets a fault through.
class ThrowingTask final : public Task {
 public:
  std::string_view Name() const noexcept override { return "ThrowingTask"; }
  void process(const agentconfig::Config&, pack::CounterPack1&) override {
    // Nothing here catches the fault, so it reaches the code that runs the tasks.
    throw std::runtime_error("task boom");
  }
};

TEST_F(LoopTest, AFaultThatATaskLetsThroughCostsOnlyTheRestOfTheRun) {
  // The result must be the same with the time-out at 0 and with one set.
  for (const char* timeout : {"counter_timeout=0", "counter_timeout=1000"}) {
    SCOPED_TRACE(timeout);
    clock_.Set(kBase + 100);
    TaskList extra;
    extra.push_back(std::make_unique<ThrowingTask>());
    Make({timeout}, 7, true, std::move(extra));
    vondle::testsupport::StdoutCapture cap;
    m_->Begin();
    Ticks(2);
    const std::vector<pack::CounterPack1> packs = Packs();
    ASSERT_EQ(packs.size(), 2u);
    // The RecordTask stands before the throwing one, so its 7 is already in the pack when the
    // fault comes. The second pack is checked to show that the next tick runs the tasks again.
    EXPECT_EQ(packs[1].ServiceCount, 7);
    EXPECT_NE(cap.Text().find("[KX300-01] ExecuteTasks t=" + std::to_string(kBase + 5000) +
                              ", Recover task boom"),
              std::string::npos)
        << cap.Text();
  }
}

TEST_F(LoopTest, SleepxReturnsAtTheFirstBoundaryAfterItsStart) {
  Make();
  clock_.Set(kBase + 9100);
  // 900 ms to go: no whole second, so polls only.
  EXPECT_TRUE(m_->sleepx(kBase + 10000, 5000));
  // Four polls reach kBase + 9900, still short of the boundary; the fifth passes it by 100 ms.
  EXPECT_EQ(clock_.Now(), kBase + 10100);
  EXPECT_EQ(sleeper_->Sleeps(), (std::vector<int64_t>{200, 200, 200, 200, 200}));
  // A stopped loop returns false from its next look.
  m_->Stop();
  EXPECT_FALSE(m_->sleepx(kBase + 15000, 5000));
}

TEST(SlotOfTest, FloorsTowardsMinusInfinity) {
  EXPECT_EQ(SlotOf(12345, 5000), 10000);
  EXPECT_EQ(SlotOf(10000, 5000), 10000);
  EXPECT_EQ(SlotOf(9999, 5000), 5000);
  // Plain integer division cuts towards zero and would give slot 0 here; the floor gives -5000. An
  // exact multiple is its own slot, below zero as well.
  EXPECT_EQ(SlotOf(-1, 5000), -5000);
  EXPECT_EQ(SlotOf(-5000, 5000), -5000);
}

TEST(ReportedApTypeTest, TwentyToTwentyTwoReportAsSix) {
  // 19 and 23 are the neighbours of the changed range and must come back as they are.
  for (int16_t t : {int16_t{1}, int16_t{6}, int16_t{19}, int16_t{23}, int16_t{7}, int16_t{4}}) {
    EXPECT_EQ(ReportedApType(t), t);
  }
  for (int16_t t : {int16_t{20}, int16_t{21}, int16_t{22}}) EXPECT_EQ(ReportedApType(t), 6);
}

}  // namespace
}  // namespace vondle::counter
