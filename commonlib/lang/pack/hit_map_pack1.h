// The response-time hit map of one interval: hits and errors in 120 time
// buckets of widening width (125 ms steps up to 5 s, then 250, 500, 1000 and
// 2000 ms steps up to 80 s, and one bucket for everything slower).
//
// On the wire a bucket is an unsigned 16-bit number. Counting saturates
// instead of wrapping, and a bucket above 65535 travels as 65535, so a busy
// interval reads as "at least this many" rather than as a small number.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"

namespace vondle::pack {

inline constexpr int HITMAP_LENGTH = 120;
inline constexpr int HITMAP_VERTICAL_INDEX = 20;
inline constexpr int HITMAP_HORIZONTAL_INDEX = 60;

class HitMapPack1 final : public AbstractPack {
 public:
  std::array<int32_t, HITMAP_LENGTH> Hit{};
  std::array<int32_t, HITMAP_LENGTH> Error{};

  int16_t GetPackType() const override { return PACK_HITMAP_1; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Counts one transaction of `time_ms` (a negative time counts in bucket 0).
  void Add(int64_t time_ms, bool failed) noexcept;
  std::string ToString() const;
};

// Bucket of a response time; negative times give bucket 0.
int HitMapIndex(int64_t time_ms) noexcept;
// Lower time bound of a bucket in ms; negative indexes give 0.
int64_t HitMapTime(int index) noexcept;

std::unique_ptr<HitMapPack1> NewHitMapPack1();

}  // namespace vondle::pack
