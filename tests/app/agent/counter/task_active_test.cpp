/*
 * Checks the counter tasks for running transactions, realtime users, HTTP calls, SQL, LLM units
 * and application contexts. Each test fills a meter or opens transactions, calls the task's
 * process with a settings record and a counter pack, then looks at the pack's fields or at what
 * reached the recording sink. Time comes from a manual clock or from the pack itself, so ages,
 * milliseconds and quarter hours are exact. The meters keep state between process calls, which
 * makes the order of calls inside a test part of what it checks.
 */
#include "app/agent/counter/task_active.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/realtime_user_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/app/agent/trace/tx_test_util.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

// Every log line, repeats included, for the test's span.
struct EveryLine {
  EveryLine() { logutil::SetLogInterval(0); }
  // Sets a fixed 10 rather than the value found at construction, so of two nested instances the
  // inner one would end the effect for both.
  ~EveryLine() { logutil::SetLogInterval(10); }
};

using countertest::Record;
using trace::txtest::Rig;
using trace::txtest::StartOpts;
using trace::txtest::StartPack;

// Fixture for the running-transaction task. Members are initialised in declaration order and the
// task is built from the rig, the active meter and the clock, so it has to stay the last one.
class ActiveTranTest : public ::testing::Test {
 protected:
  // Opens a transaction that started `age_ms` before the rig's clock.
  void Open(int64_t txid, int64_t age_ms) {
    StartOpts o;
    o.time = rig.clock.SystemNow() - age_ms;
    udp::UdpPackPtr p = StartPack(txid, o);
    rig.mgr->TxPut(p);
  }
  std::shared_ptr<trace::TraceContext> Ctx(int64_t txid) { return rig.mgr->GetContext(txid); }
  // Counts the "Lost Connection" steps recorded for one transaction. A result of 1 shows both that
  // it was ended as lost and that this happened once.
  int LostSteps(int64_t txid) const {
    return static_cast<int>(std::count_if(rig.steps.calls.begin(), rig.steps.calls.end(),
                                          [&](const trace::txtest::StepCall& c) {
                                            return c.txid == txid && c.msgHash == "Lost Connection";
                                          }));
  }
  // Hands each run a fresh pack, so the counts a test sees come from that single pass and not from
  // an earlier one.
  pack::CounterPack1 Run(const std::vector<std::string>& lines = {}) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    task.process(*Record(lines), p);
    return p;
  }

  Rig rig;
  fake::FakeIdentity identity;
  meter::MeterActiveX activex{identity};
  TaskActiveTranCount task{*rig.mgr, activex, rig.users, rig.clock, 7};
};

// The ages 1000, 5000 and 9000 fall into one band each. The one at 400000 is past the limit: it
// still counts in ActSvcCount, giving 4, but in no band, so the slice adds up to 3.
TEST_F(ActiveTranTest, BandsCountsAndEndsTheLostOneAfterTheWalk) {
  Open(1, 1000);
  Open(2, 5000);
  Open(3, 9000);
  Open(4, 400000);
  // Ending the lost one inside the walk would take ctxLock twice and hang.
  const pack::CounterPack1 p = Run();
  EXPECT_EQ(p.ActSvcCount, 4);
  EXPECT_EQ(p.ActSvcSlice, (std::vector<int16_t>{1, 1, 1}));
  std::vector<int64_t> open = rig.OpenIds();
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(LostSteps(4), 1);
  EXPECT_EQ(LostSteps(1), 0);
}

