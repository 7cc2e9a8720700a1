/*
 * Drives TaskTransaction one tick at a time and checks what lands in the counter pack and what
 * reaches the sink. A test feeds ended transactions and arrivals to a MeterService and running
 * ones to a MeterActiveX, then calls process() with a config and a fresh pack. The task fills that
 * pack in place and sends the hit map, plus alert events when they are due, to a recording sink.
 * Meters, alert state and sink live as long as the fixture, so a second Run() shows what the first
 * one consumed or kept. Pack time and the manual clock are separate, and a test about alert
 * durations has to advance both.
 */
#include "app/agent/counter/task_transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

using countertest::Record;

// Callers with this project code are tabled by object id, callers from other projects by POID; the
// group table takes both.
constexpr int64_t kOwn = fake::FakeIdentity::kPcode;
constexpr int64_t kT0 = 1'767'000'000'000;

// With the defaults the record counts as a success without time in calls;
// MeansOfTheTimesSpentInCalls relies on level 30 being counted as an error and level 0 not.
service::TxRecord Tx(int32_t elapsed, uint8_t level = 0, int32_t dbc = 0, int32_t sql = 0,
                     int32_t httpc = 0) {
  service::TxRecord r;
  r.Elapsed = elapsed;
  r.ErrorLevel = level;
  r.DbcTime = dbc;
  r.SqlTime = sql;
  r.HttpcTime = httpc;
  return r;
}

class TaskTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    // The log interval is set through a free function and outlives the fixture, which is why
    // TearDown puts 10 back for the tests that follow.
    logutil::SetLogInterval(0);
    Make();
  }
  void TearDown() override { logutil::SetLogInterval(10); }

  // Replaces the task but keeps the meters and the sink, and resets cfg_ to a config without extra
  // lines. Config() therefore has to come after Make(), or its lines are lost.
  void Make(int16_t app_type = 7) {
    task_ = std::make_unique<TaskTransaction>(service_, activex_, sink_, app_type,
                                              [this] { ++poid_updates_; });
    cfg_ = Record({}, app_type);
  }
  void Config(const std::vector<std::string>& lines, int16_t app_type = 7) {
    cfg_ = Record(lines, app_type);
  }

  // Duration is the interval in whole seconds, rounded half up: 5000 ms gives 5500 / 1000 = 5, and
  // an interval of 0 gives 0.
  pack::CounterPack1 Pack(int64_t time = kT0, int64_t interval_ms = 5000) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Pcode = kOwn;
    p.Oid = fake::FakeIdentity::kOid;
    p.Time = time;
    p.CollectIntervalMs = interval_ms;
    p.Duration = static_cast<int32_t>((interval_ms + 500) / 1000);
    return p;
  }

  // One tick: process() writes into the local pack, which is then returned for the checks. The
  // config in use is whatever Config() or Make() set last.
  pack::CounterPack1 Run(int64_t time = kT0, int64_t interval_ms = 5000) {
    pack::CounterPack1 p = Pack(time, interval_ms);
    task_->process(*cfg_, p);
    return p;
  }

  // The zero defaults for project, kind and object id stand for a transaction without a caller,
  // which ends up in TxcallerUnknown.
  void Add(int32_t elapsed, int64_t pcode = 0, int32_t okind = 0, int32_t oid = 0) {
    service::TxRecord r = Tx(elapsed);
    service_.Add(r, pcode, okind, oid);
  }

  // Taking the packs empties the sink, and those of another kind are dropped here. Asking for Send
  // and then for SendEvent after the same tick would find nothing the second time.
  std::vector<fake::SentPack> Sent(fake::SinkOp op) {
    std::vector<fake::SentPack> out;
    for (fake::SentPack& s : sink_.TakePacks()) {
      if (s.op == op) out.push_back(std::move(s));
    }
    return out;
  }

  // The order of the members matters: the meters and the task are built on references to the ones
  // above them, so task_ comes after what it uses and is destroyed before it.
  vondle::testing::ConfigEnv env_;
  fake::FakeTracerConfig tconf_;
  fake::FakeIdentity identity_;
  dateutil::ManualClock clock_{kT0};
  alert::HitMapAlert alerts_{tconf_, clock_};
  meter::MeterService service_{tconf_, identity_, clock_, alerts_};
  meter::MeterActiveX activex_{identity_};
  fake::RecordingSink sink_;
  std::shared_ptr<const agentconfig::Config> cfg_;
  std::unique_ptr<TaskTransaction> task_;
  int poid_updates_ = 0;
};

