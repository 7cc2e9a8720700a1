// Counts heap allocations made by the benchmark process, so that a case can
// report allocations per item:
//
//   const uint64_t before = bench::AllocCount();
//   ... loop ...
//   state.counters["allocs/item"] = benchmark::Counter(
//       double(bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
#pragma once

#include <cstdint>

namespace bench {
uint64_t AllocCount();
}
