/*
 * Compresses byte arrays to gzip and inflates them again, checking round trips, damaged input and
 * size limits. Failure takes two forms: absent or malformed input gives an error text and no
 * bytes, while output larger than the caller's limit throws io::DecodeError. Most inputs are made
 * with the compressor under test, and one literal array covers a header it did not write.
 */
#include "commonlib/util/compressutil/compressutil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "commonlib/io/decode_error.h"

namespace vondle::compressutil {
namespace {

// Still a limit, 1 GiB, but far above what the tests using it inflate.
constexpr size_t kNoLimit = size_t{1} << 30;

io::Bytes Text(std::string_view s) { return io::Bytes(s.begin(), s.end()); }

// Keeps the low byte of each generated number. Such bytes hardly shrink, unlike the repeated text,
// and the seed makes them the same on each run.
io::Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  io::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

io::Bytes Zip(const io::Bytes& plain) {
  ZipResult z = DoZip(io::ByteSpan(plain));
  // A non-fatal check, because gtest's fatal ones cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(z.Ok()) << z.err;
  return z.bytes;
}

io::Bytes Concat(std::initializer_list<io::Bytes> parts) {
  io::Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(CompressUtilTest, RoundTripsEverySize) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "select * from t where id = " + std::to_string(i) + ";";
  const io::Bytes cases[] = {
      {},
      {0x00},
      Text("hello"),
      Random(100, 1),
      Random(64 * 1024, 2),
      Text(text),
      io::Bytes(1 << 20, 0x41),
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const io::Bytes gz = Zip(plain);
    ASSERT_GE(gz.size(), 18u);  // header 10, empty deflate block, trailer 8
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);
    EXPECT_EQ(gz[2], 0x08);  // DEFLATE
    ZipResult u = UnZip(io::ByteSpan(gz), kNoLimit);
    ASSERT_TRUE(u.Ok()) << u.err;
    EXPECT_EQ(u.bytes, plain);
  }
}

TEST(CompressUtilTest, AbsentInputIsAnErrorEmptyIsNot) {
  // The cast gives the null a type, so that the pointer form is called rather than the span form.
  ZipResult absent = DoZip(static_cast<const io::Bytes*>(nullptr));
  EXPECT_EQ(absent.err, "error input data is nil ");
  EXPECT_TRUE(absent.bytes.empty());

  const io::Bytes empty;
  ZipResult z = DoZip(&empty);
  ASSERT_TRUE(z.Ok());
  // A limit of 0 is enough here, since the limit is inclusive and nothing is inflated.
  ZipResult u = UnZip(&z.bytes, 0);
  ASSERT_TRUE(u.Ok()) << u.err;
  EXPECT_TRUE(u.bytes.empty());
}

TEST(CompressUtilTest, ReadsMembersOneAfterAnother) {
  const io::Bytes a = Text("first member;");
  const io::Bytes b = Random(5000, 7);
  // The empty member adds no bytes and must not end the reading early.
  const io::Bytes all = Concat({Zip(a), Zip({}), Zip(b), Zip(a)});
  ZipResult u = UnZip(io::ByteSpan(all), kNoLimit);
  ASSERT_TRUE(u.Ok()) << u.err;
  EXPECT_EQ(u.bytes, Concat({a, b, a}));
}

TEST(CompressUtilTest, ReadsHeaderFieldsOfOtherWriters) {
  // Written with a file name (FNAME) and the "unknown OS" byte.
  const io::Bytes gz = {0x1f, 0x8b, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff,
                        0x61, 0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x48, 0xcd, 0xc9,
                        0xc9, 0xd7, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x01, 0x00,
                        0x3a, 0x72, 0xab, 0xff, 0x0c, 0x00, 0x00, 0x00};
  ZipResult u = UnZip(io::ByteSpan(gz), 100);
  ASSERT_TRUE(u.Ok()) << u.err;
  EXPECT_EQ(u.bytes, Text("hello, world"));
}

TEST(CompressUtilTest, BadInputGivesErrorAndNoBytes) {
  const io::Bytes good = Zip(Text("some payload that is long enough to matter"));
  io::Bytes bad_crc = good;
  // A gzip member ends with a four-byte checksum and then a four-byte length. Six bytes from the
  // end lies in the checksum, the last byte in the length, and index 12 past the ten-byte fixed
  // header.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  io::Bytes bad_len = good;
  bad_len[bad_len.size() - 1] ^= 0x01;
  io::Bytes bad_data = good;
  bad_data[12] ^= 0xff;
  const struct {
    const char* name;
    io::Bytes input;
  } cases[] = {
      {"empty", {}},
      {"not gzip", Text("plain text, no gzip header at all")},
      {"zlib wrapper", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"bad checksum", bad_crc},
      {"bad length", bad_len},
      {"bad data", bad_data},
      {"trailing garbage", Concat({good, Text("xx")})},
      {"partial second header", Concat({good, {0x1f, 0x8b, 0x08}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipResult u = UnZip(io::ByteSpan(c.input), kNoLimit);
    EXPECT_FALSE(u.Ok());
    // Holds for trailing garbage too: the first member inflates correctly, yet its bytes are not
    // handed out.
    EXPECT_TRUE(u.bytes.empty());
  }
  EXPECT_FALSE(UnZip(static_cast<const io::Bytes*>(nullptr), kNoLimit).Ok());
}

TEST(CompressUtilTest, EveryTruncationIsAnError) {
  const io::Bytes good = Zip(Random(300, 3));
  // Stops one short of the full size, so that each input lacks at least one byte; n = 0 is the
  // empty input.
  for (size_t n = 0; n < good.size(); ++n) {
    ZipResult u = UnZip(io::ByteSpan(good.data(), n), kNoLimit);
    EXPECT_FALSE(u.Ok()) << "prefix " << n;
  }
}

TEST(CompressUtilTest, LimitBoundsTheInflatedSize) {
  const io::Bytes plain = Random(1000, 4);
  const io::Bytes gz = Zip(plain);
  EXPECT_EQ(UnZip(io::ByteSpan(gz), 1000).bytes, plain);
  EXPECT_THROW(UnZip(io::ByteSpan(gz), 999), io::DecodeError);
  EXPECT_THROW(UnZip(io::ByteSpan(gz), 0), io::DecodeError);

  // Members below the limit each, above it together.
  const io::Bytes two = Concat({gz, gz});
  EXPECT_EQ(UnZip(io::ByteSpan(two), 2000).bytes.size(), 2000u);
  // The first member uses 1000 of the 1500 bytes, and the second does not fit in the remaining
  // 500.
  EXPECT_THROW(UnZip(io::ByteSpan(two), 1500), io::DecodeError);
}

TEST(CompressUtilTest, HighlyCompressedInputStopsAtTheLimit) {
  const io::Bytes bomb = Zip(io::Bytes(64 << 20, 0));  // 64 MiB of zeros, ~64 KiB of gzip
  ASSERT_LT(bomb.size(), 1u << 20);
  io::Bytes out;
  // The caller's buffer stays visible after the throw, so its capacity can show that memory did
  // not grow towards the full 64 MiB.
  EXPECT_THROW(UnZipInto(io::ByteSpan(bomb), 1 << 20, out), io::DecodeError);
  EXPECT_LE(out.capacity(), (1u << 20) + 1);
}

TEST(CompressUtilTest, IntoVariantsReuseTheirBuffer) {
  io::Bytes gz, plain;
  const io::Bytes input = Random(4096, 5);
  ASSERT_EQ(DoZipInto(io::ByteSpan(input), gz), "");
  ASSERT_EQ(UnZipInto(io::ByteSpan(gz), kNoLimit, plain), "");
  EXPECT_EQ(plain, input);
  const auto* data = plain.data();
  ASSERT_EQ(UnZipInto(io::ByteSpan(gz), kNoLimit, plain), "");
  // The same address shows that the second call wrote into the existing allocation.
  EXPECT_EQ(plain.data(), data);
  EXPECT_EQ(plain, input);
  // A failure leaves the output empty.
  EXPECT_NE(UnZipInto(io::ByteSpan(input), kNoLimit, plain), "");
  EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace vondle::compressutil
