/*
 * Pins down the wire format of frames and the rules for what the link accepts. Fixed byte tables
 * check the header, while hand-built payloads probe the edges of TimeSyncDelta and ParseAutoOname.
 * Encode runs for each mix of level, cypher and flag in the test's loops, and its encrypted output
 * is undone by the test server's decryption. The last test takes a FrameWriter over a local socket
 * pair through a write, a discard and further writes.
 */
#include "app/net/frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "app/net/tcp_queue.h"
#include "app/util/crypto/cypher.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "tools/test_server/test_server.h"

namespace vondle::net {
namespace {

io::Bytes Long(int64_t v) {
  io::Bytes b(8);
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(u);
  return b;
}

// The time-sync answer is 16 bytes: the agent's own send time echoed back, then the server's
// clock, both big-endian.
io::Bytes Answer(int64_t echoed, int64_t server) {
  io::Bytes b = Long(echoed);
  const io::Bytes s = Long(server);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

TEST(FrameHeader, GoldenLayout) {
  uint8_t out[kFrameHeaderSize];
  EncodeFrameHeader(out, FrameHeader{1, 2, 0x0102030405060708, -2, 0x0A0B0C0D, 300});
  // One byte each for the first two fields, eight for pcode, four for oid (-2 is FF FF FF FE),
  // four for key and four for length, where 300 is 0x012C: 22 bytes, with the numbers big-endian.
  const uint8_t want[kFrameHeaderSize] = {1,    2,    1,    2,    3,    4,    5,    6, 7, 8, 0xFF,
                                          0xFF, 0xFF, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 1, 0x2C};
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), std::vector<uint8_t>(want, want + 22));
  const FrameHeader h = DecodeFrameHeader(io::ByteSpan(out, sizeof(out)));
  EXPECT_EQ(h.pcode, 0x0102030405060708);
  EXPECT_EQ(h.oid, -2);
  EXPECT_EQ(h.key, 0x0A0B0C0D);
  EXPECT_EQ(h.length, 300);
}

TEST(DecodeFrame, EveryPrefixOfAFrameIsRefused) {
  io::Bytes frame(kFrameHeaderSize + 5);
  EncodeFrameHeader(frame, FrameHeader{0, 2, 7, 8, 9, 5});
  for (size_t i = 0; i < 5; ++i) frame[kFrameHeaderSize + i] = static_cast<uint8_t>(i + 1);
  size_t used = 0;
  const Frame f = DecodeFrame(frame, kMaxPayload, &used);
  EXPECT_EQ(used, frame.size());
  EXPECT_EQ(f.payload, (io::Bytes{1, 2, 3, 4, 5}));
  // The frame is 27 bytes: lengths 0 to 21 cut the header, 22 to 26 leave it whole but cut the
  // payload.
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_THROW(DecodeFrame(io::ByteSpan(frame.data(), n), kMaxPayload), io::DecodeError) << n;
  }
}

TEST(DecodeFrame, LengthsOutsideTheLimitAreRefusedBeforeAnyAllocation) {
  struct Case {
    int32_t length;
    int64_t limit;
    bool ok;
  };
  // The key-reset limit is inclusive, as 1024 passes and 1025 does not. Negative lengths have to
  // be caught before the number is used as a size.
  const Case cases[] = {
      {-1, kMaxPayload, false},          {std::numeric_limits<int32_t>::min(), kMaxPayload, false},
      {8388609, kMaxPayload, false},     {1025, kMaxKeyResetPayload, false},
      {1024, kMaxKeyResetPayload, true}, {0, kMaxPayload, true}};
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(CheckPayloadLength(c.length, c.limit)) << c.length;
    } else {
      EXPECT_THROW(CheckPayloadLength(c.length, c.limit), io::DecodeError) << c.length;
    }
  }
}

TEST(TimeSyncDelta, RoundTripAndRangeRules) {
  const int64_t now = 1'700'000'000'000;
  const int64_t server = now + 12'345;
  struct Case {
    const char* name;
    io::Bytes payload;
    std::optional<int64_t> want;
  };
  // An answer counts only while its echo is 0 to 499 ms old and the server's time lies from 2000
  // up to, but not including, 2100; the delta is then server minus now, here 12,345. The echo at
  // the int64_t minimum matters because subtracting it from now would overflow a signed number.
  // Bytes past the sixteenth are ignored; fewer than sixteen give no delta.
  const Case cases[] = {
      {"499 ms", Answer(now - 499, server), server - now},
      {"500 ms", Answer(now - 500, server), std::nullopt},
      {"0 ms", Answer(now, server), server - now},
      {"echo in the future", Answer(now + 1, server), std::nullopt},
      {"echo far in the past", Answer(std::numeric_limits<int64_t>::min(), server), std::nullopt},
      {"15 bytes",
       [&] {
         io::Bytes b = Answer(now, server);
         b.resize(15);
         return b;
       }(),
       std::nullopt},
      {"empty", io::Bytes{}, std::nullopt},
      {"server before 2000", Answer(now, 946684799999), std::nullopt},
      {"server at 2000", Answer(now, 946684800000), 946684800000 - now},
      {"server at 2100", Answer(now, 4102444800000), std::nullopt},
      {"longer answer",
       [&] {
         io::Bytes b = Answer(now - 1, server);
         b.push_back(9);
         return b;
       }(),
       server - now},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeSyncDelta(c.payload, now), c.want) << c.name;
}

