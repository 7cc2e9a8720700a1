// The agent log. Targets: a dropped line costs under 200 ns and allocates
// nothing; a written line costs under 5 us into a file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "alloc_counter.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/dateutil/clock.h"

namespace {

using vondle::logutil::Logger;

void AllocsPerItem(benchmark::State& state, uint64_t before) {
  state.counters["allocs/item"] =
      benchmark::Counter(double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}

// A code already written within the interval: the steady clock does not
// move, so every line after the first is dropped.
void BM_LogDroppedLine(benchmark::State& state) {
  vondle::dateutil::ManualClock clock(1710072000005);
  Logger log(Logger::Options{.clock = &clock,
                             .env = [](std::string_view) { return std::string(); },
                             .console = [](std::string_view) {}});
  log.Println("KX123-04", "warm up");
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) {
    log.Println("KX123-04", "value ", ++i, " dropped");
    log.Printf("KX123-04", "value %d dropped", i);
  }
  AllocsPerItem(state, before);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LogDroppedLine);

// The same through the process clock (a real steady reading per line).
void BM_LogDroppedLineAgentClock(benchmark::State& state) {
  Logger log(Logger::Options{.env = [](std::string_view) { return std::string(); },
                             .console = [](std::string_view) {}});
  log.SetLogInterval(1000000);
  log.Println("KX123-04", "warm up");
  int64_t i = 0;
  const uint64_t before = bench::AllocCount();
  for (auto _ : state) log.Println("KX123-04", "value ", ++i, " dropped");
  AllocsPerItem(state, before);
}
BENCHMARK(BM_LogDroppedLineAgentClock);

// A written line into the open file, flushed (one write per line).
void BM_LogWrittenLineToFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "vondle-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  {
    Logger log(Logger::Options{
        .env =
            [&dir](std::string_view name) { return name == "vondle.home" ? dir : std::string(); },
        .console = [](std::string_view) {}});
    log.OpenFileNow();
    int64_t i = 0;
    for (auto _ : state) {
      log.Infoln("KX123-04", "transaction ended txid=", ++i, " elapsed=", 1234, " service=/a/b");
    }
    log.Stop();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogWrittenLineToFile);

}  // namespace
