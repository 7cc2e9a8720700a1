// gzip of pack payloads: DoZip and UnZip at 100 B, 64 KiB and 1 MiB of
// text-like data.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace {

namespace cu = vondle::compressutil;
using vondle::io::Bytes;
using vondle::io::ByteSpan;

// The text depends only on n, so every run compresses the same input; the last statement is cut to
// reach exactly n bytes.
Bytes Payload(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    // The multiplication scatters the ids: i = 0, 1 and 13 give 0, 7919 and 2944.
    s += "select * from orders where id = " + std::to_string(i * 7919 % 100003) + ";";
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

void BM_DoZip(benchmark::State& state) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  // One output buffer serves all iterations, so its growth is spread over the run in allocs/item.
  Bytes out;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    cu::DoZipInto(ByteSpan(plain), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // Compressed size over plain size, taken from the last iteration's output.
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(plain.size());
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DoZip)->Arg(100)->Arg(64 << 10)->Arg(1 << 20);

void BM_UnZip(benchmark::State& state) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  // Compressed before the counter is read, so this setup stays out of allocs/item.
  const Bytes gz = cu::DoZip(ByteSpan(plain)).bytes;
  Bytes out;
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    cu::UnZipInto(ByteSpan(gz), 4 << 20, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts uncompressed bytes, not the gzip bytes read, and so compares directly with
  // BM_DoZip.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["allocs/item"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnZip)->Arg(100)->Arg(64 << 10)->Arg(1 << 20);

// The plain forms, which return a fresh vector each time.
void BM_UnZipFresh(benchmark::State& state) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  const Bytes gz = cu::DoZip(ByteSpan(plain)).bytes;
  for (auto _ : state) benchmark::DoNotOptimize(cu::UnZip(ByteSpan(gz), 4 << 20));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnZipFresh)->Arg(100)->Arg(64 << 10);

}  // namespace