TEST(ParseAutoOname, AcceptsPlainNamesOnly) {
  auto blob = [](const std::string& s) {
    io::DataOutputX out;
    out.WriteText(s);
    return out.TakeBytes();
  };
  EXPECT_EQ(ParseAutoOname(blob("web-01")), "web-01");
  EXPECT_EQ(ParseAutoOname(blob(std::string(256, 'a'))), std::string(256, 'a'));
  EXPECT_EQ(ParseAutoOname(blob(std::string(257, 'a'))), std::nullopt);
  EXPECT_EQ(ParseAutoOname(blob("bad\nname")), std::nullopt);
  EXPECT_EQ(ParseAutoOname(blob("")), std::nullopt);
}

// Encode, checked against the test server's own AES and XOR.
TEST(Encode, EachRowOfTheTable) {
  const std::vector<uint8_t> key(32, 0x5C);
  for (int32_t level : {0, 128, 192, 256}) {
    for (bool with_cipher : {false, true}) {
      for (uint8_t flag : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << " cipher " << with_cipher << " flag " << int{flag});
        secure::SessionKeys keys;
        keys.HIDE_KEY = 0x01020304;
        keys.Level = level;
        if (with_cipher) keys.Cypher = crypto::NewCypher(key, keys.HIDE_KEY, level);
        TcpSend item;
        item.flag = flag;
        auto p = std::make_unique<pack::LogSinkPack>();
        p->Content = "abc";
        item.pack = std::move(p);
        const io::Bytes plain = pack::ToBytesPack(*item.pack);
        io::DataOutputX out;
        const int64_t n = Encode(out, item, level, keys);
        io::Bytes body(out.ToByteArray().begin() + kFrameHeaderSize, out.ToByteArray().end());
        ASSERT_EQ(n, static_cast<int64_t>(body.size()));
        // Without a cypher the body stays plain whatever the level and flag; a level of 0 does the
        // same with one present.
        const bool on = level != 0 && with_cipher;
        if (on && (flag & 3) == 1) {
          io::Bytes want = plain;
          ecbrule::XorHide(want, keys.HIDE_KEY);
          EXPECT_EQ(body, want);
        } else if (on && (flag & 3) == 2) {
          EXPECT_EQ(body.size() % ecbrule::PadUnit(level), 0u);
          const auto dec = testserver::ServerDecrypt(key, level, body);
          ASSERT_TRUE(dec.has_value());
          io::Bytes want = plain;
          // Encryption pads the pack to a multiple of PadUnit and the server's decryption leaves
          // the padding in place, so the expected bytes are the pack extended with zeros.
          want.resize(body.size(), 0);
          EXPECT_EQ(*dec, want);
        } else {
          // Flags 0 and 3 land here even with encryption on: only 1 and 2 select a transformation.
          EXPECT_EQ(body, plain);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vondle::net

namespace vondle::net {
namespace {

// A sender that copied the writer before a close takes the send lock after
// the close has counted and dropped what the writer held. Its frame must be
// refused (and so counted by the sender), not parked in a buffer nobody
// will ever flush or count.
TEST(FrameWriter, RefusesEveryWriteOnceItsHeldFramesWereDiscarded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = std::make_shared<socket::TcpConnection>(fds[0]);
  // 4096 sits between the two frame sizes: 64 bytes are held in the buffer, 8192 don't fit and
  // take the direct path, so both ways through the writer are tried after the discard.
  FrameWriter w(conn, 4096);
  const io::Bytes small(64, 7);
  const io::Bytes big(8192, 7);
  ASSERT_TRUE(w.Write(small).Ok());
  EXPECT_EQ(w.Discard(), 1);
  struct Case {
    const char* name;
    const io::Bytes* frame;
  };
  for (const Case& c : {Case{"buffered", &small}, Case{"straight to the socket", &big}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(w.Write(*c.frame).Ok());
    EXPECT_EQ(w.FramesHeld(), 0);
    EXPECT_EQ(w.Buffered(), 0u);
  }
  // Starting from a value other than 0 shows that Flush itself sets the count to zero, and it
  // succeeds because nothing is held.
  size_t n = 99;
  EXPECT_TRUE(w.Flush(&n).Ok());
  EXPECT_EQ(n, 0u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vondle::net