TEST_F(ActiveTranTest, Thresholds) {
  // Pairs of ages on either side of each limit. A band includes its lower limit, so 2999 is band 0
  // and 3000 is band 1, while 300000 is the last age still in band 2. Thirty days is 2592000000
  // ms, which would turn into -1702967296 in 32 bits and look younger than every limit, so the age
  // has to be compared in 64 bits.
  struct Case {
    int64_t age;
    int band;  // -1: lost
  } cases[] = {
      {0, 0},       {2999, 0},
      {3000, 1},    {7999, 1},
      {8000, 2},    {300000, 2},
      {300001, -1}, {int64_t{30} * 24 * 3600 * 1000, -1},  // wraps negative as 32 bits
  };
  int64_t txid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    // Transactions and recorded steps outlive a pass, so both are emptied to leave one open
    // transaction per case.
    rig.mgr->Clear();
    rig.steps.calls.clear();
    Open(++txid, c.age);
    const pack::CounterPack1 p = Run();
    EXPECT_EQ(p.ActSvcCount, 1);
    std::vector<int16_t> want{0, 0, 0};
    if (c.band >= 0) want[static_cast<size_t>(c.band)] = 1;
    EXPECT_EQ(p.ActSvcSlice, want);
    // A lost transaction gets its step and is gone from the manager after the same pass; a banded
    // one stays open and gets no step.
    EXPECT_EQ(LostSteps(txid), c.band < 0 ? 1 : 0);
    EXPECT_EQ(rig.mgr->OpenCount(), c.band < 0 ? 0 : 1);
  }
}

TEST_F(ActiveTranTest, RebuildsTheActiveMeter) {
  Open(1, 10);
  Open(2, 10);
  Open(3, 10);
  // Two transactions share connection 77 and must add up to 2 under one key. The third names a
  // caller with this agent's own PCODE and is the single entry in StatByOid, while the two without
  // a caller make up Unknown.
  Ctx(1)->ActiveDbc = 77;
  Ctx(2)->ActiveDbc = 77;
  Ctx(3)->McallerOid = 55;
  Ctx(3)->McallerPcode = identity.GetIdentity()->PCODE;
  activex.AddSql(99);  // from the tick before: gone after the rebuild
  Run();
  EXPECT_EQ(activex.StatSql().Size(), 1);
  int32_t n77 = 0;
  activex.StatSql().ForEach([&](int32_t k, int32_t v) {
    if (k == 77) n77 = v;
  });
  EXPECT_EQ(n77, 2);
  EXPECT_EQ(activex.Unknown(), 2);
  EXPECT_EQ(activex.StatByOid().Size(), 1);

  // Switched off: the meter keeps what the last rebuild left.
  Ctx(1)->ActiveDbc = 0;
  Run({"actx_meter_enabled=false"});
  EXPECT_EQ(activex.StatSql().Size(), 1);
  EXPECT_EQ(activex.Unknown(), 2);
}

TEST_F(ActiveTranTest, RenewsRunningUsers) {
  StartOpts o;
  o.time = rig.clock.SystemNow();
  o.client = "client-a";
  udp::UdpPackPtr start = StartPack(1, o);
  rig.mgr->TxPut(start);
  const int64_t client = Ctx(1)->WClientId;
  ASSERT_NE(client, 0);
  // Past the think time, the user survives only through the renewal.
  rig.clock.Advance(200000);
  Run();
  rig.clock.Advance(200000);
  // At this point 400000 ms have passed since the start but only 200000 since the run that renewed
  // the user. The size is read again after GetRealtimeUsers, so the user has to survive that call
  // as well.
  EXPECT_EQ(rig.users.Size(), 1);
  (void)rig.users.GetRealtimeUsers();
  EXPECT_EQ(rig.users.Size(), 1);
}

TEST_F(ActiveTranTest, SwitchedOffLeavesThePackAlone) {
  Open(1, 10);
  // The expected zeros are what NewCounterPack1 puts there; the open transaction would otherwise
  // have made the count 1.
  const pack::CounterPack1 p = Run({"_counter_enabled_act=false"});
  EXPECT_EQ(p.ActSvcCount, 0);
  EXPECT_EQ(p.ActSvcSlice, (std::vector<int16_t>{0, 0, 0}));
}

