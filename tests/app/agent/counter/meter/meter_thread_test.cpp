// Adds from four threads while a fifth drains about every millisecond: each
// add must land in exactly one drained interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::meter {
namespace {

constexpr int kWriters = 4;
constexpr int kPerWriter = 50000;
constexpr int kKeys = 5;

// Serves twice: want is computed in one thread before the writers start, got is summed from the
// drains. Equality of the two means that no add was lost or counted twice.
struct Totals {
  int64_t count = 0, time = 0, error = 0, sqr = 0, total = 0, hits = 0, errors_in_map = 0;
  std::map<int32_t, int64_t> by_oid, by_dbc, by_host;  // key -> count
  std::map<int32_t, int64_t> time_by_dbc;
  int64_t unknown = 0, fetch = 0;
  int64_t sql_count = 0, sql_time = 0, sql_error = 0;
  int64_t httpc_count = 0, httpc_time = 0, httpc_error = 0;
};

// Depends on w and i alone, so the expected sums can be worked out without the threads. The
// largest intermediate is 3 * 7919 + 49999 * 31 = 1573726, well within int, and the result stays
// below 90000.
int32_t ElapsedOf(int w, int i) { return (w * 7919 + i * 31) % 90000; }
bool ErrorOf(int w, int i) { return (w + i) % 7 == 0; }

TEST(MeterThreadTest, DrainsSumExactlyToTheAdds) {
  fake::FakeTracerConfig conf;
  fake::FakeIdentity identity;
  dateutil::ManualClock clock(1710072000000);
  alert::HitMapAlert alerts(conf, clock);
  MeterService service(conf, identity, clock, alerts);
  MeterSQL sql(conf);
  MeterHTTPC httpc(conf);

  Totals want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const int32_t e = ElapsedOf(w, i);
      const bool err = ErrorOf(w, i);
      const int32_t key = (i % (kKeys + 1));  // 0: no caller / connection
      ++want.count;
      want.time += e;
      // One factor is widened before the multiplication: 89999 squared is about 8.1e9, too large
      // for 32 bits.
      want.sqr += int64_t{e} * e;
      want.error += err ? 1 : 0;
      if (key == 0) {
        ++want.unknown;
      } else {
        ++want.by_oid[key];
        ++want.by_dbc[key];
        want.time_by_dbc[key] += e;
      }
      // Key 0 is an ordinary entry in the host table, whereas the caller and connection tables are
      // expected to leave it out.
      ++want.by_host[key];
      want.fetch += 2;
    }
  }

  // Set to the full number before any thread starts, so the drainer cannot see 0 while a writer is
  // still to come.
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const int32_t e = ElapsedOf(w, i);
        const bool err = ErrorOf(w, i);
        const int32_t key = (i % (kKeys + 1));
        service::TxRecord r;
        r.Elapsed = e;
        r.ErrorLevel = err ? 20 : 0;
        service.Add(r, fake::FakeIdentity::kPcode, 1, key);
        if (i % 3 == 0) service.AddArrival();
        sql.Add(key, e, err);
        sql.AddFetch(0, 2, 1);
        httpc.Add(key, e, err);
      }
      running.fetch_sub(1);
    });
  }

  Totals got;
  int64_t arrivals = 0;
  // The bucket and the statistics are taken by separate calls. An add that falls between them is
  // in this drain's statistics but in the next drain's bucket, so the totals of a single drain
  // need not agree; only the sums over all drains do.
  auto drain = [&] {
    auto bk = service.GetAndResetBucket();
    got.count += bk->Count;
    got.time += bk->Timesum;
    got.error += bk->Error;
    got.sqr += bk->TimeSqrSum;
    got.total += bk->CountTotal;
    // Summing over all slots checks that no hit is lost; it does not check which slot a given
    // elapsed time falls into.
    for (int s = 0; s < pack::HITMAP_LENGTH; ++s) {
      got.hits += bk->Hitmap->Hit[static_cast<size_t>(s)];
      got.errors_in_map += bk->Hitmap->Error[static_cast<size_t>(s)];
    }
    CallerStat st = service.ResetStat();
    st.StatByOID->ForEach([&](int32_t k, const BucketSimple& b) { got.by_oid[k] += b.Count; });
    got.unknown += st.Unknown.Count;
    arrivals += service.TakeArrival();

    const SQLBucket sb = sql.GetBucketReset();
    got.sql_count += sb.Count;
    got.sql_time += sb.Time;
    got.sql_error += sb.Error;
    got.fetch += sb.FetchCount;
    sql.ResetStat()->ForEach([&](int32_t k, const SQLBucket& b) {
      got.by_dbc[k] += b.Count;
      got.time_by_dbc[k] += b.Time;
    });

    const HTTPCBucket hb = httpc.GetBucketReset();
    got.httpc_count += hb.Count;
    got.httpc_time += hb.Time;
    got.httpc_error += hb.Error;
    httpc.ResetStat()->ForEach([&](int32_t k, const HTTPCBucket& b) { got.by_host[k] += b.Count; });
  };
  int drains = 0;
  std::thread drainer([&] {
    while (running.load() > 0) {
      drain();
      ++drains;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The drainer's loop ends once each writer has counted itself out. Both joins come before the
  // last drain, so got and arrivals are used by one thread at a time and need no lock.
  for (auto& t : writers) t.join();
  drainer.join();
  drain();  // what the last pass missed

  // A zero would mean that the writers had finished before the drainer first looked, so nothing
  // would have been drained concurrently.
  EXPECT_GT(drains, 0);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.total, want.count);
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.sqr, want.sqr);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.hits, want.count);
  EXPECT_EQ(got.errors_in_map, want.error);
  EXPECT_EQ(got.by_oid, want.by_oid);
  EXPECT_EQ(got.unknown, want.unknown);
  // Arrivals are added for i = 0, 3, 6 and so on, which is 50000 / 3 rounded up: (50000 + 2) / 3 =
  // 16667 per writer, 66668 together.
  EXPECT_EQ(arrivals, kWriters * ((kPerWriter + 2) / 3));

  EXPECT_EQ(got.sql_count, want.count);
  EXPECT_EQ(got.sql_time, want.time);
  EXPECT_EQ(got.sql_error, want.error);
  EXPECT_EQ(got.fetch, want.fetch);
  EXPECT_EQ(got.by_dbc, want.by_dbc);
  EXPECT_EQ(got.time_by_dbc, want.time_by_dbc);

  EXPECT_EQ(got.httpc_count, want.count);
  EXPECT_EQ(got.httpc_time, want.time);
  EXPECT_EQ(got.httpc_error, want.error);
  EXPECT_EQ(got.by_host, want.by_host);
}

}  // namespace
}  // namespace vondle::meter
