/*
 * Times three text hashes and zlib's crc32 on the same generated letters, so that their
 * bytes-per-second figures compare size by size. Every benchmark builds its text once from the
 * size argument, before the timed loop, then hashes the whole text once per iteration. The result
 * goes to DoNotOptimize, since a hash nobody uses could be dropped as dead code. HashCode runs at
 * 16 and 256 bytes, the others at 4096 too.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/hash_code.h"

namespace {

std::string Text(size_t n) {
  std::string s(n, 'a');
  // The letters repeat with period 26, so index 27 holds 'b'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_HashStr(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vondle::hash::HashStr(s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashStr)->Arg(16)->Arg(256)->Arg(4096);

// The reference the text hash must keep pace with (ratio >= 0.9).
void BM_ZlibCrc32(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(256)->Arg(4096);

void BM_Hash64Str(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vondle::hash::Hash64Str(s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hash64Str)->Arg(16)->Arg(256)->Arg(4096);

void BM_HashCode(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vondle::stringutil::HashCode(s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashCode)->Arg(16)->Arg(256);

}  // namespace
