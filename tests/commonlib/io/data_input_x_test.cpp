/*
 * Pins down how DataInputX decodes byte buffers and what happens when input runs out. A buffer
 * read that starts with some bytes left is completed with zeros, while one that starts with
 * nothing left raises DecodeError. Lengths and counts, and the offsets given to the free helpers
 * such as ToInt and SetBytes, are checked strictly, with no zero completion. The last tests read
 * from a socket pair, where a peer that closes too early always causes a fault. Many tests compare
 * the exact message text, so rewording a fault breaks them.
 */
#include "commonlib/io/data_input_x.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"

namespace vondle::io {
namespace {

// The two bytes present become the high half of the big-endian int and the missing half reads as
// zero.
TEST(DataInputXTest, ShortReadCompletesWithZerosThenFaults) {
  Bytes b{0x12, 0x34};
  DataInputX in(b);
  EXPECT_EQ(in.ReadInt(), 0x12340000);
  // The position moves by the full four bytes asked for, so 2 - 4 leaves -2 rather than 0.
  EXPECT_EQ(in.Available(), -2);
  try {
    in.ReadByte();
    FAIL() << "no fault";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "KX003-01 Read Error size=1, err=EOF, ");
  }
}

TEST(DataInputXTest, ReadBytesOfZeroOnExhaustedReaderIsEmpty) {
  Bytes b{1};
  DataInputX in(b);
  in.ReadByte();
  // A zero-length request has to succeed at the end of input, or an empty field in last place
  // could not be decoded.
  EXPECT_TRUE(in.ReadBytes(0).empty());
  EXPECT_THROW(in.ReadBytes(1), DecodeError);
  EXPECT_THROW(in.ReadBytes(-1), DecodeError);
}

TEST(DataInputXTest, ReadBytesZeroCompletesAndCopies) {
  Bytes b{1, 2};
  DataInputX in(b);
  // Two of the four bytes exist, so this is a short read, not a fault; the result still has the
  // requested size.
  Bytes got = in.ReadBytes(4);
  EXPECT_EQ(got, (Bytes{1, 2, 0, 0}));
  got[0] = 9;
  EXPECT_EQ(b[0], 1);  // no shared storage
}

// Every length-prefixed form and array count is checked against what is left
// before anything is allocated. A claim beyond the input is reported like a
// read past the end, naming the claimed length (or count); a negative one
// names itself.
TEST(DataInputXTest, ClaimsBeyondTheInputFault) {
  const auto eof = [](const char* size) {
    return std::string("KX003-01 Read Error size=") + size + ", err=EOF, ";
  };
  // In a blob, 0xFF announces a 16-bit length and 0xFE a 32-bit one. Signedness differs by form:
  // FF FF is 65535 as a short text length but -1 as an array count. Array faults name the element
  // count, not a byte size: 7F FF before four bytes of ints reports 32767.
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(DataInputX&)> read;
    std::string want;
  } cases[] = {
      {"blob 8-bit", {0x05, 1, 2}, [](DataInputX& in) { in.ReadBlob(); }, eof("5")},
      {"blob 16-bit", {0xFF, 0xFF, 0xFF, 1}, [](DataInputX& in) { in.ReadBlob(); }, eof("65535")},
      {"blob 32-bit",
       {0xFE, 0x7F, 0xFF, 0xFF, 0xFF},
       [](DataInputX& in) { in.ReadBlob(); },
       eof("2147483647")},
      {"blob negative",
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF},
       [](DataInputX& in) { in.ReadBlob(); },
       "negative length: -1"},
      {"text", {0x03, 'a'}, [](DataInputX& in) { in.ReadText(); }, eof("3")},
      {"int bytes",
       {0x00, 0x00, 0x10, 0x00, 1},
       [](DataInputX& in) { in.ReadIntBytes(); },
       eof("4096")},
      {"int bytes negative",
       {0xFF, 0xFF, 0xFF, 0xFF},
       [](DataInputX& in) { in.ReadIntBytes(); },
       "negative length: -1"},
      {"short bytes", {0x00, 0x09, 1}, [](DataInputX& in) { in.ReadShortBytes(); }, eof("9")},
      {"text short",
       {0xFF, 0xFF, 'a'},
       [](DataInputX& in) { in.ReadTextShortLength(); },
       eof("65535")},
      {"int array",
       {0x7F, 0xFF, 0, 0, 0, 1},
       [](DataInputX& in) { in.ReadIntArray(); },
       eof("32767")},
      {"negative array",
       {0xFF, 0xFF},
       [](DataInputX& in) { in.ReadLongArray(); },
       "negative array count: -1"},
      {"text array", {0x00, 0x05, 0x00}, [](DataInputX& in) { in.ReadTextArray(); }, eof("5")},
      {"decimal array",
       {0x04, 0x7F, 0xFF, 0xFF, 0xFF, 0x00},
       [](DataInputX& in) { in.ReadDecimalArray(); },
       eof("2147483647")},
  };
  for (const auto& c : cases) {
    DataInputX in(c.bytes);
    try {
      c.read(in);
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << "no fault: " << c.name;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

TEST(DataInputXTest, EmptyArrayCount) {
  Bytes b{0x00, 0x00};
  DataInputX in(b);
  EXPECT_TRUE(in.ReadIntArray().empty());
}

// The largest 16-bit length is met exactly by the bytes that follow, so the check against what is
// left must accept equality.
TEST(DataInputXTest, TextShortLengthOfMaximumLength) {
  Bytes b{0xFF, 0xFF};
  b.resize(2 + 65535, 'q');
  DataInputX in(b);
  EXPECT_EQ(in.ReadTextShortLength().size(), 65535u);
}

TEST(DataInputXTest, ReadIntBytesLimit) {
  // Builds a 32-bit length followed by that many bytes. A negative n writes the prefix alone,
  // since casting it to size_t would ask for an enormous vector.
  auto with_len = [](int32_t n) {
    DataOutputX out;
    out.WriteInt(n);
    if (n > 0) out.WriteBytes(Bytes(static_cast<size_t>(n), 7));
    return out.TakeBytes();
  };
  Bytes ok = with_len(1024);
  DataInputX in(ok);
  EXPECT_EQ(in.ReadIntBytesLimit(1024).size(), 1024u);

  // All 1025 body bytes are present, so the fault can come from the limit alone and not from
  // missing input.
  Bytes over = with_len(1025);
  DataInputX in2(over);
  try {
    in2.ReadIntBytesLimit(1024);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "read byte is overflowed max:1024 len: 1025");
  }
  Bytes neg = with_len(-1);
  DataInputX in3(neg);
  EXPECT_THROW(in3.ReadIntBytesLimit(1024), DecodeError);
}

// Every prefix of a valid stream either decodes or raises DecodeError.
TEST(DataInputXTest, EveryPrefixDecodesOrFaults) {
  DataOutputX out;
  // The 300-byte blob is long enough to need the marker and 16-bit length, so some prefixes end
  // inside that header too.
  out.WriteDecimal(123456789).WriteText("hello world").WriteInt3(-5).WriteBlob(Bytes(300, 1));
  out.WriteTextArray(std::vector<std::string>{"a", "bc"});
  const Bytes& full = out.ToByteArray();
  for (size_t n = 0; n <= full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    DataInputX in(prefix);
    // A cut inside a number may be completed with zeros and decode without a fault, so no result
    // is checked. An exception of another type would escape this catch and fail the test.
    try {
      in.ReadDecimal();
      in.ReadText();
      in.ReadInt3();
      in.ReadBlob();
      in.ReadTextArray();
    } catch (const DecodeError&) {
    }
  }
}

TEST(DataInputXTest, ByteArrayHelpers) {
  Bytes b{0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
  // The top bit of the narrow forms is a sign: 80 00 00 is -2^23 and 80 00 00 00 00 is -2^39.
  EXPECT_EQ(ToInt3(b, 0), -8388608);
  EXPECT_EQ(ToLong5(b, 0), -549755813888LL);
  EXPECT_EQ(ToInt(b, 5), 0x01020304);
  EXPECT_EQ(ToShort(b, 7), 0x0304);
  EXPECT_EQ(ToIntLittle(b, 5), 0x04030201);
  EXPECT_EQ(ToUshortLittle(b, 7), 0x0403);
  EXPECT_THROW(ToInt(b, 6), DecodeError);  // only three bytes left at 6
  EXPECT_THROW(ToShort(b, -1), DecodeError);
  // Eight bytes from offset 2 would end at 10, past the nine in the buffer.
  EXPECT_THROW(ToLong(b, 2), DecodeError);
  EXPECT_EQ(ToBytesInt3(-1), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ToBytesLong5(1), (Bytes{0, 0, 0, 0, 1}));
  EXPECT_EQ(ToBytesBool(true), (Bytes{1}));
  EXPECT_EQ(ToFloat(ToBytesFloat(2.5f), 0), 2.5f);
  EXPECT_EQ(ToDouble(ToBytesDouble(-0.125), 0), -0.125);

  Bytes dest(6, 0);
  SetBytesShort(dest, 0, 0x0102);
  SetBytesInt(dest, 2, 0x03040506);
  EXPECT_EQ(dest, (Bytes{1, 2, 3, 4, 5, 6}));
  // Four bytes at offset 3 would end at 7 in a six-byte buffer; setters do not grow their
  // destination.
  EXPECT_THROW(SetBytesInt(dest, 3, 1), DecodeError);
  SetBytes(dest, 4, Bytes{9, 9});
  EXPECT_EQ(dest[5], 9);
  EXPECT_THROW(SetBytes(dest, 5, Bytes{9, 9}), DecodeError);
}

// Gives each test two connected stream sockets: the reader takes fds_[0] and the test plays the
// peer on fds_[1].
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // A value of -1 means nothing to close. A test that closes an end itself must store -1 here, or
  // TearDown would close that number a second time.
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, PeerCloseRaisesTheReadFault) {
  const uint8_t two[2] = {1, 2};
  // The bytes wait in the socket buffer, so sending and closing before the read needs no second
  // thread. MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
  ASSERT_EQ(::send(fds_[1], two, 2, MSG_NOSIGNAL), 2);
  ::close(fds_[1]);
  fds_[1] = -1;
  DataInputX in = NewDataInputNet(fds_[0]);
  try {
    // Four bytes are needed and two arrive before the close. Unlike the buffer reader, this one
    // raises a fault instead of filling in zeros.
    in.ReadInt();
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "KX003 Read Error size=4, left=2, elapsed=2, err=EOF,");
  }
}

TEST_F(SocketPair, ConnectionReaderDoesNotTrustAClaimedLength) {
  // A peer claims 2 GiB and closes: the reader fails without allocating it.
  const uint8_t claim[5] = {0xFE, 0x7F, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::send(fds_[1], claim, 5, MSG_NOSIGNAL), 5);
  ::close(fds_[1]);
  fds_[1] = -1;
  DataInputX in = NewDataInputNet(fds_[0]);
  EXPECT_THROW(in.ReadBlob(), DecodeError);
}

}  // namespace
}  // namespace vondle::io
