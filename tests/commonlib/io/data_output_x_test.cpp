/*
 * Fixes the byte layouts that DataOutputX writes and checks that DataInputX reads them back. Some
 * tests compare exact bytes, others write a sequence and read it in the same order, often ending
 * with Available() at 0 to show that both sides agree on every width. Hand-made inputs cover forms
 * the reader accepts although the writer would choose another. Limits get their own cases, because
 * a wrong length or count would shift everything read after it.
 */
#include "commonlib/io/data_output_x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"

namespace vondle::io {
namespace {

Bytes DecimalBytes(int64_t v) {
  DataOutputX out;
  out.WriteDecimal(v);
  return out.ToByteArray();
}

// The first byte says how many bytes follow, and the writer picks the smallest of 0, 1, 2, 3, 4, 5
// or 8 that holds the signed value. 128 needs two bytes because 80 alone is -128, and 549755813888
// (2^39) is one too large for five, so it goes straight to eight.
TEST(DataOutputXTest, DecimalFormsAndRoundTrip) {
  struct Case {
    int64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01, 0xFF}},
      {127, {0x01, 0x7F}},
      {-128, {0x01, 0x80}},
      {128, {0x02, 0x00, 0x80}},
      {-129, {0x02, 0xFF, 0x7F}},
      {32768, {0x03, 0x00, 0x80, 0x00}},
      {8388608, {0x04, 0x00, 0x80, 0x00, 0x00}},
      {2147483647, {0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {2147483648LL, {0x05, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {-549755813888LL, {0x05, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {549755813888LL, {0x08, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {std::numeric_limits<int64_t>::min(), {0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalBytes(c.v), c.want) << c.v;
    // Reading the expected bytes, not the written ones, tests the reader independently of the
    // writer.
    DataInputX in(c.want);
    EXPECT_EQ(in.ReadDecimal(), c.v);
    EXPECT_EQ(in.Available(), 0);
  }
}

// Tag 8 is what the writer emits for wide values; the reader treats these other tags above five as
// eight bytes as well.
TEST(DataOutputXTest, DecimalTagsAboveFiveReadEightBytes) {
  for (uint8_t tag : {6, 7, 9, 255}) {
    Bytes b{tag, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), 0x0102030405060708LL) << int(tag);
  }
}

// A single length byte reaches 253, because FE and FF are taken as markers. From 254 the prefix is
// FF and a 16-bit length, and from 65536 it is FE and a 32-bit length.
TEST(DataOutputXTest, BlobPrefixes) {
  struct Case {
    size_t n;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {253, {0xFD}},
      {254, {0xFF, 0x00, 0xFE}},
      {255, {0xFF, 0x00, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF}},
      {65536, {0xFE, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes body(c.n);
    // A varying pattern exposes bytes that were shifted or lost, which a constant fill would hide.
    for (size_t i = 0; i < c.n; ++i) body[i] = static_cast<uint8_t>(i * 7);
    DataOutputX out;
    out.WriteBlob(body);
    const Bytes& got = out.ToByteArray();
    // The size must be asserted first, since std::equal below reads prefix.size() bytes from got
    // without a bound of its own.
    ASSERT_EQ(got.size(), c.prefix.size() + c.n) << c.n;
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), got.begin())) << c.n;
    DataInputX in(got);
    EXPECT_EQ(in.ReadBlob(), body) << c.n;
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(DataOutputXTest, ReaderAcceptsLongerBlobPrefix) {
  // Length 5 would normally take one byte; here it comes in the 16-bit form, so the reader must
  // not insist on the shortest prefix.
  Bytes b{0xFF, 0x00, 0x05, 1, 2, 3, 4, 5};
  DataInputX in(b);
  EXPECT_EQ(in.ReadBlob(), (Bytes{1, 2, 3, 4, 5}));
}

TEST(DataOutputXTest, EmptyTextAndArraysWriteOneZeroByte) {
  DataOutputX out;
  out.WriteText("");
  out.WriteBlob({});
  EXPECT_EQ(out.ToByteArray(), (Bytes{0, 0}));
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_TRUE(in.ReadBlob().empty());
}

TEST(DataOutputXTest, FixedWidthForms) {
  DataOutputX out;
  out.WriteByte(0xAB)
      .WriteBool(true)
      .WriteShort(-2)
      .WriteUShort(0xFFFE)
      .WriteInt3(8388608)
      .WriteInt(0x01020304)
      .WriteLong5(-549755813888LL)
      .WriteLong(0x0102030405060708LL)
      .WriteFloat(1.5f)
      .WriteDouble(-2.25);
  // The sum of the fixed widths shows that these forms carry no tag or length.
  EXPECT_EQ(out.Size(), 1 + 1 + 2 + 2 + 3 + 4 + 5 + 8 + 4 + 8);
  const Bytes& b = out.ToByteArray();
  // Index 6 follows the byte, the bool and the two shorts: 1 + 1 + 2 + 2.
  EXPECT_EQ(b[6], 0x80);  // Int3 of 8388608 is 80 00 00
  EXPECT_EQ(b[7], 0x00);
  EXPECT_EQ(b[8], 0x00);
  DataInputX in(b);
  EXPECT_EQ(in.ReadByte(), 0xAB);
  EXPECT_TRUE(in.ReadBool());
  EXPECT_EQ(in.ReadShort(), -2);
  EXPECT_EQ(in.ReadUnsignedShort(), 0xFFFE);
  // 8388608 is one above the largest signed 24-bit value, so its top bit reads back as the sign
  // and the result is negative.
  EXPECT_EQ(in.ReadInt3(), -8388608);
  EXPECT_EQ(in.ReadInt(), 0x01020304);
  EXPECT_EQ(in.ReadLong5(), -549755813888LL);
  EXPECT_EQ(in.ReadLong(), 0x0102030405060708LL);
  EXPECT_EQ(in.ReadFloat(), 1.5f);
  EXPECT_EQ(in.ReadDouble(), -2.25);
  EXPECT_EQ(in.Available(), 0);
}

// Other non-zero bytes count as false, unlike a C++ conversion to bool.
TEST(DataOutputXTest, BoolIsTrueOnlyForOne) {
  Bytes b{0, 1, 2, 255};
  DataInputX in(b);
  EXPECT_FALSE(in.ReadBool());
  EXPECT_TRUE(in.ReadBool());
  EXPECT_FALSE(in.ReadBool());
  EXPECT_FALSE(in.ReadBool());
}

TEST(DataOutputXTest, SignExtendingAndLittleEndianReaders) {
  // In order: three bytes for -1, five for -2^39, then 34 12 and 78 56 34 12 with the low byte
  // first.
  Bytes b{0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  DataInputX in(b);
  EXPECT_EQ(in.ReadInt3(), -1);
  EXPECT_EQ(in.ReadLong5(), -549755813888LL);
  EXPECT_EQ(in.ReadUnsignedShortLittle(), 0x1234);
  EXPECT_EQ(in.ReadIntLittle(), 0x12345678);
}

TEST(DataOutputXTest, ArraysRoundTrip) {
  DataOutputX out;
  const std::vector<int16_t> s{1, -2, 3};
  const std::vector<int32_t> i{7, -8};
  const std::vector<int64_t> l{1LL << 40};
  const std::vector<float> f{0.5f, -1.0f};
  const std::vector<double> d{3.25};
  const std::vector<std::string> t{"a", "", "xyz"};
  out.WriteShortArray(s);
  out.WriteIntArray(i);
  out.WriteLongArray(l);
  out.WriteFloatArray(f);
  out.WriteDoubleArray(d);
  out.WriteTextArray(t);
  // An empty array still writes its count, so the reader must consume that before Available() can
  // reach 0.
  out.WriteIntArray({});
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadShortArray(), s);
  EXPECT_EQ(in.ReadIntArray(), i);
  EXPECT_EQ(in.ReadLongArray(), l);
  EXPECT_EQ(in.ReadFloatArray(), f);
  EXPECT_EQ(in.ReadDoubleArray(), d);
  EXPECT_EQ(in.ReadTextArray(), t);
  EXPECT_TRUE(in.ReadIntArray().empty());
  EXPECT_EQ(in.Available(), 0);
}

// Array counts are signed 16-bit, so 40000 would wrap to -25536; a text length is unsigned, so
// 70000 would wrap to 4464. The writer cuts the data to 32767 elements and 65535 bytes instead.
TEST(DataOutputXTest, OversizedArraysAndShortTextsAreCappedNotWrapped) {
  DataOutputX out;
  std::vector<int16_t> many(40000, 1);
  out.WriteShortArray(many);
  std::string long_text(70000, 'x');
  out.WriteTextShortLength(long_text);
  // This marker is read back correctly only if the elements and characters written match the
  // capped counts.
  out.WriteByte(0x5A);
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadShortArray().size(), 32767u);
  EXPECT_EQ(in.ReadTextShortLength().size(), 65535u);
  EXPECT_EQ(in.ReadByte(), 0x5A);  // the reader kept its place
}

TEST(DataOutputXTest, DecimalArrays) {
  DataOutputX out;
  // The leading 3 is the element count. 0x100000001 does not fit an int32_t, and the reader keeps
  // its low 32 bits, which are 1.
  out.WriteDecimal(3).WriteDecimal(1).WriteDecimal(0x100000001LL).WriteDecimal(-5);
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadDecimalArrayInt(), (std::vector<int32_t>{1, 1, -5}));
}

TEST(DataOutputXTest, LengthPrefixedForms) {
  DataOutputX out;
  const Bytes body{1, 2, 3};
  out.WriteIntBytes(body).WriteShortBytes(body);
  // In UTF-8 the accented letter takes two bytes, so the byte length differs from the number of
  // characters.
  out.WriteTextShortLength("héllo");
  out.WriteTextShortLength("");
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadIntBytes(), body);
  EXPECT_EQ(in.ReadShortBytes(), body);
  EXPECT_EQ(in.ReadTextShortLength(), "héllo");
  EXPECT_EQ(in.ReadTextShortLength(), "");
}

TEST(DataOutputXTest, FrameHeaders) {
  DataOutputX out;
  out.WriteInt(42);
  // The header is applied after the body: what was written so far moves behind the header fields
  // and gets a 32-bit length. Here the int 42 becomes a four-byte block at the end.
  out.WriteHeader(1, 2, 0x55, -1);
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadByte(), 1);
  EXPECT_EQ(in.ReadByte(), 2);
  EXPECT_EQ(in.ReadLong(), 0x55);
  EXPECT_EQ(in.ReadLong(), -1);
  EXPECT_EQ(in.ReadIntBytes(), (Bytes{0, 0, 0, 42}));

  DataOutputX sec;
  sec.WriteByte(7);
  // This form wraps the body in the same way, but its fields are two bytes, one long and two ints.
  sec.WriteSecureHeader(3, 4, 9, 10, 11);
  DataInputX in2(sec.ToByteArray());
  EXPECT_EQ(in2.ReadByte(), 3);
  EXPECT_EQ(in2.ReadByte(), 4);
  EXPECT_EQ(in2.ReadLong(), 9);
  EXPECT_EQ(in2.ReadInt(), 10);
  EXPECT_EQ(in2.ReadInt(), 11);
  EXPECT_EQ(in2.ReadIntBytes(), (Bytes{7}));
}

}  // namespace
}  // namespace vondle::io
