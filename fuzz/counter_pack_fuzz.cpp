// Decodes arbitrary bytes as a counter pack or a real-time user pack (the
// first byte chooses), then writes whatever was read back.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

using namespace vondle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int16_t code = (data[0] & 1) ? pack::PACK_REALTIME_USER : pack::PACK_COUNTER_1;
  io::DataOutputX framed(size + 1);
  framed.WriteShort(code).WriteBytes(io::ByteSpan(data + 1, size - 1));
  try {
    pack::PackPtr p = pack::ToPack(framed.ToByteArray());
    pack::ToBytesPack(*p);
  } catch (const io::DecodeError&) {
  }
  return 0;
}