TEST_F(TaskTransactionTest, RatesAndMeanResponseTime) {
  // 25 transactions summing to 12345 ms: 24 of 493 and one of 513.
  for (int i = 0; i < 24; ++i) Add(493);
  Add(513);
  for (int i = 0; i < 40; ++i) service_.AddArrival();
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ServiceCount, 25);
  EXPECT_EQ(p.ServiceTime, 12345);
  EXPECT_FLOAT_EQ(p.Tps, 5.0f);
  // The mean is cut, not rounded: 12345 / 25 = 493.8 becomes 493. The rates divide by the 5 s
  // interval, 25 / 5 and 40 / 5.
  EXPECT_EQ(p.RespTime, 493);
  EXPECT_FLOAT_EQ(p.ArrivalRate, 8.0f);
  // Arrivals are consumed by the tick that reports them; otherwise they would be counted again in
  // the next rate.
  EXPECT_EQ(service_.GetArrival(), 0);
  EXPECT_EQ(p.ApdexSatisfied, 25);
  EXPECT_EQ(p.ApdexTotal, 25);
}

TEST_F(TaskTransactionTest, MeansOfTheTimesSpentInCalls) {
  service::TxRecord a = Tx(100, 0, 10, 20, 30);
  service::TxRecord b = Tx(300, 30, 11, 21, 31);
  service_.Add(a, 0, 0, 0);
  service_.Add(b, 0, 0, 0);
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ServiceError, 1);
  // The means keep their fraction, unlike RespTime: (10 + 11) / 2 = 10.5.
  EXPECT_FLOAT_EQ(p.TxDbcTime, 10.5f);
  EXPECT_FLOAT_EQ(p.TxSqlTime, 20.5f);
  EXPECT_FLOAT_EQ(p.TxHttpcTime, 30.5f);
}

TEST_F(TaskTransactionTest, PercentilesFromTheSpread) {
  // Sum 400, sum of squares 50000: deviation sqrt(12500 - 10000) = 50.
  for (int32_t e : {50, 50, 150, 150}) Add(e);
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ServiceCount, 4);
  // 2 x 50² + 2 x 150² = 5000 + 45000. The meter carries count, sum and sum of squares, which is
  // enough for the deviation without keeping single times.
  EXPECT_EQ(p.TimeSqrSum, 50000);
  EXPECT_EQ(p.RespTime, 100);
  EXPECT_EQ(p.Resp90, 164);  // 100 + 1.282 x 50
  EXPECT_EQ(p.Resp95, 182);  // 100 + 1.645 x 50
}

TEST_F(TaskTransactionTest, AnEmptyTickStillSendsTheHitMap) {
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ServiceCount, 0);
  EXPECT_EQ(p.ServiceTime, 0);
  // A count of 0 must give zeros rather than a division by it.
  EXPECT_EQ(p.Tps, 0);
  EXPECT_EQ(p.RespTime, 0);
  EXPECT_EQ(p.Resp90, 0);
  EXPECT_EQ(p.Resp95, 0);
  EXPECT_EQ(Sent(fake::SinkOp::Send).size(), 1u);
}

