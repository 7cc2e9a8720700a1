/*
 * Decodes fixed-width values, length-prefixed bytes and texts, and counted arrays from either a
 * byte span or a socket; fd_ >= 0 selects the socket path. Two positions run side by side: pos_ is
 * the place in the span and stops at its end, while offset_ counts the bytes asked for, on a
 * socket too. A blob or text length goes through CheckClaim first, then the budget charge, the
 * allocation and the copy. On a socket the charge follows the receive instead, when the bytes
 * behind the length have arrived.
 */
#include "commonlib/io/data_input_x.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"

namespace vondle::io {
namespace {

[[noreturn]] void ThrowEof(int64_t n) {
  throw DecodeError(fmt::format("KX003-01 Read Error size={}, err={}, ", n, "EOF"));
}

// A connection reader grows its array as bytes arrive, so a length that the
// peer claims but never sends costs no memory up front.
constexpr size_t kRecvChunk = 64 * 1024;

}  // namespace

// ReadFixed lands here when fewer than width bytes remain, having already moved offset_ by the
// full width. The bytes found go first and zeros follow, so a big-endian ReadInt over a final 01
// 02 yields 0x01020000. pos_ then equals the span's size, which makes the next fixed-width read
// throw.
void DataInputX::ShortRead(uint8_t* out, int width) {
  const size_t rem = buf_.size() - pos_;
  if (rem == 0) ThrowEof(width);
  std::memcpy(out, buf_.data() + pos_, rem);
  std::memset(out + rem, 0, static_cast<size_t>(width) - rem);
  pos_ += rem;
}

void DataInputX::RecvFull(uint8_t* out, size_t n) { RecvFullOf(out, n, n, 0); }

// Reads n bytes that are part of a read of `total` bytes of which `before`
// have already arrived; the fault text describes the whole read.
void DataInputX::RecvFullOf(uint8_t* out, size_t n, size_t total, size_t before) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    const std::string err = r == 0 ? "EOF" : std::strerror(errno);
    // For a 100000-byte read that stops 1000 bytes into its second chunk, before is 65536 and got
    // is 1000, giving left=33464 and elapsed=66536; elapsed is a byte count, not a time.
    throw DecodeError(fmt::format("KX003 Read Error size={}, left={}, elapsed={}, err={},", total,
                                  total - before - got, before + got, err));
  }
}

void DataInputX::RecvInto(Bytes& out, size_t n) {
  out.clear();
  size_t got = 0;
  while (got < n) {
    const size_t step = std::min(n - got, kRecvChunk);
    // Growing can move the array, so the target address is taken again after the resize. 150000
    // bytes arrive in steps of 65536, 65536 and 18928.
    out.resize(got + step);
    RecvFullOf(out.data() + got, step, n, got);
    got += step;
  }
}

// Only a span has a known end, so on a socket just the sign is tested. pos_ stays at or below the
// span's size, which keeps the unsigned subtraction from wrapping.
void DataInputX::CheckClaim(int64_t n) const {
  if (n < 0) throw DecodeError(fmt::format("negative length: {}", n));
  if (fd_ < 0 && static_cast<uint64_t>(n) > buf_.size() - pos_) ThrowEof(n);
}

// On a span there is no bounds check here: callers must have passed n through CheckClaim.
void DataInputX::ReadExactInto(uint8_t* out, size_t n) {
  offset_ += static_cast<int64_t>(n);
  if (n == 0) return;
  if (fd_ >= 0) {
    RecvFull(out, n);
    return;
  }
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
}

