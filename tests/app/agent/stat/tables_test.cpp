/*
 * Feeds the statistics tables through a Rig, flushes them with SendAll into a recording sink and
 * reads the decoded packs back. A table collects rows under a key until the flush, which sends
 * them in first-seen order and leaves the table empty for the next period. The tests cover what a
 * full table does with a new key, the hashes and equality of the keys, the sums in the records,
 * error snapshots, the column layout, the splitting of large tables and a sink that fails on one
 * call. The bounds come from the configuration, so they are edited before the tables are built or
 * through a reload that the tables observe.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/stat/keys.h"
#include "app/agent/stat/tables.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/lang/variable/i2.h"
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
using Edit = std::function<void(trace::TracerConfig&)>;

// The standard CRC-32 of a text, computed apart from the code under test.
int32_t Crc(std::string_view s) {
  // Starts from all ones and inverts at the end, with the reflected polynomial applied bit by bit.
  // The text 123456789 gives the well-known check value CBF43926.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return static_cast<int32_t>(~c);
}

// Puts hi in the upper and lo in the lower 32 bits. Both pass through uint32_t, because a negative
// lo would otherwise fill the upper half with ones: (1, -1) must give 0x1FFFFFFFF.
int64_t Composite(int32_t hi, int32_t lo) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                              static_cast<uint32_t>(lo));
}

// The tables are given the sink, configuration and clock, so they are declared last and destroyed
// first. The clock stands seven minutes past noon while a flush is given noon itself, which shows
// whether a time came from the argument or from the clock.
struct Rig {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock{kNoon + 7 * kMinute};
  std::unique_ptr<Tables> tables;

  explicit Rig(const Edit& edit = {}) {
    // Applied before the tables are built, so a test's bounds hold from their first row.
    if (edit) conf.Update(edit);
    tables = std::make_unique<Tables>(sink, conf, clock);
  }
  // A flush at noon; the packs it sent.
  std::vector<fake::SentPack> Flush(int64_t now = kNoon) {
    // Feeding can send packs too, such as error snapshots. Dropping them first leaves just what
    // the flush sends.
    sink.Clear();
    tables->SendAll(now);
    return sink.TakePacks();
  }
};

// The one pack of the type among the packs; fails when there is not
// exactly one.
const fake::SentPack* One(const std::vector<fake::SentPack>& packs, int16_t type) {
  // The result points into the caller's vector. When a flush is passed in directly, that vector
  // lives only to the end of the full expression, so the records must be taken out within it.
  const fake::SentPack* found = nullptr;
  int n = 0;
  for (const auto& p : packs) {
    if (p.type == type) {
      found = &p;
      ++n;
    }
  }
  EXPECT_EQ(n, 1) << "packs of type " << type;
  return n == 1 ? found : nullptr;
}

// The general table with the id among the packs.
stattest::Table General(const std::vector<fake::SentPack>& packs, std::string_view id) {
  // Several tables share the general pack type and differ by id, so each such pack is decoded
  // until the id fits. The first match wins; without one the test fails and gets an empty table.
  for (const auto& p : packs) {
    if (p.type != pack::PACK_STAT_GENERAL && p.type != pack::PACK_STAT_GENERAL_1) continue;
    stattest::Table t = ReadTable(p);
    if (t.id == id) return t;
  }
  ADD_FAILURE() << "no table " << id;
  return {};
}

ErrorThrowable Thr(std::string cls, std::vector<int32_t> stack = {}) {
  ErrorThrowable t;
  t.ErrorClassName = std::move(cls);
  t.ErrorStack = std::move(stack);
  return t;
}

// ---------------------------------------------------------------- bounds

TEST(StatTablesTest, BoundsOfEveryTable) {
  // The edit sets the bounds, feed fills the table and may flush on its own, and check sees only
  // the packs of the final flush.
  struct Case {
    const char* name;
    Edit edit;
    std::function<void(Rig&)> feed;
    std::function<void(const std::vector<fake::SentPack>&)> check;
  };
  const std::vector<Case> cases = {
      {"sql refuses the third statement; the first two go on counting",
       [](trace::TracerConfig& c) { c.StatSqlMaxCount = 2; },
       [](Rig& r) {
         // 101 and 102 fill the table and 103 is dropped. The repeats still count, so both end at
         // 2.
         for (int32_t sql : {101, 102, 103, 101, 102})
           r.tables->Sql.AddSqlTime(7, 9, sql, 10, false);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto recs = As<pack::StatSqlPack>(*One(packs, pack::PACK_STAT_SQL))->GetRecords();
         ASSERT_EQ(recs.size(), 2u);
         EXPECT_EQ(recs[0].Sql, 101);
         EXPECT_EQ(recs[0].CountTotal, 2);
         EXPECT_EQ(recs[1].Sql, 102);
         EXPECT_EQ(recs[1].CountTotal, 2);
       }},
      {"transactions refuse the third service",
       [](trace::TracerConfig& c) { c.StatTxMaxCount = 2; },
       [](Rig& r) {
         // Add reports the refusal: only service 3 gives false, while the second 1 is accepted
         // because its row exists.
         for (int32_t svc : {1, 2, 3, 1}) EXPECT_EQ(r.tables->Tranx.Add(svc, {}), svc != 3);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto recs =
             As<pack::StatTransactionPack1>(*One(packs, pack::PACK_STAT_SERVICE_1))->GetRecords();
         ASSERT_TRUE(recs.has_value());
         ASSERT_EQ(recs->size(), 2u);
         EXPECT_EQ((*recs)[0].Hash, 1);
         EXPECT_EQ((*recs)[0].Count, 2);
         EXPECT_EQ((*recs)[1].Hash, 2);
       }},
      {"http calls refuse the third target",
       [](trace::TracerConfig& c) { c.StatHttpcMaxCount = 2; },
       [](Rig& r) {
         // Target 7 comes third and is dropped; the second call to 5 raises its count to 2.
         for (int32_t url : {5, 6, 7, 5}) r.tables->Httpc.AddHttpcTime(1, url, 2, 80, 3, false);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto recs = As<pack::StatHttpcPack>(*One(packs, pack::PACK_STAT_HTTPC))->GetRecords();
         ASSERT_EQ(recs.size(), 2u);
         EXPECT_EQ(recs[0].Url, 5);
         EXPECT_EQ(recs[0].CountTotal, 2);
         EXPECT_EQ(recs[1].Url, 6);
       }},
      {"the 501st error key evicts the first",
       {},
       [](Rig& r) {
         // Zero to 500 makes 501 keys, so E0 goes and the rows run from E1 to E500.
         for (int i = 0; i <= 500; ++i) {
           r.tables->Error.AddError(Thr("E" + std::to_string(i)), "m", 7, false);
         }
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto recs = As<pack::StatErrorPack>(*One(packs, pack::PACK_STAT_ERROR))->GetRecords();
         ASSERT_EQ(recs.size(), 500u);
         EXPECT_EQ(recs.front().ClassHash, Crc("E1"));
         EXPECT_EQ(recs.back().ClassHash, Crc("E500"));
         EXPECT_EQ(recs.back().Count, 1);
       }},
      {"the 7001st domain key evicts the first",
       {},
       [](Rig& r) {
         // One key over 7000: domain 1 is evicted and the rows run from 2 to 7001.
         for (int32_t d = 1; d <= 7001; ++d) r.tables->Domain.Add(d, 9, 4, false);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto t = General(packs, "dom");
         ASSERT_EQ(t.rows.size(), 7000u);
         EXPECT_EQ(t.rows.front()[0], 2);
         EXPECT_EQ(t.rows.back()[0], 7001);
       }},
      {"10000 addresses are counted, the next is not",
       {},
       [](Rig& r) {
         for (int32_t a = 1; a <= 10001; ++a) r.tables->RemoteIp.IncRemoteIp(a);
         // Counted although the table is full, since address 1 has a row. A table that evicted
         // would have lost it and would not show the 2.
         r.tables->RemoteIp.IncRemoteIp(1);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto pairs = stattest::Pairs(
             *As<pack::StatRemoteIpPack>(*One(packs, pack::PACK_STAT_REMOTE_IP))->IpTable);
         ASSERT_EQ(pairs.size(), 10000u);
         EXPECT_EQ(pairs.front(), std::make_pair(1, 2));
         EXPECT_EQ(pairs.back(), std::make_pair(10000, 1));
       }},
      {"500 user agents are counted, the next is not",
       {},
       [](Rig& r) {
         for (int32_t h = 1; h <= 501; ++h) r.tables->UserAgent.IncUserAgent(h);
         // The last address admitted counts again, while 501 has left no row.
         r.tables->UserAgent.IncUserAgent(500);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto pairs = stattest::Pairs(
             *As<pack::StatUserAgentPack>(*One(packs, pack::PACK_STAT_USER_AGENT))->UserAgents);
         ASSERT_EQ(pairs.size(), 500u);
         EXPECT_EQ(pairs.back(), std::make_pair(500, 2));
       }},
      {"ip-url: before the first flush the 701st key evicts the earliest",
       {},
       [](Rig& r) {
         // One key over 700: the row of address 1 makes room for 701.
         for (int32_t a = 1; a <= 701; ++a) r.tables->RemoteIPURL.Add(a, 9, 1, false);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto t = General(packs, "ip-url");
         ASSERT_EQ(t.rows.size(), 700u);
         EXPECT_EQ(t.rows.front()[0], 2);
         EXPECT_EQ(t.rows.back()[0], 701);
       }},
      {"ip-url: after a flush that sent rows, refuses at the configured count",
       [](trace::TracerConfig& c) { c.StatIPURLMaxCount = 1000; },
       [](Rig& r) {
         // The flush must have a row to send for the bound to change over. It also takes this row
         // away, so all 1000 places are free for the loop.
         r.tables->RemoteIPURL.Add(99999, 9, 1, false);
         r.Flush();
         for (int32_t a = 1; a <= 1001; ++a) {
           EXPECT_EQ(r.tables->RemoteIPURL.Add(a, 9, 1, false), a <= 1000) << a;
         }
         // A stored key is still accepted at the bound, which gives the first row its count of 2.
         EXPECT_TRUE(r.tables->RemoteIPURL.Add(1, 9, 1, false));
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto t = General(packs, "ip-url");
         ASSERT_EQ(t.rows.size(), 1000u);
         EXPECT_EQ(t.rows.front()[0], 1);
         EXPECT_EQ(t.rows.front()[2], 2);
         EXPECT_EQ(t.rows.back()[0], 1000);
       }},
      {"url-status: a configured count below 700 refuses from the start",
       [](trace::TracerConfig& c) { c.StatTxStatusMaxCount = 3; },
       [](Rig& r) {
         // Status 203 is the fourth key against a bound of 3 and is refused, though nothing has
         // been flushed. The status is the second column of the row, after the url.
         for (int32_t s : {200, 201, 202, 203}) r.tables->Status.Add(s, 9, 1, 0);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto t = General(packs, "url-status");
         ASSERT_EQ(t.rows.size(), 3u);
         EXPECT_EQ(t.rows.front()[1], 200);
         EXPECT_EQ(t.rows.back()[1], 202);
       }},
      {"gw: the 701st key evicts the earliest before the first flush",
       {},
       [](Rig& r) {
         // The url stays 9 and the status varies, so the status alone makes 701 different keys.
         for (int32_t s = 1; s <= 701; ++s) r.tables->Gateway.Add(9, s, 1, 0, 0, 0);
       },
       [](const std::vector<fake::SentPack>& packs) {
         auto t = General(packs, "gw");
         ASSERT_EQ(t.rows.size(), 700u);
         EXPECT_EQ(t.rows.front()[1], 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, because whether a table has been flushed changes its behaviour at
    // the bound.
    Rig r(c.edit);
    c.feed(r);
    c.check(r.Flush());
  }
}

TEST(StatTablesTest, ReloadedBoundKeepsStoredKeysAndRefusesNewOnes) {
  Rig r;
  // Without this the reload below would change the configuration but not reach the tables.
  r.tables->RegisterObservers(r.conf);
  r.tables->Sql.AddSqlTime(1, 2, 10, 5, false);
  r.tables->Sql.AddSqlTime(1, 2, 11, 5, false);
  // The sql table already holds two statements when its bound falls to 1. Neither is removed: 10
  // goes on counting, 11 stays, and only the new 12 is refused.
  r.conf.Reload([](trace::TracerConfig& c) {
    c.StatSqlMaxCount = 1;
    c.StatTxMaxCount = 1;
    c.StatHttpcMaxCount = 1;
  });
  r.tables->Sql.AddSqlTime(1, 2, 10, 5, false);
  r.tables->Sql.AddSqlTime(1, 2, 12, 5, false);
  EXPECT_TRUE(r.tables->Tranx.Add(1, {}));
  EXPECT_FALSE(r.tables->Tranx.Add(2, {}));
  r.tables->Httpc.AddHttpcTime(1, 5, 1, 1, 1, false);
  r.tables->Httpc.AddHttpcTime(1, 6, 1, 1, 1, false);
  // The second target was refused in silence, since AddHttpcTime gives no result here; the size
  // shows it.
  EXPECT_EQ(r.tables->Httpc.Size(), 1);
  auto recs = As<pack::StatSqlPack>(*One(r.Flush(), pack::PACK_STAT_SQL))->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].CountTotal, 2);
  EXPECT_EQ(recs[1].Sql, 11);
}

TEST(StatTablesTest, ZeroHashesAreIgnored) {
  Rig r;
  r.tables->Sql.AddSqlTime(1, 2, 0, 5, true);
  r.tables->Sql.AddFetch(2, 0, 10, 10);
  r.tables->Sql.AddUpdate(2, 0, 10);
  r.tables->Httpc.AddHttpcTime(1, 0, 3, 80, 5, true);
  r.tables->RemoteIp.IncRemoteIp(0);
  r.tables->UserAgent.IncUserAgent(0);
  EXPECT_TRUE(r.Flush().empty());
  // No call at all reached the sink, so the zero hashes did not even lead to an empty pack or a
  // text.
  EXPECT_EQ(r.sink.Calls(), 0);
}

// ---------------------------------------------------------------- keys

TEST(StatKeysTest, HttpcHash) {
  struct Case {
    int32_t url, host, port;
    uint64_t want;
  };
  // The hash starts at 1 and takes host, port and url in turn, multiplying by 31 before each. The
  // first case is 29791 + 1 x 961 + 80 x 31 + 2 = 33234.
  const Case cases[] = {
      {2, 1, 80, 33234},
      {-2, -1, 443, 42561},
      {0, 0, 0, 29791},
      // (-1 x 31 + 0) x 31 - 29791 + 29791 = -961, as unsigned 64 bits.
      {-29791, -1, 0, static_cast<uint64_t>(int64_t{-961})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPC(c.url, c.host, c.port).Hash(), c.want)
        << c.url << "," << c.host << "," << c.port;
  }
}

TEST(StatKeysTest, HttpcComparedWithAnotherKeyTypeIsDifferent) {
  logutil::SetLogInterval(0);
  const HTTPC k(1, 2, 3);
  const variable::I2 other(1, 2);
  // Both results start as the opposite of what is expected, so a comparison that failed to assign
  // one would show.
  bool other_equal = true;
  bool same_equal = false;
  std::string log;
  {
    testsupport::StdoutCapture out;
    // The cast selects the comparison through the common base type, where the other key may be of
    // another kind. It has to answer false and log the mismatch rather than let an exception out.
    other_equal = k.Equals(static_cast<const hmap::LinkedKey&>(other));
    same_equal = k.Equals(static_cast<const hmap::LinkedKey&>(HTTPC(1, 2, 3)));
    log = out.Text();
  }
  EXPECT_FALSE(other_equal);
  EXPECT_TRUE(same_equal);
  EXPECT_NE(log.find("[KX521] StatHttpc.Equals Recover"), std::string::npos) << log;
}

TEST(StatKeysTest, MtraceHash) {
  struct Case {
    MtraceKEY key;
    int32_t want;
  };
  // An empty key gives 31 to the fifth power, 28629151. The second case adds 5 x 923521 + 2 x
  // 29791 + 7, which makes 33306345. The 64-bit project code is first folded by xor of its two
  // halves.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 28629151},
      {{5, 2, 0, 0, 7}, 33306345},
      // -1 xor (-1 >>> 32) has a zero low half: hashes as project code 0.
      {{-1, 0, 0, 0, 0}, 28629151},
      // (1 << 32 | 3) folds to 3 xor 1 = 2.
      {{(int64_t{1} << 32) | 3, 0, 0, 0, 0}, 28629151 + 2 * 923521},
  };
  for (const auto& c : cases) {
    // The 32-bit result is sign-extended before it becomes unsigned, so negative hashes compare
    // correctly as well.
    EXPECT_EQ(c.key.Hash(), static_cast<uint64_t>(int64_t{c.want})) << c.key.ToString();
  }
}

TEST(StatKeysTest, CallerKeyHashingToZeroIsStillFound) {
  Rig r;
  // The url cancels the constant 28629151, so this valid key hashes to exactly 0.
  const MtraceKEY zero(0, 0, 0, 0, -28629151);
  ASSERT_EQ(zero.Hash(), 0u);
  // Asked twice on the same object, since a hash of 0 must not come out differently at the second
  // call.
  ASSERT_EQ(zero.Hash(), 0u);
  r.tables->MtCaller.Add(zero, 3, false);
  r.tables->MtCaller.Add(MtraceKEY(0, 0, 0, 0, 1), 1, false);
  // A new object with equal fields has to find the first row even with hash 0. That row then has
  // count 2, one error and time 3 + 4 = 7, and the other key stays a row of its own.
  r.tables->MtCaller.Add(MtraceKEY(0, 0, 0, 0, -28629151), 4, true);
  auto t = General(r.Flush(), "mt");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0][5], -28629151);  // url
  EXPECT_EQ(t.rows[0][6], 2);          // count
  EXPECT_EQ(t.rows[0][7], 1);          // error
  EXPECT_EQ(t.rows[0][8], 7);          // time
}

// ---------------------------------------------------------------- records

TEST(StatTablesTest, TransactionRecordsInFirstSeenOrder) {
  Rig r([](trace::TracerConfig& c) { c.MtraceSpec = "svc,a"; });
  TranxSample zero;
  // A first sample of 0 ms, to show that 0 is kept as a real minimum and not taken for unset.
  zero.Elapsed = 0;
  zero.Apdex = 2;
  zero.SqlCount = 2;
  zero.SqlTime = 30;
  zero.SqlFetch = 4;
  zero.SqlFetchTime = 5;
  zero.HttpcCount = 1;
  zero.HttpcTime = 7;
  zero.Malloc = -1;
  zero.CpuTime = 11;
  TranxSample slow;
  slow.Elapsed = 2000;
  slow.Error = true;
  slow.Apdex = 1;
  TranxSample negative;
  negative.Elapsed = -50;
  // Services arrive as 30, 10, 30, 20, 20, so the records must come as 30, 10, 20: neither sorted
  // nor moved by a repeat.
  r.tables->Tranx.Add(30, zero);
  r.tables->Tranx.Add(10, slow);
  r.tables->Tranx.Add(30, slow);
  r.tables->Tranx.Add(20, negative);
  r.tables->Tranx.Add(20, slow);
  // The sampling flag is read and set inside the table's call; it stays with
  // the record for the period (it is not on the wire).
  bool seen = true;
  EXPECT_TRUE(r.tables->Tranx.GetService(10, [&](TranxEntry& e) {
    seen = e.Profiled;
    e.Profiled = true;
  }));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(r.tables->Tranx.GetService(10, [&](TranxEntry& e) { seen = e.Profiled; }));
  EXPECT_TRUE(seen);

  // Kept in a variable because the pack pointer and the record references below depend on it.
  auto packs = r.Flush();
  auto* p = As<pack::StatTransactionPack1>(*One(packs, pack::PACK_STAT_SERVICE_1));
  EXPECT_EQ(p->Time, kNoon);
  // The comma of the configured spec becomes an underscore before hashing, so svc,a is sent as the
  // hash of svc_a.
  EXPECT_EQ(p->Spec, Crc("svc_a"));
  auto recs = *p->GetRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Hash, 30);
  EXPECT_EQ(recs[1].Hash, 10);
  EXPECT_EQ(recs[2].Hash, 20);

  const auto& a = recs[0];  // 0 ms, then 2000 ms with an error
  EXPECT_EQ(a.Count, 2);
  EXPECT_EQ(a.Error, 1);
  EXPECT_EQ(a.TimeSum, 2000);
  EXPECT_EQ(a.TimeMax, 2000);
  EXPECT_EQ(a.TimeMin, 0);  // a first minimum of 0 ms stays
  // The sum of the squared times, 0 x 0 + 2000 x 2000, and not a finished deviation.
  EXPECT_EQ(a.TimeStd, 4000000);
  // The sample with Apdex 2 counts as satisfied and the one with 1 as tolerated.
  EXPECT_EQ(a.ApdexSatisfied, 1);
  EXPECT_EQ(a.ApdexTolerated, 1);
  EXPECT_EQ(a.SqlCount, 2);
  EXPECT_EQ(a.SqlTime, 30);
  EXPECT_EQ(a.SqlFetch, 4);
  EXPECT_EQ(a.SqlFetchTime, 5);
  EXPECT_EQ(a.HttpcCount, 1);
  EXPECT_EQ(a.HttpcTime, 7);
  // The -1 of the first sample goes into the sum unchanged; unlike a negative elapsed time it is
  // not raised to 0.
  EXPECT_EQ(a.MallocSum, -1);
  EXPECT_EQ(a.CpuSum, 11);
  EXPECT_EQ(recs[1].TimeMin, 2000);

  const auto& c = recs[2];  // -50 ms counts as 0
  EXPECT_EQ(c.Count, 2);
  // Without the raise to 0 the sum would be 1950 and the minimum -50.
  EXPECT_EQ(c.TimeSum, 2000);
  EXPECT_EQ(c.TimeMin, 0);
  // The flush has emptied the table, so the next period starts with no services.
  EXPECT_EQ(r.tables->Tranx.Size(), 0);
}

TEST(StatTablesTest, SqlAndHttpRecords) {
  Rig r;
  const int32_t max = std::numeric_limits<int32_t>::max();
  // A fetch may come before its statement was ever timed. It makes the row itself, which also puts
  // statement 200 ahead of 100 in the records.
  r.tables->Sql.AddFetch(-3, 200, 40, 12);  // before any execution
  r.tables->Sql.AddSqlTime(5, -3, 100, 30, true);
  r.tables->Sql.AddSqlTime(6, -3, 100, 10, false);
  r.tables->Sql.AddFetch(-3, 100, 7, 0);
  r.tables->Sql.AddUpdate(-3, 100, 3);
  // Leaves no mark on the record: the values expected for statement 100 come from the other calls
  // alone.
  r.tables->Sql.AddSqlActive(-3, 100);
  r.tables->Httpc.AddHttpcTime(5, 77, 88, 8080, 40, false);
  r.tables->Httpc.AddHttpcTime(6, 77, 88, 8080, 20, true);
  // Same url and host on another port, which is a separate row and not a third call of the first.
  r.tables->Httpc.AddHttpcTime(6, 77, 88, 443, 1, false);
  auto packs = r.Flush();

  auto sql = As<pack::StatSqlPack>(*One(packs, pack::PACK_STAT_SQL))->GetRecords();
  ASSERT_EQ(sql.size(), 2u);
  pack::SqlRec fetch_only;
  fetch_only.Dbc = -3;
  fetch_only.Sql = 200;
  // No execution has lowered the minimum, so it is sent at its starting value, the largest int.
  fetch_only.TimeMin = max;
  fetch_only.FetchCount = 40;
  fetch_only.FetchTime = 12;
  EXPECT_EQ(sql[0], fetch_only);
  pack::SqlRec run;
  run.Dbc = -3;
  run.Sql = 100;
  run.CountTotal = 2;
  run.CountError = 1;
  run.TimeSum = 40;
  // The squares of both times, 30 x 30 + 10 x 10.
  run.TimeStd = 1000;
  run.TimeMin = 10;
  run.TimeMax = 30;
  run.FetchCount = 7;
  run.UpdateCount = 3;
  // Two services ran the statement; the record names the later one, 6 after 5.
  run.Service = 6;
  EXPECT_EQ(sql[1], run);

  auto http = As<pack::StatHttpcPack>(*One(packs, pack::PACK_STAT_HTTPC))->GetRecords();
  ASSERT_EQ(http.size(), 2u);
  pack::HttpcRec h;
  h.Url = 77;
  h.Host = 88;
  h.Port = 8080;
  h.CountTotal = 2;
  h.CountError = 1;
  h.TimeSum = 60;
  // The squares again, 40 x 40 + 20 x 20 = 2000.
  h.TimeStd = 2000;
  h.TimeMin = 20;
  h.TimeMax = 40;
  h.Service = 6;
  EXPECT_EQ(http[0], h);
  EXPECT_EQ(http[1].Port, 443);
}

TEST(StatTablesTest, OneSnapshotPerErrorKeyAndPeriod) {
  Rig r;
  // Taken before the clock moves, since the snapshot's time and its number both go back to this
  // moment.
  const int64_t made = r.clock.Now();
  const std::vector<int32_t> stack = {11, 22};
  std::vector<step::StepPtr> steps;
  auto m = std::make_unique<step::MessageStep>();
  m->Hash = 5;
  m->Desc = "before the fault";
  steps.push_back(std::move(m));

  const int64_t id1 =
      r.tables->Error.AddError(Thr("IOException", stack), "  disk full \n", 7, true, steps, 0, 0);
  r.clock.Advance(10);
  const int64_t id2 =
      r.tables->Error.AddError(Thr("IOException", stack), "disk full", 7, true, steps, 0, 0);
  r.tables->Error.AddError(Thr("IOException"), "other", 8, false);
  // The id has the class hash above and the message hash below. Both calls give the same one
  // although their texts differ in blanks, so the message is trimmed before hashing.
  const int64_t want_id = Composite(Crc("IOException"), Crc("disk full"));
  EXPECT_EQ(id1, want_id);
  EXPECT_EQ(id2, want_id);
  // Texts are handed to the sink at each call, also for repeated errors: the message twice and the
  // class three times, counting the error of service 8.
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_ERROR, Crc("disk full")), 2);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_ERROR, Crc("IOException")), 3);

  auto snaps = r.sink.TakePacks();
  // Three errors but one snapshot: the second repeats a key of this period, and the third did not
  // ask for one.
  ASSERT_EQ(snaps.size(), 1u);
  auto* snap = As<pack::ErrorSnapPack1>(snaps[0]);
  EXPECT_EQ(snap->Seq, made + 1);
  EXPECT_EQ(snap->Time, made);
  EXPECT_EQ(snap->Profile, step::ToBytesStep(std::span<const step::StepPtr>(steps)));
  // The stack is a two-byte count followed by four bytes for each entry, highest byte first: 2,
  // then 11 and 22.
  EXPECT_EQ(snap->Stack, (io::Bytes{0, 2, 0, 0, 0, 11, 0, 0, 0, 22}));

  auto recs = As<pack::StatErrorPack>(*One(r.Flush(), pack::PACK_STAT_ERROR))->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  // The record refers to its snapshot by number and counts both occurrences. The error without a
  // snapshot has 0 in that place.
  EXPECT_EQ(recs[0], (pack::ErrorRec{Crc("IOException"), 7, made + 1, Crc("disk full"), 2}));
  EXPECT_EQ(recs[1], (pack::ErrorRec{Crc("IOException"), 8, 0, Crc("other"), 1}));

  // The next period: the first occurrence sends a snapshot again, with the
  // next number; the SQL error keeps the connection as its message.
  r.tables->Error.AddError(Thr("IOException"), "disk full", 7, true);
  r.tables->Error.AddErrorSql(Thr("SqlException"), 444, 7, {}, true);
  // The same key with steps this time. It raises the count to 2 but sends no further snapshot.
  r.tables->Error.AddErrorSql(Thr("SqlException"), 444, 7, steps, true);
  auto packs = r.sink.TakePacks();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(As<pack::ErrorSnapPack1>(packs[0])->Seq, made + 2);
  EXPECT_EQ(As<pack::ErrorSnapPack1>(packs[1])->Seq, made + 3);
  recs = As<pack::StatErrorPack>(*One(r.Flush(), pack::PACK_STAT_ERROR))->GetRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].SnapSeq, made + 2);
  EXPECT_EQ(recs[1], (pack::ErrorRec{Crc("SqlException"), 7, made + 3, 444, 2}));

  // Computes the id, with the message trimmed as above, and stores nothing: the table, emptied by
  // the flush, stays at size 0.
  EXPECT_EQ(r.tables->Error.AddErrorHashOnly(Thr("X"), " m "), Composite(Crc("X"), Crc("m")));
  EXPECT_EQ(r.tables->Error.Size(), 0);
}

TEST(StatTablesTest, GeneralTablesColumnsInOrder) {
  Rig r([](trace::TracerConfig& c) { c.MtraceSpec = "a,b"; });
  r.tables->Domain.Add(1, 2, 3, false);
  r.tables->Login.Add(1, 2, 3, false);
  r.tables->Referer.Add(1, 2, 3, false);
  r.tables->MtCaller.Add(MtraceKEY(1, 2, 3, 4, 5), 6, true);
  r.tables->RemoteIPURL.Add(1, 2, 3, false);
  // Takes the status first and the url second, while the gateway call below takes the url first.
  // Both tables send the url as first column, so mixing up the two orders would show in the rows.
  r.tables->Status.Add(200, 2, 3, 1);
  r.tables->Gateway.Add(2, 500, 3, 4, 5, 1);
  auto packs = r.Flush();
  // Short names for the two column kinds, so that the expected layouts below stay readable.
  const uint8_t I = list::ANYLIST_INT;
  const uint8_t L = list::ANYLIST_LONG;
  struct Case {
    const char* id;
    std::vector<std::string> names;
    std::vector<uint8_t> kinds;
    std::vector<int64_t> row;
  };
  // The agent's own spec, again with an underscore for the comma. In the mt table it has a column
  // apart from the caller's spec, which is 3 here.
  const int32_t spec = Crc("a_b");
  const std::vector<Case> cases = {
      {"dom", {"domain", "url", "count", "error", "time"}, {I, I, I, I, L}, {1, 2, 1, 0, 3}},
      {"login", {"login", "url", "count", "error", "time"}, {I, I, I, I, L}, {1, 2, 1, 0, 3}},
      {"referer", {"referer", "url", "count", "error", "time"}, {I, I, I, I, L}, {1, 2, 1, 0, 3}},
      {"mt",
       {"caller_pcode", "caller_okind", "caller_spec", "caller_url", "spec", "url", "count",
        "error", "time"},
       {L, L, I, I, I, I, I, I, L},
       {1, 2, 3, 4, spec, 5, 1, 1, 6}},
      {"ip-url", {"ip", "url", "count", "error", "time"}, {I, I, I, I, L}, {1, 2, 1, 0, 3}},
      {"url-status",
       {"url", "status", "count", "error", "time"},
       {I, I, I, I, L},
       {2, 200, 1, 1, 3}},
      {"gw",
       {"url", "status", "count", "error", "time", "gw_time_sum", "api_time_sum"},
       {I, I, I, I, L, L, L},
       {2, 500, 1, 1, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = General(packs, c.id);
    EXPECT_EQ(t.type, pack::PACK_STAT_GENERAL);
    EXPECT_EQ(t.time, kNoon);
    EXPECT_EQ(t.names, c.names);
    EXPECT_EQ(t.kinds, c.kinds);
    // Checked with an assertion that ends the test, since the next line reads the first row.
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0], c.row);
  }
  // The sink also gets the text behind the hash, once in the flush.
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_MTRACE_SPEC, spec), 1);
}

TEST(StatTablesTest, WithoutMtraceSpecTheSpecColumnIsZeroAndNothingIsAnnounced) {
  Rig r;
  r.tables->MtCaller.Add(MtraceKEY(1, 2, 3, 4, 5), 6, false);
  r.tables->MtCaller.Add(MtraceKEY(9, 2, 3, 4, 5), 6, false);
  auto t = General(r.Flush(), "mt");
  ASSERT_EQ(t.rows.size(), 2u);
  // The column stays in the layout with the value 0, so the positions of the later columns do not
  // change.
  EXPECT_EQ(t.rows[0][4], 0);
  EXPECT_EQ(t.rows[1][4], 0);
  EXPECT_EQ(t.rows[1][0], 9);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_MTRACE_SPEC), 0);
}

TEST(StatTablesTest, TablesBeyondOnePackGoOutInSeveralPacks) {
  // Unbounded tables: a record block counts 65535 records at most, and a
  // general table is cut at 50000 rows.
  Rig r([](trace::TracerConfig& c) {
    c.StatTxMaxCount = 0;
    c.StatDomainMaxCount = 0;
  });
  // One service more than a record block can count; with a bound of 0 none of them is refused.
  for (int32_t svc = 1; svc <= 65536; ++svc) r.tables->Tranx.Add(svc, {});
  // One row beyond the cut of a general table, so its second pack holds the single row 50001.
  for (int32_t d = 1; d <= 50001; ++d) r.tables->Domain.Add(d, 1, 1, false);
  auto packs = r.Flush();
  // Two transaction packs followed by two domain packs. The checks below rely on this order, and
  // on the rows running on from one pack to the next.
  ASSERT_EQ(packs.size(), 4u);
  auto first = *As<pack::StatTransactionPack1>(packs[0])->GetRecords();
  auto second = *As<pack::StatTransactionPack1>(packs[1])->GetRecords();
  ASSERT_EQ(first.size(), 65535u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first.front().Hash, 1);
  EXPECT_EQ(second.front().Hash, 65536);
  auto d1 = ReadTable(packs[2]);
  auto d2 = ReadTable(packs[3]);
  EXPECT_EQ(d1.id, "dom");
  EXPECT_EQ(d2.id, "dom");
  ASSERT_EQ(d1.rows.size(), 50000u);
  ASSERT_EQ(d2.rows.size(), 1u);
  EXPECT_EQ(d2.rows[0][0], 50001);
}

TEST(StatTablesTest, EmptyTablesSendNothing) {
  Rig r;
  EXPECT_TRUE(r.Flush().empty());
  // An empty table must not reach the sink at all, not even with an empty pack.
  EXPECT_EQ(r.sink.Calls(), 0);
}

TEST(StatTablesTest, ASinkFailingOnOneTableLeavesTheOthersSent) {
  // Call n of the flush fails; every other table still sends.
  struct Case {
    const char* name;
    int fail_at;
    int16_t lost;
    const char* code;
  };
  // Five tables are filled, so the calls run from 1 for transactions over sql, remote addresses
  // and user agents to 5 for url-status. The code in the log shows where the failure was caught:
  // sql and url-status have codes of their own, the other two share one.
  const Case cases[] = {
      {"transactions (no catch of their own)", 1, pack::PACK_STAT_SERVICE_1, "[KX541]"},
      {"sql", 2, pack::PACK_STAT_SQL, "[KX532]"},
      {"user agents (no catch of their own)", 4, pack::PACK_STAT_USER_AGENT, "[KX541]"},
      {"url-status", 5, pack::PACK_STAT_GENERAL, "[KX545]"},
  };
  // With an interval of 0 no line is held back, which matters because two cases log the same code.
  logutil::SetLogInterval(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.tables->Tranx.Add(1, {});
    r.tables->Sql.AddSqlTime(1, 2, 3, 4, false);
    r.tables->RemoteIp.IncRemoteIp(5);
    r.tables->UserAgent.IncUserAgent(6);
    r.tables->Status.Add(200, 1, 2, 0);
    r.sink.Clear();
    r.sink.FailCall(c.fail_at);
    std::string log;
    {
      testsupport::StdoutCapture out;
      r.tables->SendAll(kNoon);
      log = out.Text();
    }
    // The packs in sending order, less the one lost. Comparing the whole list also shows that a
    // failure neither repeats nor reorders the others.
    std::vector<int16_t> want = {pack::PACK_STAT_SERVICE_1, pack::PACK_STAT_SQL,
                                 pack::PACK_STAT_REMOTE_IP, pack::PACK_STAT_USER_AGENT,
                                 pack::PACK_STAT_GENERAL};
    std::erase(want, c.lost);
    EXPECT_EQ(r.sink.PackTypes(), want);
    EXPECT_NE(log.find(c.code), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vondle::stat
