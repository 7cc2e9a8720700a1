#include "commonlib/lang/pack/stat_arith.h"

#include <cmath>

namespace vondle::pack {

double StatDeviation(int32_t count, int64_t time_sum, int64_t time_sqr_sum) noexcept {
  if (count == 0) return 0;
  using i128 = __int128;
  const i128 n = count;
  const i128 sum = time_sum;
  const i128 a = sum / n;
  const i128 r = sum - n * a;  // |r| < |n|
  // n*a*a - 2*a*sum rewritten with sum = n*a + r as -n*a*a - 2*a*r: every
  // term then stays below 2^126 in magnitude.
  const i128 v = (i128{time_sqr_sum} - n * a * a - 2 * a * r) / n;
  if (v < 0) return 0;
  return std::sqrt(static_cast<double>(v));
}

}  // namespace vondle::pack
