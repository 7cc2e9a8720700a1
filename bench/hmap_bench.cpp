// The agent's tables: MapValue entries, the open-transaction table, the
// statistics counters and the text dictionary's sets. Targets: no allocation
// on a lookup, none on a put of an existing key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// The open-transaction table: a transaction starts (put), its packs find it
// (get), it ends (remove); 5000 stay open. Optionally with a thread that
// keeps walking the table's values, as the active-transaction reports do,
// without ever pausing. range(1) 1: every transaction has a context of its
// own (taken from a pool, as the tracer's are); 0: all share one value, so
// that the walker and the table contend for one reference count as well.
// The walker counts in a local and the flags sit in cache lines of their
// own, so that the benchmark's bookkeeping shares no line with the timed loop.
// The two threads contend for the lines of the table, its nodes and the
// values' counts, so the cost with the walker depends on how far apart the
// cores they land on are (a line moves between two cores of one complex
// several times faster than between complexes).
void BM_OpenTransactionCycle(benchmark::State& state) {
  const bool with_walker = state.range(0) != 0;
  const bool own_values = state.range(1) != 0;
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
  std::thread walker;
  if (with_walker) {
    walker = std::thread([&] {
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
  }
  int64_t next = 5000;
  for (auto _ : state) {
    const int64_t id = next++;
    table->Put(id, context(id));
    benchmark::DoNotOptimize(table->Get(id));
    benchmark::DoNotOptimize(table->Get(id - 2500));
    benchmark::DoNotOptimize(table->Remove(id - 5000));
  }
  flag.stop.store(true);
  if (walker.joinable()) walker.join();
  state.counters["walked"] = double(count.walked.load());
  // The walker's pace, elements a second: a walk held back by the table's
  // lock must still make headway.
  state.counters["walk_rate"] =
      benchmark::Counter(double(count.walked.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenTransactionCycle)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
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
