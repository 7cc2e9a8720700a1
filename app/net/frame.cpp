/*
 * Converts between frame structs and their big-endian bytes, and checks what arrives before it is
 * used. DecodeFrame works on a buffer and ReadFrame on a connection, yet both take the same path:
 * the header through DecodeFrameHeader, its length through CheckPayloadLength, then the payload.
 * The two payload readers at the end work on bytes already extracted and return nullopt for values
 * the caller should ignore.
 */
#include "app/net/frame.h"

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::net {
namespace {

// Stores the low `width` bytes of v from the last position back to the first, so 258 with width 2
// becomes 01 02. Higher bytes of v are cut without notice.
void PutBE(uint8_t* p, uint64_t v, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetBE(const uint8_t* p, int width) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// 2000-01-01 and 2100-01-01 in epoch milliseconds.
constexpr int64_t kServerTimeMin = 946684800000;
constexpr int64_t kServerTimeMax = 4102444800000;
constexpr int64_t kMaxRoundTrip = 500;
constexpr size_t kMaxOnameBytes = 256;

}  // namespace

void EncodeFrameHeader(std::span<uint8_t> out, const FrameHeader& h) noexcept {
  uint8_t* p = out.data();
  p[0] = h.source;
  p[1] = h.code;
  PutBE(p + 2, static_cast<uint64_t>(h.pcode), 8);
  PutBE(p + 10, static_cast<uint32_t>(h.oid), 4);
  PutBE(p + 14, static_cast<uint32_t>(h.key), 4);
  PutBE(p + 18, static_cast<uint32_t>(h.length), 4);
}

FrameHeader DecodeFrameHeader(io::ByteSpan in) {
  if (in.size() < kFrameHeaderSize) {
    throw io::DecodeError(gofmt::Sprintf("frame header too short: %d bytes", in.size()));
  }
  const uint8_t* p = in.data();
  FrameHeader h;
  h.source = p[0];
  h.code = p[1];
  h.pcode = static_cast<int64_t>(GetBE(p + 2, 8));
  h.oid = static_cast<int32_t>(static_cast<uint32_t>(GetBE(p + 10, 4)));
  h.key = static_cast<int32_t>(static_cast<uint32_t>(GetBE(p + 14, 4)));
  // The step through uint32_t restores the sign: FF FF FF FF becomes -1 again, which
  // CheckPayloadLength then refuses.
  h.length = static_cast<int32_t>(static_cast<uint32_t>(GetBE(p + 18, 4)));
  return h;
}

void CheckPayloadLength(int32_t length, int64_t max_payload) {
  if (length < 0 || length > max_payload) {
    throw io::DecodeError(
        gofmt::Sprintf("invalid frame length %d (limit %d)", length, max_payload));
  }
}

Frame DecodeFrame(io::ByteSpan in, int64_t max_payload, size_t* consumed) {
  Frame f;
  f.header = DecodeFrameHeader(in);
  CheckPayloadLength(f.header.length, max_payload);
  const size_t n = static_cast<size_t>(f.header.length);
  // The subtraction cannot wrap, because DecodeFrameHeader has already thrown for fewer than 22
  // bytes.
  if (in.size() - kFrameHeaderSize < n) {
    throw io::DecodeError(
        gofmt::Sprintf("frame payload truncated: %d of %d bytes", in.size() - kFrameHeaderSize, n));
  }
  f.payload.assign(in.begin() + kFrameHeaderSize, in.begin() + kFrameHeaderSize + n);
  // Set only on success: a payload of 10 bytes gives 32, while a throw leaves the caller's value
  // alone.
  if (consumed != nullptr) *consumed = kFrameHeaderSize + n;
  return f;
}

Frame ReadFrame(socket::TcpConnection& conn, int64_t max_payload) {
  uint8_t head[kFrameHeaderSize];
  const socket::IoResult r = conn.ReadFull(head);
  if (!r.Ok()) {
    throw NetError(gofmt::Sprintf("read frame header (%d of 22 bytes): %s", r.n, r.Message()));
  }
  Frame f;
  f.header = DecodeFrameHeader(io::ByteSpan(head, sizeof(head)));
  CheckPayloadLength(f.header.length, max_payload);
  f.payload.resize(static_cast<size_t>(f.header.length));
  const socket::IoResult p = conn.ReadFull(f.payload);
  if (!p.Ok()) {
    throw NetError(gofmt::Sprintf("read frame payload (%d of %d bytes): %s", p.n, f.header.length,
                                  p.Message()));
  }
  return f;
}

std::optional<int64_t> TimeSyncDelta(io::ByteSpan payload, int64_t system_now) noexcept {
  if (payload.size() < 16) return std::nullopt;
  const auto echoed = static_cast<int64_t>(GetBE(payload.data(), 8));
  const auto server = static_cast<int64_t>(GetBE(payload.data() + 8, 8));
  // Compared without overflow: an echoed time far in the past or future is
  // outside the window either way.
  if (echoed > system_now) return std::nullopt;
  // With echoed <= system_now, the unsigned difference is exact even where a signed one would
  // overflow. For system_now 1000, an echo of 501 passes (499 ms) and one of 500 is refused.
  if (static_cast<uint64_t>(system_now) - static_cast<uint64_t>(echoed) >=
      static_cast<uint64_t>(kMaxRoundTrip)) {
    return std::nullopt;
  }
  if (server < kServerTimeMin || server >= kServerTimeMax) return std::nullopt;
  return server - system_now;
}

std::optional<std::string> ParseAutoOname(io::ByteSpan payload) {
  io::DataInputX in(payload);
  std::string name = in.ReadText();
  if (name.empty() || name.size() > kMaxOnameBytes) return std::nullopt;
  // The unsigned type matters: with a signed char, bytes from 0x80 up, as in UTF-8 names, would be
  // negative and fail the control-character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return name;
}

}  // namespace vondle::net
