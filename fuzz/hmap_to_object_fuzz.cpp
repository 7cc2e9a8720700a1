// Reads arbitrary bytes as the wire forms of the tables that have one
// (IntIntMap, IntIntLinkedMap, LongLongLinkedMap, LongFloatLinkedMap). The
// first byte chooses the table and whether it is bounded; the rest is the
// input. A form that decodes must write back and read again to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/hmap/int_int_linked_map.h"
#include "commonlib/util/hmap/int_int_map.h"
#include "commonlib/util/hmap/long_float_linked_map.h"
#include "commonlib/util/hmap/long_long_linked_map.h"

using namespace vondle;

namespace {

template <typename M>
void RoundTrip(io::ByteSpan input, int64_t bound) {
  M m;
  m.SetMax(bound);
  io::DataInputX in(input);
  try {
    m.ToObject(in);
  } catch (const io::DecodeError&) {
    return;
  }
  if (bound > 0 && m.Size() > bound) std::abort();
  io::DataOutputX out;
  m.ToBytes(out);
  io::DataInputX again(out.ToByteArray());
  M back;
  back.ToObject(again);
  io::DataOutputX out2;
  back.ToBytes(out2);
  if (out2.ToByteArray() != out.ToByteArray()) std::abort();
}

void IntIntMapRoundTrip(io::ByteSpan input) {
  hmap::IntIntMap m;
  io::DataInputX in(input);
  try {
    m.ToObject(in);
  } catch (const io::DecodeError&) {
    return;
  }
  io::DataOutputX out;
  m.ToBytes(out);
  io::DataInputX again(out.ToByteArray());
  hmap::IntIntMap back;
  back.ToObject(again);
  // Read back in walk order, keys that share a bucket change places; the
  // contents must not.
  if (back.Size() != m.Size()) std::abort();
  for (int32_t k : m.KeyArray()) {
    if (back.Get(k) != m.Get(k)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const io::ByteSpan input(data + 1, size - 1);
  const int64_t bound = (data[0] & 0x80) != 0 ? (data[0] >> 2 & 0x1F) + 1 : 0;
  switch (data[0] & 0x03) {
    case 0:
      IntIntMapRoundTrip(input);
      break;
    case 1:
      RoundTrip<hmap::IntIntLinkedMap>(input, bound);
      break;
    case 2:
      RoundTrip<hmap::LongLongLinkedMap>(input, bound);
      break;
    case 3:
      RoundTrip<hmap::LongFloatLinkedMap>(input, bound);
      break;
  }
  return 0;
}
