/*
 * Exercises the parking of step and end packs that arrive before the start of their transaction.
 * Dispatch sends each pack either to the transaction manager or to MissingProfileCollector, and a
 * start triggers the replay of what was parked under its id. Packs whose start does not come are
 * released to the manager once a manual clock has passed the holding time. Finished transactions
 * are read from the profile queue. Pool idle counts taken around each parking case show whether
 * every pack was given back.
 */
#include "app/agent/trace/missing_profile_collector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/step/step.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/app/agent/trace/tx_test_util.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using steptest::StepRig;

// The second part is a numeric range, inclusive at both ends, so a new pack type numbered between
// TX_ERROR and TX_WEB_SOCKET is parked without an edit here. Start and whole packs are not
// matched.
bool IsStepOrEnd(uint8_t t) {
  return t == udp::TX_END || t == udp::TX_DB_CONN || t == udp::TX_SQL || t == udp::TX_HTTPC ||
         (t >= udp::TX_ERROR && t <= udp::TX_WEB_SOCKET);
}

// The dispatcher's parking rule, with the calls its dispatcher makes: a step
// or end pack of a transaction that is not open is parked; anything else
// goes to TxPut, and a start is followed by the replay of its parked packs.
void Dispatch(TxSink& tx, MissingProfileSink& missing, const TracerConfig& conf,
              udp::UdpPackPtr p) {
  // The type and the id are copied out first because p is handed on before their last use.
  const uint8_t t = p->GetPackType();
  const int64_t txid = static_cast<const udp::AbstractPack&>(*p).Txid;
  if (conf.ProfileMissingTxidEnabled && IsStepOrEnd(t) && !tx.ContainsTxid(txid)) {
    missing.Add(txid, std::move(p));
    return;
  }
  tx.TxPut(p);
  // The start has to reach TxPut first. Replaying earlier would send the parked steps to a
  // transaction that is not open yet.
  if (t == udp::TX_START && missing.ContainsTxid(txid)) missing.AddTxid(txid);
}

udp::UdpPackPtr End(int64_t txid, int64_t time = 1250) { return txtest::EndPack(txid, time); }
udp::UdpPackPtr Sql(int64_t txid) { return steptest::Sql(txid, "select * from t where id = 1"); }
udp::UdpPackPtr Start(int64_t txid) { return txtest::StartPack(txid); }

// Fills the pools of the types the cases use, so that every pack a case
// takes comes from a pool and the idle counts come back exactly.
void WarmPools() {
  // The pools outlive a single test, so filling them once per process is enough.
  static bool warm = false;
  if (warm) return;
  warm = true;
  // Holding every pack until the function returns forces the pools to supply separate ones.
  // Released one by one, the same pack could be handed out again and the pool would not grow.
  std::vector<udp::UdpPackPtr> held;
  // More than the 2001 sql packs that the largest case parks.
  for (int i = 0; i < 2100; ++i)
    held.push_back(udp::CreatePack(udp::TX_SQL, udp::UDP_PACK_VERSION));
  for (int i = 0; i < 40; ++i) {
    held.push_back(udp::CreatePack(udp::TX_END, udp::UDP_PACK_VERSION));
    held.push_back(udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION));
    held.push_back(udp::CreatePack(udp::TX_START_END, udp::UDP_PACK_VERSION));
  }
}

struct Fixture {
  explicit Fixture(const std::function<void(TracerConfig&)>& edit = {},
                   MissingProfileCollector::Limits limits = {})
      : rig(edit), missing(*rig.mgr, rig.conf, rig.clock, limits) {}
  void Put(udp::UdpPackPtr p) {
    Dispatch(*rig.mgr, missing, *rig.conf.GetTracerConfig(), std::move(p));
  }
  // The thread's wake-ups, one every 5 s, until nothing is parked; the
  // time it took.
  int64_t ExamineUntilEmpty(int64_t max_ms = 120000) {
    int64_t waited = 0;
    // The time limit ends the loop when packs are meant to stay parked, or when a release fails to
    // happen.
    while (missing.Size() > 0 && waited < max_ms) {
      // The clock moves before the examination, since ExamineIfDue decides by the clock. The
      // returned time is therefore a multiple of kWaitMs.
      rig.clock.Advance(MissingProfileCollector::kWaitMs);
      waited += MissingProfileCollector::kWaitMs;
      missing.ExamineIfDue();
    }
    return waited;
  }
  // The ended context of txid from the profile queue (null: none).
  PooledContext Ended() { return rig.queue->GetNoWait(); }