TEST(ActiveTranPoller, StartedExceptForTypesWithoutOne) {
  for (int16_t type : {1, 2, 3, 4, 7, 8, 10, 20, 21, 22, 23}) {
    SCOPED_TRACE(type);
    Rig rig;
    fake::FakeIdentity identity;
    meter::MeterActiveX activex{identity};
    int started = 0;
    // The last argument is a start callback that only counts its calls. No process call follows,
    // so the constructor alone must have decided by type whether to start the poller.
    TaskActiveTranCount t(*rig.mgr, activex, rig.users, rig.clock, type, [&] { ++started; });
    const bool none = type == 4 || type == 8 || type == 21 || type == 23;
    EXPECT_EQ(started, none ? 0 : 1);
  }
}

// ---- Users

TEST(RealtimeUser, OnePackEveryTickAnEmptySketchIncluded) {
  dateutil::ManualClock clock{countertest::kBase};
  fake::FakeTracerConfig conf;
  meter::MeterUsers users{conf, clock};
  fake::RecordingSink sink;
  TaskRealtimeUser t(users, sink);
  pack::CounterPack1 p = pack::NewCounterPack1();
  p.Time = 1234;
  // The first tick runs before any user is added and the second after one, so the two packs differ
  // only through user 42. Both carry the Time of the counter pack, not the clock's.
  t.process(*Record({}), p);
  users.AddMeterUsers(42);
  t.process(*Record({}), p);
  std::vector<fake::SentPack> sent = sink.TakePacks();
  ASSERT_EQ(sent.size(), 2u);
  for (const fake::SentPack& s : sent) {
    EXPECT_EQ(s.op, fake::SinkOp::Send);
    const auto* u = dynamic_cast<const pack::RealtimeUserPack*>(s.pack.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Time, 1234);
    EXPECT_FALSE(u->Logbits.empty());
  }
  const auto* empty = dynamic_cast<const pack::RealtimeUserPack*>(sent[0].pack.get());
  const auto* one = dynamic_cast<const pack::RealtimeUserPack*>(sent[1].pack.get());
  EXPECT_NE(empty->Logbits, one->Logbits);

  t.process(*Record({"realtime_user_enabled=false"}), p);
  t.process(*Record({"_counter_enabled_user=false"}), p);
  t.process(*Record({"realtime_user_enabled=true"}, 21), p);  // forced off for 20 to 22
  EXPECT_TRUE(sink.TakePacks().empty());
}

// ---- HTTP calls and SQL

class MeterTaskTest : public ::testing::Test {
 protected:
  dateutil::ManualClock clock{countertest::kBase};
  fake::FakeTracerConfig conf;
  fake::FakeIdentity identity;
  meter::MeterActiveX activex{identity};
  meter::MeterHTTPC httpc{conf};
  meter::MeterSQL sql{conf};
  TaskHttpc th{httpc, activex, clock};
  TaskSql ts{sql, activex, clock};
};

TEST_F(MeterTaskTest, HttpcTotalsAndAHundredHosts) {
  // Even hosts are marked as errors, giving 75 of 150, and 150 calls of 10 ms give 1500. The
  // totals cover all 150 hosts even though the per-host table holds fewer: hosts 44 to 150 are
  // kept, and of those 44 to 143 are reported, which is why 43 and 144 are both absent.
  for (int32_t h = 1; h <= 150; ++h) httpc.Add(h, 10, h % 2 == 0);
  pack::CounterPack1 p = pack::NewCounterPack1();
  th.process(*Record({"actx_meter_enabled=false"}), p);
  EXPECT_EQ(p.HttpcCount, 150);
  EXPECT_EQ(p.HttpcError, 75);
  EXPECT_EQ(p.HttpcTime, 1500);
  ASSERT_NE(p.HttpcMeter, nullptr);
  EXPECT_EQ(p.HttpcMeter->Size(), 100);
  // The meter keeps the 107 newest hosts; the first 100 of those leave.
  EXPECT_EQ(p.HttpcMeter->Get(43), nullptr);
  ASSERT_NE(p.HttpcMeter->Get(44), nullptr);
  EXPECT_EQ(p.HttpcMeter->Get(44)->Count, 1);
  EXPECT_EQ(p.HttpcMeter->Get(44)->Error, 1);
  EXPECT_NE(p.HttpcMeter->Get(143), nullptr);
  EXPECT_EQ(p.HttpcMeter->Get(144), nullptr);

  // Per-host meters are produced once per millisecond, so the clock has to move; otherwise the
  // null table below would not show that the hosts were forgotten.
  clock.Advance(5000);
  pack::CounterPack1 q = pack::NewCounterPack1();
  th.process(*Record({"actx_meter_enabled=false"}), q);
  EXPECT_EQ(q.HttpcCount, 0);
  EXPECT_EQ(q.HttpcMeter, nullptr);  // all forgotten
}

