/*
 * Reads and writes fixed-width numbers at a checked position in a byte array, and builds small
 * arrays from single values. Each access first passes a range check that throws DecodeError, then
 * hands a raw pointer to the unchecked inline helpers of the header, which do the byte shuffling.
 * Numbers are big-endian except in the readers whose names end in Little. The functions keep no
 * state between calls.
 */
#include "commonlib/io/bytes.h"

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"

namespace vondle::io {
namespace {

// The negative test must come first, because the cast would turn such a position into a huge
// number. The sum is unsigned 64-bit and cannot wrap for the small widths used here. With 8 bytes
// and width 4, position 4 passes (8 > 8 is false) and position 5 throws.
void CheckFits(size_t size, int64_t pos, int width) {
  if (pos < 0 || static_cast<uint64_t>(pos) + static_cast<uint64_t>(width) > size) {
    throw DecodeError(fmt::format("index out of range: pos={} width={} len={}", pos, width, size));
  }
}

// Writes the low width bytes of v, highest first; bits above them are lost.
Bytes Encoded(uint64_t v, int width) {
  Bytes b(static_cast<size_t>(width));
  EncodeBE(b.data(), v, width);
  return b;
}

}  // namespace

int16_t ToShort(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 2);
  return DecodeShort(buf.data() + pos);
}
uint16_t ToUShort(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 2);
  return DecodeUShort(buf.data() + pos);
}
// The 24-bit value is sign-extended, so FF FF FE reads as -2.
int32_t ToInt3(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 3);
  return DecodeInt3(buf.data() + pos);
}
int32_t ToInt(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 4);
  return DecodeInt(buf.data() + pos);
}
uint32_t ToUint(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 4);
  return DecodeUint(buf.data() + pos);
}
// Five bytes are sign-extended from bit 39, giving the range LONG5_MIN_VALUE to LONG5_MAX_VALUE.
int64_t ToLong5(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 5);
  return DecodeLong5(buf.data() + pos);
}
int64_t ToLong(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 8);
  return DecodeLong(buf.data() + pos);
}
float ToFloat(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 4);
  return DecodeFloat(buf.data() + pos);
}
double ToDouble(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 8);
  return DecodeDouble(buf.data() + pos);
}
// The lowest byte comes first: 34 12 reads as 0x1234.
int16_t ToShortLittle(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 2);
  return static_cast<int16_t>(DecodeLE(buf.data() + pos, 2));
}
uint16_t ToUshortLittle(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 2);
  return static_cast<uint16_t>(DecodeLE(buf.data() + pos, 2));
}
int32_t ToIntLittle(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 4);
  return static_cast<int32_t>(DecodeLE(buf.data() + pos, 4));
}
uint32_t ToUintLittle(ByteSpan buf, int64_t pos) {
  CheckFits(buf.size(), pos, 4);
  return static_cast<uint32_t>(DecodeLE(buf.data() + pos, 4));
}

Bytes ToBytesBool(bool v) { return Bytes{static_cast<uint8_t>(v ? 1 : 0)}; }
// The cast to the unsigned type of the same width keeps the bit pattern, so -2 becomes FF FE.
Bytes ToBytesShort(int16_t v) { return Encoded(static_cast<uint16_t>(v), 2); }
Bytes ToBytesUShort(uint16_t v) { return Encoded(v, 2); }
// Only the low 24 bits are stored, so a value reads back unchanged only within the INT3 limits:
// 0x01020304 is written as 02 03 04.
Bytes ToBytesInt3(int32_t v) { return Encoded(static_cast<uint32_t>(v), 3); }
Bytes ToBytesInt(int32_t v) { return Encoded(static_cast<uint32_t>(v), 4); }
Bytes ToBytesLong5(int64_t v) { return Encoded(static_cast<uint64_t>(v), 5); }
Bytes ToBytesLong(int64_t v) { return Encoded(static_cast<uint64_t>(v), 8); }
// Stores the bit pattern of the float, not a converted number, so ToFloat restores the same bits.
Bytes ToBytesFloat(float v) { return Encoded(FloatBits(v), 4); }
Bytes ToBytesDouble(double v) { return Encoded(DoubleBits(v), 8); }

// As in the other in-place writers, the check precedes the first write, so a failed call leaves
// the buffer untouched.
void SetBytesShort(std::span<uint8_t> buf, int64_t off, int16_t v) {
  CheckFits(buf.size(), off, 2);
  EncodeBE(buf.data() + off, static_cast<uint16_t>(v), 2);
}
void SetBytesInt3(std::span<uint8_t> buf, int64_t off, int32_t v) {
  CheckFits(buf.size(), off, 3);
  EncodeBE(buf.data() + off, static_cast<uint32_t>(v), 3);
}
void SetBytesInt(std::span<uint8_t> buf, int64_t off, int32_t v) {
  CheckFits(buf.size(), off, 4);
  EncodeBE(buf.data() + off, static_cast<uint32_t>(v), 4);
}
void SetBytesLong5(std::span<uint8_t> buf, int64_t off, int64_t v) {
  CheckFits(buf.size(), off, 5);
  EncodeBE(buf.data() + off, static_cast<uint64_t>(v), 5);
}
void SetBytesLong(std::span<uint8_t> buf, int64_t off, int64_t v) {
  CheckFits(buf.size(), off, 8);
  EncodeBE(buf.data() + off, static_cast<uint64_t>(v), 8);
}
void SetBytes(std::span<uint8_t> dest, int64_t pos, ByteSpan src) {
  // Repeats the test of CheckFits because the width here is a size_t, while that helper takes an
  // int.
  if (pos < 0 || static_cast<uint64_t>(pos) + src.size() > dest.size()) {
    throw DecodeError(
        fmt::format("index out of range: pos={} width={} len={}", pos, src.size(), dest.size()));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes. The
  // two ranges must not overlap.
  if (!src.empty()) std::memcpy(dest.data() + pos, src.data(), src.size());
}

}  // namespace vondle::io
