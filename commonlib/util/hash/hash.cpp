/*
 * Computes the byte-indexed CRC table at compile time, publishes a copy as the plain array
 * declared in the header, and runs the 64-bit hash over it. The 32-bit hashes go through zlib and
 * do not read this table.
 */
#include "commonlib/util/hash/hash.h"

#include <array>

namespace vondle::hash {
namespace {

constexpr std::array<int64_t, 256> MakeTable() {
  std::array<int64_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<int64_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x77073096);
static_assert(kTable[255] == 0x2D02EF8D);

}  // namespace

const int64_t table[256] = {
#define R(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

int64_t Hash64(std::span<const uint8_t> bytes) noexcept {
  uint64_t crc = ~uint64_t{0};
  for (uint8_t b : bytes) {
    const uint32_t entry = static_cast<uint32_t>(kTable[(crc ^ b) & 0xFF]);
    // An entry with bit 31 set is sign-extended: 0xEDB88320 enters as 0xFFFFFFFFEDB88320. Zero
    // extension would give other hash values.
    const uint64_t e = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
    crc = (crc >> 8) ^ e;
  }
  // Empty input leaves the register all ones, so the result is 0.
  return static_cast<int64_t>(~crc);
}

}  // namespace vondle::hash
