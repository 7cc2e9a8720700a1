/*
 * Checks three-way comparison of numbers, strings and arrays, and the matching equality tests.
 * Scalars and strings give -1, 0 or 1, while arrays that agree up to the shorter length give the
 * difference of their lengths. NaN equals itself and follows every number, infinity included,
 * which makes the floating-point comparison usable as a sort order; the last test sorts with it.
 */
#include "commonlib/util/compare/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vondle::compare {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CompareTest, Scalars) {
  EXPECT_EQ(CompareToInt(1, 1), 0);
  // Rules out comparing by subtraction: INT32_MIN - INT32_MAX wraps to 1, which has the wrong
  // sign.
  EXPECT_EQ(CompareToInt(INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(CompareToInt(INT32_MAX, INT32_MIN), 1);
  EXPECT_EQ(CompareToLong(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(CompareToLong(INT64_MAX, INT64_MIN), 1);

  struct Case {
    double a, b;
    int want;
  };
  const Case cases[] = {
      {1, 2, -1},    {2, 1, 1},       {1, 1, 0},        {-0.0, 0.0, 0},   {kNaN, 1, 1},
      {1, kNaN, -1}, {kNaN, kNaN, 0}, {kInf, kNaN, -1}, {kNaN, -kInf, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareToDouble(c.a, c.b), c.want) << c.a << " " << c.b;
    // Each value in the table converts to float exactly, so the same results are expected.
    EXPECT_EQ(CompareToFloat(static_cast<float>(c.a), static_cast<float>(c.b)), c.want);
  }
}

TEST(CompareTest, StringsAreUnsignedBytewise) {
  EXPECT_EQ(CompareToString("a", "b"), -1);
  EXPECT_EQ(CompareToString("ab", "a"), 1);
  EXPECT_EQ(CompareToString("", ""), 0);
  EXPECT_EQ(CompareToString("a", "ab"), -1);
  // 0xFF sorts after ASCII, as an unsigned byte.
  EXPECT_EQ(CompareToString("\xFF", "z"), 1);
  // The explicit lengths keep the zero byte inside the text; read as C strings, both would end
  // after "a" and compare equal.
  EXPECT_EQ(CompareToString(std::string_view("a\0b", 3), std::string_view("a\0a", 3)), 1);
}

TEST(CompareTest, Arrays) {
  const std::vector<int32_t> a12{1, 2}, a1234{1, 2, 3, 4}, empty;
  // All of the shorter array matches, so the result is 2 - 4 = -2, not -1.
  EXPECT_EQ(CompareToInts(&a12, &a1234), -2);
  EXPECT_EQ(CompareToInts(&a1234, &a12), 2);
  // A null array sorts before an empty one, and two nulls are equal.
  EXPECT_EQ(CompareToInts(nullptr, &empty), -1);
  EXPECT_EQ(CompareToInts(&empty, nullptr), 1);
  EXPECT_EQ(CompareToInts(static_cast<const std::vector<int32_t>*>(nullptr), nullptr), 0);
  const std::vector<int32_t> a13{1, 3};
  // The first differing element decides, 3 against 2, although the left array is shorter.
  EXPECT_EQ(CompareToInts(&a13, &a1234), 1);

  const std::vector<uint8_t> b1{0x80}, b2{0x7F, 0x00};
  EXPECT_EQ(CompareToBytes(&b1, &b2), 1);  // unsigned bytes
  const std::vector<int64_t> l1{INT64_MIN}, l2{INT64_MAX};
  EXPECT_EQ(CompareToLongs(&l1, &l2), -1);
  const std::vector<float> f1{1.0f, kNaNf}, f2{1.0f, 5.0f}, f3{1.0f, kNaNf, 0.0f};
  EXPECT_EQ(CompareToFloats(&f1, &f2), 1);   // NaN after numbers
  EXPECT_EQ(CompareToFloats(&f1, &f3), -1);  // NaN == NaN, then lengths
  const std::vector<std::string> s1{"a", "b"}, s2{"a", "c", "x"};
  EXPECT_EQ(CompareToStrings(&s1, &s2), -1);
  EXPECT_EQ(CompareToStrings(&s2, &s2), 0);

  EXPECT_TRUE(EqualInts(a12, a12));
  EXPECT_FALSE(EqualInts(a12, a1234));
  EXPECT_TRUE(EqualFloats(f1, f1));  // a NaN element equals itself here
  EXPECT_FALSE(EqualBytes<const std::vector<uint8_t>*>(nullptr, &b1));
  EXPECT_TRUE(EqualStrings(s1, s1));
  EXPECT_TRUE(EqualLongs(l1, l1));
}

// A strict weak order lets std::sort run safely and groups NaNs at the end.
TEST(CompareTest, DoubleOrderSortsWithNaNLast) {
  std::vector<double> v;
  // The fixed seed repeats the same values on each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    v.push_back(i % 5 == 0 ? kNaN : std::uniform_real_distribution<double>(-1e3, 1e3)(rng));
  }
  v.push_back(-0.0);
  v.push_back(0.0);
  std::sort(v.begin(), v.end(), [](double a, double b) { return CompareToDouble(a, b) < 0; });
  const auto first_nan = std::find_if(v.begin(), v.end(), [](double d) { return std::isnan(d); });
  // Plain < is enough for this part because it holds no NaN; the two zeros may stand in either
  // order.
  EXPECT_TRUE(std::is_sorted(v.begin(), first_nan));
  EXPECT_TRUE(std::all_of(first_nan, v.end(), [](double d) { return std::isnan(d); }));
  // Indexes 0, 5, ... 1995 gave NaN, 2000 / 5 = 400 in all, so sorting lost none.
  EXPECT_EQ(v.end() - first_nan, 400);
}

}  // namespace
}  // namespace vondle::compare
