/*
 * Times the binary stream writer and reader in pairs: 2048 decimals of varied size, then a one-MiB
 * stream of mixed records. In each pair the write benchmark refills one buffer per iteration,
 * while the read benchmark fills its buffer once, untimed, and opens a new reader on it per
 * iteration. Both read benchmarks depend on the writes that came before, since the bytes are read
 * back with no markers of their own.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace {

using vondle::io::DataInputX;
using vondle::io::DataOutputX;

std::vector<int64_t> MixedDecimals() {
  // The shift varies the magnitude: i = 39 gives 103522994679 >> 39 = 0, while i = 40 shifts by 0
  // and keeps 106177430440. The second push adds zero and small negatives.
  std::vector<int64_t> v;
  for (int i = 0; i < 1024; ++i) {
    v.push_back(static_cast<int64_t>(i) * 2654435761LL >> (i % 40));
    v.push_back(-i);
  }
  return v;
}

void BM_WriteDecimal(benchmark::State& state) {
  const auto values = MixedDecimals();
  DataOutputX out(values.size() * 9);
  for (auto _ : state) {
    // Without this the output would grow by 2048 values per iteration.
    out.Clear();
    for (int64_t v : values) out.WriteDecimal(v);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_WriteDecimal);

void BM_ReadDecimal(benchmark::State& state) {
  const auto values = MixedDecimals();
  DataOutputX out;
  for (int64_t v : values) out.WriteDecimal(v);
  const auto& bytes = out.ToByteArray();
  for (auto _ : state) {
    DataInputX in(bytes);
    int64_t sum = 0;
    for (size_t i = 0; i < values.size(); ++i) sum += in.ReadDecimal();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_ReadDecimal);

// One record of mixed fields, as packs are made of.
void WriteRecord(DataOutputX& out, int i, const std::string& text) {
  out.WriteDecimal(i).WriteInt(i * 3).WriteLong(1700000000000LL + i).WriteText(text);
  out.WriteFloat(1.5f).WriteBool(i & 1).WriteShort(static_cast<int16_t>(i));
}

constexpr size_t kStream = 1 << 20;

void BM_StreamWrite1MiB(benchmark::State& state) {
  const std::string text = "GET /api/orders/{id}";
  // The last record starts below 1 MiB and may end past it; the spare 256 bytes leave room for
  // that overrun.
  DataOutputX out(kStream + 256);
  for (auto _ : state) {
    out.Clear();
    for (int i = 0; out.Size() < static_cast<int64_t>(kStream); ++i) WriteRecord(out, i, text);
    benchmark::DoNotOptimize(out.ToByteArray().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStream));
}
BENCHMARK(BM_StreamWrite1MiB);

void BM_StreamRead1MiB(benchmark::State& state) {
  const std::string text = "GET /api/orders/{id}";
  DataOutputX out;
  int records = 0;
  // The reader loops on this count, because it is the only record of where the stream ends.
  for (; out.Size() < static_cast<int64_t>(kStream); ++records) WriteRecord(out, records, text);
  const auto& bytes = out.ToByteArray();
  // Declared outside the loop so that one string serves all the text reads.
  std::string s;
  const uint64_t allocs = bench::AllocCount();
  for (auto _ : state) {
    DataInputX in(bytes);
    int64_t sum = 0;
    for (int i = 0; i < records; ++i) {
      sum += in.ReadDecimal() + in.ReadInt() + in.ReadLong();
      in.ReadTextInto(s);
      sum += static_cast<int64_t>(in.ReadFloat()) + in.ReadBool() + in.ReadShort();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(bench::AllocCount() - allocs),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamRead1MiB);

}  // namespace
