// The SQL, HTTP-call, status, gateway, connection-pool and LLM meters.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_llm.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_status.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::meter {
namespace {

// The interval bucket takes each Add and AddFetch, while the table files only nonzero connections
// and lets a fetch join an entry but not create one. So the bucket holds 100 + 50 + 20 + 30 = 200
// over 4 statements and 10 + 4 + 1 = 15 fetched, while connection 7 holds 150 and 10.
TEST(MeterSQLTest, BucketAndConnectionTable) {
  fake::FakeTracerConfig conf;
  MeterSQL m(conf);
  m.Add(7, 100, false);
  m.Add(7, 50, true);
  m.Add(9, 20, false);
  m.Add(0, 30, false);  // no connection: the bucket only
  m.AddFetch(7, 10, 5);
  m.AddFetch(8, 4, 1);  // a connection without statements gets no entry
  m.AddFetch(0, 1, 1);

  EXPECT_EQ(m.GetBucketReset(), (SQLBucket{4, 200, 1, 15, 7}));
  // Reading the bucket also empties it, so a second read in the same interval finds zeros.
  EXPECT_EQ(m.GetBucketReset(), SQLBucket{});
  auto stat = m.ResetStat();
  ASSERT_EQ(stat->Size(), 2);
  // Connection 7 stays first although its fetch came after connection 9 was added: that update
  // does not move the entry.
  EXPECT_EQ(stat->First().key, 7);
  EXPECT_EQ(*stat->Find(7), (SQLBucket{2, 150, 1, 10, 5}));
  EXPECT_EQ(*stat->Find(9), (SQLBucket{1, 20, 0, 0, 0}));
  EXPECT_TRUE(m.ResetStat()->Empty());
}

TEST(MeterSQLTest, TableSwitchedOff) {
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.SqlDbcMeterEnabled = false; });
  MeterSQL m(conf);
  m.Add(7, 100, true);
  m.AddFetch(7, 1, 1);
  // The switch stops the table only; the bucket still takes the statement, its error and its
  // fetch.
  EXPECT_EQ(m.GetBucketReset(), (SQLBucket{1, 100, 1, 1, 1}));
  EXPECT_TRUE(m.ResetStat()->Empty());
}

TEST(MeterHTTPCTest, BucketAndHostTable) {
  fake::FakeTracerConfig conf;
  MeterHTTPC m(conf);
  m.Add(42, 100, false);
  m.Add(42, 300, true);
  m.Add(0, 10, false);  // host hash 0 is a host like any other here
  // 410 is 100 + 300 + 10. Unlike MeterSQL, this meter files key 0 in its table too.
  EXPECT_EQ(m.GetBucketReset(), (HTTPCBucket{3, 410, 1}));
  auto stat = m.ResetStat();
  ASSERT_EQ(stat->Size(), 2);
  EXPECT_EQ(*stat->Find(42), (HTTPCBucket{2, 400, 1}));
  EXPECT_EQ(*stat->Find(0), (HTTPCBucket{1, 10, 0}));

  // The switch is changed on a live meter and takes hold without building a new one. The bucket
  // was drained above, so its count of 1 is this call alone.
  conf.Update([](trace::TracerConfig& c) { c.HttpcHostMeterEnabled = false; });
  m.Add(42, 1, false);
  EXPECT_TRUE(m.ResetStat()->Empty());
  EXPECT_EQ(m.GetBucketReset().Count, 1);
}

TEST(MeterStatusTest, ClassesAndCodes) {
  // Of these cases only 200, 404 and 503 reach a class bucket. 302, 99, 600 and -404 match none,
  // yet the table keeps them under their exact code; status 0 leaves no entry at all.
  struct Case {
    int32_t status;
    int cls;  // 2, 4, 5 or 0 for none
    bool keyed;
  };
  const std::vector<Case> cases = {
      {200, 2, true}, {404, 4, true}, {302, 0, true},  {503, 5, true},
      {0, 0, false},  {99, 0, true},  {-404, 0, true}, {600, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new meter for each case keeps one status from showing up in the counts of the next.
    fake::FakeTracerConfig conf;
    MeterStatus m(conf);
    m.Add(c.status, 120);
    m.Add(c.status, 30);
    const StatusBuckets b = m.GetBucketReset();
    const StatusBucket counted{2, 150};
    EXPECT_EQ(b.Bucket200, c.cls == 2 ? counted : StatusBucket{});
    EXPECT_EQ(b.Bucket400, c.cls == 4 ? counted : StatusBucket{});
    EXPECT_EQ(b.Bucket500, c.cls == 5 ? counted : StatusBucket{});
    auto stat = m.ResetStat();
    ASSERT_EQ(stat->Size(), c.keyed ? 1 : 0);
    if (c.keyed) {
      EXPECT_EQ(*stat->Find(c.status), counted);
    }
  }
}

TEST(MeterStatusTest, TableSwitchedOff) {
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.TxStatusMeterEnabled = false; });
  MeterStatus m(conf);
  m.Add(404, 10);
  EXPECT_EQ(m.GetBucketReset().Bucket400.Count, 1);
  EXPECT_TRUE(m.ResetStat()->Empty());
}

