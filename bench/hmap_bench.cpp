// The agent's tables: MapValue entries, the open-transaction table, the
// statistics counters and the text dictionary's sets. Targets: no allocation
// on a lookup, none on a put of an existing key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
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

template <typename Map, typename KeyOf>
void FillMap(Map& m, int64_t n, KeyOf key_of, const Value& v) {
  for (int64_t i = 0; i < n; ++i) m.Put(key_of(i), v);
}

void BM_StringKeyGetHit(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto keys = TextKeys(n, kHit);
  StringKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, v);
  size_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_StringKeyGetHit)->Arg(100)->Arg(5000)->Arg(100000);

void BM_StringKeyGetMiss(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto keys = TextKeys(n, kHit);
  const auto misses = TextKeys(n, kMiss);
  StringKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, v);
  size_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(misses[i]));
    if (++i == misses.size()) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_StringKeyGetMiss)->Arg(100)->Arg(5000)->Arg(100000);

void BM_StringKeyPutExisting(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto keys = TextKeys(n, kHit);
  StringKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, v);
  size_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Put(keys[i], v));
    if (++i == keys.size()) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_StringKeyPutExisting)->Arg(100)->Arg(5000)->Arg(100000);

// A new key appended and the oldest removed: the size stays n.
void BM_StringKeyPutNewRemoveFirst(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto keys = TextKeys(2 * n, kHit);
  StringKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, v);
  size_t i = static_cast<size_t>(n);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    m.Put(keys[i], v);
    benchmark::DoNotOptimize(m.RemoveFirst());
    if (++i == keys.size()) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_StringKeyPutNewRemoveFirst)->Arg(100)->Arg(5000)->Arg(100000);

// Remove of a present key, then its put back at the end.
void BM_StringKeyRemovePut(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto keys = TextKeys(n, kHit);
  StringKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [&](int64_t i) -> std::string_view { return keys[static_cast<size_t>(i)]; }, v);
  size_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Remove(keys[i]));
    m.Put(keys[i], v);
    if (++i == keys.size()) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_StringKeyRemovePut)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyGetHit(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i * 7919; }, v);
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(i * 7919));
    if (++i == n) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyGetHit)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyGetMiss(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i * 7919; }, v);
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(i * 7919 + 1));
    if (++i == n) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyGetMiss)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyPutExisting(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i * 7919; }, v);
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Put(i * 7919, v));
    if (++i == n) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyPutExisting)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyPutNewRemoveFirst(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i; }, v);
  int64_t next = n;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    m.Put(next++, v);
    benchmark::DoNotOptimize(m.RemoveFirst());
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyPutNewRemoveFirst)->Arg(100)->Arg(5000)->Arg(100000);

void BM_LongKeyRemovePut(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i * 7919; }, v);
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Remove(i * 7919));
    m.Put(i * 7919, v);
    if (++i == n) i = 0;
  }
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyRemovePut)->Arg(100)->Arg(5000)->Arg(100000);

// A full bounded map: every put of a new key evicts the oldest.
void BM_LongKeyPutIntoFullBoundedMap(benchmark::State& state) {
  const int64_t n = state.range(0);
  LongKeyLinkedMap<Value> m;
  m.SetMax(n);
  const Value v = std::make_shared<int>(1);
  FillMap(
      m, n, [](int64_t i) { return i; }, v);
  int64_t next = n;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) m.Put(next++, v);
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LongKeyPutIntoFullBoundedMap)->Arg(5000);

// The open-transaction table: a transaction starts (put), its packs find it
// (get), it ends (remove); 5000 stay open. Optionally with a thread that
// keeps walking the table, as the active-transaction reports do.
void BM_OpenTransactionCycle(benchmark::State& state) {
  const bool with_walker = state.range(0) != 0;
  auto table = NewLongKeyLinkedMap<Value>(101, 0.75f);
  table->SetMax(10000);
  const Value v = std::make_shared<int>(1);
  for (int64_t i = 0; i < 5000; ++i) table->Put(i, v);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> walked{0};
  std::thread walker;
  if (with_walker) {
    walker = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto values = table->Values();
        while (values->HasMoreElements()) {
          benchmark::DoNotOptimize(values->NextElement());
          walked.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  int64_t next = 5000;
  for (auto _ : state) {
    const int64_t id = next++;
    table->Put(id, v);
    benchmark::DoNotOptimize(table->Get(id));
    benchmark::DoNotOptimize(table->Get(id - 2500));
    benchmark::DoNotOptimize(table->Remove(id - 5000));
  }
  stop.store(true);
  if (walker.joinable()) walker.join();
  state.counters["walked"] = double(walked.load());
}
BENCHMARK(BM_OpenTransactionCycle)->Arg(0)->Arg(1)->UseRealTime();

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
