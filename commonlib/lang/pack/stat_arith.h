// Arithmetic shared by the statistics records.
//
// The records accumulate figures for a whole period and may be fed from the
// wire, so sums wrap as 32- or 64-bit two's complement numbers instead of
// overflowing (which would be undefined for signed types).
#pragma once

#include <algorithm>
#include <cstdint>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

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

// The figures that the records of outbound calls (HttpcRec, SqlRec) share:
// CountTotal, CountError, TimeSum, TimeStd, TimeMin, TimeMax and Service.

// Adds the sums, keeps the extremes, and takes the other's Service when this
// record has none.
template <typename Rec>
void MergeCallFigures(Rec& r, const Rec& o) noexcept {
  r.CountTotal = WrapAdd(r.CountTotal, o.CountTotal);
  r.CountError = WrapAdd(r.CountError, o.CountError);
  r.TimeSum = WrapAdd(r.TimeSum, o.TimeSum);
  r.TimeStd = WrapAdd(r.TimeStd, o.TimeStd);
  r.TimeMax = std::max(r.TimeMax, o.TimeMax);
  r.TimeMin = std::min(r.TimeMin, o.TimeMin);
  if (r.Service == 0) r.Service = o.Service;
}

// The counts, the marker -1 that announces a Service at the end of the body,
// then the times.
template <typename Rec>
void WriteCallFigures(io::DataOutputX& out, const Rec& r) {
  out.WriteDecimal(r.CountTotal).WriteDecimal(r.CountError).WriteDecimal(-1);
  out.WriteDecimal(r.TimeSum).WriteDecimal(r.TimeStd);
  out.WriteDecimal(r.TimeMin).WriteDecimal(r.TimeMax);
}

// Reads what WriteCallFigures writes; returns the marker (negative when the
// body ends with a Service).
template <typename Rec>
int32_t ReadCallFigures(io::DataInputX& in, Rec& r) {
  r.CountTotal = Low32(in.ReadDecimal());
  r.CountError = Low32(in.ReadDecimal());
  const int32_t marker = Low32(in.ReadDecimal());
  r.TimeSum = in.ReadDecimal();
  r.TimeStd = in.ReadDecimal();
  r.TimeMin = Low32(in.ReadDecimal());
  r.TimeMax = Low32(in.ReadDecimal());
  return marker;
}

}  // namespace vondle::pack
