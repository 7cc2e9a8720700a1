/*
 * Counts response times into buckets and moves the counts over the wire. Add finds the bucket
 * through HitMapIndex, and HitMapTime is the matching reverse step, so the boundaries and offsets
 * of the two must change together.
 */
#include "commonlib/lang/pack/hit_map_pack1.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vondle::pack {
namespace {

constexpr uint8_t kVersion = 1;

inline uint16_t WireBucket(int32_t v) {
  // Clamping comes before the narrowing cast, which would otherwise turn 70000 into 4464.
  return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 0xFFFF));
}

inline void Bump(int32_t& bucket) {
  if (bucket < std::numeric_limits<int32_t>::max()) ++bucket;
}

}  // namespace

int HitMapIndex(int64_t t) noexcept {
  if (t < 0) return 0;
  if (t < 5000) return static_cast<int>(t / 125);
  // A time of 7300 gives 40 + 2300 / 250 = 49, and HitMapTime(49) gives back the lower bound, 49 *
  // 250 - 5000 = 7250.
  if (t < 10000) return static_cast<int>(40 + (t - 5000) / 250);
  if (t < 20000) return static_cast<int>(60 + (t - 10000) / 500);
  if (t < 40000) return static_cast<int>(80 + (t - 20000) / 1000);
  if (t < 80000) return static_cast<int>(100 + (t - 40000) / 2000);
  // Bucket 119 also takes 78000 to 79999 ms from the branch above, so its lower bound is 78000.
  return HITMAP_LENGTH - 1;
}

int64_t HitMapTime(int i) noexcept {
  if (i < 0) return 0;
  if (i < 40) return int64_t{i} * 125;
  if (i < 60) return int64_t{i} * 250 - 5000;
  if (i < 80) return int64_t{i} * 500 - 20000;
  if (i < 100) return int64_t{i} * 1000 - 60000;
  if (i < 120) return int64_t{i} * 2000 - 160000;
  return 80000;
}

void HitMapPack1::Add(int64_t time_ms, bool failed) noexcept {
  const int i = HitMapIndex(time_ms);
  Bump(Hit[static_cast<size_t>(i)]);
  // A failed call counts in both arrays, so Hit holds the total, not just the successes.
  if (failed) Bump(Error[static_cast<size_t>(i)]);
}

void HitMapPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(kVersion);
  for (size_t i = 0; i < HITMAP_LENGTH; ++i) {
    out.WriteUShort(WireBucket(Hit[i]));
    out.WriteUShort(WireBucket(Error[i]));
  }
}

void HitMapPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  // Another version leaves the buckets unchanged and the rest of the body unread.
  if (in.ReadByte() != kVersion) return;
  // Read into temporaries so that a truncated body leaves the pack as it was.
  std::array<int32_t, HITMAP_LENGTH> hit;
  std::array<int32_t, HITMAP_LENGTH> err;
  for (size_t i = 0; i < HITMAP_LENGTH; ++i) {
    hit[i] = in.ReadUShort();
    err[i] = in.ReadUShort();
  }
  Hit = hit;
  Error = err;
}

std::string HitMapPack1::ToString() const {
  return fmt::format("HitMapPack1{} hit={} error={}", AbstractPack::ToString(), fmt::join(Hit, ","),
                     fmt::join(Error, ","));
}

std::unique_ptr<HitMapPack1> NewHitMapPack1() { return std::make_unique<HitMapPack1>(); }

}  // namespace vondle::pack
