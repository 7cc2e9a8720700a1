// The agent clock and the calendar texts: every profiler report, pack and
// record reads Now(); log lines and pack diagnostics format TimeStamp.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/dateutil/sync_time_ticker.h"

namespace {

using namespace vondle::dateutil;

void BM_NowSystemClock(benchmark::State& state) {
  const bool was_on = IsSyncTime();
  StopSyncTime();
  for (auto _ : state) benchmark::DoNotOptimize(Now());
  if (was_on) StartSyncTime();
}
BENCHMARK(BM_NowSystemClock);

void BM_NowCachedClock(benchmark::State& state) {
  const bool was_on = IsSyncTime();
  StartSyncTime();
  for (auto _ : state) benchmark::DoNotOptimize(Now());
  if (!was_on) StopSyncTime();
}
BENCHMARK(BM_NowCachedClock);

// Many threads reading the cached clock at once: one shared word.
void BM_NowCachedClockThreads(benchmark::State& state) {
  if (state.thread_index() == 0) StartSyncTime();
  for (auto _ : state) benchmark::DoNotOptimize(Now());
  if (state.thread_index() == 0) StopSyncTime();
}
BENCHMARK(BM_NowCachedClockThreads)->Threads(4);

void BM_TimeStamp(benchmark::State& state) {
  int64_t t = 1709211907005;  // 2024-02-29 13:05:07.005
  (void)TimeStamp(t);         // build the calendar outside the loop
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TimeStamp(t));
    t += 997;
  }
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TimeStamp);

void BM_AppendTimestamp(benchmark::State& state) {
  int64_t t = 1709211907005;
  const DateTimeHelper& h = GetHelper();
  std::string out;
  out.reserve(64);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    out.clear();
    h.AppendTimestamp(out, t);
    benchmark::DoNotOptimize(out.data());
    t += 997;
  }
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AppendTimestamp);

void BM_GetFiveMinUnit(benchmark::State& state) {
  int64_t t = 1709211907005;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetFiveMinUnit(t));
    t += 997;
  }
}
BENCHMARK(BM_GetFiveMinUnit);

void BM_BuildCalendar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(newDateTimeHelper(""));
}
BENCHMARK(BM_BuildCalendar)->Unit(benchmark::kMillisecond);

}  // namespace
