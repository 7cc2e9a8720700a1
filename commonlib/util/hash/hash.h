// Text hashes shared with the collection server.
//
// HashStr/Hash are the standard CRC-32 (as a signed 32-bit number): the
// server computes the same number for the same bytes. Hash64 runs the CRC-32
// table on a 64-bit register (it is not a CRC-64). All functions are pure and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <zlib.h>

namespace vondle::hash {

// Reflected CRC-32 table, polynomial 0xEDB88320; values in 0..0xFFFFFFFF.
extern const int64_t table[256];

// zlib's crc32 is the same standard CRC-32, only faster than a byte loop.
inline int32_t Hash(std::span<const uint8_t> bytes) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(crc32_z(0L, bytes.data(), bytes.size())));
}
inline int32_t HashStr(std::string_view str) noexcept {
  return Hash({reinterpret_cast<const uint8_t*>(str.data()), str.size()});
}
int64_t Hash64(std::span<const uint8_t> bytes) noexcept;
inline int64_t Hash64Str(std::string_view str) noexcept {
  return Hash64({reinterpret_cast<const uint8_t*>(str.data()), str.size()});
}

}  // namespace vondle::hash
