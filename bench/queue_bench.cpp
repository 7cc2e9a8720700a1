// Hand-over queues: throughput from one and from three producers to one
// consumer, put-to-take latency of a waiting consumer, and PutForce into a
// full queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/util/queue/request_double_queue.h"
#include "commonlib/util/queue/request_queue.h"

namespace {

using vondle::queue::RequestDoubleQueue;
using vondle::queue::RequestQueue;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Producers put kItems values in total; the benchmark thread takes them with
// timed takes, as the agent's workers do.
void BM_QueueProducersToOneConsumer(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kItems = 200000;
  RequestQueue<int64_t> q(2048);
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&q, producers] {
        for (int i = 0; i < kItems / producers; ++i) {
          while (!q.Put(i + 1)) std::this_thread::yield();  // full: back off
        }
      });
    }
    int taken = 0;
    const int want = (kItems / producers) * producers;
    while (taken < want) {
      if (q.GetTimeout(1000) != 0) ++taken;
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["allocs/item"] =
      benchmark::Counter(static_cast<double>(bench::AllocCount() - allocs_before) /
                         (static_cast<double>(state.iterations()) * kItems));
}
BENCHMARK(BM_QueueProducersToOneConsumer)
    ->Arg(1)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Ping-pong: the consumer waits in GetTimeout on an empty queue; each item
// carries its put time, and the consumer answers before the next put.
void BM_QueuePutToTakeLatency(benchmark::State& state) {
  RequestQueue<int64_t> to_consumer(16), back(16);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total_ns{0}, count{0};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const int64_t put_at = to_consumer.GetTimeout(100);
      if (put_at == 0) continue;
      total_ns.fetch_add(NowNanos() - put_at, std::memory_order_relaxed);
      count.fetch_add(1, std::memory_order_relaxed);
      back.Put(1);
    }
  });
  for (auto _ : state) {
    to_consumer.Put(NowNanos());
    while (back.GetTimeout(1000) == 0) {
    }
  }
  stop = true;
  consumer.join();
  state.counters["put_to_take_ns"] =
      benchmark::Counter(static_cast<double>(total_ns.load()) /
                         static_cast<double>(std::max<int64_t>(count.load(), 1)));
}
BENCHMARK(BM_QueuePutToTakeLatency)->UseRealTime();

void BM_QueuePutForceOverflow(benchmark::State& state) {
  RequestQueue<int64_t> q(1024);
  int64_t dropped = 0;
  q.Overflowed = [&dropped](int64_t) { ++dropped; };
  for (int i = 0; i < 1024; ++i) q.Put(i + 1);
  const uint64_t allocs_before = bench::AllocCount();
  int64_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(q.PutForce(++v));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["dropped/item"] =
      benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QueuePutForceOverflow);

// The send queue's pattern: puts on both lanes, one taker, lane 1 first.
void BM_DoubleQueuePutTake(benchmark::State& state) {
  RequestDoubleQueue<int64_t> q(512, 1024);
  int64_t v = 0;
  for (auto _ : state) {
    q.Put2(++v);
    q.Put1(++v);
    benchmark::DoNotOptimize(q.GetNoWait());
    benchmark::DoNotOptimize(q.GetNoWait());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DoubleQueuePutTake);

}  // namespace
