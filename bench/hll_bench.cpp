// The real-time user sketch: offers of user ids and the estimate.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/util/hll/hyper_log_log.h"

namespace {

using vondle::hll::NewHyperLogLogInt;

// The seed is fixed, so runs are repeatable and a shorter list is a prefix of a longer one.
std::vector<int64_t> Ids(size_t n) {
  std::mt19937_64 gen(1);
  std::vector<int64_t> ids(n);
  for (auto& id : ids) id = static_cast<int64_t>(gen());
  return ids;
}

void BM_HllOfferLong(benchmark::State& state) {
  auto h = NewHyperLogLogInt(10);
  const std::vector<int64_t> ids = Ids(4096);
  size_t i = 0;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h->OfferLong(ids[i]));
    // Wraps at 4096 ids, a power of two as the mask needs. After the first pass each offer repeats
    // an id the sketch has already seen, so long runs mostly time repeat offers.
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HllOfferLong);

void BM_HllOffer(benchmark::State& state) {
  auto h = NewHyperLogLogInt(10);
  uint32_t v = 0;
  // The counter is unsigned, so running past its maximum wraps to 0 without undefined behaviour.
  for (auto _ : state) benchmark::DoNotOptimize(h->Offer(v++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HllOffer);

void BM_HllCardinality(benchmark::State& state) {
  auto h = NewHyperLogLogInt(static_cast<uint32_t>(state.range(0)));
  // Filled before timing; no offer comes between the estimates, so every iteration works on the
  // same sketch contents.
  for (int64_t id : Ids(50000)) h->OfferLong(id);
  for (auto _ : state) benchmark::DoNotOptimize(h->Cardinality());
}
BENCHMARK(BM_HllCardinality)->Arg(10)->Arg(14);

void BM_HllGetBytes(benchmark::State& state) {
  auto h = NewHyperLogLogInt(10);
  for (int64_t id : Ids(5000)) h->OfferLong(id);
  for (auto _ : state) benchmark::DoNotOptimize(h->GetBytes());
}
BENCHMARK(BM_HllGetBytes);

}  // namespace
