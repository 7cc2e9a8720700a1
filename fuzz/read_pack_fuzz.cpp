// Decodes arbitrary bytes as a server pack, then writes whatever was read
// back out: nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vondle::pack::PackPtr p = vondle::pack::ToPack(vondle::io::ByteSpan(data, size));
    if (p) vondle::pack::ToBytesPack(*p);
  } catch (const vondle::io::DecodeError&) {
  }
  return 0;
}
