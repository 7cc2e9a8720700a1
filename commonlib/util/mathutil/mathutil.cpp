/*
 * Works from running totals alone, so no samples need to be kept.
 */
#include "commonlib/util/mathutil/mathutil.h"

#include <cmath>

namespace vondle::mathutil {

double GetStandardDeviation(int32_t count, int64_t sum, int64_t sumsq) noexcept {
  if (count == 0 || sumsq == 0) return 0;
  const double n = static_cast<double>(count);
  const double avg = static_cast<double>(sum) / n;
  const double variance = static_cast<double>(sumsq) / n - avg * avg;
  // Rounding can push the variance slightly below zero, hence fabs.
  const double r = std::sqrt(std::fabs(variance));
  return std::isnan(r) ? 0 : r;
}

}  // namespace vondle::mathutil
