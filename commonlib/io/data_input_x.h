// DataInputX: the one reader of the binary encoding.
//
// A buffer reader walks a byte array it does not own (the array must outlive
// the reader). Fixed-width reads that find fewer bytes left than they need
// complete the value with zero bytes; a read that finds the source already
// exhausted raises DecodeError. Length-prefixed forms and array counts are
// checked against the bytes that remain before anything is allocated, so a
// claimed length can never make the reader allocate more than its input.
// Inside a decode (decode_budget.h) every text, blob and array returned is
// charged to the decode's budget.
//
// A connection reader reads every form from a connected socket, retrying on
// EINTR; the peer closing the connection raises DecodeError.
//
// Thread safety: none; a reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/io/bytes.h"

namespace vondle::io {

class DataInputX {
 public:
  // Buffer reader over buf (not copied).
  explicit DataInputX(ByteSpan buf) : buf_(buf), bufsize_(static_cast<int64_t>(buf.size())) {}
  explicit DataInputX(const Bytes& buf) : DataInputX(ByteSpan(buf)) {}
  // A reader over a temporary would outlive its bytes: keep the bytes in a
  // variable first.
  explicit DataInputX(Bytes&&) = delete;
  // Connection reader over a connected socket; the reader does not own fd.
  static DataInputX FromSocket(int fd) {
    DataInputX in{ByteSpan{}};
    in.fd_ = fd;
    return in;
  }

  uint8_t ReadByte() {
    uint8_t b[1];
    ReadFixed(b, 1);
    return b[0];
  }
  bool ReadBool() { return ReadByte() == 1; }
  int16_t ReadShort() { return static_cast<int16_t>(ReadBE(2)); }
  uint16_t ReadUShort() { return static_cast<uint16_t>(ReadBE(2)); }
  uint16_t ReadUnsignedShort() { return ReadUShort(); }
  int32_t ReadInt3() { return static_cast<int32_t>(SignExtend(ReadBE(3), 24)); }
  int32_t ReadInt() { return static_cast<int32_t>(ReadBE(4)); }
  uint32_t ReadUnsignedInt() { return static_cast<uint32_t>(ReadBE(4)); }
  int64_t ReadLong5() { return SignExtend(ReadBE(5), 40); }
  int64_t ReadLong() { return static_cast<int64_t>(ReadBE(8)); }
  float ReadFloat() {
    uint8_t b[4];
    ReadFixed(b, 4);
    return DecodeFloat(b);
  }
  double ReadDouble() {
    uint8_t b[8];
    ReadFixed(b, 8);
    return DecodeDouble(b);
  }
  int16_t ReadShortLittle() { return static_cast<int16_t>(ReadLE(2)); }
  uint16_t ReadUnsignedShortLittle() { return static_cast<uint16_t>(ReadLE(2)); }
  int32_t ReadIntLittle() { return static_cast<int32_t>(ReadLE(4)); }
  uint32_t ReadUintLittle() { return static_cast<uint32_t>(ReadLE(4)); }

  int64_t ReadDecimal() { return ReadDecimalLen(ReadByte()); }
  // The value of a Decimal whose tag byte the caller has already read.
  int64_t ReadDecimalLen(uint8_t tag) {
    switch (tag) {
      case 0:
        return 0;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        return SignExtend(ReadBE(tag), tag * 8);
      default:
        return static_cast<int64_t>(ReadBE(8));
    }
  }

  Bytes ReadBlob();
  void ReadBlobInto(Bytes& out);
  std::string ReadText();
  // Reads a Text into out, reusing its capacity.
  void ReadTextInto(std::string& out);
  Bytes ReadIntBytes();
  // A negative length, or one above max, raises DecodeError.
  Bytes ReadIntBytesLimit(int32_t max);
  Bytes ReadShortBytes();
  std::string ReadTextShortLength();
  void ReadTextShortLengthInto(std::string& out);

  std::vector<int16_t> ReadShortArray();
  std::vector<int32_t> ReadIntArray();
  std::vector<int64_t> ReadLongArray();
  std::vector<float> ReadFloatArray();
  std::vector<double> ReadDoubleArray();
  std::vector<std::string> ReadTextArray();
  std::vector<int64_t> ReadDecimalArray();
  std::vector<int32_t> ReadDecimalArrayInt();

  // Exactly n bytes; a buffer reader that has fewer left completes them with
  // zeros (and raises DecodeError only when nothing is left and n > 0).
  Bytes ReadBytes(int64_t n);
  // n bytes that must all be present: a buffer reader raises DecodeError
  // before allocating when fewer than n bytes remain. For lengths taken from
  // the input itself.
  Bytes ReadBytesExact(int64_t n);
  // Skips n bytes that must all be present.
  void Skip(int64_t n);

  // 0 for a connection reader; bufsize - offset for a buffer reader
  // (negative after a read past the end).
  int64_t Available() const { return fd_ >= 0 ? 0 : bufsize_ - offset_; }
  // Count of bytes requested so far.
  int64_t Offset() const { return offset_; }
  // Unread bytes of a buffer reader (never negative).
  int64_t Remaining() const { return static_cast<int64_t>(buf_.size() - pos_); }
  bool IsConnection() const { return fd_ >= 0; }

 private:
  void ReadFixed(uint8_t* out, int width) {
    offset_ += width;
    if (fd_ >= 0) {
      RecvFull(out, static_cast<size_t>(width));
      return;
    }
    const size_t rem = buf_.size() - pos_;
    if (rem >= static_cast<size_t>(width)) {
      std::memcpy(out, buf_.data() + pos_, static_cast<size_t>(width));
      pos_ += static_cast<size_t>(width);
      return;
    }
    ShortRead(out, width);
  }
  uint64_t ReadBE(int width) {
    uint8_t b[8];
    ReadFixed(b, width);
    return DecodeBE(b, width);
  }
  uint64_t ReadLE(int width) {
    uint8_t b[8];
    ReadFixed(b, width);
    return DecodeLE(b, width);
  }
  void ShortRead(uint8_t* out, int width);
  void RecvFull(uint8_t* out, size_t n);
  void RecvFullOf(uint8_t* out, size_t n, size_t total, size_t before);
  void RecvInto(Bytes& out, size_t n);
  // Reads n bytes (n taken from the input) into out.
  void ReadExactInto(uint8_t* out, size_t n);
  void CheckClaim(int64_t n) const;
  template <typename T, typename F>
  std::vector<T> ReadArray(int64_t count, size_t min_element_size, F read_one);

  ByteSpan buf_;
  size_t pos_ = 0;  // read position in buf_
  int64_t offset_ = 0;
  int64_t bufsize_ = 0;
  int fd_ = -1;
};

inline DataInputX NewDataInputX(ByteSpan buf) { return DataInputX(buf); }
inline DataInputX NewDataInputNet(int fd) { return DataInputX::FromSocket(fd); }

}  // namespace vondle::io
