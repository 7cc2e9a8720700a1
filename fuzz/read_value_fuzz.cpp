// Reads values from arbitrary bytes. Whatever decodes must re-encode to bytes
// that decode to the same encoding, and its JSON rendering must be valid
// JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/value.h"

using namespace vondle;

namespace {

io::Bytes Encode(const value::Value& v) {
  io::DataOutputX out;
  value::WriteValue(out, v);
  return out.TakeBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  io::DataInputX in(io::ByteSpan(data, size));
  for (int i = 0; i < 4 && in.Remaining() > 0; ++i) {
    value::ValuePtr v;
    try {
      v = value::ReadValue(in);
    } catch (const io::DecodeError&) {
      return 0;
    }
    const io::Bytes once = Encode(*v);
    io::DataInputX again(once);
    value::ValuePtr w = value::ReadValue(again);
    if (again.Remaining() != 0 || Encode(*w) != once) std::abort();
    (void)v->String();
    if (!nlohmann::json::accept(v->ToJsonString())) std::abort();
  }
  return 0;
}
