// The block rule of the session cipher, shared by the agent and the test
// collection server so that the two can never disagree.
//
// A cipher level is a key length in bits (the `cypher_level` setting). Above 0
// ciphering is on; at 0 or below every payload travels as it is. The AES key
// is the given key cut or zero-padded to level / 8 bytes, so AES exists at
// 128, 192 and 256 only. AES itself always steps in 16-byte blocks, each block
// on its own (no chaining, no initialisation vector). Data is zero-padded to a
// multiple of the pad unit, lcm(16, level / 8): 16 bytes at 128, 48 at 192 and
// 32 at 256, so a buffer padded for the key length is also whole AES blocks.
// A length that is already a multiple, the empty length included, is not
// padded. A ciphertext is accepted when its length is a multiple of 16.
//
// The hide transform XORs byte i with byte i mod 4 of the hide value's four
// bytes, most significant first; it is its own inverse.
//
// Header-only and free of agent code; every function is pure (XorHide changes
// only the buffer it is given).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string_view>

namespace vondle::ecbrule {

inline constexpr size_t AES_BLOCK = 16;
// The five letters that open every key-reset request; the server checks
// them after decrypting the request, so a wrong master key is refused.
inline constexpr std::string_view GREETING = "VNDLK";
inline constexpr int32_t DEFAULT_LEVEL = 128;

// Whether the level asks for hiding and encryption at all.
constexpr bool Enabled(int32_t level) noexcept { return level > 0; }

// The key length in bytes: level / 8, and 0 at or below level 0.
constexpr size_t KeyLength(int32_t level) noexcept {
  return level > 0 ? static_cast<size_t>(level / 8) : 0;
}

// Whether AES accepts the key length of the level (128, 192 or 256).
constexpr bool HasAes(int32_t level) noexcept {
  const size_t n = KeyLength(level);
  return n == 16 || n == 24 || n == 32;
}

// lcm(16, level / 8); 0 when the key length is 0.
constexpr size_t PadUnit(int32_t level) noexcept {
  const size_t n = KeyLength(level);
  return n == 0 ? 0 : std::lcm(AES_BLOCK, n);
}

// `n` rounded up to the pad unit; `n` itself when the unit is 0.
constexpr size_t PaddedLength(size_t n, int32_t level) noexcept {
  const size_t unit = PadUnit(level);
  if (unit == 0 || n % unit == 0) return n;
  return (n / unit + 1) * unit;
}

// Whether a ciphertext of `n` bytes can be decrypted block by block.
constexpr bool IsWholeBlocks(size_t n) noexcept { return n % AES_BLOCK == 0; }

// Writes the AES key of the level into `out` (which holds KeyLength bytes):
// the first KeyLength bytes of `key`, zero bytes after a shorter key.
// REQUIRES: out.size() == KeyLength(level).
inline void FitKey(std::span<const uint8_t> key, std::span<uint8_t> out) noexcept {
  const size_t n = std::min(key.size(), out.size());
  std::copy_n(key.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), uint8_t{0});
}

// The four bytes of a hide value, most significant first.
constexpr void HideBytes(int32_t hide_value, uint8_t out[4]) noexcept {
  const auto v = static_cast<uint32_t>(hide_value);
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// XORs `data` in place with the repeating four bytes of `hide_value`.
inline void XorHide(std::span<uint8_t> data, int32_t hide_value) noexcept {
  uint8_t k[8];
  HideBytes(hide_value, k);
  std::memcpy(k + 4, k, 4);
  uint64_t word;
  std::memcpy(&word, k, 8);  // the pattern in memory order, whatever the byte order
  uint8_t* p = data.data();
  size_t n = data.size();
  // Eight bytes at a time keeps the pattern in step: 8 is a multiple of 4.
  for (; n >= 32; n -= 32, p += 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    w[0] ^= word;
    w[1] ^= word;
    w[2] ^= word;
    w[3] ^= word;
    std::memcpy(p, w, 32);
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= word;
    std::memcpy(p, &w, 8);
  }
  for (size_t i = 0; i < n; ++i) p[i] ^= k[i];
}

}  // namespace vondle::ecbrule