  // Must stay above missing, which is constructed from its manager, configuration and clock.
  StepRig rig;
  MissingProfileCollector missing;
};

size_t SqlSteps(const PooledContext& c) {
  size_t n = 0;
  // The cast gives null for a step of another type, so only sql steps are counted.
  for (const step::StepPtr& s : c->Profile->GetSteps())
    n += steptest::As<step::SqlStepX>(s) != nullptr;
  return n;
}

TEST(MissingProfileCollectorTest, ParkingAndRelease) {
  // Must come before the first idle count is taken, or packs created during a case would raise the
  // later count.
  WarmPools();
  struct Case {
    const char* name;
    std::function<void(TracerConfig&)> edit;
    MissingProfileCollector::Limits limits;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"sql and end before the start: sql replayed first, the profile holds it",
       {},
       {},
       [](Fixture& f) {
         f.Put(Sql(7));
         f.Put(End(7));
         EXPECT_TRUE(f.missing.ContainsTxid(7));
         EXPECT_EQ(f.missing.PackCount(), 2u);
         EXPECT_FALSE(f.Ended());
         // The replay has to deliver the sql before the end. In the other order the transaction
         // would close with no step in its profile.
         f.Put(Start(7));
         EXPECT_FALSE(f.missing.ContainsTxid(7));
         EXPECT_EQ(f.missing.PackCount(), 0u);
         EXPECT_EQ(f.missing.ByteCount(), 0u);
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Txid, 7);
         EXPECT_EQ(SqlSteps(c), 1u);
         EXPECT_EQ(c->SqlCount, 1);
       }},
      {"two parked ends: the later wins",
       {},
       {},
       [](Fixture& f) {
         f.Put(End(7, 1250));
         // The second end takes the place of the first, so one pack stays parked. The transaction
         // then ends at 1400 with 400 elapsed, and no second context follows.
         f.Put(End(7, 1400));
         EXPECT_EQ(f.missing.PackCount(), 1u);
         f.Put(Start(7));
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Elapsed, 400);
         EXPECT_FALSE(f.Ended());
       }},
      {"an end right after the start while steps are parked",
       {},
       {},
       [](Fixture& f) {
         f.Put(Sql(7));
         f.Put(Sql(7));
         // Both steps are replayed inside this call, so the end that follows closes a profile that
         // already holds them.
         f.Put(Start(7));
         f.Put(End(7));
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(SqlSteps(c), 2u);
       }},
      {"2001 ids: the first is gone",
       {},
       {},
       [](Fixture& f) {
         // The default limit is 2000 ids, so the last one pushes out id 1, the oldest. That counts
         // as an eviction, while Dropped counts packs refused on arrival.
         for (int64_t id = 1; id <= 2001; ++id) f.Put(Sql(id));
         EXPECT_EQ(f.missing.Size(), 2000u);
         EXPECT_FALSE(f.missing.ContainsTxid(1));
         EXPECT_TRUE(f.missing.ContainsTxid(2));
         EXPECT_TRUE(f.missing.ContainsTxid(2001));
         EXPECT_EQ(f.missing.Evicted(), 1u);
         EXPECT_EQ(f.missing.Dropped(), 0u);
         // The first id's start replays nothing.
         f.Put(Start(1));
         f.Put(End(1));
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(SqlSteps(c), 0u);
       }},
      {"per-id cap: profile_step_max_count steps plus the latest end",
       [](TracerConfig& c) {
         // All three step limits are equal, so three steps is the bound whichever of them applies.
         c.ProfileStepNormalCount = 3;
         c.ProfileStepHeavyCount = 3;
         c.ProfileStepMaxCount = 3;
       },
       {},
       [](Fixture& f) {
         for (int i = 0; i < 5; ++i) f.Put(Sql(7));
         f.Put(End(7));
         // Three of the five steps plus the end. The end is not held to the step limit, so a full
         // id can still be closed.
         EXPECT_EQ(f.missing.PackCount(), 4u);
         EXPECT_EQ(f.missing.Dropped(), 2u);
         f.Put(Start(7));
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(SqlSteps(c), 3u);
       }},
      {"total pack cap",
       {},
       {2000, 4, MissingProfileCollector::kMaxBytes},
       [](Fixture& f) {
         // There is room for four packs in total. Ids 1 to 4 take it and 5 and 6 are refused;
         // older ids are not evicted to admit them.
         for (int64_t id = 1; id <= 6; ++id) f.Put(Sql(id));
         EXPECT_EQ(f.missing.Size(), 4u);
         EXPECT_EQ(f.missing.Dropped(), 2u);
         EXPECT_FALSE(f.missing.ContainsTxid(5));
         // A superseding end needs no room.
         f.Put(End(1));
         // Id 1 has a sql parked but no end, so this end would be an additional pack, and the full
         // total refuses it as the third drop.
         EXPECT_EQ(f.missing.Dropped(), 3u);
       }},
      {"total byte cap",
       {},
       {2000, 20000, 3 * 300},
       [](Fixture& f) {
         for (int64_t id = 1; id <= 5; ++id) f.Put(Sql(id));
         // The limit is 900 bytes. The checks are bounds because the test does not fix the size of
         // a pack; the last one shows that each pack was either parked or counted as dropped.
         EXPECT_GE(f.missing.Dropped(), 2u);
         EXPECT_LE(f.missing.ByteCount(), 3u * 300u);
         EXPECT_EQ(f.missing.Size() + f.missing.Dropped(), 5u);
       }},
      {"a parked sql released after 30-45 s under service 0",
       {},
       {},
       [](Fixture& f) {
         f.Put(Sql(9));
         f.Put(End(9));
         const int64_t waited = f.ExamineUntilEmpty();
         // Wake-ups are 5 s apart, so the accepted values are 35000, 40000 and 45000.
         EXPECT_GT(waited, 30000);
         EXPECT_LE(waited, 45000);
         std::vector<pack::SqlRec> sql = f.rig.FlushSql();
         ASSERT_EQ(sql.size(), 1u);
         // No transaction was open at the release, so the sql is still counted, but under service
         // 0.
         EXPECT_EQ(sql[0].Service, 0);
         EXPECT_EQ(sql[0].CountTotal, 1);
         EXPECT_FALSE(f.Ended());  // the end had nothing to end
       }},
      {"an end released when its transaction opened meanwhile ends it",
       {},
       {},
       [](Fixture& f) {
         f.Put(End(9));
         // Goes straight to the manager and not through Dispatch, so nothing asks for a replay and
         // the end stays parked.
         f.rig.Put(Start(9));  // the replay request never came
         EXPECT_TRUE(f.missing.ContainsTxid(9));
         f.ExamineUntilEmpty();
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Txid, 9);
         EXPECT_TRUE(f.rig.OpenIds().empty());
       }},
      {"a whole pack is never parked",
       {},
       {},
       [](Fixture& f) {
         f.Put(txtest::WholePack(5, {}));
         EXPECT_EQ(f.missing.Size(), 0u);
         EXPECT_TRUE(f.Ended());
         // Handed to the collector anyway, it goes to TxPut at once.
         f.missing.Add(6, txtest::WholePack(6, {}));
         EXPECT_EQ(f.missing.Size(), 0u);
         EXPECT_TRUE(f.Ended());
       }},
      {"parking off: every pack goes to TxPut at once",
       [](TracerConfig& c) { c.ProfileMissingTxidEnabled = false; },
       {},
       [](Fixture& f) {
         // With no open transaction the sql cannot join a profile, so the context that ends later
         // has no sql step.
         f.Put(Sql(7));
         EXPECT_EQ(f.missing.Size(), 0u);
         f.Put(Start(7));
         f.Put(End(7));
         PooledContext c = f.Ended();
         ASSERT_TRUE(c);
         EXPECT_EQ(SqlSteps(c), 0u);
         EXPECT_EQ(f.rig.FlushSql().size(), 1u);  // counted without a service
       }},
  };
  const uint8_t types[] = {udp::TX_SQL, udp::TX_END, udp::TX_START, udp::TX_START_END};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t idle[std::size(types)];
    for (size_t i = 0; i < std::size(types); ++i) idle[i] = udp::PoolIdleCount(types[i]);
    {
      // The fixture lives in its own block because it can still hold packs. It has to be destroyed
      // before the idle counts are compared.
      Fixture f(c.edit, c.limits);
      c.run(f);
    }
    for (size_t i = 0; i < std::size(types); ++i) {
      EXPECT_EQ(udp::PoolIdleCount(types[i]), idle[i]) << "type " << static_cast<int>(types[i]);
    }
  }
}