TEST_F(MeterTaskTest, HttpcRunningCountsAddEntriesUpToThreeHundred) {
  for (int32_t h = 1; h <= 150; ++h) httpc.Add(h, 10, false);
  // 350 running hosts are offered but 300 are taken, so 1300 is in and 1301 is out. This limit is
  // separate from the 100 finished hosts, and the five hosts known only from the extension, 2001
  // to 2005, come on top: 405 entries in all.
  for (int32_t h = 1001; h <= 1350; ++h) activex.AddHttpc(h);
  activex.AddHttpcSlice(1001, 4000);
  const int16_t list[] = {5, 6, 7};
  activex.SetExtHttpc(1001, 3, list);
  for (int32_t h = 2001; h <= 2005; ++h) activex.SetExtHttpc(h, 2, {});
  pack::CounterPack1 p = pack::NewCounterPack1();
  th.process(*Record({}), p);
  ASSERT_NE(p.HttpcMeter, nullptr);
  EXPECT_EQ(p.HttpcMeter->Size(), 100 + 300 + 5);
  // One running call from the active meter plus three from the extension give 4. Acts equals the
  // extension's list exactly, so the slice added for 4000 ms is not summed into it.
  EXPECT_EQ(p.HttpcMeter->Get(1001)->Actx, 4);
  EXPECT_EQ(p.HttpcMeter->Get(1001)->Acts, (std::vector<int16_t>{5, 6, 7}));
  EXPECT_EQ(p.HttpcMeter->Get(1001)->Count, 0);
  EXPECT_EQ(p.HttpcMeter->Get(1300)->Actx, 1);
  EXPECT_EQ(p.HttpcMeter->Get(1301), nullptr);
  EXPECT_EQ(p.HttpcMeter->Get(2003)->Actx, 2);
  // The reported tables are handed over once.
  EXPECT_EQ(activex.GetExtHttpcAndReset().ExtStatHttpc->Size(), 0);
}

TEST_F(MeterTaskTest, PerHostMetersOncePerMillisecond) {
  httpc.Add(1, 10, false);
  pack::CounterPack1 p = pack::NewCounterPack1();
  clock.Set(clock.SystemNow() + 1);
  th.process(*Record({}), p);
  ASSERT_NE(p.HttpcMeter, nullptr);
  // Added after the first run but within the same millisecond: the call still reaches the totals,
  // while the per-host table is left out of the second pack.
  httpc.Add(2, 10, false);
  pack::CounterPack1 q = pack::NewCounterPack1();
  th.process(*Record({}), q);  // same millisecond: totals only
  EXPECT_EQ(q.HttpcCount, 1);
  EXPECT_EQ(q.HttpcMeter, nullptr);
}

// Connection 7 has running statements but no finished ones, and must still get an entry, with
// Count 0 and Actx 2. Connection 8 is the reverse, so the table is the union of both meters.
TEST_F(MeterTaskTest, SqlConnectionWithRunningStatementsOnly) {
  sql.Add(8, 30, true);
  sql.AddFetch(8, 5, 12);
  activex.AddSql(7);
  activex.AddSql(7);
  pack::CounterPack1 p = pack::NewCounterPack1();
  ts.process(*Record({}), p);
  EXPECT_EQ(p.SqlCount, 1);
  EXPECT_EQ(p.SqlError, 1);
  EXPECT_EQ(p.SqlTime, 30);
  EXPECT_EQ(p.SqlFetchCount, 5);
  EXPECT_EQ(p.SqlFetchTime, 12);
  ASSERT_NE(p.SqlMeter, nullptr);
  ASSERT_NE(p.SqlMeter->Get(7), nullptr);
  EXPECT_EQ(p.SqlMeter->Get(7)->Count, 0);
  EXPECT_EQ(p.SqlMeter->Get(7)->Actx, 2);
  ASSERT_NE(p.SqlMeter->Get(8), nullptr);
  EXPECT_EQ(p.SqlMeter->Get(8)->Count, 1);
  EXPECT_EQ(p.SqlMeter->Get(8)->FetchCount, 5);
  EXPECT_EQ(p.SqlMeter->Get(8)->Actx, 0);
}