Bytes DataInputX::ReadBytes(int64_t n) {
  if (n < 0) throw DecodeError(fmt::format("negative length: {}", n));
  if (fd_ >= 0) {
    // offset_ moves before the charge because a connection budget derives its limit from Offset().
    offset_ += n;
    Bytes out;
    RecvInto(out, static_cast<size_t>(n));
    DecodeBudget::Charge(ArrayHeap<uint8_t>(out.size()));
    return out;
  }
  const size_t rem = buf_.size() - pos_;
  if (rem == 0) {
    offset_ += n;
    if (n == 0) return Bytes();
    ThrowEof(n);
  }
  offset_ += n;
  DecodeBudget::Charge(ArrayHeap<uint8_t>(static_cast<size_t>(n)));
  Bytes out(static_cast<size_t>(n), 0);
  // With 3 bytes left and n = 5, the result is those 3 bytes and two zeros; pos_ moves by 3 but
  // offset_ by 5, so Available() goes from 3 to -2.
  const size_t k = std::min(rem, static_cast<size_t>(n));
  std::memcpy(out.data(), buf_.data() + pos_, k);
  pos_ += k;
  return out;
}

Bytes DataInputX::ReadBytesExact(int64_t n) {
  CheckClaim(n);
  Bytes out;
  if (fd_ >= 0) {
    offset_ += n;
    RecvInto(out, static_cast<size_t>(n));
    DecodeBudget::Charge(ArrayHeap<uint8_t>(out.size()));
    return out;
  }
  DecodeBudget::Charge(ArrayHeap<uint8_t>(static_cast<size_t>(n)));
  out.resize(static_cast<size_t>(n));
  ReadExactInto(out.data(), out.size());
  return out;
}

void DataInputX::Skip(int64_t n) {
  CheckClaim(n);
  if (fd_ >= 0) {
    offset_ += n;
    Bytes sink;
    RecvInto(sink, static_cast<size_t>(n));
    return;
  }
  offset_ += n;
  pos_ += static_cast<size_t>(n);
}

namespace {
// Length of a Blob from its first byte.
int64_t BlobLength(DataInputX& in, uint8_t first) {
  // First bytes 0 to 253 are the length itself, while FF 01 2C means 300. The 254 form is signed
  // and may come out negative, which the callers' CheckClaim rejects.
  switch (first) {
    case 255:
      return in.ReadUShort();
    case 254:
      return in.ReadInt();
    default:
      return first;
  }
}
}  // namespace

Bytes DataInputX::ReadBlob() {
  Bytes out;
  ReadBlobInto(out);
  return out;
}

void DataInputX::ReadBlobInto(Bytes& out) {
  const int64_t n = BlobLength(*this, ReadByte());
  CheckClaim(n);
  if (fd_ >= 0) {
    offset_ += n;
    RecvInto(out, static_cast<size_t>(n));
    DecodeBudget::Charge(ArrayHeap<uint8_t>(out.size()));
    return;
  }
  DecodeBudget::Charge(ArrayHeap<uint8_t>(static_cast<size_t>(n)));
  out.resize(static_cast<size_t>(n));
  ReadExactInto(out.data(), out.size());
}

std::string DataInputX::ReadText() {
  std::string s;
  ReadTextInto(s);
  return s;
}

void DataInputX::ReadTextInto(std::string& out) {
  const int64_t n = BlobLength(*this, ReadByte());
  CheckClaim(n);
  if (fd_ >= 0) {
    Bytes tmp;
    offset_ += n;
    RecvInto(tmp, static_cast<size_t>(n));
    // The received array and the string copied from it exist together, so both are charged: a
    // 100-byte text costs 112 + 112 here, against 112 on the span path, which fills the string
    // directly.
    DecodeBudget::Charge(ArrayHeap<uint8_t>(tmp.size()) + TextHeap(tmp.size()));
    out.assign(tmp.begin(), tmp.end());
    return;
  }
  DecodeBudget::Charge(TextHeap(static_cast<size_t>(n)));
  out.resize(static_cast<size_t>(n));
  ReadExactInto(reinterpret_cast<uint8_t*>(out.data()), out.size());
}

Bytes DataInputX::ReadIntBytes() { return ReadBytesExact(ReadInt()); }

