// Tagged metric packs and the hit map: the costs every counter interval pays.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/tag_count_pack.h"

namespace {

using vondle::pack::TagCountPack;

// Holds the names prepared in advance, so that Fill does not build them with to_string and the
// allocation counts do not include that work.
struct Names {
  std::vector<std::string> tags, tag_values, fields;
  Names() {
    for (int i = 0; i < 20; ++i) {
      tags.push_back("tag_name_" + std::to_string(i));
      tag_values.push_back("tag_value_number_" + std::to_string(i));
      fields.push_back("field_" + std::to_string(i));
    }
  }
};
// Built on the first call and shared by all later ones.
const Names& names() {
  static const Names n;
  return n;
}

void Fill(TagCountPack& p) {
  p.Category = "db_pool_detail";
  p.Pcode = 123456;
  p.Oid = 42;
  p.Time = 1700000000000LL;
  for (size_t i = 0; i < 20; ++i) {
    p.PutTag(names().tags[i], names().tag_values[i]);
    // Even fields are integers and odd ones doubles, ten of each, so both encodings are written:
    // field 4 is 4000 and field 5 is 2.5.
    if (i % 2 == 0) {
      p.Put(names().fields[i], static_cast<int64_t>(i * 1000));
    } else {
      p.Put(names().fields[i], static_cast<double>(i) * 0.5);
    }
  }
}

// Writing a filled pack again (the hash is kept; only the bytes are made).
void BM_TagCountPackWrite(benchmark::State& state) {
  TagCountPack p;
  Fill(p);
  vondle::io::DataOutputX out(4096);
  // An unmeasured first write, so that the one-time work on the pack and the buffer is done before
  // the count starts.
  vondle::pack::WritePack(out, p);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // Without this the packs would pile up in the buffer, and the size reported at the end would
    // not be that of one pack.
    out.Clear();
    vondle::pack::WritePack(out, p);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_TagCountPackWrite);

// What a counter task does each interval: a new pack, filled and written.
void BM_TagCountPackBuildAndWrite(benchmark::State& state) {
  vondle::io::DataOutputX out(4096);
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    // Created inside the loop so that building and destroying the pack are part of the cost, while
    // the output buffer is reused.
    TagCountPack p;
    Fill(p);
    out.Clear();
    vondle::pack::WritePack(out, p);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TagCountPackBuildAndWrite);

void BM_HitMapAdd(benchmark::State& state) {
  vondle::pack::HitMapPack1 p;
  int64_t t = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    p.Add(t, (t & 7) == 0);
    // 7919 shares no factor with 100000, so t takes every value from 0 to 99999 before it repeats:
    // 0, 7919, up to 95028, then 2947. Multiples of 8 are added with the flag set.
    t = (t + 7919) % 100000;
  }
  // Uses the result after the loop, so the additions cannot be dropped as unused.
  benchmark::DoNotOptimize(p.Hit.data());
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HitMapAdd);

}  // namespace