TEST_F(MeterTaskTest, ActiveCountsOffAndSwitchesOff) {
  activex.AddSql(7);
  activex.AddHttpc(9);
  pack::CounterPack1 p = pack::NewCounterPack1();
  // With active counts off, running work alone must not create a table, so both meters stay null
  // although 7 and 9 are in use.
  ts.process(*Record({"actx_meter_enabled=false"}), p);
  th.process(*Record({"actx_meter_enabled=false"}), p);
  EXPECT_EQ(p.SqlMeter, nullptr);
  EXPECT_EQ(p.HttpcMeter, nullptr);

  sql.Add(8, 30, false);
  httpc.Add(1, 10, false);
  clock.Advance(1);
  pack::CounterPack1 q = pack::NewCounterPack1();
  // A task that is switched off must not drain its meter. The statement added above is therefore
  // still there for the later SQL run, which reports a count of 1.
  ts.process(*Record({"_counter_enabled_sql=false"}), q);
  th.process(*Record({"_counter_enabled_httpc=false"}), q);
  EXPECT_EQ(q.SqlCount, 0);
  EXPECT_EQ(q.HttpcCount, 0);
  // Left in the meters for the next run.
  ts.process(*Record({"sql_dbc_meter_enabled=false"}), q);
  EXPECT_EQ(q.SqlCount, 1);
  // The table exists here only because connection 7 is still running in the active meter. Finished
  // statements of connection 8 appear in the total but get no entry.
  ASSERT_NE(q.SqlMeter, nullptr);
  EXPECT_EQ(q.SqlMeter->Get(8), nullptr);  // per-connection meter off
}

// ---- LLM

constexpr int64_t kHour = 3600000;
// A whole hour ("10:00").
constexpr int64_t kTen = (countertest::kBase / kHour) * kHour;
// Offsets are counted from 10, so an earlier hour works too: At(9, 7, 0) is 53 minutes before
// kTen. Since kTen is a whole hour, minutes 0, 15, 30 and 45 land exactly on quarter boundaries.
constexpr int64_t At(int64_t h, int64_t m, int64_t s) {
  return kTen + (h - 10) * kHour + m * 60000 + s * 1000;
}