Bytes DataInputX::ReadIntBytesLimit(int32_t max) {
  const int32_t n = ReadInt();
  if (n < 0 || n > max) {
    throw DecodeError(fmt::format("read byte is overflowed max:{} len: {}", max, n));
  }
  return ReadBytesExact(n);
}

Bytes DataInputX::ReadShortBytes() { return ReadBytesExact(ReadUShort()); }

std::string DataInputX::ReadTextShortLength() {
  std::string s;
  ReadTextShortLengthInto(s);
  return s;
}

void DataInputX::ReadTextShortLengthInto(std::string& out) {
  const int64_t n = ReadUShort();
  CheckClaim(n);
  if (fd_ >= 0) {
    Bytes tmp;
    offset_ += n;
    RecvInto(tmp, static_cast<size_t>(n));
    DecodeBudget::Charge(ArrayHeap<uint8_t>(tmp.size()) + TextHeap(tmp.size()));
    out.assign(tmp.begin(), tmp.end());
    return;
  }
  DecodeBudget::Charge(TextHeap(static_cast<size_t>(n)));
  out.resize(static_cast<size_t>(n));
  ReadExactInto(reinterpret_cast<uint8_t*>(out.data()), out.size());
}

template <typename T, typename F>
std::vector<T> DataInputX::ReadArray(int64_t count, size_t min_element_size, F read_one) {
  if (count < 0) throw DecodeError(fmt::format("negative array count: {}", count));
  // min_element_size is the least an element can occupy: 1 for texts and decimals, whose empty or
  // zero form is a single byte. The product cannot wrap, since 16-bit counts stop at 32767 and
  // decimal counts are multiplied by 1.
  if (fd_ < 0 && static_cast<uint64_t>(count) * min_element_size > buf_.size() - pos_) {
    ThrowEof(count);
  }
  std::vector<T> out;
  const size_t reserved =
      fd_ < 0 ? static_cast<size_t>(count) : std::min<size_t>(static_cast<size_t>(count), 1024);
  DecodeBudget::Charge(ArrayHeap<T>(reserved));
  out.reserve(reserved);
  for (int64_t i = 0; i < count; ++i) {
    // Past the reserved room a connection reader's array doubles: each
    // growth costs the new block.
    if (out.size() == out.capacity()) DecodeBudget::Charge(ArrayHeap<T>(2 * out.capacity()));
    out.push_back(read_one());
  }
  return out;
}

std::vector<int16_t> DataInputX::ReadShortArray() {
  return ReadArray<int16_t>(ReadShort(), 2, [this] { return ReadShort(); });
}
std::vector<int32_t> DataInputX::ReadIntArray() {
  return ReadArray<int32_t>(ReadShort(), 4, [this] { return ReadInt(); });
}
std::vector<int64_t> DataInputX::ReadLongArray() {
  return ReadArray<int64_t>(ReadShort(), 8, [this] { return ReadLong(); });
}
std::vector<float> DataInputX::ReadFloatArray() {
  return ReadArray<float>(ReadShort(), 4, [this] { return ReadFloat(); });
}
std::vector<double> DataInputX::ReadDoubleArray() {
  return ReadArray<double>(ReadShort(), 8, [this] { return ReadDouble(); });
}
std::vector<std::string> DataInputX::ReadTextArray() {
  return ReadArray<std::string>(ReadShort(), 1, [this] { return ReadText(); });
}
std::vector<int64_t> DataInputX::ReadDecimalArray() {
  return ReadArray<int64_t>(ReadDecimal(), 1, [this] { return ReadDecimal(); });
}
// Elements keep their low 32 bits: a stored 4294967297 comes back as 1.
std::vector<int32_t> DataInputX::ReadDecimalArrayInt() {
  return ReadArray<int32_t>(ReadDecimal(), 1,
                            [this] { return static_cast<int32_t>(ReadDecimal()); });
}

}  // namespace vondle::io
