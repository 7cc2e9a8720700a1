/*
 * Encodes decimals, length-prefixed bytes and counted arrays by appending to buffer_, in the forms
 * that DataInputX decodes. The array and 16-bit-length writers clip the data and state the clipped
 * count, so length and content agree. The header writers belong after the content: they move what
 * has been written aside and append it again behind a frame.
 */
#include "commonlib/io/data_output_x.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vondle::io {

// The tag byte is the width itself, and the narrowest listed width that holds v is chosen: 0 is
// the lone byte 00, and 300 becomes 02 01 2C. Widths 6 and 7 are not used because ReadDecimalLen
// reads eight bytes for a tag above 5.
DataOutputX& DataOutputX::WriteDecimal(int64_t v) {
  int width;
  if (v == 0) {
    width = 0;
  } else if (v >= -128 && v <= 127) {
    width = 1;
  } else if (v >= -32768 && v <= 32767) {
    width = 2;
  } else if (v >= INT3_MIN_VALUE && v <= INT3_MAX_VALUE) {
    width = 3;
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    width = 4;
  } else if (v >= LONG5_MIN_VALUE && v <= LONG5_MAX_VALUE) {
    width = 5;
  } else {
    width = 8;
  }
  const size_t at = buffer_.size();
  buffer_.resize(at + 1 + static_cast<size_t>(width));
  buffer_[at] = static_cast<uint8_t>(width);
  EncodeBE(buffer_.data() + at + 1, static_cast<uint64_t>(v), width);
  return *this;
}

DataOutputX& DataOutputX::WriteBlob(ByteSpan value) {
  const size_t n = value.size();
  if (n == 0) return WriteByte(0);
  // 254 and 255 are markers, so a single byte states at most 253; a 254-byte value starts FF 00
  // FE.
  if (n <= 253) {
    WriteByte(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    WriteByte(255);
    WriteUShort(static_cast<uint16_t>(n));
  } else {
    // Checked before the marker goes out, so a throw leaves buffer_ unchanged.
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw std::length_error("blob longer than 2147483647 bytes");
    }
    WriteByte(254);
    WriteInt(static_cast<int32_t>(n));
  }
  return WriteBytes(value);
}

DataOutputX& DataOutputX::WriteIntBytes(ByteSpan b) {
  if (b.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("byte array longer than 2147483647 bytes");
  }
  WriteInt(static_cast<int32_t>(b.size()));
  return WriteBytes(b);
}

DataOutputX& DataOutputX::WriteShortBytes(ByteSpan b) {
  const size_t n = std::min<size_t>(b.size(), 65535);
  WriteUShort(static_cast<uint16_t>(n));
  return WriteBytes(b.first(n));
}

// Callers clip n to kMaxArray first; an unclipped 40000 would be stored as -25536, which ReadArray
// rejects as negative.
void DataOutputX::WriteCount(size_t n) { WriteShort(static_cast<int16_t>(n)); }

namespace {
constexpr size_t kMaxArray = 32767;
}

void DataOutputX::WriteShortArray(std::span<const int16_t> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteShort(v[i]);
}
void DataOutputX::WriteIntArray(std::span<const int32_t> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteInt(v[i]);
}
void DataOutputX::WriteLongArray(std::span<const int64_t> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteLong(v[i]);
}
void DataOutputX::WriteFloatArray(std::span<const float> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteFloat(v[i]);
}
void DataOutputX::WriteDoubleArray(std::span<const double> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteDouble(v[i]);
}
void DataOutputX::WriteTextArray(std::span<const std::string> v) {
  const size_t n = std::min(v.size(), kMaxArray);
  WriteCount(n);
  for (size_t i = 0; i < n; ++i) WriteText(v[i]);
}

void DataOutputX::WriteTextShortLength(std::string_view s) {
  WriteShortBytes(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void DataOutputX::WriteHeader(uint8_t net_src, uint8_t net_src_ver, int64_t pcode,
                              int64_t key_hash) {
  Bytes body = std::move(buffer_);
  buffer_ = Bytes();
  // The frame adds 1 + 1 + 8 + 8 + 4 = 22 bytes, so a 10-byte body becomes 32. A second call would
  // wrap the frame again.
  buffer_.reserve(body.size() + 22);
  WriteByte(net_src).WriteByte(net_src_ver).WriteLong(pcode).WriteLong(key_hash).WriteIntBytes(body);
}

void DataOutputX::WriteSecureHeader(uint8_t net_src, uint8_t net_src_ver, int64_t pcode,
                                    int32_t oid, int32_t transfer_key) {
  Bytes body = std::move(buffer_);
  buffer_ = Bytes();
  buffer_.reserve(body.size() + 22);
  // oid and transfer_key take the eight bytes that key_hash fills in WriteHeader, so the body
  // still starts at byte 22.
  WriteByte(net_src).WriteByte(net_src_ver).WriteLong(pcode).WriteInt(oid).WriteInt(transfer_key);
  WriteIntBytes(body);
}

}  // namespace vondle::io
