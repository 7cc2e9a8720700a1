// Big-endian (and a few little-endian) byte helpers.
//
// The Encode*/Decode* functions are unchecked and inline for the hot paths:
//   REQUIRES: p points at at least the width of the form.
// The To*/SetBytes* functions check the index against the array and raise
// DecodeError when the whole width does not fit.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vondle::io {

inline constexpr int32_t INT3_MIN_VALUE = -8388608;
inline constexpr int32_t INT3_MAX_VALUE = 8388607;
inline constexpr int64_t LONG5_MIN_VALUE = -549755813888LL;
inline constexpr int64_t LONG5_MAX_VALUE = 549755813887LL;

using ByteSpan = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// Unsigned big-endian of `width` bytes (1..8).
inline uint64_t DecodeBE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
inline void EncodeBE(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
// Sign-extends the low `bits` bits of v.
inline int64_t SignExtend(uint64_t v, int bits) {
  if (bits >= 64) return static_cast<int64_t>(v);
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (uint64_t{1} << bits) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

inline int16_t DecodeShort(const uint8_t* p) { return static_cast<int16_t>(DecodeBE(p, 2)); }
inline uint16_t DecodeUShort(const uint8_t* p) { return static_cast<uint16_t>(DecodeBE(p, 2)); }
inline int32_t DecodeInt3(const uint8_t* p) {
  return static_cast<int32_t>(SignExtend(DecodeBE(p, 3), 24));
}
inline int32_t DecodeInt(const uint8_t* p) { return static_cast<int32_t>(DecodeBE(p, 4)); }
inline uint32_t DecodeUint(const uint8_t* p) { return static_cast<uint32_t>(DecodeBE(p, 4)); }
inline int64_t DecodeLong5(const uint8_t* p) { return SignExtend(DecodeBE(p, 5), 40); }
inline int64_t DecodeLong(const uint8_t* p) { return static_cast<int64_t>(DecodeBE(p, 8)); }
inline float DecodeFloat(const uint8_t* p) {
  uint32_t bits = DecodeUint(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline double DecodeDouble(const uint8_t* p) {
  uint64_t bits = DecodeBE(p, 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
inline uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}
inline uint64_t DecodeLE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Checked readers over an array: the whole width must fit at pos.
int16_t ToShort(ByteSpan buf, int64_t pos);
uint16_t ToUShort(ByteSpan buf, int64_t pos);
int32_t ToInt3(ByteSpan buf, int64_t pos);
int32_t ToInt(ByteSpan buf, int64_t pos);
uint32_t ToUint(ByteSpan buf, int64_t pos);
int64_t ToLong5(ByteSpan buf, int64_t pos);
int64_t ToLong(ByteSpan buf, int64_t pos);
float ToFloat(ByteSpan buf, int64_t pos);
double ToDouble(ByteSpan buf, int64_t pos);
int16_t ToShortLittle(ByteSpan buf, int64_t pos);
uint16_t ToUshortLittle(ByteSpan buf, int64_t pos);
int32_t ToIntLittle(ByteSpan buf, int64_t pos);
uint32_t ToUintLittle(ByteSpan buf, int64_t pos);

Bytes ToBytesBool(bool v);
Bytes ToBytesShort(int16_t v);
Bytes ToBytesUShort(uint16_t v);
Bytes ToBytesInt3(int32_t v);
Bytes ToBytesInt(int32_t v);
Bytes ToBytesLong5(int64_t v);
Bytes ToBytesLong(int64_t v);
Bytes ToBytesFloat(float v);
Bytes ToBytesDouble(double v);

// In-place writers; the whole width must fit at off.
void SetBytesShort(std::span<uint8_t> buf, int64_t off, int16_t v);
void SetBytesInt3(std::span<uint8_t> buf, int64_t off, int32_t v);
void SetBytesInt(std::span<uint8_t> buf, int64_t off, int32_t v);
void SetBytesLong5(std::span<uint8_t> buf, int64_t off, int64_t v);
void SetBytesLong(std::span<uint8_t> buf, int64_t off, int64_t v);
// Copies src into dest at pos; src must fit.
void SetBytes(std::span<uint8_t> dest, int64_t pos, ByteSpan src);

}  // namespace vondle::io