TEST(MissingProfileCollectorTest, LogLinesFollowTheSwitches) {
  // The debug switch has no effect while log is off. With both on, the KX672 line appears in its
  // DEBUG form only, and an examination with nothing parked is reported too; with log alone that
  // empty examination prints nothing.
  struct Case {
    bool log;
    bool debug;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {false, false, {}, {"KX672", "KX673", "KX674", "KX675"}},
      {false, true, {}, {"KX672", "KX673", "KX674", "KX675"}},
      {true,
       false,
       {"[KX672] count 1, request count0", "[KX674] Clear. end txid=1,url=h/a,elapsed=250"},
       {"DEBUG", "count 0"}},
      {true,
       true,
       {"[DEBUG-KX672] count 0, request count0", "[DEBUG-KX672] count 1, request count0",
        "[DEBUG-KX673] Clear. Remove txid=1 t=", "[KX674] Clear. end txid=1,url=h/a,elapsed=250",
        "[DEBUG-KX675] Exec end txid=2,url=h/a,elapsed=250"},
       {"[KX672]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "log " << c.log << " debug " << c.debug);
    std::string text;
    {
      testsupport::StdoutCapture cap;
      logutil::SetLogInterval(0);
      Fixture f([&](TracerConfig& t) {
        t.ProfileMissingTxidLogEnabled = c.log;
        t.DebugProfileMissingTxidEnabled = c.debug;
      });
      // An examination with nothing parked.
      f.rig.clock.Advance(10001);
      EXPECT_TRUE(f.missing.ExamineIfDue());
      EXPECT_FALSE(f.missing.ExamineIfDue());  // not due again yet
      // A replay with its end, then a release of an end.
      f.Put(txtest::EndPack(2, 1250, [](udp::UdpTxEndPack& e) {
        e.Host = "h";
        e.Uri = "/a";
        e.Elapsed = 250;
      }));
      f.Put(txtest::StartPack(2));
      f.Put(Sql(1));
      f.Put(txtest::EndPack(1, 1250, [](udp::UdpTxEndPack& e) {
        e.Host = "h";
        e.Uri = "/a";
        e.Elapsed = 250;
      }));
      f.ExamineUntilEmpty();
      // The text is copied out while the capture is still active, and the checks run after it has
      // ended.
      text = cap.Text();
    }
    for (const std::string& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(MissingProfileCollectorTest, OverCapLinesUseOneCode) {
  std::string text;
  {
    testsupport::StdoutCapture cap;
    logutil::SetLogInterval(0);
    // Room for a single pack, so the sql of transaction 2 is refused and the log line must name
    // its id and type.
    Fixture f({}, {2000, 1, MissingProfileCollector::kMaxBytes});
    f.Put(Sql(1));
    f.Put(Sql(2));
    EXPECT_EQ(f.missing.Dropped(), 1u);
    text = cap.Text();
  }
  EXPECT_NE(text.find("[KX676] Missing profile dropped txid=2,type=4"), std::string::npos) << text;
}

// The system clock may step either way; the parked packs must still leave
// within the holding time of the step, and a huge holding time must keep them
// (not wrap into an immediate release).
TEST(MissingProfileCollectorTest, ReleaseSurvivesClockStepsAndHugeHoldingTimes) {
  WarmPools();
  struct Case {
    const char* name;
    // With INT64_MAX, adding the holding time to the parking time would overflow, and a wrapped
    // negative deadline would look long past.
    int64_t maxTime;
    int64_t step;  // system clock step right after parking
    bool released;
  };
  const Case cases[] = {
      {"clock one hour back", 30000, -3600000, true},
      {"clock one day back", 30000, -86400000, true},
      {"clock one hour forward", 30000, 3600000, true},
      {"largest holding time", INT64_MAX, 0, false},
      {"largest holding time, clock forward", INT64_MAX, 3600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](TracerConfig& t) { t.ProfileMissingTxidMaxTime = c.maxTime; });
    f.rig.clock.Set(f.rig.clock.SystemNow() + 10000000);
    // Examining just before parking sets the time of the last examination. A step back then leaves
    // the clock behind that mark, where a plain difference of times would hold up the next
    // examination for an hour or a day.
    f.missing.ExamineIfDue();
    f.Put(Sql(9));
    ASSERT_EQ(f.missing.Size(), 1u);
    f.rig.clock.Set(f.rig.clock.SystemNow() + c.step);
    // At most 24 wake-ups of 5 s, far less than the hour or day stepped back, so the release
    // cannot come from the clock catching up.
    const int64_t waited = f.ExamineUntilEmpty(120000);
    if (c.released) {
      EXPECT_EQ(f.missing.Size(), 0u);
      EXPECT_LE(waited, 50000);
    } else {
      EXPECT_EQ(f.missing.Size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vondle::trace
