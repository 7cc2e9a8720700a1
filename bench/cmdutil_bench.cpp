// The PHP module answer on a large installation: many listed modules over
// a long configuration section, both within the output cap.
#include <benchmark/benchmark.h>

#include <string>

#include "commonlib/util/cmdutil/cmdutil.h"

namespace {

void BM_ParsePHPModuleInfo(benchmark::State& state) {
  const int modules = static_cast<int>(state.range(0));
  std::string mods = "[PHP Modules]\n";
  std::string info = "PHP Version => 8\n\nConfiguration\n\n";
  for (int i = 0; i < modules; ++i) {
    mods += "mod" + std::to_string(i) + "\n";
    info += "mod" + std::to_string(i) + "\n\nsetting => on\n\n";
  }
  while (info.size() < (size_t{1} << 20)) info += "filler => x\n\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vondle::cmdutil::ParsePHPModuleInfo(mods, info));
  }
  state.SetItemsProcessed(state.iterations() * modules);
}
BENCHMARK(BM_ParsePHPModuleInfo)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
