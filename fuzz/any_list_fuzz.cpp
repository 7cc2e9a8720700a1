// Reads a typed list (the first byte picks the type) from arbitrary bytes and
// writes it back; what was read must write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/list/typed_list.h"

using namespace vondle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto l = list::CreateAnyList(data[0]);
  io::DataInputX in(io::ByteSpan(data + 1, size - 1));
  try {
    l->Read(in);
  } catch (const io::DecodeError&) {
    return 0;
  }
  io::DataOutputX out;
  l->Write(out);
  auto back = list::CreateAnyList(data[0]);
  io::DataInputX again(out.ToByteArray());
  back->Read(again);
  io::DataOutputX out2;
  back->Write(out2);
  if (out2.ToByteArray() != out.ToByteArray() || again.Remaining() != 0) std::abort();
  if (l->Size() > 0) {
    (void)l->Sorting(true);
    (void)l->GetValue(0);
  }
  return 0;
}
