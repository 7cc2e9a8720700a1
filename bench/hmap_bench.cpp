// The agent's tables: MapValue entries, the open-transaction table, the
// statistics counters and the text dictionary's sets. Targets: no allocation
// on a lookup, none on a put of an existing key.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/hmap/int_int_linked_map.h"
#include "commonlib/util/hmap/int_int_map.h"
#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/long_key_linked_map.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace {

using namespace vondle::hmap;
using Value = std::shared_ptr<int>;

void AllocsPerItem(benchmark::State& state, uint64_t before) {
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}

std::vector<std::string> TextKeys(int64_t n, const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

// Text keys of a typical length (service and SQL parameter names).
constexpr const char* kHit = "request.header.";
constexpr const char* kMiss = "response.field.";

// Fills m with the keys key_of(0) .. key_of(n - 1), n = range(0), then times
// op(m, i, v) with i counting from `first` and starting over at `wrap`.
template <typename Map, typename KeyOf, typename Op>
void TimeOnFilled(benchmark::State& state, Map& m, KeyOf key_of, int64_t first, int64_t wrap,
                  Op op) {
  const int64_t n = state.range(0);
  const Value v = std::make_shared<int>(1);
  for (int64_t i = 0; i < n; ++i) m.Put(key_of(i), v);
  int64_t i = first;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    op(m, i, v);
    if (++i == wrap) i = 0;
  }
  AllocsPerItem(state, before);
}

// The same, over a StringKeyLinkedMap filled from keys.
template <typename Op>
void TimeOnTextMap(benchmark::State& state, const std::vector<std::string>& keys, int64_t first,
                   Op op) {
  StringKeyLinkedMap<Value> m;
  TimeOnFilled(
      state, m, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, first,
      static_cast<int64_t>(keys.size()), op);
}

void BM_StringKeyGetHit(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), kHit);
  TimeOnTextMap(state, keys, 0, [&](auto& map, int64_t i, const Value&) {
    benchmark::DoNotOptimize(map.Get(keys[static_cast<size_t>(i)]));
  });
}
BENCHMARK(BM_StringKeyGetHit)->Arg(100)->Arg(5000)->Arg(100000);

void BM_StringKeyGetMiss(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), kHit);
  const auto misses = TextKeys(state.range(0), kMiss);
  TimeOnTextMap(state, keys, 0, [&](auto& map, int64_t i, const Value&) {
    benchmark::DoNotOptimize(map.Get(misses[static_cast<size_t>(i)]));
  });
}
BENCHMARK(BM_StringKeyGetMiss)->Arg(100)->Arg(5000)->Arg(100000);

void BM_StringKeyPutExisting(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), kHit);
  TimeOnTextMap(state, keys, 0, [&](auto& map, int64_t i, const Value& v) {
    benchmark::DoNotOptimize(map.Put(keys[static_cast<size_t>(i)], v));
  });
}
BENCHMARK(BM_StringKeyPutExisting)->Arg(100)->Arg(5000)->Arg(100000);

// A new key appended and the oldest removed: the size stays n.
void BM_StringKeyPutNewRemoveFirst(benchmark::State& state) {
  const auto keys = TextKeys(2 * state.range(0), kHit);
  TimeOnTextMap(state, keys, state.range(0), [&](auto& map, int64_t i, const Value& v) {
    map.Put(keys[static_cast<size_t>(i)], v);
    benchmark::DoNotOptimize(map.RemoveFirst());
  });
}
BENCHMARK(BM_StringKeyPutNewRemoveFirst)->Arg(100)->Arg(5000)->Arg(100000);

// Remove of a present key, then its put back at the end.
void BM_StringKeyRemovePut(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), kHit);
  TimeOnTextMap(state, keys, 0, [&](auto& map, int64_t i, const Value& v) {
    benchmark::DoNotOptimize(map.Remove(keys[static_cast<size_t>(i)]));
    map.Put(keys[static_cast<size_t>(i)], v);
  });
}
BENCHMARK(BM_StringKeyRemovePut)->Arg(100)->Arg(5000)->Arg(100000);