TEST_F(TaskTransactionTest, NoRatesWithoutAnInterval) {
  Add(100);
  for (int i = 0; i < 3; ++i) service_.AddArrival();
  pack::CounterPack1 p = Pack(kT0, 0);
  // The -1 marks fields that process() must not touch. With an interval of 0 no rate can be
  // formed, so the values the pack came with stay, while the plain counts are still filled.
  p.Tps = -1;
  p.RespTime = -1;
  p.ArrivalRate = -1;
  task_->process(*cfg_, p);
  EXPECT_EQ(p.Tps, -1);
  EXPECT_EQ(p.RespTime, -1);
  EXPECT_EQ(p.ArrivalRate, -1);
  EXPECT_EQ(service_.GetArrival(), 3);  // kept for the next tick
  EXPECT_EQ(p.ServiceCount, 1);
}

TEST_F(TaskTransactionTest, ThirtySecondAverage) {
  // With this key on, Tps and RespTime become means over the recent samples instead of the values
  // of the tick alone.
  Config({"service_metrics_spike_enabled=true"});
  struct Step {
    int64_t time;
    int count;        // transactions of 100 x (step number) ms
    int32_t elapsed;  // each
    float tps;        // expected
    int32_t resp;     // expected
  };
  // tps of a sample = count / 5; rtime = elapsed.
  const std::vector<Step> steps = {
      {kT0, 5, 100, 1.0f, 100},
      {kT0 + 5000, 10, 200, 1.5f, 150},
      {kT0 + 10000, 0, 0, 1.0f, 100},  // a zero sample counts
      {kT0 + 15000, 15, 400, 1.5f, 175},
      {kT0 + 20000, 5, 100, 1.4f, 160},
      {kT0 + 25000, 5, 100, 1.333333f, 150},
      // Seventh sample: the oldest (kT0) is evicted.
      {kT0 + 30000, 25, 700, 2.0f, 250},
      // After a pause only the samples within 30 s count: kT0 + 30000 and
      // this one.
      {kT0 + 60000, 5, 300, 3.0f, 500},
  };
  // Each sample weighs the same however many transactions it holds: at the second step (100 + 200)
  // / 2 = 150, where a mean over all 15 transactions would be 166. At the seventh, six samples
  // remain: (200 + 0 + 400 + 100 + 100 + 700) / 6 = 250. The last step still counts the sample
  // exactly 30 s old, (700 + 300) / 2 = 500, so the eviction at the seventh is by number, not by
  // age.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.time - kT0);
    for (int i = 0; i < s.count; ++i) Add(s.elapsed);
    const pack::CounterPack1 p = Run(s.time);
    EXPECT_NEAR(p.Tps, s.tps, 1e-5);
    EXPECT_EQ(p.RespTime, s.resp);
    // Only the rate and the mean are smoothed; the count remains that of the tick.
    EXPECT_EQ(p.ServiceCount, s.count);
  }
}

