// Text helpers on the profiler-pack and statistics paths: number parsing of
// profiler texts, header searches, truncation of long texts.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "commonlib/util/castutil/castutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace {

using namespace vondle;

// Cycles through four inputs so that one figure averages different paths: a 13-digit number, a
// negative one, a text that starts with a letter, and 2147483648, one above the largest signed
// 32-bit value.
void BM_ParseInt64(benchmark::State& state) {
  const std::string texts[] = {"1709211907005", "-12", "x12", "2147483648"};
  size_t i = 0;
  for (auto _ : state) {
    // The mask keeps the index in 0 to 3 and works only because the table holds exactly four
    // texts; another table length needs another way to wrap.
    benchmark::DoNotOptimize(stringutil::ParseInt64(texts[i++ & 3]));
  }
}
BENCHMARK(BM_ParseInt64);

void BM_CIntText(benchmark::State& state) {
  // The text is 2^32 + 1, so it does not fit in 32 bits.
  const std::string text = "4294967297";
  for (auto _ : state) benchmark::DoNotOptimize(castutil::CInt(text));
}
BENCHMARK(BM_CIntText);

void BM_Substring(benchmark::State& state) {
  const std::string headers =
      "Host: example.test\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
  for (auto _ : state) {
    // The key is lower case while the header is written User-Agent, and it is the last of the
    // three, so the search has to pass the other two first.
    benchmark::DoNotOptimize(stringutil::Substring(headers, "user-agent:", "\r\n"));
  }
}
BENCHMARK(BM_Substring);

void BM_TruncateRune(benchmark::State& state) {
  std::string text;
  // The text comes to 2000 bytes or 1200 characters, so both limits, 256 and 1024, are shorter
  // than it in either unit.
  for (int i = 0; i < 400; ++i) text += "ab\xE4\xB8\x80";  // mixed 1- and 3-byte characters
  const int64_t limit = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(stringutil::TruncateRune(text, limit));
  state.SetBytesProcessed(int64_t(state.iterations()) * limit);
}
BENCHMARK(BM_TruncateRune)->Arg(256)->Arg(1024);

void BM_TrimEmptyView(benchmark::State& state) {
  const std::string text = "   \t value with spaces \r\n";
  // Read after the text is built, so that the string's own allocation stays out of the count.
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) benchmark::DoNotOptimize(stringutil::TrimEmptyView(text));
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrimEmptyView);

void BM_LookupEnv(benchmark::State& state) {
  // Set once outside the loop so that each lookup finds it, and removed afterwards because the
  // environment is shared by the whole process.
  envutil::Setenv("VONDLE_BENCH_ENV", "1");
  for (auto _ : state) benchmark::DoNotOptimize(envutil::LookupEnv("VONDLE_BENCH_ENV"));
  envutil::Unsetenv("VONDLE_BENCH_ENV");
}
BENCHMARK(BM_LookupEnv);

void BM_LookupEnvIgnoreCase(benchmark::State& state) {
  // The first part of the name differs in case from the one looked up below, so an exact match
  // would not find it.
  envutil::Setenv("vondle.bench.starttime", "1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(envutil::LookupEnvIgnoreCase("VONDLE.bench.starttime"));
  }
  envutil::Unsetenv("vondle.bench.starttime");
}
BENCHMARK(BM_LookupEnvIgnoreCase);

}  // namespace