// Keys spread over the table, and keys between them that miss.
int64_t Spread(int64_t i) { return i * 7919; }
int64_t Dense(int64_t i) { return i; }
constexpr int64_t kNoWrap = INT64_MAX;

void BM_LongKeyGetHit(benchmark::State& state) {
  LongKeyLinkedMap<Value> m;
  TimeOnFilled(state, m, Spread, 0, state.range(0), [](auto& map, int64_t i, const Value&) {
    benchmark::DoNotOptimize(map.Get(Spread(i)));
  });
}
BENCHMARK(BM_LongKeyGetHit)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyGetMiss(benchmark::State& state) {
  LongKeyLinkedMap<Value> m;
  TimeOnFilled(state, m, Spread, 0, state.range(0), [](auto& map, int64_t i, const Value&) {
    benchmark::DoNotOptimize(map.Get(Spread(i) + 1));
  });
}
BENCHMARK(BM_LongKeyGetMiss)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyPutExisting(benchmark::State& state) {
  LongKeyLinkedMap<Value> m;
  TimeOnFilled(state, m, Spread, 0, state.range(0), [](auto& map, int64_t i, const Value& v) {
    benchmark::DoNotOptimize(map.Put(Spread(i), v));
  });
}
BENCHMARK(BM_LongKeyPutExisting)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyPutNewRemoveFirst(benchmark::State& state) {
  LongKeyLinkedMap<Value> m;
  TimeOnFilled(state, m, Dense, state.range(0), kNoWrap, [](auto& map, int64_t i, const Value& v) {
    map.Put(i, v);
    benchmark::DoNotOptimize(map.RemoveFirst());
  });
}
BENCHMARK(BM_LongKeyPutNewRemoveFirst)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyRemovePut(benchmark::State& state) {
  LongKeyLinkedMap<Value> m;
  TimeOnFilled(state, m, Spread, 0, state.range(0), [](auto& map, int64_t i, const Value& v) {
    benchmark::DoNotOptimize(map.Remove(Spread(i)));
    map.Put(Spread(i), v);
  });
}
BENCHMARK(BM_LongKeyRemovePut)->Arg(100)->Arg(5000)->Arg(100000);

// A full bounded map: every put of a new key evicts the oldest.
void BM_LongKeyPutIntoFullBoundedMap(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  m.SetMax(n);
  TimeOnFilled(state, m, Dense, n, kNoWrap,
               [](auto& map, int64_t i, const Value& v) { map.Put(i, v); });
}
BENCHMARK(BM_LongKeyPutIntoFullBoundedMap)->Arg(5000);

// The two threads of the open-transaction benchmark run on two fixed
// processors, so that its rows compare like with like: how much a walk
// costs the table's writers depends mostly on how far apart their cores are
// (a cache line moves between two cores of one complex several times faster
// than between complexes, and a virtual machine's processors may sit
// anywhere). VONDLE_BENCH_CPUS="a,b" names them; by default the first and
// the last processor the benchmark may run on.
struct CpuPair {
  int writer = -1;
  int walker = -1;
};

