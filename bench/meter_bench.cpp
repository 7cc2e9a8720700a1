// The meters' adds, which run under the tracer's lock on every finished
// transaction and step. Targets: at most 100 ns per add and no allocation
// once the key exists. Also the real-time user sketch over a full users map
// (one per counter tick).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "alloc_counter.h"
#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"

namespace {

using namespace vondle;

constexpr int64_t kPcode = 1001;

void AllocsPerItem(benchmark::State& state, uint64_t before) {
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}

// The seams as the process has them: a store per snapshot kind and the
// agent clock.
struct Seams {
  Seams() {
    trace::AgentIdentity id;
    id.PCODE = kPcode;
    identity.SetIdentity(id);
  }
  trace::TracerConfigStore conf;
  trace::IdentityStore identity;
  const dateutil::Clock& clock = dateutil::DefaultClock();
  alert::HitMapAlert alerts{conf, clock};
};

// A finished transaction from a caller already in the tables (own project:
// the object and the group table), snapshots taken per add.
void BM_MeterServiceAddKnownCaller(benchmark::State& state) {
  Seams s;
  meter::MeterService m(s.conf, s.identity, s.clock, s.alerts);
  service::TxRecord r;
  r.DbcTime = 3;
  r.SqlTime = 40;
  r.HttpcTime = 7;
  r.Elapsed = 250;
  m.Add(r, kPcode, 77, 1234);
  int32_t e = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    r.Elapsed = e = (e + 37) & 0x3FFF;
    m.Add(r, kPcode, 77, 1234);
  }
  AllocsPerItem(state, before);
  benchmark::DoNotOptimize(m.GetArrival());
}
BENCHMARK(BM_MeterServiceAddKnownCaller);

// The same for a caller of another project (object-id pair and group table).
void BM_MeterServiceAddForeignCaller(benchmark::State& state) {
  Seams s;
  meter::MeterService m(s.conf, s.identity, s.clock, s.alerts);
  service::TxRecord r;
  r.Elapsed = 250;
  m.Add(r, 999, 77, 1234);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Add(r, 999, 77, 1234);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_MeterServiceAddForeignCaller);

// With the snapshots the tracer already holds for its pack.
void BM_MeterServiceAddHeldSnapshots(benchmark::State& state) {
  Seams s;
  meter::MeterService m(s.conf, s.identity, s.clock, s.alerts);
  const trace::TracerConfigPtr conf = s.conf.GetTracerConfig();
  service::TxRecord r;
  r.Elapsed = 250;
  m.Add(*conf, kPcode, r, kPcode, 77, 1234);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Add(*conf, kPcode, r, kPcode, 77, 1234);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_MeterServiceAddHeldSnapshots);

void BM_MeterSqlAdd(benchmark::State& state) {
  Seams s;
  meter::MeterSQL m(s.conf);
  m.Add(0x5eed, 12, false);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Add(0x5eed, 12, false);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_MeterSqlAdd);

void BM_MeterHttpcAdd(benchmark::State& state) {
  Seams s;
  meter::MeterHTTPC m(s.conf);
  m.Add(0x7a11, 80, false);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Add(0x7a11, 80, false);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_MeterHttpcAdd);

void BM_MeterStatusAdd(benchmark::State& state) {
  Seams s;
  meter::MeterStatus m(s.conf);
  m.Add(200, 80);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Add(200, 80);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_MeterStatusAdd);

// A known client id moved to the newest end of a full users map.
void BM_AddMeterUsers(benchmark::State& state) {
  Seams s;
  meter::MeterUsers m(s.conf, s.clock);
  for (int64_t id = 1; id <= meter::kUsersMax; ++id) m.AddMeterUsers(id);
  int64_t id = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    id = id % meter::kUsersMax + 1;
    m.AddMeterUsers(id);
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_AddMeterUsers);

// The sketch over 7000 users, none expired.
void BM_GetRealtimeUsers7000(benchmark::State& state) {
  Seams s;
  meter::MeterUsers m(s.conf, s.clock);
  for (int64_t id = 1; id <= meter::kUsersMax; ++id) m.AddMeterUsers(id * 7919);
  for (auto _ : state) benchmark::DoNotOptimize(m.GetRealtimeUsers());
  state.SetItemsProcessed(state.iterations() * meter::kUsersMax);
}
BENCHMARK(BM_GetRealtimeUsers7000);

}  // namespace
