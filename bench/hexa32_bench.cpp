// Base-32 identifier texts, both ways.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/util/hexa32/hexa32.h"

namespace {

std::vector<int64_t> Values() {
  std::mt19937_64 gen(3);
  std::vector<int64_t> v(1024);
  // The right shift by 0 to 39 bits spreads the magnitudes, so that short and long texts both
  // occur; it acts on a signed value, so negatives stay negative. The fixed seed gives both
  // benchmarks the same values.
  for (auto& x : v) x = static_cast<int64_t>(gen()) >> (gen() % 40);
  return v;
}

void BM_Hexa32ToString32(benchmark::State& state) {
  const auto values = Values();
  size_t i = 0;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vondle::hexa32::ToString32(values[i]));
    // The mask wraps 1023 to 0, which works only while the value count is the power of two 1024.
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Hexa32ToString32);

void BM_Hexa32ToLong32(benchmark::State& state) {
  std::vector<std::string> texts;
  // Formatted ahead of the loop, so that only parsing is timed.
  for (int64_t v : Values()) texts.push_back(vondle::hexa32::ToString32(v));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vondle::hexa32::ToLong32(texts[i]));
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hexa32ToLong32);

}  // namespace
