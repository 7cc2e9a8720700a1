// Texts that all share one CRC-32 (the HashStr of the wire), made the way a
// hostile peer would: four bytes appended to any prefix give it any CRC-32,
// because those bytes act on the CRC as an invertible linear map.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::testsupport {

inline uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// prefix followed by the four bytes that give the whole the CRC-32 `target`.
inline std::string ForgeCrc(std::string prefix, uint32_t target) {
  // What each of the 32 suffix bits adds to the CRC (the same for any prefix).
  uint32_t basis[32] = {};
  uint32_t combo[32] = {};
  const std::string zero(4, '\0');
  const uint32_t base = Crc32(zero);
  for (int j = 0; j < 32; ++j) {
    std::string e = zero;
    e[static_cast<size_t>(j / 8)] = static_cast<char>(1 << (j % 8));
    uint32_t v = Crc32(e) ^ base;
    uint32_t c = uint32_t{1} << j;
    for (int bit = 31; bit >= 0 && v != 0; --bit) {
      if (((v >> bit) & 1) == 0) continue;
      if (basis[bit] == 0) {
        basis[bit] = v;
        combo[bit] = c;
        break;
      }
      v ^= basis[bit];
      c ^= combo[bit];
    }
  }
  uint32_t want = target ^ Crc32(prefix + zero);
  uint32_t bits = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if (((want >> bit) & 1) == 0) continue;
    want ^= basis[bit];
    bits ^= combo[bit];
  }
  for (int i = 0; i < 4; ++i) prefix += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return prefix;
}

// n distinct texts whose CRC-32 is `target`.
inline std::vector<std::string> CollidingTexts(size_t n, uint32_t target = 0x5EED1234u) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ForgeCrc("key" + std::to_string(i), target));
  return out;
}

}  // namespace vondle::testsupport
