/*
 * Checks the lenient conversions to int, long, float and string over many input kinds. Input that
 * cannot be converted gives 0 or an empty string instead of an exception. Pointers and optionals
 * are looked through to the value they hold, and empty ones count as no value. Each test covers
 * one target type and stands alone.
 */
#include "commonlib/util/castutil/castutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace vondle::castutil {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Named can be turned into text through its ToString member, while Opaque offers nothing to
// convert and falls back to the default.
struct Named {
  std::string ToString() const { return "named"; }
};
struct Opaque {};

TEST(CastutilTest, CIntEveryKind) {
  EXPECT_EQ(CInt(std::string("4294967297")), 1);  // low 32 bits
  EXPECT_EQ(CInt("-12"), -12);
  EXPECT_EQ(CInt("x"), 0);
  EXPECT_EQ(CInt(""), 0);
  EXPECT_EQ(CInt(nullptr), 0);
  EXPECT_EQ(CInt(int32_t{7}), 7);  // a 32-bit value converts too
  EXPECT_EQ(CInt(int16_t{-3}), -3);
  EXPECT_EQ(CInt(uint8_t{200}), 200);
  EXPECT_EQ(CInt(int64_t{0x100000005}), 5);
  // Integers keep their low 32 bits, so all ones reads as -1; floating-point input below saturates
  // instead.
  EXPECT_EQ(CInt(uint32_t{0xFFFFFFFF}), -1);
  EXPECT_EQ(CInt(true), 1);
  EXPECT_EQ(CInt(Opaque{}), 0);

  struct Case {
    double in;
    int32_t want;
  };
  const Case cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {kNaN, 0},
      {1e12, INT32_MAX},
      {-1e12, INT32_MIN},
      {kInf, INT32_MAX},
      {-kInf, INT32_MIN},
      {2147483647.0, INT32_MAX},
      {2147483648.0, INT32_MAX},
      {-2147483648.0, INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CInt(c.in), c.want) << c.in;
    // Runs the table in single precision too. There 2147483647 rounds up to 2147483648, which is
    // out of range and must still saturate.
    EXPECT_EQ(CInt(static_cast<float>(c.in)), c.want) << c.in;
  }
}

TEST(CastutilTest, CLongEveryKind) {
  EXPECT_EQ(CLong("9223372036854775807"), INT64_MAX);
  // Text one past the maximum gives 0, whereas a double that is too large gives INT64_MAX.
  EXPECT_EQ(CLong("9223372036854775808"), 0);
  EXPECT_EQ(CLong(int32_t{-5}), -5);
  EXPECT_EQ(CLong(uint16_t{65535}), 65535);
  EXPECT_EQ(CLong(1e30), INT64_MAX);
  EXPECT_EQ(CLong(-1e30), INT64_MIN);
  // As a double this is exactly 2 to the power 63, the first value past the range, so the limit
  // check must include it.
  EXPECT_EQ(CLong(9.2233720368547758e18), INT64_MAX);
  EXPECT_EQ(CLong(kNaN), 0);
  EXPECT_EQ(CLong(-2.5f), -2);

  std::optional<int64_t> none, some = 42;
  EXPECT_EQ(CLong(none), 0);
  EXPECT_EQ(CLong(some), 42);
  auto p = std::make_shared<std::string>("17");
  std::shared_ptr<std::string> null_p;
  EXPECT_EQ(CLong(p), 17);
  EXPECT_EQ(CLong(null_p), 0);
  const int32_t x = 9;
  EXPECT_EQ(CLong(&x), 9);
  EXPECT_EQ(CLong(static_cast<const int32_t*>(nullptr)), 0);
}

TEST(CastutilTest, CFloatEveryKind) {
  EXPECT_FLOAT_EQ(CFloat("1.5"), 1.5f);
  EXPECT_FLOAT_EQ(CFloat("+2.25"), 2.25f);
  EXPECT_FLOAT_EQ(CFloat("-1e3"), -1000.0f);
  EXPECT_EQ(CFloat("abc"), 0.0f);
  EXPECT_EQ(CFloat("1.5x"), 0.0f);
  EXPECT_EQ(CFloat("+-1"), 0.0f);
  EXPECT_EQ(CFloat("1e50"), 0.0f);  // out of the single range: not a number here
  EXPECT_EQ(CFloat(""), 0.0f);
  EXPECT_FLOAT_EQ(CFloat(0.25f), 0.25f);  // a single converts too
  EXPECT_FLOAT_EQ(CFloat(0.1), 0.1f);
  EXPECT_FLOAT_EQ(CFloat(int32_t{3}), 3.0f);
  // A double too large for a float becomes infinity, unlike the text 1e50 above, which gives 0.
  EXPECT_EQ(CFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(CFloat(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(CFloat(kNaN)));
  EXPECT_EQ(CFloat(nullptr), 0.0f);
}

TEST(CastutilTest, CString) {
  // Floating-point values print with seven decimals, whatever their precision.
  EXPECT_EQ(CString(1.5), "1.5000000");
  EXPECT_EQ(CString(0.25f), "0.2500000");
  EXPECT_EQ(CString(-2.0), "-2.0000000");
  EXPECT_EQ(CString(std::string("txt")), "txt");
  EXPECT_EQ(CString("lit"), "lit");
  EXPECT_EQ(CString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(CString(nullptr), "");
  EXPECT_EQ(CString(int64_t{-42}), "-42");
  EXPECT_EQ(CString(true), "true");
  EXPECT_EQ(CString(Named{}), "named");
  EXPECT_EQ(CString(std::make_shared<Named>()), "named");
  EXPECT_EQ(CString(Opaque{}), "");
  EXPECT_EQ(CString(std::optional<double>()), "");
}

}  // namespace
}  // namespace vondle::castutil
