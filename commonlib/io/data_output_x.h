// DataOutputX: the one writer of the binary encoding.
//
// Appends big-endian forms to a growable buffer. Writers never fail on their
// input; where a length field cannot state a length (more than 32767 array
// elements, more than 65535 bytes behind a 16-bit length) the writer writes
// as many elements or bytes as the field states, so that a reader never
// loses its place.
//
// Thread safety: none; a writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/bytes.h"

namespace vondle::io {

class DataOutputX {
 public:
  DataOutputX() = default;
  explicit DataOutputX(size_t reserve) { buffer_.reserve(reserve); }

  DataOutputX& WriteByte(uint8_t v) {
    buffer_.push_back(v);
    return *this;
  }
  DataOutputX& WriteBool(bool v) { return WriteByte(v ? 1 : 0); }
  DataOutputX& WriteShort(int16_t v) { return Put(static_cast<uint16_t>(v), 2); }
  DataOutputX& WriteUShort(uint16_t v) { return Put(v, 2); }
  // The low 24 bits, no range check.
  DataOutputX& WriteInt3(int32_t v) { return Put(static_cast<uint32_t>(v), 3); }
  DataOutputX& WriteInt(int32_t v) { return Put(static_cast<uint32_t>(v), 4); }
  // The low 40 bits, no range check.
  DataOutputX& WriteLong5(int64_t v) { return Put(static_cast<uint64_t>(v), 5); }
  DataOutputX& WriteLong(int64_t v) { return Put(static_cast<uint64_t>(v), 8); }
  DataOutputX& WriteFloat(float v) { return Put(FloatBits(v), 4); }
  DataOutputX& WriteDouble(double v) { return Put(DoubleBits(v), 8); }
  DataOutputX& WriteDecimal(int64_t v);

  DataOutputX& WriteBlob(ByteSpan value);
  DataOutputX& WriteText(std::string_view s) {
    return WriteBlob(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  DataOutputX& WriteIntBytes(ByteSpan b);
  // Writes at most 65535 bytes: the 16-bit length states no more.
  DataOutputX& WriteShortBytes(ByteSpan b);
  DataOutputX& WriteBytes(ByteSpan b) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    return *this;
  }
  // REQUIRES: off + sz <= b.size().
  DataOutputX& Write(ByteSpan b, size_t off, size_t sz) { return WriteBytes(b.subspan(off, sz)); }

  // Arrays carry a signed 16-bit count: at most 32767 elements are written.
  void WriteShortArray(std::span<const int16_t> v);
  void WriteIntArray(std::span<const int32_t> v);
  void WriteLongArray(std::span<const int64_t> v);
  void WriteFloatArray(std::span<const float> v);
  void WriteDoubleArray(std::span<const double> v);
  void WriteTextArray(std::span<const std::string> v);
  // The profiler's text form; at most 65535 bytes are written.
  void WriteTextShortLength(std::string_view s);

  // Rewrite the whole content as a frame: netSrc, netSrcVer, pcode, key hash,
  // then the old content as int-length bytes.
  void WriteHeader(uint8_t net_src, uint8_t net_src_ver, int64_t pcode, int64_t key_hash);
  void WriteOneWayHeader(uint8_t net_src, uint8_t net_src_ver, int64_t pcode, int64_t key_hash) {
    WriteHeader(net_src, net_src_ver, pcode, key_hash);
  }
  void WriteSecureHeader(uint8_t net_src, uint8_t net_src_ver, int64_t pcode, int32_t oid,
                         int32_t transfer_key);

  int64_t Size() const { return static_cast<int64_t>(buffer_.size()); }
  // The bytes written so far, not copied.
  const Bytes& ToByteArray() const { return buffer_; }
  // The bytes written so far, for a caller that patches a header or
  // transforms them in place (a frame built around a pack).
  std::span<uint8_t> MutableBytes() { return buffer_; }
  Bytes TakeBytes() { return std::move(buffer_); }
  // Empties the writer and keeps its capacity.
  void Clear() { buffer_.clear(); }

 private:
  DataOutputX& Put(uint64_t v, int width) {
    const size_t at = buffer_.size();
    buffer_.resize(at + static_cast<size_t>(width));
    EncodeBE(buffer_.data() + at, v, width);
    return *this;
  }
  void WriteCount(size_t n);

  Bytes buffer_;
};

inline DataOutputX NewDataOutputX() { return DataOutputX(); }

}  // namespace vondle::io
