// Deviation and percentile estimates for the per-interval counters. Pure.
#pragma once

#include <cstdint>

namespace vondle::mathutil {

// The standard deviation of `count` samples from their sum and sum of
// squares: sqrt(|sumsq / count - (sum / count)^2|); 0 for no samples, a zero
// sum of squares, or a result that is not a number.
double GetStandardDeviation(int32_t count, int64_t sum, int64_t sumsq) noexcept;

// Normal-distribution estimates of the 90th and 95th percentiles.
inline double GetPct90(double avg, double stddev) noexcept { return avg + 1.282 * stddev; }
inline double GetPct95(double avg, double stddev) noexcept { return avg + 1.645 * stddev; }

}  // namespace vondle::mathutil
