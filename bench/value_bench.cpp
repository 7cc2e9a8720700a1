// Values: map write and read, text comparison, typed-list sorting.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "alloc_counter.h"
#include "commonlib/lang/list/typed_list.h"
#include "commonlib/lang/value/values.h"

namespace {

using namespace vondle;

// A map of n entries of mixed types, as a control answer would carry.
std::shared_ptr<value::MapValue> MixedMap(int n) {
  auto m = value::NewMapValue();
  for (int i = 0; i < n; ++i) {
    const std::string key = "key" + std::to_string(i);
    // The remainder deals the five kinds out evenly: 10 entries hold two of each, 100 hold twenty
    // of each.
    switch (i % 5) {
      case 0:
        m->PutString(key, "some text value " + std::to_string(i));
        break;
      case 1:
        // The 64-bit one is needed because the shift goes past 31: i = 36 gives 2 to the power 36.
        // The varying shift yields small and large numbers in one map.
        m->PutLong(key, int64_t{1} << (i % 40));
        break;
      case 2:
        // Alternates within this case: i = 2 stores true, i = 7 stores false.
        m->PutBool(key, i % 2 == 0);
        break;
      case 3:
        m->PutDouble(key, i * 0.5);
        break;
      default:
        m->Put(key, value::NewIntArray({i, i + 1, i + 2}));
        break;
    }
  }
  return m;
}

// The caller samples before just ahead of its loop, after its test data is built; otherwise the
// setup would be averaged into the result.
void SetAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/value"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}

void BM_MapValueWrite(benchmark::State& state) {
  auto m = MixedMap(static_cast<int>(state.range(0)));
  // One output serves all iterations and is cleared before each write, so constructing it is not
  // part of the count.
  io::DataOutputX out(1 << 16);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    out.Clear();
    value::WriteValue(out, *m);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  SetAllocs(state, before);
}
BENCHMARK(BM_MapValueWrite)->Arg(10)->Arg(100);

void BM_MapValueRead(benchmark::State& state) {
  auto m = MixedMap(static_cast<int>(state.range(0)));
  io::DataOutputX out;
  value::WriteValue(out, *m);
  // The encoded map is prepared once. Each iteration then builds a new reader over the same bytes,
  // because reading moves a reader forward.
  const io::Bytes bytes = out.TakeBytes();
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    io::DataInputX in(bytes);
    benchmark::DoNotOptimize(value::ReadValue(in));
  }
  SetAllocs(state, before);
}
BENCHMARK(BM_MapValueRead)->Arg(10)->Arg(100);

void BM_TextValueCompareTo(benchmark::State& state) {
  // The two texts have the same length and differ only in the last character, so their contents
  // agree until the very end.
  auto a = value::NewTextValue("/api/v1/orders/list?page=1&size=20");
  auto b = value::NewTextValue("/api/v1/orders/list?page=1&size=21");
  for (auto _ : state) benchmark::DoNotOptimize(a->CompareTo(b.get()));
}
BENCHMARK(BM_TextValueCompareTo);

void BM_TypedListSort(benchmark::State& state) {
  // A fixed seed gives the same rows in every run.
  std::mt19937_64 rng(42);
  auto keys = list::NewLongList(10000);
  auto child = list::NewStringList(10000);
  for (int i = 0; i < 10000; ++i) {
    // 10000 rows share 1000 possible keys, about ten rows per key, so ties are frequent and the
    // second list has a chance to matter.
    keys->AddLong(static_cast<int64_t>(rng() % 1000));
    child->AddString("row" + std::to_string(rng() % 10000));
  }
  const bool with_child = state.range(0) != 0;
  for (auto _ : state) {
    // Arg(0) sorts on the keys alone; Arg(1) also passes the string list.
    auto pos = with_child ? keys->SortingAnyList(false, child.get(), true) : keys->Sorting(false);
    benchmark::DoNotOptimize(pos.data());
  }
  // Counts rows, not sorts, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_TypedListSort)->Arg(0)->Arg(1);

void BM_DoubleListSort(benchmark::State& state) {
  std::mt19937_64 rng(7);
  // Draws from a wide continuous range, so equal values are rare, unlike the keys of the
  // typed-list case.
  std::uniform_real_distribution<double> d(0, 1e6);
  auto l = list::NewDoubleList(10000);
  for (int i = 0; i < 10000; ++i) l->AddDouble(d(rng));
  for (auto _ : state) {
    auto pos = l->Sorting(true);
    benchmark::DoNotOptimize(pos.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DoubleListSort);

}  // namespace
