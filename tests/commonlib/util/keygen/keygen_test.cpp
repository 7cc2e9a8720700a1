/*
 * Draws 20000 ids, reads the 64 bits of each back as a double and checks that they are finite,
 * distinct and spread with mean 0 and variance 1.
 */
#include "commonlib/util/keygen/keygen.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>

namespace vondle::keygen {
namespace {

TEST(KeyGenTest, IdsAreTheBitsOfStandardNormalDraws) {
  std::set<int64_t> seen;
  double sum = 0, sum_sq = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const int64_t id = Next();
    const double d = std::bit_cast<double>(id);
    ASSERT_TRUE(std::isfinite(d));
    sum += d;
    sum_sq += d * d;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  const double mean = sum / kDraws;
  EXPECT_NEAR(mean, 0.0, 0.05);
  // The mean of the squares minus the squared mean is the variance. Its sampling error here is
  // about sqrt(2 / 20000) = 0.01, well inside 0.08.
  EXPECT_NEAR(sum_sq / kDraws - mean * mean, 1.0, 0.08);
}

}  // namespace
}  // namespace vondle::keygen
