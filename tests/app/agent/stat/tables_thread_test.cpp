/*
 * Runs the statistics tables and their timed sender on real threads, with a sink that records
 * packs and a clock that is moved by hand. The first test calls SendAll from its own flusher
 * thread while feeders add, then sums the recorded packs table by table. The other two start a
 * TimingSender, move the clock over a period boundary to bring about a flush, and check how a
 * shutdown or a Stop cuts short the pause that follows. Since the sender flushes on its own
 * thread, they wait for the sink to receive the pack before going on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/stat/tables.h"
#include "app/agent/stat/timing_sender.h"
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

namespace vondle::stat {
namespace {

using stattest::As;
using stattest::kMinute;
using stattest::kNoon;

// Each table gets 4 * 3000 = 12000 additions, one per feeder and round, and that is the total it
// is checked against.
constexpr int kFeeders = 4;
constexpr int kRounds = 3000;

// Four feeders add to every table while a fifth thread flushes every few
// milliseconds: whatever the interleaving, the counts summed over all packs
// sent equal what was added, and every error record names a snapshot that
// went out.
TEST(StatTablesThreadTest, FeedersAndFlushesLoseNothing) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(kNoon);
  Tables t(sink, conf, clock);

  std::vector<ErrorThrowable> errors(8);
  for (size_t i = 0; i < errors.size(); ++i) errors[i].ErrorClassName = "E" + std::to_string(i);

  // Feeders still at work. Each takes itself off when done, and the flusher leaves its loop once
  // it reads zero.
  std::atomic<int> running{kFeeders};
  std::vector<std::thread> threads;
  for (int f = 0; f < kFeeders; ++f) {
    threads.emplace_back([&, f] {
      TranxSample s;
      s.Elapsed = 1;
      for (int i = 0; i < kRounds; ++i) {
        // Services run from 1 to 40, shifted by feeder: round 0 uses 1, 2, 3 and 4, round 39 uses
        // 40, 1, 2 and 3. The feeders so work on the same keys at different moments.
        const int32_t svc = (i + f) % 40 + 1;
        t.Tranx.Add(svc, s);
        t.Domain.Add(i % 7 + 1, svc, 1, false);
        t.MtCaller.Add(MtraceKEY(5, 1, 2, 3, svc), 1, false);
        t.Login.Add(i % 5 + 1, svc, 1, false);
        t.Referer.Add(i % 3 + 1, svc, 1, false);
        t.Sql.AddSqlTime(svc, 9, i % 30 + 1, 1, false);
        t.Httpc.AddHttpcTime(svc, i % 20 + 1, 4, 80, 1, false);
        t.Error.AddError(errors[static_cast<size_t>(i) % errors.size()], "m", svc, true);
        t.RemoteIp.IncRemoteIp(i % 100 + 1);
        // Each of the 40 services meets four values of i % 10, which makes 160 different keys,
        // well below the 700 this table holds before it drops the earliest. A much wider spread
        // could lose counts for a reason that has nothing to do with threads.
        t.RemoteIPURL.Add(i % 10 + 1, svc, 1, false);
        t.UserAgent.IncUserAgent(i % 9 + 1);
        t.Status.Add(200 + i % 3, svc, 1, 0);
        t.Gateway.Add(svc, 200, 1, 0, 0, 0);
      }
      running.fetch_sub(1);
    });
  }
  std::thread flusher([&] {
    int64_t now = kNoon;
    while (running.load() > 0) {
      now += 5 * kMinute;
      t.SendAll(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& th : threads) th.join();
  flusher.join();
  // Runs after both joins, so it collects whatever was added since the flusher's last pass.
  // Without it the sums would fall short.
  t.SendAll(kNoon + 1000 * kMinute);

  std::map<std::string, int64_t> counts;
  std::set<int64_t> snapshots;
  // Looked up only after all packs are read, so it does not matter whether a snapshot was recorded
  // before or after the record that names it.
  std::vector<int64_t> named;
  int flushes_with_tx = 0;
  for (const auto& p : sink.TakePacks()) {
    switch (p.type) {
      case pack::PACK_STAT_SERVICE_1: {
        ++flushes_with_tx;
        const auto recs = As<pack::StatTransactionPack1>(p)->GetRecords();
        for (const auto& r : *recs) counts["tx"] += r.Count;
        break;
      }
      case pack::PACK_STAT_SQL:
        for (const auto& r : As<pack::StatSqlPack>(p)->GetRecords()) counts["sql"] += r.CountTotal;
        break;
      case pack::PACK_STAT_HTTPC:
        for (const auto& r : As<pack::StatHttpcPack>(p)->GetRecords()) {
          counts["httpc"] += r.CountTotal;
        }
        break;
      case pack::PACK_STAT_ERROR:
        for (const auto& r : As<pack::StatErrorPack>(p)->GetRecords()) {
          counts["error"] += r.Count;
          named.push_back(r.SnapSeq);
        }
        break;
      case pack::PACK_ERROR_SNAP_1:
        // The insert fails on a repeat, so no two snapshots may share a sequence number.
        EXPECT_TRUE(snapshots.insert(As<pack::ErrorSnapPack1>(p)->Seq).second);
        break;
      case pack::PACK_STAT_REMOTE_IP:
        for (const auto& [k, n] : stattest::Pairs(*As<pack::StatRemoteIpPack>(p)->IpTable)) {
          counts["ip"] += n;
        }
        break;
      case pack::PACK_STAT_USER_AGENT:
        for (const auto& [k, n] : stattest::Pairs(*As<pack::StatUserAgentPack>(p)->UserAgents)) {
          counts["ua"] += n;
        }
        break;
      default: {
        auto g = stattest::ReadTable(p);
        // Most of these rows hold two keys and then the count, at index 2. An mt row has six
        // columns before its count.
        const size_t count_col = g.id == "mt" ? 6 : 2;
        for (const auto& row : g.rows) counts[g.id] += row[count_col];
      }
    }
  }
  const int64_t want = int64_t{kFeeders} * kRounds;
  for (const char* name : {"tx", "dom", "mt", "login", "referer", "sql", "httpc", "error", "ip",
                           "ip-url", "ua", "url-status", "gw"}) {
    // Indexing a name that no pack brought up yields 0, so a table that sent nothing fails here
    // instead of being passed over.
    EXPECT_EQ(counts[name], want) << name;
  }
  // The final flush accounts for one transaction pack, so a second one must come from the flusher.
  EXPECT_GT(flushes_with_tx, 1) << "the flushes never ran beside the feeders";
  for (int64_t seq : named) EXPECT_TRUE(snapshots.contains(seq)) << seq;
}

// The loop for real: a flush at the boundary, then, within the 30 s pause,
// the shutdown flag ends the pause and empties the tables.
TEST(TimingSenderThreadTest, FlushesAtABoundaryAndEmptiesTheTablesAtShutdown) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(kNoon + kMinute);
  Tables t(sink, conf, clock);
  TimingSender sender(t, conf, clock, TimingSenderOptions{1, 30000});
  sender.Start();

  t.Tranx.Add(1, {});
  // From 12:01 to 12:06 the clock passes the 12:05 boundary, which makes a flush due.
  clock.Advance(5 * kMinute);
  ASSERT_TRUE(sink.WaitForPacks(1, std::chrono::seconds(10)));
  EXPECT_EQ(sink.PackTypes(), std::vector<int16_t>{pack::PACK_STAT_SERVICE_1});

  t.Tranx.Add(2, {});
  // The flag is set before Wake, so that the sender finds it when it wakes.
  conf.Update([](trace::TracerConfig& c) { c.Shutdown = true; });
  sender.Wake();
  // Measured on the steady clock, as the manual one stands still here. Ten seconds is less than
  // the 30 s pause, so tables emptied in time show that the pause was cut.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.Tranx.Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.Tranx.Size(), 0) << "the shutdown did not end the pause";
  sender.Stop();
  // Stop must tolerate a second call.
  sender.Stop();
  // Still one pack: the second transaction was discarded at shutdown, not sent.
  EXPECT_EQ(sink.PackCount(), 1u);
}

// Stop ends a pause at once and leaves the tables as they are.
TEST(TimingSenderThreadTest, StopEndsThePause) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(kNoon + kMinute);
  Tables t(sink, conf, clock);
  // With a pause of an hour, the test would hang if Stop waited it out.
  TimingSender sender(t, conf, clock, TimingSenderOptions{1, 3600000});
  sender.Start();
  t.Tranx.Add(1, {});
  clock.Advance(5 * kMinute);
  ASSERT_TRUE(sink.WaitForPacks(1, std::chrono::seconds(10)));
  t.Tranx.Add(1, {});
  sender.Stop();
  // Both additions use hash 1, but the first left with the pack awaited above. The one entry is
  // the second addition, neither sent nor dropped by Stop.
  EXPECT_EQ(t.Tranx.Size(), 1);
}

}  // namespace
}  // namespace vondle::stat
