// The frame of the server link and the small answers read inside the
// handshakes, decoded from buffers.
//
// Frame (both directions, big-endian): source byte, code, int64 project
// code, int32 object id, int32 key field, int32 payload length, payload.
// A frame is read whole against one absolute deadline: the 22-byte header,
// then, once its length is checked against the caller's limit, the payload.
// Nothing is allocated for a length that fails the check.
//
// Every decoder here raises io::DecodeError on bad input and never reads
// past the buffer it is given; they are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commonlib/io/bytes.h"
#include "platform/socket/tcp_connection.h"

namespace vondle::net {

inline constexpr size_t kFrameHeaderSize = 22;
inline constexpr uint8_t kSourceAgent = 1;

inline constexpr uint8_t NET_PLAIN = 0;
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;
inline constexpr uint8_t NET_PREPARE_AGENT = 252;
inline constexpr uint8_t NET_KEY_EXTENSION = 253;
inline constexpr uint8_t NET_TIME_SYNC = 254;
inline constexpr uint8_t NET_KEY_RESET = 255;

// Payload limits: every frame, and the key-reset answer.
inline constexpr int64_t kMaxPayload = 8388608;
inline constexpr int64_t kMaxKeyResetPayload = 1024;

struct FrameHeader {
  uint8_t source = 0;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t key = 0;
  int32_t length = 0;
};

struct Frame {
  FrameHeader header;
  io::Bytes payload;
};

// Writes the 22 header bytes at `out`. REQUIRES: out.size() >= 22.
void EncodeFrameHeader(std::span<uint8_t> out, const FrameHeader& h) noexcept;
// Reads the header from the first 22 bytes. Raises io::DecodeError when
// fewer are given.
FrameHeader DecodeFrameHeader(io::ByteSpan in);
// Raises io::DecodeError for a length below 0 or above `max_payload`.
void CheckPayloadLength(int32_t length, int64_t max_payload);

// A whole frame from a buffer: the header, the checked length and exactly
// that many payload bytes. `consumed` (optional) receives the frame's size.
Frame DecodeFrame(io::ByteSpan in, int64_t max_payload, size_t* consumed = nullptr);

// Reads one frame from the connection before the connection's current read
// deadline. Raises io::DecodeError for a bad length and NetError for a
// read that fails (time-out, end of stream, closed).
Frame ReadFrame(socket::TcpConnection& conn, int64_t max_payload);

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The delta (server time minus local time) a time-sync answer asks for,
// or nothing when it must be ignored: shorter than 16 bytes, a round trip
// below 0 or of 500 ms and more, or a server time outside
// 2000-01-01..2100-01-01. `system_now` is the local clock at receipt.
std::optional<int64_t> TimeSyncDelta(io::ByteSpan payload, int64_t system_now) noexcept;

// The assigned object name of an automatic-name answer's (decrypted)
// payload: its first Blob. Nothing for a name that is empty, longer than
// 256 bytes or holds control characters (the pattern name is used then).
// Raises io::DecodeError for a payload that holds no Blob.
std::optional<std::string> ParseAutoOname(io::ByteSpan payload);

}  // namespace vondle::net