TEST(LLM, QuarterPacksAndTheWholeHour) {
  meter::MeterLLM llm;
  fake::RecordingSink sink;
  TaskLLM t(llm, sink);
  // The units sent are the running total of the hour, not of the quarter: 2 + 3 + 1 gives 6 at
  // 10:15, and 4 more give 10 at 10:30, repeated at 10:45 although nothing was added. What is
  // drained at 11:00 still belongs to the ended hour, giving 15, and the count then restarts, so
  // 11:15 reports only the 7 added at 11:05.
  struct Tick {
    int64_t time;
    int64_t drained;  // added to the meter before the tick
    int64_t sent;     // -1: nothing sent
    int64_t sent_time;
  } ticks[] = {
      {At(10, 7, 5), 2, -1, 0},
      {At(10, 10, 0), 3, -1, 0},
      {At(10, 15, 0), 1, 6, At(10, 15, 0)},
      {At(10, 20, 0), 4, -1, 0},
      {At(10, 30, 0), 0, 10, At(10, 30, 0)},
      {At(10, 45, 0), 0, 10, At(10, 45, 0)},
      {At(11, 0, 0), 5, 15, At(11, 0, 0)},  // the whole ten o'clock hour
      {At(11, 5, 0), 7, -1, 0},
      {At(11, 15, 0), 0, 7, At(11, 15, 0)},
      // A missed boundary is made up with the boundary that was due.
      {At(11, 47, 0), 1, 8, At(11, 30, 0)},
      {At(12, 0, 0), 0, 8, At(12, 0, 0)},
  };
  for (const Tick& k : ticks) {
    SCOPED_TRACE(k.time - kTen);
    llm.Add(k.drained);
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Time = k.time;
    p.Pcode = 11;
    p.Oid = 12;
    p.Okind = 13;
    p.Onode = 14;
    t.process(*Record({}), p);
    // The first tick only arms the next boundary, rounding 10:07:05 up to 10:15.
    if (k.time == At(10, 7, 5)) {
      EXPECT_EQ(t.next15minTime(), At(10, 15, 0));
    }
    std::vector<fake::SentPack> sent = sink.TakePacks();
    if (k.sent < 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op, fake::SinkOp::SendTagCount);
    EXPECT_TRUE(sent[0].flush);
    const auto* tc = dynamic_cast<const pack::TagCountPack*>(sent[0].pack.get());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Time, k.sent_time);
    EXPECT_EQ(tc->Category, "meter");
    EXPECT_EQ(tc->Pcode, 11);
    EXPECT_EQ(tc->Oid, 12);
    EXPECT_EQ(tc->Okind, 13);
    EXPECT_EQ(tc->Onode, 14);
    EXPECT_EQ(tc->GetTag("mtype"), "LLM_TRANSACTION");
    EXPECT_EQ(tc->GetTag("munit"), "LLM_TRANSACTION");
    EXPECT_EQ(tc->GetTag("mperiod"), "900");
    EXPECT_EQ(tc->GetTag("msize"), "3600");
    EXPECT_EQ(tc->GetLong("units"), k.sent);
  }
}

// The server clock stepping back an hour or more must not stall the packs
// until it has caught up with the boundary armed before the step.
TEST(LLM, ClockSteppedBackReArmsTheQuarter) {
  meter::MeterLLM llm;
  fake::RecordingSink sink;
  TaskLLM t(llm, sink);
  // After the 10:15 pack the next boundary would be 10:30. The tick at 9:07 has to replace it with
  // 9:15, or nothing would be sent for over an hour. The step does not clear the count: 3 + 4 + 1
  // gives 8 at 9:15, and 2 more give 10 at 10:00.
  struct Tick {
    int64_t time;
    int64_t drained;
    int64_t sent;  // -1: nothing sent
    int64_t sent_time;
  } ticks[] = {
      {At(10, 7, 0), 2, -1, 0},
      {At(10, 15, 0), 1, 3, At(10, 15, 0)},
      {At(9, 7, 0), 4, -1, 0},  // stepped back by 68 minutes
      {At(9, 15, 0), 1, 8, At(9, 15, 0)},
      {At(9, 30, 0), 0, 8, At(9, 30, 0)},
      {At(9, 45, 0), 0, 8, At(9, 45, 0)},
      {At(10, 0, 0), 2, 10, At(10, 0, 0)},
      {At(10, 15, 0), 3, 3, At(10, 15, 0)},  // the count restarted at 10:00
  };
  for (const Tick& k : ticks) {
    SCOPED_TRACE(k.time - kTen);
    llm.Add(k.drained);
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Time = k.time;
    t.process(*Record({}), p);
    std::vector<fake::SentPack> sent = sink.TakePacks();
    if (k.sent < 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto* tc = dynamic_cast<const pack::TagCountPack*>(sent[0].pack.get());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Time, k.sent_time);
    EXPECT_EQ(tc->GetLong("units"), k.sent);
  }
}

}  // namespace
}  // namespace vondle::counter

