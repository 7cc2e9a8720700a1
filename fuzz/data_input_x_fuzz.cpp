// Drives every reader form of DataInputX over arbitrary bytes: the first
// bytes choose the forms, the rest is the input. When the top bit of the
// first byte is set, the input is sent through a socket pair (and the
// sending end closed) and read by a connection reader instead of a buffer
// reader, so that the receive paths see the same hostile lengths.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"

using vondle::io::Bytes;
using vondle::io::DataInputX;

namespace {

// Small enough to sit in the socket buffer without a reader running.
constexpr size_t kMaxSocketInput = 32 * 1024;

void RunOps(DataInputX& in, const uint8_t* ops, size_t nops) {
  Bytes blob;
  std::string text;
  try {
    for (size_t i = 0; i < nops; ++i) {
      switch (ops[i] % 40) {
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
        case 24: in.ReadFloat(); break;
        case 25: in.ReadUShort(); break;
        case 26: in.ReadUnsignedShort(); break;
        case 27: in.ReadUnsignedInt(); break;
        case 28: in.ReadShortLittle(); break;
        case 29: in.ReadUnsignedShortLittle(); break;
        case 30: in.ReadIntLittle(); break;
        case 31: in.ReadUintLittle(); break;
        case 32: in.ReadDecimalLen(static_cast<uint8_t>(ops[i] >> 4)); break;
        case 33: in.ReadBlobInto(blob); break;
        case 34: in.ReadTextInto(text); break;
        case 35: in.ReadTextShortLengthInto(text); break;
        // Lengths taken from the input itself, as decoders pass them.
        case 36: in.ReadBytesExact(in.ReadInt()); break;
        case 37: in.Skip(in.ReadInt()); break;
        case 38: in.ReadBytes(in.ReadUShort()); break;
        case 39: in.ReadIntBytesLimit(in.ReadInt()); break;
      }
    }
  } catch (const vondle::io::DecodeError&) {
  }
}

void RunOverSocket(const uint8_t* input, size_t size, const uint8_t* ops, size_t nops) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t r = ::send(fds[1], input + sent, size - sent, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  ::close(fds[1]);  // the peer closes: reads past the input end with EOF
  DataInputX in = vondle::io::NewDataInputNet(fds[0]);
  RunOps(in, ops, nops);
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nops = data[0] % 16 + 1;
  if (size < 1 + nops) return 0;
  const uint8_t* ops = data + 1;
  const uint8_t* input = data + 1 + nops;
  const size_t input_size = size - 1 - nops;
  if ((data[0] & 0x80) != 0 && input_size <= kMaxSocketInput) {
    RunOverSocket(input, input_size, ops, nops);
    return 0;
  }
  DataInputX in(vondle::io::ByteSpan(input, input_size));
  RunOps(in, ops, nops);
  return 0;
}
