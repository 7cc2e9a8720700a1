// The block that the agent shares with the PHP extension's workers: 136
// bytes, little-endian, no header, no version, no checksum (contract.md
// beside this file gives the full contract).
//
// The layout is written once, in ShmDataBody, which drives both the decoder
// and the encoder field by field; no packed struct is ever laid over the
// mapping, so the byte order and the offsets hold whatever the compiler's
// struct layout would be.
//
// Thread safety: pure functions over caller-owned bytes. The bytes of a live
// mapping are shared with other processes; callers hold the block's lock
// (process_lock.h) while they decode or encode it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vondle::shm {

inline constexpr size_t kShmDataSize = 136;

// Offsets of the fields (the golden test checks each against the layout).
inline constexpr size_t kOffActiveStat = 0;  // 5 x int64
inline constexpr size_t kOffCurrentTime = 40;
inline constexpr size_t kOffCurrentCount = 48;
inline constexpr size_t kOffLastTime = 56;
inline constexpr size_t kOffOid = 64;
inline constexpr size_t kOffConfig = 72;
inline constexpr size_t kOffConfig1 = 80;
inline constexpr size_t kOffConfig2 = 88;
inline constexpr size_t kOffTpsCount = 96;
inline constexpr size_t kOffRespSum = 112;
inline constexpr size_t kOffIgnoreRespSum = 128;

// The block's active counts, in the block's order (HTTP calls before SQL).
enum ShmActive : size_t {
  kShmMethod = 0,
  kShmHttpc = 1,
  kShmSql = 2,
  kShmDbc = 3,
  kShmSocket = 4,
};

struct VondleShmData {
  std::array<int64_t, 5> ActiveStat{};  // see ShmActive
  uint64_t CurrentTime = 0;             // agent heartbeat, Unix ms
  uint32_t CurrentCount = 0;
  uint32_t Pad0 = 0;
  uint64_t LastTime = 0;
  int32_t Oid = 0;
  uint32_t Pad1 = 0;
  uint64_t Config = 0;
  uint64_t Config1 = 0;
  uint64_t Config2 = 0;
  uint32_t TpsCount = 0;        // requests finished
  uint32_t SatisfiedCount = 0;  // of those, satisfied
  uint32_t ToleratedCount = 0;  // of those, tolerated
  uint32_t ReqCount = 0;        // requests arrived
  uint64_t RespSum = 0;         // sum of response times, ms
  uint32_t BasetimeCount = 0;
  uint32_t IgnoreCount = 0;
  uint64_t IgnoreRespSum = 0;

  bool operator==(const VondleShmData&) const = default;
};

// The one layout: F is called with each field in block order and its width
// is the field's own type.
template <class D, class F>
void ShmDataBody(D& d, F& f) {
  for (auto& a : d.ActiveStat) f(a);
  f(d.CurrentTime);
  f(d.CurrentCount);
  f(d.Pad0);
  f(d.LastTime);
  f(d.Oid);
  f(d.Pad1);
  f(d.Config);
  f(d.Config1);
  f(d.Config2);
  f(d.TpsCount);
  f(d.SatisfiedCount);
  f(d.ToleratedCount);
  f(d.ReqCount);
  f(d.RespSum);
  f(d.BasetimeCount);
  f(d.IgnoreCount);
  f(d.IgnoreRespSum);
}

// REQUIRES: in.size() >= kShmDataSize (only the first 136 bytes are read).
VondleShmData DecodeShmData(std::span<const uint8_t> in) noexcept;
// REQUIRES: out.size() >= kShmDataSize (only the first 136 bytes are written).
void EncodeShmData(const VondleShmData& d, std::span<uint8_t> out) noexcept;

// The width of the layout above (136).
size_t ShmDataBodyWidth() noexcept;

// "/VONDLE_SHM_<key>" and "/VONDLE_SEM_<key>", the key in decimal.
std::string ShmDataName(int64_t key);
std::string ShmLockName(int64_t key);

}  // namespace vondle::shm
