// Drives every reader form of DataInputX over arbitrary bytes: the first
// bytes choose the forms, the rest is the input.
#include <cstddef>
#include <cstdint>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"

using vondle::io::DataInputX;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nops = data[0] % 16 + 1;
  if (size < 1 + nops) return 0;
  const uint8_t* ops = data + 1;
  DataInputX in(vondle::io::ByteSpan(data + 1 + nops, size - 1 - nops));
  try {
    for (size_t i = 0; i < nops; ++i) {
      switch (ops[i] % 24) {
        case 0: in.ReadByte(); break;
        case 1: in.ReadBool(); break;
        case 2: in.ReadShort(); break;
        case 3: in.ReadInt3(); break;
        case 4: in.ReadInt(); break;
        case 5: in.ReadLong5(); break;
        case 6: in.ReadLong(); break;
        case 7: in.ReadDouble(); break;
        case 8: in.ReadDecimal(); break;
        case 9: in.ReadBlob(); break;
        case 10: in.ReadText(); break;
        case 11: in.ReadIntBytes(); break;
        case 12: in.ReadIntBytesLimit(1024); break;
        case 13: in.ReadShortBytes(); break;
        case 14: in.ReadTextShortLength(); break;
        case 15: in.ReadShortArray(); break;
        case 16: in.ReadIntArray(); break;
        case 17: in.ReadLongArray(); break;
        case 18: in.ReadFloatArray(); break;
        case 19: in.ReadDoubleArray(); break;
        case 20: in.ReadTextArray(); break;
        case 21: in.ReadDecimalArray(); break;
        case 22: in.ReadDecimalArrayInt(); break;
        case 23: in.ReadBytes(in.Remaining() + 3); break;
      }
    }
  } catch (const vondle::io::DecodeError&) {
  }
  return 0;
}
