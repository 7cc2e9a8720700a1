/*
 * Draws 16 random bytes from OpenSSL, forces the version and variant bits, and prints the result
 * as dashed hexadecimal text.
 */
#include "commonlib/util/uuidutil/uuidutil.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace vondle::uuidutil {

std::string Generate() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  // The mask keeps the low four random bits, so 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vondle::uuidutil