TEST_F(TaskTransactionTest, CallerTablesUpTo300AndAllReset) {
  // More callers than either limit, so that both the meter's cut and the pack's cut take effect.
  constexpr int kCallers = 450;
  for (int i = 1; i <= kCallers; ++i) {
    Add(10, kOwn, 1000 + i, i);  // own project: by object id and group
    Add(20, 777, 1, 5000 + i);   // another project: by POID
  }
  Add(30);  // no caller
  const pack::CounterPack1 p = Run();
  ASSERT_NE(p.TxcallerOidMeter, nullptr);
  ASSERT_NE(p.TxcallerGroupMeter, nullptr);
  ASSERT_NE(p.TxcallerPOidMeter, nullptr);
  EXPECT_EQ(p.TxcallerOidMeter->Size(), kTxCallerMax);
  EXPECT_EQ(p.TxcallerGroupMeter->Size(), kTxCallerMax);
  EXPECT_EQ(p.TxcallerPOidMeter->Size(), kTxCallerMax);
  // The meter keeps the newest 307 callers; the oldest 300 of them reach
  // the pack, in insertion order.
  const int first = kCallers - meter::kCallerMax + 1;
  // With a meter limit of 307, first is 450 - 307 + 1 = 144 and the last key 144 + 300 - 1 = 443.
  // Callers 1 to 143 were pushed out of the meter, and 444 to 450 do not fit in the pack.
  EXPECT_EQ(p.TxcallerOidMeter->GetFirstKey(), first);
  EXPECT_EQ(p.TxcallerOidMeter->GetLastKey(), first + kTxCallerMax - 1);
  const std::shared_ptr<pack::TxMeter> m = p.TxcallerOidMeter->Get(first);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count, 1);
  EXPECT_EQ(m->Time, 10);
  ASSERT_TRUE(p.TxcallerUnknown.has_value());
  EXPECT_EQ(p.TxcallerUnknown->Count, 1);
  EXPECT_EQ(p.TxcallerUnknown->Time, 30);
  EXPECT_EQ(poid_updates_, 1);

  // All were reset: the next tick has no caller.
  const pack::CounterPack1 next = Run(kT0 + 5000);
  // An empty table is left out of the pack as a null pointer, whereas TxcallerUnknown is present
  // with zeros. Readers have to check the tables before using them.
  EXPECT_EQ(next.TxcallerOidMeter, nullptr);
  EXPECT_EQ(next.TxcallerGroupMeter, nullptr);
  EXPECT_EQ(next.TxcallerPOidMeter, nullptr);
  ASSERT_TRUE(next.TxcallerUnknown.has_value());
  EXPECT_EQ(next.TxcallerUnknown->Count, 0);
  // The callback runs once per tick, even when the tick had no caller.
  EXPECT_EQ(poid_updates_, 2);
}

TEST_F(TaskTransactionTest, CallersWithOnlyRunningTransactions) {
  // Active counts of the previous tick's walk; nothing ended this tick.
  activex_.AddTx(777, 3, 9);  // another project
  activex_.AddTx(777, 3, 9);
  activex_.AddTx(kOwn, 4, 8);  // own project
  activex_.AddTx(0, 0, 0);     // no caller
  const pack::CounterPack1 p = Run();
  ASSERT_NE(p.TxcallerPOidMeter, nullptr);
  const std::shared_ptr<pack::TxMeter> poid = p.TxcallerPOidMeter->Get(lang::POID{777, 9});
  ASSERT_NE(poid, nullptr);
  // The row exists only because of the running transactions, hence a Count of 0 beside an Actx of
  // 2.
  EXPECT_EQ(poid->Count, 0);
  EXPECT_EQ(poid->Actx, 2);
  ASSERT_NE(p.TxcallerOidMeter, nullptr);
  ASSERT_NE(p.TxcallerOidMeter->Get(8), nullptr);
  EXPECT_EQ(p.TxcallerOidMeter->Get(8)->Actx, 1);
  ASSERT_NE(p.TxcallerGroupMeter, nullptr);
  // Groups are keyed by project and kind, so the foreign caller and the own one both appear here.
  EXPECT_EQ(p.TxcallerGroupMeter->Get(lang::PKIND{777, 3})->Actx, 2);
  EXPECT_EQ(p.TxcallerGroupMeter->Get(lang::PKIND{kOwn, 4})->Actx, 1);
  ASSERT_TRUE(p.TxcallerUnknown.has_value());
  EXPECT_EQ(p.TxcallerUnknown->Actx, 1);
}

TEST_F(TaskTransactionTest, ActiveCountsJoinTheEndedOnes) {
  Add(10, kOwn, 4, 8);
  activex_.AddTx(kOwn, 4, 8);
  const pack::CounterPack1 p = Run();
  // Both sources meet in one row under the same key. Time comes from the ended transaction alone.
  const std::shared_ptr<pack::TxMeter> m = p.TxcallerOidMeter->Get(8);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count, 1);
  EXPECT_EQ(m->Time, 10);
  EXPECT_EQ(m->Actx, 1);
}

