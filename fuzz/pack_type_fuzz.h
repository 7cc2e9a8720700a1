// Shared body of the per-type pack fuzz targets: the input is the bytes
// behind the type code, so the fuzzer spends its time inside one pack's
// reader. Whatever was read is written again and examined; nothing may
// crash, hang or leak.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

namespace fuzz {

template <typename Examine>
int FuzzPackType(int16_t code, const uint8_t* data, size_t size, Examine examine) {
  vondle::io::DataOutputX framed(size + 2);
  framed.WriteShort(code);
  framed.WriteBytes(vondle::io::ByteSpan(data, size));
  try {
    vondle::io::DataInputX in(framed.ToByteArray());
    vondle::pack::PackPtr p = vondle::pack::ReadPack(in);
    vondle::pack::ToBytesPack(*p);
    examine(*p);
  } catch (const vondle::io::DecodeError&) {
  }
  return 0;
}

inline int FuzzPackType(int16_t code, const uint8_t* data, size_t size) {
  return FuzzPackType(code, data, size, [](vondle::pack::Pack&) {});
}

}  // namespace fuzz
