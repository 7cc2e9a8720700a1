// A counter's value from its raw samples, by counter type (see CounterType).
//
// Statuses, in the order they are checked:
//   - the newer sample's own status when it is not valid;
//   - PDH_CSTATUS_INVALID_DATA when a type that needs two samples has no
//     older one (absent, not valid, or never taken: TimeStamp 0);
//   - PDH_CALC_NEGATIVE_DENOMINATOR when the time (or the base S of a time
//     share or queue) did not advance;
//   - PDH_CALC_NEGATIVE_VALUE when the counted value went back (a counter
//     that wrapped, a device or process that was replaced).
// The value then holds 0. Time shares and fractions are capped at 100
// unless the format has PDH_FMT_NOCAP100.
//
// Thread safety: pure.
#pragma once

#include "platform/perfquery/pdh_types.h"

namespace vondle::perfquery {

// Returns the status (also stored in out.CStatus).
uint32_t Calculate(CounterType type, double scale, uint32_t format, const PDH_RAW_COUNTER* newer,
                   const PDH_RAW_COUNTER* older, PDH_FMT_COUNTERVALUE& out);

// True when the type's value needs two samples.
bool NeedsTwoSamples(CounterType type) noexcept;

}  // namespace vondle::perfquery
