// Taking a configuration snapshot and reading one field: the cost every
// operation of every component pays.
#include <benchmark/benchmark.h>

#include "app/agent/config/config_store.h"
#include "commonlib/util/envutil/envutil.h"

namespace {

vondle::agentconfig::ConfigStore& BenchStore() {
  static vondle::agentconfig::ConfigStore* store = [] {
    vondle::envutil::Setenv("VONDLE_HOME", "/nonexistent/vondle-bench");
    vondle::agentconfig::StoreOptions o;
    o.args = {"vondle_bench", "-t", "7"};
    o.log.set_log_id = [](std::string_view) {};
    o.log.settings = [](const vondle::agentconfig::Config&) {};
    return new vondle::agentconfig::ConfigStore(std::move(o));
  }();
  return *store;
}

void BM_ConfigSnapshotField(benchmark::State& state) {
  const vondle::agentconfig::ConfigSource& src = BenchStore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.Get()->VondlePort);
  }
}
BENCHMARK(BM_ConfigSnapshotField)->Threads(1)->Threads(16)->UseRealTime();

// The fixed-snapshot source that tests and private records use.
void BM_StaticSourceSnapshotField(benchmark::State& state) {
  static const vondle::agentconfig::StaticConfigSource src(
      std::make_shared<const vondle::agentconfig::Config>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.Get()->VondlePort);
  }
}
BENCHMARK(BM_StaticSourceSnapshotField)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