TEST_F(TaskTransactionTest, TheCallerSwitches) {
  struct Case {
    std::vector<std::string> lines;
    bool counts;  // Count of the caller in the pack
    bool actx;    // Actx of the caller in the pack
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"tx_caller_meter_enabled=false"}, false, true},
      {{"actx_meter_enabled=false"}, true, false},
      {{"tx_caller_meter_enabled=false", "actx_meter_enabled=false"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "defaults" : c.lines[0]);
    Config(c.lines);
    Add(10, kOwn, 4, 8);
    // Starts the active counts afresh, so that Actx is 1 for this case whatever the case before it
    // added.
    activex_.ReInit();
    activex_.AddTx(kOwn, 4, 8);
    const pack::CounterPack1 p = Run();
    // Empties the meter between the cases. The second case does not report its caller, and a row
    // left behind would raise the Count expected to be 1 in the third.
    service_.ResetStat();
    // With both switches off there is no source for the caller fields, and even TxcallerUnknown is
    // absent rather than zero.
    if (!c.counts && !c.actx) {
      EXPECT_EQ(p.TxcallerOidMeter, nullptr);
      EXPECT_FALSE(p.TxcallerUnknown.has_value());
      continue;
    }
    ASSERT_NE(p.TxcallerOidMeter, nullptr);
    const std::shared_ptr<pack::TxMeter> m = p.TxcallerOidMeter->Get(8);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Count, c.counts ? 1 : 0);
    EXPECT_EQ(m->Actx, c.actx ? 1 : 0);
  }
}

TEST_F(TaskTransactionTest, HitMapForSomeApplicationTypesOnly) {
  for (int16_t type : {1, 2, 3, 4, 6, 7, 8, 10, 20, 21, 22, 23}) {
    SCOPED_TRACE(type);
    // The application type is fixed when the task is built, so each type needs a new task.
    Make(type);
    Add(130);
    const pack::CounterPack1 p = Run(kT0 + 5000);
    EXPECT_EQ(p.ServiceCount, 1);  // the counter fields either way
    const std::vector<fake::SentPack> sent = Sent(fake::SinkOp::Send);
    const bool listed = type == 2 || type == 3 || type == 4 || type == 7 || type == 8 || type == 10;
    ASSERT_EQ(sent.size(), listed ? 1u : 0u);
    if (!listed) continue;
    const auto* hm = dynamic_cast<const pack::HitMapPack1*>(sent[0].pack.get());
    ASSERT_NE(hm, nullptr);
    // The hit map takes its time and identity from the counter pack of the tick, not from the
    // clock.
    EXPECT_EQ(hm->Time, kT0 + 5000);
    EXPECT_EQ(hm->Pcode, kOwn);
    EXPECT_EQ(hm->Oid, fake::FakeIdentity::kOid);
    EXPECT_EQ(hm->Hit[static_cast<size_t>(pack::HitMapIndex(130))], 1);
  }
}

TEST_F(TaskTransactionTest, HitMapCarriesTheConfiguredKindAndNode) {
  Config({"vondle.okind=web", "vondle.onode=node-a"});
  Run();
  const std::vector<fake::SentPack> sent = Sent(fake::SinkOp::Send);
  ASSERT_EQ(sent.size(), 1u);
  const auto* hm = dynamic_cast<const pack::HitMapPack1*>(sent[0].pack.get());
  ASSERT_NE(hm, nullptr);
  // The pack carries the hashes of the configured names, not the names.
  EXPECT_EQ(hm->Okind, hash::HashStr("web"));
  EXPECT_EQ(hm->Onode, hash::HashStr("node-a"));
}

