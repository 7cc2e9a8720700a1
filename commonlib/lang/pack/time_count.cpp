/*
 * Sums calls, errors and times, one call at a time through Add or a whole sum through Merge; Write
 * and Read share one field order.
 */
#include "commonlib/lang/pack/time_count.h"

#include "commonlib/lang/pack/stat_arith.h"

namespace vondle::pack {

// A failed call counts in Count and Time too: times 5 and 7, the second failed, give Count 2,
// Error 1, Time 12.
void TimeCount::Add(int32_t time, bool is_error) noexcept {
  Count = WrapAdd(Count, 1);
  Time = WrapAdd(Time, int64_t{time});
  if (is_error) Error = WrapAdd(Error, 1);
}

void TimeCount::Merge(const TimeCount& other) noexcept {
  Count = WrapAdd(Count, other.Count);
  Error = WrapAdd(Error, other.Error);
  Time = WrapAdd(Time, other.Time);
}

void TimeCount::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Count).WriteDecimal(Error).WriteDecimal(Time);
}

TimeCount& TimeCount::Read(io::DataInputX& in) {
  Count = Low32(in.ReadDecimal());
  Error = Low32(in.ReadDecimal());
  Time = in.ReadDecimal();
  return *this;
}

}  // namespace vondle::pack
