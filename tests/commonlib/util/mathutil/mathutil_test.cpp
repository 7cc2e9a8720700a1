/*
 * Checks the standard deviation worked out from a count, a sum and a sum of squares, the
 * percentile estimates built on it, and the cap of TopFloat.
 */
#include "commonlib/util/mathutil/mathutil.h"

#include <gtest/gtest.h>

#include <limits>

#include "commonlib/util/percentutil/percentutil.h"

namespace vondle::mathutil {
namespace {

TEST(MathutilTest, StandardDeviation) {
  struct Case {
    int32_t count;
    int64_t sum, sumsq;
    double want;
  };
  // The first row has mean 40 / 4 = 10 and variance 500 / 4 - 100 = 25, hence 5. A zero count or a
  // zero sum of squares gives 0.
  const Case cases[] = {
      {4, 40, 500, 5},
      {0, 40, 500, 0},
      {4, 40, 0, 0},
      {1, 10, 100, 0},
      {2, 10, 10, 4.4721359550},  // variance -20: its absolute value
      {-2, 10, 100, 8.6602540378},
      {3, INT64_MAX, INT64_MAX, 3.0744573456182584e18},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(GetStandardDeviation(c.count, c.sum, c.sumsq), c.want, c.want * 1e-9 + 1e-9)
        << c.count << " " << c.sum << " " << c.sumsq;
  }
}

TEST(MathutilTest, Percentiles) {
  // The estimates are mean plus a factor times deviation: 10 + 1.282 * 5 = 16.41 and 10 + 1.645 *
  // 5 = 18.225.
  EXPECT_NEAR(GetPct90(10, 5), 16.41, 1e-12);
  EXPECT_NEAR(GetPct95(10, 5), 18.225, 1e-12);
  EXPECT_EQ(static_cast<int>(GetPct90(10, 5)), 16);
}

TEST(PercentutilTest, TopFloat) {
  // Values above 100 are cut to 100, infinity included; negative ones pass unchanged.
  EXPECT_EQ(percentutil::TopFloat(100.5f), 100.0f);
  EXPECT_EQ(percentutil::TopFloat(100.0f), 100.0f);
  EXPECT_EQ(percentutil::TopFloat(-3.0f), -3.0f);
  EXPECT_EQ(percentutil::TopFloat(std::numeric_limits<float>::infinity()), 100.0f);
}

}  // namespace
}  // namespace vondle::mathutil