TEST(KeyedMetersTest, TablesKeepTheNewest107) {
  fake::FakeTracerConfig conf;
  MeterSQL sql(conf);
  MeterHTTPC httpc(conf);
  MeterStatus status(conf);
  // 108 distinct keys overfill each table by one, which pushes out key 1, the oldest, and leaves 2
  // to 108.
  for (int32_t k = 1; k <= 108; ++k) {
    sql.Add(k, 1, false);
    httpc.Add(k, 1, false);
    status.Add(k, 1);
  }
  auto s = sql.ResetStat();
  auto h = httpc.ResetStat();
  auto t = status.ResetStat();
  EXPECT_EQ(s->Size(), 107);
  EXPECT_EQ(h->Size(), 107);
  EXPECT_EQ(t->Size(), 107);
  EXPECT_FALSE(s->Contains(1));
  EXPECT_FALSE(h->Contains(1));
  EXPECT_FALSE(t->Contains(1));
  EXPECT_EQ(s->First().key, 2);
  EXPECT_TRUE(t->Contains(108));
  // The interval totals keep every add.
  EXPECT_EQ(sql.GetBucketReset().Count, 108);
}

TEST(MeterGatewayTest, SumsAndErrors) {
  // The first argument separates nothing here: calls with 1 and 2 share one bucket, where 100 +
  // 200 + 50 gives 350. Of the last arguments 0, 1 and -1, only 1 counts as an error.
  MeterGateway m;
  m.Add(1, 100, 10, 90, 0);
  m.Add(2, 200, 20, 180, 1);
  m.Add(1, 50, 5, 45, -1);
  EXPECT_EQ(m.GetBucketReset(), (GatewayBucket{3, 1, 350, 35, 315}));
  EXPECT_EQ(m.GetBucketReset(), GatewayBucket{});
}

TEST(MeterConnPoolTest, LastReportOfAPoolWins) {
  MeterConnPool m;
  m.AddDBConnPool(11, 3, 7);
  m.AddDBConnPool(12, 1, 0);
  // The second report of pool 11 replaces 3 and 7 by 4 and 6, because these are current levels and
  // not amounts to add up.
  m.AddDBConnPool(11, 4, 6);
  auto b = m.GetBucketReset();
  EXPECT_EQ(b->GetActiveMap()->Size(), 2);
  EXPECT_EQ(b->GetActiveMap()->Get(11), 4);
  EXPECT_EQ(b->GetIdleMap()->Get(11), 6);
  EXPECT_EQ(b->GetActiveMap()->Get(12), 1);
  EXPECT_EQ(m.GetBucketReset()->GetActiveMap()->Size(), 0);
}

TEST(MeterLLMTest, CountsAndResets) {
  MeterLLM m;
  // Adds made through the interface must land in the count that MeterLLM reports. GetCount only
  // looks, while GetBucketReset takes the 5 and leaves 0.
  LLMCounter& seam = m;
  seam.Add(2);
  seam.Add(3);
  EXPECT_EQ(m.GetCount(), 5);
  EXPECT_EQ(m.GetBucketReset().Count, 5);
  EXPECT_EQ(m.GetCount(), 0);
  m.Add(9);
  m.Reset();
  EXPECT_EQ(m.GetCount(), 0);
}

TEST(KeyedMetersTest, ClearEmptiesEach) {
  fake::FakeTracerConfig conf;
  MeterSQL sql(conf);
  MeterHTTPC httpc(conf);
  MeterStatus status(conf);
  MeterGateway gw;
  MeterConnPool pool;
  MeterLLM llm;
  sql.Add(1, 1, true);
  sql.AddFetch(1, 1, 1);
  httpc.Add(1, 1, true);
  status.Add(200, 1);
  gw.Add(1, 1, 1, 1, 1);
  pool.AddDBConnPool(1, 1, 1);
  llm.Add(1);

  sql.Clear();
  httpc.Clear();
  status.Clear();
  gw.Clear();
  pool.Clear();
  llm.Clear();

  EXPECT_EQ(sql.GetBucketReset(), SQLBucket{});
  EXPECT_TRUE(sql.ResetStat()->Empty());
  EXPECT_EQ(httpc.GetBucketReset(), HTTPCBucket{});
  EXPECT_TRUE(httpc.ResetStat()->Empty());
  EXPECT_EQ(status.GetBucketReset(), StatusBuckets{});
  EXPECT_TRUE(status.ResetStat()->Empty());
  EXPECT_EQ(gw.GetBucketReset(), GatewayBucket{});
  EXPECT_EQ(pool.GetBucketReset()->GetActiveMap()->Size(), 0);
  EXPECT_EQ(llm.GetCount(), 0);
}

TEST(KeyedMetersTest, SumsWrapInsteadOfOverflowing) {
  fake::FakeTracerConfig conf;
  MeterLLM llm;
  llm.Add(INT64_MAX);
  llm.Add(2);
  // INT64_MAX + 1 wraps to INT64_MIN, and one more gives INT64_MIN + 1. Plain signed overflow is
  // undefined in C++, so the meter has to add with arithmetic that wraps.
  EXPECT_EQ(llm.GetCount(), INT64_MIN + 1);
}

}  // namespace
}  // namespace vondle::meter
