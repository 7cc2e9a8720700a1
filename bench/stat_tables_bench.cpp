// The statistics tables: one feeding operation on known keys (the steady
// state of a period), and a flush of full tables with a feeder beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"
#include "null_sink.h"

namespace {

using namespace vondle;

using NullSink = vondle::benchsupport::NullSink;

struct Rig {
  NullSink sink;
  trace::TracerConfigStore conf;
  dateutil::ManualClock clock{1705320000000};
  stat::Tables tables{sink, conf, clock};
};

constexpr int kKeys = 64;

void Report(benchmark::State& state, uint64_t allocs_before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}

void BM_StatAddSqlTime(benchmark::State& state) {
  Rig r;
  for (int k = 1; k <= kKeys; ++k) r.tables.Sql.AddSqlTime(7, 3, k, 10, false);
  int k = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    r.tables.Sql.AddSqlTime(7, 3, k + 1, 12, false);
    k = (k + 1) % kKeys;
  }
  Report(state, before);
}
BENCHMARK(BM_StatAddSqlTime);

void BM_StatAddHttpcTime(benchmark::State& state) {
  Rig r;
  for (int k = 1; k <= kKeys; ++k) r.tables.Httpc.AddHttpcTime(7, k, 5, 443, 10, false);
  int k = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    r.tables.Httpc.AddHttpcTime(7, k + 1, 5, 443, 12, false);
    k = (k + 1) % kKeys;
  }
  Report(state, before);
}
BENCHMARK(BM_StatAddHttpcTime);

void BM_StatAddError(benchmark::State& state) {
  Rig r;
  std::vector<stat::ErrorThrowable> errors(kKeys);
  for (int k = 0; k < kKeys; ++k) {
    errors[static_cast<size_t>(k)].ErrorClassName = "System.Exception" + std::to_string(k);
    r.tables.Error.AddError(errors[static_cast<size_t>(k)], "the message", 7, true);
  }
  size_t k = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.tables.Error.AddError(errors[k], "the message", 7, true));
    k = (k + 1) % errors.size();
  }
  Report(state, before);
}
BENCHMARK(BM_StatAddError);

void BM_StatTranxUpdate(benchmark::State& state) {
  Rig r;
  stat::TranxSample s;
  s.Elapsed = 120;
  s.Apdex = 2;
  s.SqlCount = 3;
  s.SqlTime = 40;
  for (int k = 1; k <= kKeys; ++k) r.tables.Tranx.Add(k, s);
  int k = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // The profile worker's update with its sampling test, as one call.
    bool sample = false;
    r.tables.Tranx.GetService(k + 1, [&](stat::TranxEntry& e) {
      e.Add(s);
      sample = !e.Profiled;
      e.Profiled = true;
    });
    benchmark::DoNotOptimize(sample);
    k = (k + 1) % kKeys;
  }
  Report(state, before);
}
BENCHMARK(BM_StatTranxUpdate);

// The call times of a feeder in one phase: power-of-two buckets of
// nanoseconds, and the longest.
struct Latencies {
  std::atomic<uint64_t> bucket[40] = {};
  std::atomic<int64_t> longest{0};

  void Add(int64_t ns) {
    int b = 0;
    while (b < 39 && (int64_t{1} << (b + 1)) <= ns) ++b;
    bucket[b].fetch_add(1, std::memory_order_relaxed);
    int64_t seen = longest.load(std::memory_order_relaxed);
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
  }
  // The upper end of the bucket that holds quantile q, in microseconds.
  double QuantileUs(double q) const {
    uint64_t total = 0;
    for (const auto& b : bucket) total += b.load();
    uint64_t acc = 0;
    for (int i = 0; i < 40; ++i) {
      acc += bucket[i].load();
      if (static_cast<double>(acc) >= q * static_cast<double>(total)) {
        return static_cast<double>(int64_t{1} << (i + 1)) / 1000.0;
      }
    }
    return 0;
  }
};

// A flush of full tables: 5000 services, 5000 statements, 5000 HTTP-call
// targets and 10000 client addresses. A feeder adds to known statements all
// the while. "max_wait_us" and "p999_us" are the longest and the 99.9th
// percentile of its calls during the flushes; "quiet_*" the same over equally
// long windows just before each flush, without one (what the machine's
// scheduling alone costs).
void BM_StatFlushFullTables(benchmark::State& state) {
  Rig r;
  stat::TranxSample s;
  s.Elapsed = 100;
  std::atomic<bool> stop{false};
  // 0: filling (not counted), 1: quiet window, 2: flush.
  std::atomic<int> phase{0};
  Latencies quiet;
  Latencies flush;
  std::thread feeder([&] {
    int k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int ph = phase.load(std::memory_order_relaxed);
      const auto t0 = std::chrono::steady_clock::now();
      r.tables.Sql.AddSqlTime(7, 1, k + 1, 5, false);
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
      if (ph == 1 && phase.load(std::memory_order_relaxed) == 1) quiet.Add(ns);
      if (ph == 2 && phase.load(std::memory_order_relaxed) == 2) flush.Add(ns);
      k = (k + 1) % 5000;
    }
  });
  int64_t now = 1705320000000;
  auto window = std::chrono::milliseconds(10);
  for (auto _ : state) {
    state.PauseTiming();
    phase.store(0);
    for (int k = 1; k <= 5000; ++k) {
      r.tables.Tranx.Add(k, s);
      r.tables.Sql.AddSqlTime(k, 1, k, 5, false);
      r.tables.Httpc.AddHttpcTime(k, k, 2, 80, 5, false);
    }
    for (int a = 1; a <= 10000; ++a) r.tables.RemoteIp.IncRemoteIp(a);
    phase.store(1);
    std::this_thread::sleep_for(window);
    phase.store(2);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    now += 300000;
    r.tables.SendAll(now);
    window = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - t0) +
             std::chrono::milliseconds(1);
    phase.store(0);
  }
  stop.store(true);
  feeder.join();
  state.counters["max_wait_us"] = static_cast<double>(flush.longest.load()) / 1000.0;
  state.counters["p999_us"] = flush.QuantileUs(0.999);
  state.counters["quiet_max_us"] = static_cast<double>(quiet.longest.load()) / 1000.0;
  state.counters["quiet_p999_us"] = quiet.QuantileUs(0.999);
}
BENCHMARK(BM_StatFlushFullTables)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
