// The automatic object-name answer's payload (after decryption): a name is
// accepted only when it is short and printable; anything else is refused
// or raises the decode fault.
#include <cstddef>
#include <cstdint>

#include "app/net/frame.h"
#include "commonlib/io/decode_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vondle;
  try {
    const auto name = net::ParseAutoOname(io::ByteSpan(data, size));
    if (name && (name->empty() || name->size() > 256)) __builtin_trap();
    if (name) {
      for (unsigned char c : *name) {
        if (c < 0x20 || c == 0x7f) __builtin_trap();
      }
    }
  } catch (const io::DecodeError&) {
  }
  return 0;
}
