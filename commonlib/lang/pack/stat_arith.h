// Arithmetic shared by the statistics records.
//
// The records accumulate figures for a whole period and may be fed from the
// wire, so sums wrap as 32- or 64-bit two's complement numbers instead of
// overflowing (which would be undefined for signed types).
#pragma once

#include <cstdint>

namespace vondle::pack {

constexpr int32_t WrapAdd(int32_t a, int32_t b) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int64_t WrapAdd(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The low 32 bits of a Decimal read into an int32 field.
constexpr int32_t Low32(int64_t v) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Standard deviation from a count, a sum and a sum of squares: a = sum / n,
// v = (sq + n*a*a - 2*a*sum) / n, both truncated toward zero, then sqrt(v)
// (0 when n is 0 or v is negative). Computed exactly in 128 bits, so that
// large sums give the true figure instead of a wrapped one.
double StatDeviation(int32_t count, int64_t time_sum, int64_t time_sqr_sum) noexcept;

}  // namespace vondle::pack