TEST_F(TaskTransactionTest, AnAlertAfterThirtySecondsOfAHeldCondition) {
  Config({"hitmap_horiz_event_enabled=true"});
  // A slow transaction every tick (at or beyond the 10-s base time).
  std::vector<int> events;
  for (int tick = 0; tick <= 8; ++tick) {
    Add(12000);
    Run(kT0 + 5000 * tick);
    events.push_back(static_cast<int>(Sent(fake::SinkOp::SendEvent).size()));
    // Moved after Run(), so the clock and the pack time agree during each tick: both are kT0 +
    // 5000 x tick.
    clock_.Advance(5000);
  }
  // The run began at the first tick; 30 s later (the seventh) it fires.
  EXPECT_EQ(events, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST_F(TaskTransactionTest, TheHorizontalEventGoesFirst) {
  Config({"hitmap_horiz_event_enabled=true", "hitmap_ver_event_enabled=true"});
  // With durations of 0 a condition needs no holding time, so both events can fire in a single
  // tick.
  tconf_.Update([](trace::TracerConfig& c) {
    c.HitMapHorizEventDuration = 0;
    c.HitMapVerEventDuration = 0;
  });
  // Every slot from 20 up in use: both conditions.
  for (int i = pack::HITMAP_VERTICAL_INDEX; i < pack::HITMAP_LENGTH; ++i) {
    Add(static_cast<int32_t>(pack::HitMapTime(i)));
  }
  Run();
  const std::vector<fake::SentPack> events = Sent(fake::SinkOp::SendEvent);
  ASSERT_EQ(events.size(), 2u);
  const auto* first = dynamic_cast<const pack::EventPack*>(events[0].pack.get());
  const auto* second = dynamic_cast<const pack::EventPack*>(events[1].pack.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Title, "HITMAP_HORIZONTAL");
  EXPECT_EQ(second->Title, "HITMAP_VERTICAL");
}

TEST_F(TaskTransactionTest, SwitchedOffLeavesTheMeterAlone) {
  Config({"_counter_enabled_tranx=false", "_counter_log_enabled=true"});
  Add(100);
  vondle::testsupport::StdoutCapture cap;
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ServiceCount, 0);
  // The transaction stays in the meter's bucket; a switched-off task neither reads nor resets it.
  EXPECT_EQ(service_.GetBucket().Count, 1);
  EXPECT_EQ(sink_.PackCount(), 0u);
  EXPECT_NE(cap.Text().find("[KX391-01] Disable counter, tran x"), std::string::npos);
}

TEST_F(TaskTransactionTest, DebugLine) {
  Config({"debug_tx_counter_enabled=true"});
  for (int i = 0; i < 5; ++i) Add(200);
  for (int i = 0; i < 10; ++i) service_.AddArrival();
  vondle::testsupport::StdoutCapture cap;
  Run();
  // service_resp is the sum, 5 x 200 = 1000, and resp the mean, 200. The 2.000000 is 10 arrivals
  // over 5 s.
  EXPECT_NE(cap.Text().find("[KX391-03] No Counter service_cnt=5, service_resp=1000, apdex=5, 0, "
                            "5, arrival=10, 2.000000, tps=1.000000, resp=200"),
            std::string::npos)
      << cap.Text();
}

TEST_F(TaskTransactionTest, AFaultIsCaught) {
  fake::RecordingSink failing;
  // The first call on this sink raises, and for this application type that call is the hit map.
  failing.FailCall(1);
  TaskTransaction t(service_, activex_, failing, 7);
  Add(100);
  vondle::testsupport::StdoutCapture cap;
  pack::CounterPack1 p = Pack();
  t.process(*cfg_, p);  // the hit map's send raises
  EXPECT_NE(cap.Text().find("[KX391] process Recover"), std::string::npos) << cap.Text();
  // The count is in the pack although the send failed: the counter fields are filled before the
  // hit map goes out, and the catch inside process() leaves them in place.
  EXPECT_EQ(p.ServiceCount, 1);
}

}  // namespace
}  // namespace vondle::counter