namespace vondle::counter {
namespace {

TEST(AppCtxStat, ReportsOnlyWhenEnabled) {
  const EveryLine every;
  dateutil::ManualClock clock{countertest::kBase};
  fake::FakeTracerConfig conf;
  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  appctx::AppCtxStatCollector collector{sink, conf, identity, clock};
  TaskAppCtxStat t(collector);
  // The context is recorded before either run, so the empty sink after the first one is due to the
  // setting and not to a lack of data.
  collector.ActiveTx("ctx-a", 1);
  clock.Advance(5000);
  pack::CounterPack1 p = pack::NewCounterPack1();
  p.Time = 777000;
  t.process(*Record({}), p);  // app_context_enabled is off by default
  EXPECT_TRUE(sink.TakePacks().empty());
  std::string out;
  {
    // The text is copied out before the capture's scope closes, so the checks below run with the
    // capture already gone and their failure messages are not swallowed.
    vondle::testsupport::StdoutCapture cap;
    t.process(*Record({"app_context_enabled=true", "_counter_log_enabled=true"}), p);
    out = cap.Text();
  }
  std::vector<fake::SentPack> sent = sink.TakePacks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pack->GetTime(), 777000);
  EXPECT_NE(out.find("AppCtxStat processed at time=777000"), std::string::npos) << out;
}

// The "Disable" and "Start" lines of every task with _counter_log_enabled.
TEST(TaskLines, DisableAndStartByTask) {
  // The same line is expected from more than one run, such as the user task's KX361-03 in two
  // cases, so suppressing repeats would break the counts of 1.
  const EveryLine every;
  Rig rig;
  fake::FakeIdentity identity;
  meter::MeterActiveX activex{identity};
  meter::MeterHTTPC httpc{rig.conf};
  meter::MeterSQL sql{rig.conf};
  // The task pointers do not own anything; they point at the locals below. The user task appears
  // twice because each of its two switches has its own disable line but shares the start line.
  struct Case {
    Task* task;
    std::string off;
    const char* disable;
    const char* start;
  };
  TaskActiveTranCount act(*rig.mgr, activex, rig.users, rig.clock, 7);
  TaskRealtimeUser user(rig.users, rig.sink);
  TaskHttpc th(httpc, activex, rig.clock);
  TaskSql ts(sql, activex, rig.clock);
  TaskAppCtxStat actx(rig.appCtx);
  const Case cases[] = {
      {&act, "_counter_enabled_act=false", "KX311-01", "KX311-02"},
      {&user, "_counter_enabled_user=false", "KX361-01", "KX361-03"},
      {&user, "realtime_user_enabled=false", "KX361-02", "KX361-03"},
      {&th, "_counter_enabled_httpc=false", "KX341-01", "KX341-02"},
      {&ts, "_counter_enabled_sql=false", "KX371-01", "KX371-02"},
  };
  // The capture takes gtest's own failure lines too: read it, then check.
  const auto run = [](Task& t, const std::vector<std::string>& lines) {
    vondle::testsupport::StdoutCapture cap;
    pack::CounterPack1 p = pack::NewCounterPack1();
    t.process(*Record(lines), p);
    return cap.Text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    // The three runs depend on their order: the start line is expected from the run that comes
    // right after a disabled one. The last run uses the same switch without _counter_log_enabled,
    // showing that the line depends on that setting too.
    const std::string off = run(*c.task, {c.off, "_counter_log_enabled=true"});
    EXPECT_EQ(countertest::CountLines(off, c.disable), 1);
    EXPECT_EQ(countertest::CountLines(off, c.start), 0);
    const std::string on = run(*c.task, {"_counter_log_enabled=true"});
    EXPECT_EQ(countertest::CountLines(on, c.start), 1);
    const std::string quiet = run(*c.task, {c.off});
    EXPECT_EQ(countertest::CountLines(quiet, c.disable), 0);
  }
  // Needs no switch in the record, because app_context_enabled is off by default.
  const std::string out = run(actx, {"_counter_log_enabled=true"});
  EXPECT_NE(out.find("[KX314-02] Disable AppContext"), std::string::npos) << out;
}

}  // namespace
}  // namespace vondle::counter
