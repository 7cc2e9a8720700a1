#include "commonlib/util/uuidutil/uuidutil.h"

#include <gtest/gtest.h>

#include <set>

namespace vondle::uuidutil {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

TEST(UuidUtilTest, VersionFourTextWithRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = Generate();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_GE(HexValue(u[k]), 0) << u;  // lower-case hexadecimal only
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_EQ(HexValue(u[19]) & 0xC, 0x8) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vondle::uuidutil
