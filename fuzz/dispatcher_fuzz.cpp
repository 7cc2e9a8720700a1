// Whole profiler datagrams through the dispatcher's main variant.
#include <cstddef>
#include <cstdint>

#include "fuzz/dispatcher_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& rig = vondle::fuzzrig::GetRig();
  rig.dispatcher.Process({data, size});
  while (rig.stats.ReceiveFor(0)) {
  }
  return 0;
}
