#include "commonlib/util/hash/hash.h"

#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

#include "commonlib/util/bitutil/bitutil.h"
#include "commonlib/util/stringutil/hash_code.h"

namespace vondle::hash {
namespace {

TEST(HashTest, Vectors) {
  struct Case {
    std::string text;
    int32_t crc;
    int64_t crc64;
    int64_t code;
  } cases[] = {
      {"", 0, 0, 0},
      {"abc", 891568578, 1098620059330LL, 96354},
      {"a", static_cast<int32_t>(0xE8B7BE43u), -72057593640010173LL, 97},
      // The 64-bit loop worked by hand: from FFFFFFFFFFFFFFFF, byte C3 takes
      // entry 3C (2F6F7C87, below 80000000, not extended) and gives
      // 00FFFFFFD0908378; byte A9 takes entry D1 (F1D4E242, extended to
      // FFFFFFFFF1D4E242) and gives FFFF00000E0472C1; inverted 0000FFFFF1FB8D3E.
      {"\xC3\xA9", 0x0E048D3E, 0x0000FFFFF1FB8D3ELL, 6214},
      {"abcdefghijklmnop", static_cast<int32_t>(0x943AC093u), 0x00FFFF0082E5E133LL,
       1255270259644035336LL},
      {"123456789", static_cast<int32_t>(0xCBF43926u), static_cast<int64_t>(0xFFFF00000D681729ull),
       43214093553717LL},
  };
  for (const auto& c : cases) {
    // The CRC column agrees with zlib's, an implementation apart from ours.
    const auto* bytes = reinterpret_cast<const Bytef*>(c.text.data());
    EXPECT_EQ(static_cast<int32_t>(crc32(0, bytes, static_cast<uInt>(c.text.size()))), c.crc)
        << c.text;
    EXPECT_EQ(HashStr(c.text), c.crc) << c.text;
    EXPECT_EQ(Hash64Str(c.text), c.crc64) << c.text;
    EXPECT_EQ(stringutil::HashCode(c.text), c.code) << c.text;
  }
  EXPECT_EQ(HashStr("123456789"), -873187034);
  EXPECT_EQ(static_cast<int32_t>(stringutil::HashCode("abcdefghijklmnop")), -2093879032);
}

// The library CRC must agree with the table loop for every length and
// alignment, so that the server's numbers match ours.
TEST(HashTest, CrcMatchesTableLoop) {
  std::string s;
  for (int i = 0; i < 300; ++i) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : s) crc = (crc >> 8) ^ static_cast<uint32_t>(table[(crc ^ b) & 0xFF]);
    ASSERT_EQ(HashStr(s), static_cast<int32_t>(~crc)) << i;
    s.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(HashTest, TableEntries) {
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], 0x77073096);
  EXPECT_EQ(table[255], 0x2D02EF8D);
  for (int64_t e : table) {
    EXPECT_GE(e, 0);
    EXPECT_LE(e, 0xFFFFFFFFLL);
  }
}

TEST(HashTest, TextAndBytesHashAlike) {
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(Hash(bytes), HashStr("abc"));
  EXPECT_EQ(Hash64(bytes), Hash64Str("abc"));
}

TEST(BitutilTest, CompositeKeys) {
  struct Case {
    int32_t h, w;
    int64_t key;
  } cases[] = {
      {1, 2, 4294967298LL},
      {0, -1, 4294967295LL},
      {-1, 5, -4294967291LL},
      {-1, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitutil::Composite64(c.h, c.w), c.key);
    EXPECT_EQ(bitutil::GetHigh64(c.key), c.h);
  }
}

}  // namespace
}  // namespace vondle::hash
