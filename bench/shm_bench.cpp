// The shared-memory task's pass (every 200 ms, against the PHP extension's
// workers, which wait while the agent holds the block's lock). Targets:
// the lock held under 50 us per pass at p99, passes within 20 ms of their
// schedule, and no allocation per pass once the block is open.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/task_active_stat_shm.h"
#include "app/agent/data/sink.h"
#include "null_sink.h"
#include "platform/shm/shared_block.h"

namespace {

using namespace vondle;
using Steady = std::chrono::steady_clock;

using NullSink = vondle::benchsupport::NullSink;

// A key of this process's own, its objects removed at the end.
struct BenchKey {
  int64_t key = 1900000000 + ::getpid();
  BenchKey() { Unlink(); }
  ~BenchKey() { Unlink(); }
  void Unlink() const {
    shm::UnlinkShm(shm::ShmDataName(key));
    shm::UnlinkShm(shm::ShmLockName(key));
  }
};

std::unique_ptr<agentconfig::StaticConfigSource> Source(int64_t key, int interval_ms = 200) {
  auto s = std::make_unique<agentconfig::StaticConfigSource>(agentconfig::ConfigFromText(
      "vondle.shm_key=" + std::to_string(key) +
          "\nvondle.ext.active_stack_shm_time_interval=" + std::to_string(interval_ms) + "\n",
      4));
  s->OID = 4242;
  return s;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// The hold of one pass: lock, read, write, unlock.
void BM_ShmPassHold(benchmark::State& state) {
  BenchKey key;
  auto source = Source(key.key);
  NullSink sink;
  counter::TaskActiveStatShm task(*source, sink);
  task.processShm();  // opens the block
  std::vector<double> holds;
  holds.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    if (task.mutexLock()) {
      task.read();
      task.write(false);
      task.mutexUnlock();
    }
    const auto t1 = Steady::now();
    if (holds.size() < holds.capacity()) {
      holds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  state.counters["hold_p50_us"] = Percentile(holds, 0.50);
  state.counters["hold_p99_us"] = Percentile(holds, 0.99);
  state.counters["hold_max_us"] = holds.empty() ? 0 : holds.back();
}
BENCHMARK(BM_ShmPassHold);

// The agent's lock alone: the attempt (with the registration of the
// thread's own robust-list head) and the release (with the C library's
// head registered again).
void BM_ShmLockRoundTrip(benchmark::State& state) {
  BenchKey key;
  shm::SharedBlock block;
  if (!block.Open(key.key, {}).error.empty()) {
    state.SkipWithError("open failed");
    return;
  }
  shm::ProcessLock lock = block.Lock();
  for (auto _ : state) {
    if (!lock.TryLock().Held()) {
      state.SkipWithError("lock failed");
      return;
    }
    lock.Unlock();
  }
}
BENCHMARK(BM_ShmLockRoundTrip);

// A whole pass as the block thread runs it, in steady state.
void BM_ShmPassAllocs(benchmark::State& state) {
  BenchKey key;
  auto source = Source(key.key);
  NullSink sink;
  counter::TaskActiveStatShm task(*source, sink);
  task.processShm();
  task.processShm();
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) task.processShm();
  state.counters["allocs/pass"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShmPassAllocs);

// The block thread at its default 200 ms: how far each pass lands from
// 200 ms after the one before, seen through the heartbeat it writes.
void BM_ShmPassJitter(benchmark::State& state) {
  BenchKey key;
  auto source = Source(key.key);
  NullSink sink;
  std::vector<double> gaps;
  for (auto _ : state) {
    auto task = counter::NewTaskActiveStatShm(*source, sink);
    shm::SharedBlock view;
    shm::BlockOpenOptions o;
    o.create = false;
    o.initialise_lock = false;
    const auto open_deadline = Steady::now() + std::chrono::seconds(5);
    while (!view.IsOpen() && Steady::now() < open_deadline) {
      view.Open(key.key, o);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t last_beat = 0;
    Steady::time_point last_seen{};
    const auto end = Steady::now() + std::chrono::milliseconds(4200);
    while (view.IsOpen() && Steady::now() < end) {
      const uint64_t beat = shm::DecodeShmData(view.Bytes()).CurrentTime;
      if (beat != 0 && beat != last_beat) {
        const auto now = Steady::now();
        if (last_beat != 0) {
          gaps.push_back(
              std::abs(std::chrono::duration<double, std::milli>(now - last_seen).count() - 200.0));
        }
        last_beat = beat;
        last_seen = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    task->Stop();
  }
  state.counters["passes"] = static_cast<double>(gaps.size());
  state.counters["jitter_p99_ms"] = Percentile(gaps, 0.99);
  state.counters["jitter_max_ms"] = gaps.empty() ? 0 : gaps.back();
}
BENCHMARK(BM_ShmPassJitter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
