// Whole profiler datagrams through the dispatcher's overflow variant.
#include <cstddef>
#include <cstdint>

#include "fuzz/dispatcher_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vondle::fuzzrig::GetRig().dispatcher.ProcessTxEnds({data, size});
  return 0;
}