CpuPair PickCpus() {
  CpuPair p;
  if (const char* env = std::getenv("VONDLE_BENCH_CPUS")) {
    if (std::sscanf(env, "%d,%d", &p.writer, &p.walker) == 2) return p;
    p = {};
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (p.writer < 0) {
      p.writer = c;
    } else {
      p.walker = c;
    }
  }
  if (p.walker < 0) p.writer = -1;
  return p;
}

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Restores the calling thread's processors when the benchmark ends.
class PinnedHere {
 public:
  explicit PinnedHere(int cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    PinTo(cpu);
  }
  ~PinnedHere() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// The time a cache line takes to move from one of the two processors to the
// other, in nanoseconds (half a round trip of a flag between them).
double LineTransferNs(const CpuPair& cpus) {
  struct alignas(64) Flag {
    std::atomic<int64_t> v{0};
  } flag;
  constexpr int64_t kTrips = 20000;
  std::thread peer([&] {
    PinTo(cpus.walker);
    for (int64_t i = 0; i < kTrips; ++i) {
      while (flag.v.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      flag.v.store(2 * i + 2, std::memory_order_release);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < kTrips; ++i) {
    flag.v.store(2 * i + 1, std::memory_order_release);
    while (flag.v.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  peer.join();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(2 * kTrips);
}

// The walker's pace in the last table-walk row of each value kind, which the
// floor row then keeps.
double g_walk_pace[2] = {10e6, 10e6};

// The open-transaction table: a transaction starts (put), its packs find it
// (get), it ends (remove); 5000 stay open. range(0) says what runs beside
// it: 0 nothing; 1 a thread that keeps walking the table's values, as the
// active-transaction reports do, without ever pausing; 2 the floor under
// row 1: a thread that copies the same values at the pace row 1's walk had,
// without the table, which is what any walk at that pace costs the table's
// users whatever the table does (the copies take the values' reference
// counts, which the puts and removals take too). range(1) 1: every
// transaction has a context of its own (taken from a pool, as the tracer's
// are); 0: all share one value, so that every copy contends for one
// reference count.
// The walker counts in a local and the flags sit in cache lines of their
// own, so that the benchmark's bookkeeping shares no line with the timed
// loop. `line_ns` is the time a cache line takes between the two processors.
void BM_OpenTransactionCycle(benchmark::State& state) {
  const int64_t beside = state.range(0);
  const bool own_values = state.range(1) != 0;
  const CpuPair cpus = PickCpus();
  // Pinned first: the transfer is measured from the writer's processor. Two
  // threads spinning on one processor would take turns by time slices.
  PinnedHere pinned(cpus.writer);
  state.counters["line_ns"] =
      cpus.writer >= 0 && cpus.writer != cpus.walker ? LineTransferNs(cpus) : 0.0;
  auto table = NewLongKeyLinkedMap<Value>(101, 0.75f);
  table->SetMax(10000);
  std::vector<Value> contexts(10000);
  for (auto& c : contexts) c = std::make_shared<int>(1);
  const Value shared = contexts[0];
  auto context = [&](int64_t id) -> const Value& {
    return own_values ? contexts[static_cast<size_t>(id % 10000)] : shared;
  };
  for (int64_t i = 0; i < 5000; ++i) table->Put(i, context(i));
  struct alignas(64) Flag {
    std::atomic<bool> stop{false};
  } flag;
  struct alignas(64) Count {
    std::atomic<int64_t> walked{0};
  } count;
  const double pace = g_walk_pace[own_values ? 1 : 0];
  std::thread walker;
  if (beside == 1) {
    walker = std::thread([&] {
      PinTo(cpus.walker);
      int64_t walked = 0;
      while (!flag.stop.load(std::memory_order_relaxed)) {
        auto values = table->Values();
        while (values->HasMoreElements()) {
          benchmark::DoNotOptimize(values->NextElement());
          ++walked;
        }
      }
      count.walked.store(walked);
    });
  } else if (beside == 2) {
    walker = std::thread([&] {
      PinTo(cpus.walker);
      int64_t walked = 0;
      const auto start = std::chrono::steady_clock::now();
      const double ns_each = 1e9 / pace;
      while (!flag.stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < contexts.size(); ++i) {
          Value copy = own_values ? contexts[i] : shared;
          benchmark::DoNotOptimize(copy);
          if (++walked % 32 != 0) continue;
          while (std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                     .count() < double(walked) * ns_each) {
          }
        }
      }
      count.walked.store(walked);
    });
  }
  int64_t next = 5000;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int64_t id = next++;
    table->Put(id, context(id));
    benchmark::DoNotOptimize(table->Get(id));
    benchmark::DoNotOptimize(table->Get(id - 2500));
    benchmark::DoNotOptimize(table->Remove(id - 5000));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flag.stop.store(true);
  if (walker.joinable()) walker.join();
  // The walker's pace, elements a second: a walk held back by the table's
  // lock must still make headway.
  const double rate = seconds > 0 ? double(count.walked.load()) / seconds : 0.0;
  state.counters["walk_rate"] = rate;
  if (beside == 1 && rate > 0) g_walk_pace[own_values ? 1 : 0] = rate;
}
BENCHMARK(BM_OpenTransactionCycle)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"beside", "own"})
    ->UseRealTime();

// One walk of the values of a table of range(0) entries, with nothing else
// running: the walk's own cost per element.
void BM_LongKeyWalkValues(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  for (int64_t i = 0; i < n; ++i) m.Put(i, std::make_shared<int>(1));
  for (auto _ : state) {
    auto values = m.Values();
    while (values->HasMoreElements()) benchmark::DoNotOptimize(values->NextElement());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LongKeyWalkValues)->Arg(5000);

// A Put issued while another thread clears a table of 1 000 000 entries (a
// reporter's table at a period boundary): Clear holds the lock for constant
// time, then for slices of the bucket array, and frees the entries after it. Reports the longest
// Put seen while the Clear ran, the 99th percentile of those Puts (the longest can be a preemption
// or the allocator's own lock, which the Clear's frees take too), and the Clear's own time.
void BM_PutDuringClear(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kEntries = 1000000;
  double worst_put_us = 0, clear_ms = 0;
  int64_t puts = 0;
  std::vector<double> waits;
  for (auto _ : state) {
    state.PauseTiming();
    LongKeyLinkedMap<Value> m;
    for (int64_t i = 0; i < kEntries; ++i) m.Put(i, std::make_shared<int>(1));
    std::atomic<bool> started{false}, finished{false};
    state.ResumeTiming();
    std::thread clearer([&] {
      started.store(true);
      const auto t0 = Clock::now();
      m.Clear();
      clear_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      finished.store(true);
    });
    while (!started.load()) {
    }
    int64_t id = kEntries;
    while (!finished.load()) {
      const auto t0 = Clock::now();
      m.Put(id++, nullptr);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      worst_put_us = std::max(worst_put_us, us);
      if (waits.size() < 10000000) waits.push_back(us);
      ++puts;
    }
    clearer.join();
    state.PauseTiming();
    m.Clear();
    state.ResumeTiming();
  }
  std::sort(waits.begin(), waits.end());
  state.counters["p99_put_us"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  state.counters["worst_put_us"] = worst_put_us;
  state.counters["clear_ms"] = clear_ms;
  state.counters["puts_during"] = double(puts);
}
BENCHMARK(BM_PutDuringClear)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of a MapValue: a map of 10 entries made, filled, walked, freed.
void BM_SmallMapLifecycle(benchmark::State& state) {
  const auto keys = TextKeys(10, "field");
  const Value v = std::make_shared<int>(1);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    StringKeyLinkedMap<Value> m;
    for (const auto& k : keys) m.Put(k, v);
    auto e = m.Entries();
    while (e->HasMoreElements()) benchmark::DoNotOptimize(e->NextElement());
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_SmallMapLifecycle);

void BM_IntIntLinkedMapAdd(benchmark::State& state) {
  IntIntLinkedMap m;
  for (int32_t k = 0; k < 1000; ++k) m.Add(k * 31, 1);
  int32_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Add((i % 1000) * 31, 1));
    ++i;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_IntIntLinkedMapAdd);

void BM_IntLinkedSetContains(benchmark::State& state) {
  IntLinkedSet s;
  s.SetMax(2000);
  for (int32_t k = 0; k < 2000; ++k) s.Put(k * 2654435761u);
  int32_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Contains(static_cast<int32_t>((i % 4000) * 2654435761u)));
    ++i;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_IntLinkedSetContains);

void BM_IntIntMapToBytes(benchmark::State& state) {
  IntIntMap m;
  for (int32_t k = 0; k < 1000; ++k) m.Put(k * 7 - 3000, k * 100);
  vondle::io::DataOutputX out(16384);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    out.Clear();
    m.ToBytes(out);
    benchmark::DoNotOptimize(out.Size());
  }
  AllocsPerItem(state, before);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_IntIntMapToBytes);

}  // namespace
