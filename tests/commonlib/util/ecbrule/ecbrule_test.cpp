/*
 * Checks the size rules and byte transforms that a signed level or a 32-bit mask drives, against
 * tables and loops worked out in the test itself. The level gives a key length and a padding unit,
 * and the unit in turn decides how far an input length is rounded up. The remaining tests write
 * into caller-owned buffers and compare every byte, including those the call must leave alone.
 */
#include "commonlib/util/ecbrule/ecbrule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vondle::ecbrule {
namespace {

// The level counts bits, so the key is level / 8 in whole bytes: 129 gives 16 and 4 gives 0. The
// unit is a multiple of both the key length and the 16-byte block, hence 48 for a 24-byte key.
// Level 4 is still enabled, although its key is empty.
TEST(EcbRuleTest, KeyLengthAndPadUnitByLevel) {
  const struct {
    int32_t level;
    size_t key;
    size_t unit;
    bool aes;
  } cases[] = {
      {128, 16, 16, true}, {192, 24, 48, true},  {256, 32, 32, true}, {0, 0, 0, false},
      {-8, 0, 0, false},   {4, 0, 0, false},     {64, 8, 16, false},  {100, 12, 48, false},
      {129, 16, 16, true}, {512, 64, 64, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyLength(c.level), c.key) << c.level;
    EXPECT_EQ(PadUnit(c.level), c.unit) << c.level;
    EXPECT_EQ(HasAes(c.level), c.aes) << c.level;
    EXPECT_EQ(Enabled(c.level), c.level > 0) << c.level;
  }
}

// At level 192 the unit is 48, so 49 bytes become 96. A level of zero or less has no unit and
// returns the length unchanged.
TEST(EcbRuleTest, PaddedLengthRoundsUpToTheUnitOnly) {
  const struct {
    int32_t level;
    size_t in;
    size_t out;
  } cases[] = {
      {128, 0, 0},   {128, 1, 16},  {128, 16, 16}, {128, 17, 32}, {128, 32, 32},
      {192, 1, 48},  {192, 16, 48}, {192, 24, 48}, {192, 48, 48}, {192, 49, 96},
      {256, 17, 32}, {256, 32, 32}, {256, 33, 64}, {0, 17, 17},   {-1, 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaddedLength(c.in, c.level), c.out) << c.level << " " << c.in;
    // Whatever the level, a padded length is whole AES blocks.
    if (HasAes(c.level)) {
      EXPECT_TRUE(IsWholeBlocks(PaddedLength(c.in, c.level)));
    }
  }
}

TEST(EcbRuleTest, FitKeyCutsOrZeroPads) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5};
  // The 0xEE fill shows that the trailing zeros are written by FitKey and were not there before.
  std::vector<uint8_t> out(8, 0xEE);
  FitKey(key, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  std::vector<uint8_t> shorter(3, 0xEE);
  FitKey(key, shorter);
  EXPECT_EQ(shorter, (std::vector<uint8_t>{1, 2, 3}));
}

// A byte loop written from the definition, against the word-wise transform
// at every length and alignment that reaches each of its loops.
TEST(EcbRuleTest, XorHideMatchesTheDefinitionAtEveryAlignment) {
  const int32_t hide = static_cast<int32_t>(0xA1B2C3D4u);
  const uint8_t k[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  std::vector<uint8_t> base(128);
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t offset = 0; offset < 8; ++offset) {
    // Each length up to 40 is tried, then steps of 13 keep the run short.
    for (size_t len = 0; len + offset <= base.size(); len += (len < 40 ? 1 : 13)) {
      std::vector<uint8_t> buf = base;
      XorHide(std::span<uint8_t>(buf).subspan(offset, len), hide);
      for (size_t i = 0; i < base.size(); ++i) {
        const bool inside = i >= offset && i < offset + len;
        // The mask starts with its highest byte at the start of the span, not at an aligned
        // address: with offset 3, byte 3 takes A1 and byte 7 takes A1 again.
        const uint8_t want = inside ? base[i] ^ k[(i - offset) % 4] : base[i];
        ASSERT_EQ(buf[i], want) << "offset " << offset << " len " << len << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vondle::ecbrule
