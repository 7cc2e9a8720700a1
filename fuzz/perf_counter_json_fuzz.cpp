// The counter-definition file decoder: any bytes give definitions or an
// error, never a fault or a hang; an error never quotes the input, and
// every counter name gives a field name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/agent/countertag/perf_counter_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = vondle::countertag::DecodePerfCounters(text);
  if (const auto* e = std::get_if<vondle::countertag::PerfCounterDecodeError>(&r)) {
    if (e->kind.empty()) std::abort();
    if (e->byte > static_cast<int64_t>(size) + 1) std::abort();
    return 0;
  }
  for (const auto& def : std::get<std::vector<vondle::countertag::ConfigPerfCounter>>(r)) {
    for (const std::string& c : def.Counters) {
      const std::string f = vondle::countertag::PerfCounterFieldName(c);
      // No row makes more than seven bytes of one ("%" -> "Percent").
      if (f.size() > c.size() * 7) std::abort();
    }
  }
  return 0;
}
