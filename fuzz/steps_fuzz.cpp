// Decodes arbitrary bytes as a step list. Whatever reads must write, and its
// written form must read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/step/step.h"

using namespace vondle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto steps = step::ReadSteps(io::ByteSpan(data, size));
    const io::Bytes once = step::ToBytesStep(steps);
    const io::Bytes twice = step::ToBytesStep(step::ReadSteps(once));
    if (once != twice) __builtin_trap();
  } catch (const io::DecodeError&) {
  }
  return 0;
}
