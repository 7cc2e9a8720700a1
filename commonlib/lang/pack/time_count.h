// TimeCount: a count, an error count and a time sum; the per-key value of the
// SQL and HTTP-call breakdowns of the transaction and service records.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::pack {

struct TimeCount {
  int32_t Count = 0;
  int32_t Error = 0;
  int64_t Time = 0;

  void Add(int32_t time, bool is_error) noexcept;
  void Merge(const TimeCount& other) noexcept;
  TimeCount Copy() const noexcept { return *this; }

  // Decimal Count, Decimal Error, Decimal Time.
  void Write(io::DataOutputX& out) const;
  TimeCount& Read(io::DataInputX& in);

  bool operator==(const TimeCount&) const = default;
};

inline TimeCount NewTimeCountDefault() noexcept { return TimeCount{}; }
inline TimeCount NewTimeCount(int32_t count, int32_t error, int64_t time) noexcept {
  return TimeCount{count, error, time};
}

}  // namespace vondle::pack
