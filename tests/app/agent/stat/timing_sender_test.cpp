/*
 * Checks when the sender decides to flush and what a flush then sends, all on the test's own
 * thread. The sender tests record the current time unit with ResetUnit, feed the tables, move the
 * clock or change the configuration, and call Check, which returns true when the unit has changed
 * and the tables were dealt with. The sink shows which packs went out, in what order and by which
 * operation. The last test leaves the sender aside and calls SendAll with a time of its own, to
 * compare each pack's contents with what was fed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/stat/tables.h"
#include "app/agent/stat/timing_sender.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/app/agent/stat/stat_test_util.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::stat {
namespace {

using stattest::As;
using stattest::kMinute;
using stattest::kNoon;
using stattest::ReadTable;

// Tables and a sender with no thread, on a manual clock at 12:03:10.
struct Rig {
  // Members are initialised in the order declared, so the sink, configuration and clock exist
  // before the tables and sender built on them, and are destroyed after them. Keep this order.
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock{kNoon + 3 * kMinute + 10000};
  Tables tables{sink, conf, clock};
  TimingSender sender{tables, conf, clock};

  // Adding an error can send a snapshot pack at once, before any flush. Tests that count flushed
  // packs therefore clear the sink after this call, and those that compare sink calls take their
  // starting count after it.
  void FeedOneOfEach() {
    tables.Tranx.Add(1, {});
    tables.Domain.Add(1, 2, 3, false);
    tables.MtCaller.Add(MtraceKEY(1, 2, 3, 4, 5), 6, false);
    tables.Login.Add(1, 2, 3, false);
    tables.Referer.Add(1, 2, 3, false);
    tables.Sql.AddSqlTime(1, 2, 3, 4, false);
    tables.Httpc.AddHttpcTime(1, 2, 3, 4, 5, false);
    tables.Error.AddError(ErrorThrowable{}, "m", 1, false);
    tables.RemoteIp.IncRemoteIp(1);
    tables.RemoteIPURL.Add(1, 2, 3, false);
    tables.UserAgent.IncUserAgent(1);
    tables.Status.Add(200, 1, 2, 0);
    tables.Gateway.Add(1, 200, 2, 3, 4, 0);
  }
  // Zero only when all the tables are empty, so one comparison covers them. A new table has to be
  // added here and to FeedOneOfEach, or the emptying tests will not notice it.
  int64_t TotalSize() const {
    return tables.Tranx.Size() + tables.Domain.Size() + tables.MtCaller.Size() +
           tables.Login.Size() + tables.Referer.Size() + tables.Sql.Size() + tables.Httpc.Size() +
           tables.Error.Size() + tables.RemoteIp.Size() + tables.RemoteIPURL.Size() +
           tables.UserAgent.Size() + tables.Status.Size() + tables.Gateway.Size();
  }
};

TEST(TimingSenderTest, FirstFlushAtTheFirstBoundaryAfterStart) {
  Rig r;
  r.tables.Tranx.Add(1, {});
  // Records the unit that 12:03:10 falls in, the five minutes from 12:00. Check compares against
  // it, so the next flush is due at 12:05 and not five minutes after the start.
  r.sender.ResetUnit();
  EXPECT_FALSE(r.sender.Check());
  r.clock.Advance(kMinute + 49999);  // 12:04:59.999
  EXPECT_FALSE(r.sender.Check());
  EXPECT_EQ(r.sink.PackCount(), 0u);
  r.clock.Advance(1);
  EXPECT_TRUE(r.sender.Check());
  EXPECT_EQ(r.sink.PackTypes(), std::vector<int16_t>{pack::PACK_STAT_SERVICE_1});
  // The flush at 12:05 also moved the recorded unit on, so a second Check at the same instant
  // finds nothing due.
  EXPECT_FALSE(r.sender.Check());
}

TEST(TimingSenderTest, AFlushLateInTheSecondStampsTheWholeMinute) {
  Rig r;
  r.clock.Set(kNoon + 4 * kMinute + 59000);
  r.sender.ResetUnit();
  r.FeedOneOfEach();
  // Drops anything sent while feeding, so that the 13 packs below are the flush alone, one per
  // table.
  r.sink.Clear();
  r.clock.Set(kNoon + 5 * kMinute + 800);  // 12:05:00.8
  ASSERT_TRUE(r.sender.Check());
  auto packs = r.sink.TakePacks();
  ASSERT_EQ(packs.size(), 13u);
  // The flush ran 800 ms past the boundary, yet the packs carry 12:05:00.000.
  for (const auto& p : packs) EXPECT_EQ(p.pack->GetTime(), kNoon + 5 * kMinute) << p.type;
}

TEST(TimingSenderTest, OneMinuteUnitsMarkTheSwappedTablesWithTheirStart) {
  Rig r;
  // Switched on before ResetUnit, so the recorded unit is already the minute from 12:04 and the
  // change of unit length does not itself cause a flush.
  r.conf.Update([](trace::TracerConfig& c) { c.Stat1MEnabled = true; });
  r.clock.Set(kNoon + 4 * kMinute + 30000);
  r.sender.ResetUnit();
  r.FeedOneOfEach();
  r.sink.Clear();
  r.clock.Set(kNoon + 5 * kMinute);
  ASSERT_TRUE(r.sender.Check());
  const int64_t now = kNoon + 5 * kMinute;
  int general = 0;
  r.sink.Inspect([&](const std::vector<fake::SentPack>& packs) {
    for (const auto& p : packs) {
      // The other six tables have pack types of their own, without the id and start read here.
      if (p.type != pack::PACK_STAT_GENERAL && p.type != pack::PACK_STAT_GENERAL_1) continue;
      ++general;
      auto t = ReadTable(p);
      const bool minute_form = t.id == "ip-url" || t.id == "url-status" || t.id == "gw";
      SCOPED_TRACE(t.id);
      EXPECT_EQ(t.type, minute_form ? pack::PACK_STAT_GENERAL_1 : pack::PACK_STAT_GENERAL);
      // The minute form carries the start of its unit, 12:05 less 60000 ms, or 12:04. The plain
      // form leaves the start at 0.
      EXPECT_EQ(t.start, minute_form ? now - 60000 : 0);
      EXPECT_EQ(t.time, now);
      EXPECT_EQ(p.op, minute_form ? fake::SinkOp::AddBatch : fake::SinkOp::Send);
    }
  });
  // dom, mt, login and referer in the plain form plus the three minute forms. The count also
  // guards against a loop that skipped everything and so checked nothing.
  EXPECT_EQ(general, 7);
}

TEST(TimingSenderTest, UnitChangesThatFlush) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> step;
  };
  // All start at 12:03:10, in the unit from 12:00. A delta of +2 minutes gives 12:05:10, one of -4
  // gives 11:59:10, and one-minute units put the unchanged time in the unit from 12:03. The
  // backward case shows that any different unit counts, not just a later one.
  const std::vector<Case> cases = {
      {"the server delta moves the clock forward across a boundary",
       [](Rig& r) { r.clock.SetDelta(2 * kMinute); }},
      {"the server delta moves the clock back across a boundary",
       [](Rig& r) { r.clock.SetDelta(-4 * kMinute); }},
      {"one-minute units switched on",
       [](Rig& r) { r.conf.Update([](trace::TracerConfig& c) { c.Stat1MEnabled = true; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.sender.ResetUnit();
    r.tables.Tranx.Add(1, {});
    // Nothing is due before the step, so the flush that follows is the step's doing.
    EXPECT_FALSE(r.sender.Check());
    c.step(r);
    EXPECT_TRUE(r.sender.Check());
    // Only the transaction table was fed, and empty tables send no pack.
    EXPECT_EQ(r.sink.PackCount(), 1u);
  }
}

TEST(TimingSenderTest, StatisticsOffEmptiesTheTablesWithoutSending) {
  Rig r;
  r.conf.Update([](trace::TracerConfig& c) { c.StatEnabled = false; });
  r.sender.ResetUnit();
  r.FeedOneOfEach();
  const int64_t calls = r.sink.Calls();
  // Feeding still fills the tables with statistics off, so the zero below is the work of Check.
  ASSERT_GT(r.TotalSize(), 0);
  r.clock.Advance(5 * kMinute);
  // True although nothing is sent: the boundary was still handled, by clearing the tables.
  EXPECT_TRUE(r.sender.Check());
  EXPECT_EQ(r.sink.Calls(), calls);
  EXPECT_EQ(r.TotalSize(), 0);
}

TEST(TimingSenderTest, ShutdownEmptiesEveryTable) {
  logutil::SetLogInterval(0);
  Rig r;
  r.FeedOneOfEach();
  const int64_t calls = r.sink.Calls();
  std::string log;
  {
    testsupport::StdoutCapture out;
    r.sender.ShutdownTables();
    // Read inside the block, while the capture still exists.
    log = out.Text();
  }
  EXPECT_EQ(r.TotalSize(), 0);
  // No further sink call: what the tables held is thrown away, not flushed.
  EXPECT_EQ(r.sink.Calls(), calls);
  EXPECT_NE(log.find("[KX211-08] Shutdown TimingSender"), std::string::npos) << log;
  // The swapped tables keep their first store: still 700 keys, earliest out.
  for (int32_t a = 1; a <= 701; ++a) r.tables.RemoteIPURL.Add(a, 1, 1, false);
  EXPECT_EQ(r.tables.RemoteIPURL.Size(), 700);
}

// One period fed through every table's operations, then a flush: the
// thirteen packs in flush order, each holding exactly what was fed.
TEST(StatEndToEndTest, OnePeriodThroughEveryTable) {
  Rig r;
  r.conf.Update([](trace::TracerConfig& c) {
    c.StatIPURLEnabled = true;
    c.StatLoginEnabled = true;
    c.StatRefererEnabled = true;
  });
  Tables& t = r.tables;
  TranxSample s;
  s.Elapsed = 120;
  s.Apdex = 2;
  t.Tranx.Add(1001, s);
  // Only the elapsed time changes; the second sample keeps Apdex 2.
  s.Elapsed = 80;
  t.Tranx.Add(1001, s);
  t.Domain.Add(11, 1001, 120, false);
  t.MtCaller.Add(MtraceKEY(77, 3, 4, 5, 1001), 120, true);
  t.Login.Add(12, 1001, 120, false);
  t.Referer.Add(13, 1001, 120, false);
  t.Sql.AddSqlTime(1001, 21, 22, 15, false);
  // Gives no service, only the same 21 and 22 as the call above, and must join that record instead
  // of opening a second one.
  t.Sql.AddFetch(21, 22, 3, 0);
  t.Httpc.AddHttpcTime(1001, 31, 32, 443, 25, true);
  t.Error.AddError(ErrorThrowable{0, "Boom", 0, "", {}}, "bad", 1001, true);
  t.RemoteIp.IncRemoteIp(0x7F000001);
  t.RemoteIp.IncRemoteIp(0x7F000001);
  t.RemoteIPURL.Add(0x7F000001, 1001, 120, true);
  t.UserAgent.IncUserAgent(41);
  t.Status.Add(404, 1001, 120, 0);
  t.Gateway.Add(1001, 502, 120, 30, 40, 1);
  // The error's snapshot went out as soon as it was added. Taking it here keeps its sequence
  // number for later and leaves the sink empty, so the flushed packs start at index 0.
  auto snaps = r.sink.TakePacks();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].type, pack::PACK_ERROR_SNAP_1);
  const int64_t seq = As<pack::ErrorSnapPack1>(snaps[0])->Seq;

  const int64_t now = kNoon + 5 * kMinute;
  t.SendAll(now);
  auto packs = r.sink.TakePacks();
  const std::vector<int16_t> types = {
      pack::PACK_STAT_SERVICE_1, pack::PACK_STAT_GENERAL,    pack::PACK_STAT_GENERAL,
      pack::PACK_STAT_GENERAL,   pack::PACK_STAT_GENERAL,    pack::PACK_STAT_SQL,
      pack::PACK_STAT_HTTPC,     pack::PACK_STAT_ERROR,      pack::PACK_STAT_REMOTE_IP,
      pack::PACK_STAT_GENERAL,   pack::PACK_STAT_USER_AGENT, pack::PACK_STAT_GENERAL,
      pack::PACK_STAT_GENERAL};
  ASSERT_EQ(packs.size(), types.size());
  for (size_t i = 0; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].type, types[i]) << i;
    EXPECT_EQ(packs[i].pack->GetTime(), now) << i;
    // The ip-url, url-status and gw packs, which go out through AddBatch.
    const bool batched = i == 9 || i == 11 || i == 12;
    EXPECT_EQ(packs[i].op, batched ? fake::SinkOp::AddBatch : fake::SinkOp::Send) << i;
  }

  auto tx = *As<pack::StatTransactionPack1>(packs[0])->GetRecords();
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].Hash, 1001);
  EXPECT_EQ(tx[0].Count, 2);
  EXPECT_EQ(tx[0].TimeSum, 200);
  EXPECT_EQ(tx[0].TimeMin, 80);
  EXPECT_EQ(tx[0].TimeMax, 120);
  // The sum of squared times, 14400 + 6400 = 20800, not a finished deviation.
  EXPECT_EQ(tx[0].TimeStd, 120 * 120 + 80 * 80);
  // Counts the transactions with Apdex 2, and there are two. Adding up the values would give 4.
  EXPECT_EQ(tx[0].ApdexSatisfied, 2);

  const std::vector<std::pair<std::string, std::vector<int64_t>>> general = {
      {"dom", {11, 1001, 1, 0, 120}},
      {"mt", {77, 3, 4, 5, 0, 1001, 1, 1, 120}},
      {"login", {12, 1001, 1, 0, 120}},
      {"referer", {13, 1001, 1, 0, 120}},
  };
  for (size_t i = 0; i < general.size(); ++i) {
    // These four tables follow the transaction pack, hence the offset of 1.
    auto g = ReadTable(packs[1 + i]);
    EXPECT_EQ(g.id, general[i].first);
    ASSERT_EQ(g.rows.size(), 1u) << g.id;
    EXPECT_EQ(g.rows[0], general[i].second) << g.id;
  }

  auto sql = As<pack::StatSqlPack>(packs[5])->GetRecords();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0].Dbc, 21);
  EXPECT_EQ(sql[0].Sql, 22);
  EXPECT_EQ(sql[0].CountTotal, 1);
  EXPECT_EQ(sql[0].TimeSum, 15);
  EXPECT_EQ(sql[0].FetchCount, 3);
  EXPECT_EQ(sql[0].Service, 1001);

  auto http = As<pack::StatHttpcPack>(packs[6])->GetRecords();
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].Url, 31);
  EXPECT_EQ(http[0].Host, 32);
  EXPECT_EQ(http[0].Port, 443);
  EXPECT_EQ(http[0].CountError, 1);
  EXPECT_EQ(http[0].TimeMin, 25);

  auto err = As<pack::StatErrorPack>(packs[7])->GetRecords();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].Service, 1001);
  // Ties the record to the snapshot sent earlier, which holds the details of the error.
  EXPECT_EQ(err[0].SnapSeq, seq);
  EXPECT_EQ(err[0].Count, 1);

  EXPECT_EQ(stattest::Pairs(*As<pack::StatRemoteIpPack>(packs[8])->IpTable),
            (std::vector<std::pair<int32_t, int32_t>>{{0x7F000001, 2}}));
  EXPECT_EQ(stattest::Pairs(*As<pack::StatUserAgentPack>(packs[10])->UserAgents),
            (std::vector<std::pair<int32_t, int32_t>>{{41, 1}}));

  // Rows begin with the keys, then count, errors and time. The url-status row puts the service
  // before the status, the reverse of the order passed to Add, and gw ends with its two extra
  // values, 30 and 40.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> swapped = {
      {"ip-url", {0x7F000001, 1001, 1, 1, 120}},
      {"url-status", {1001, 404, 1, 0, 120}},
      {"gw", {1001, 502, 1, 1, 120, 30, 40}},
  };
  const size_t at[] = {9, 11, 12};
  for (size_t i = 0; i < swapped.size(); ++i) {
    auto g = ReadTable(packs[at[i]]);
    EXPECT_EQ(g.id, swapped[i].first);
    ASSERT_EQ(g.rows.size(), 1u) << g.id;
    EXPECT_EQ(g.rows[0], swapped[i].second) << g.id;
  }

  // The first flush emptied the tables, so the next period has nothing to send.
  t.SendAll(now + 5 * kMinute);
  EXPECT_EQ(r.sink.PackCount(), 0u);
}

}  // namespace
}  // namespace vondle::stat
