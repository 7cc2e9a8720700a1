#pragma once

#include <cstdint>

namespace vondle::bitutil {

// hkey in the high half, the 32 bits of wkey (not sign-extended) in the low.
constexpr int64_t Composite64(int32_t hkey, int32_t wkey) noexcept {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<int64_t>(hkey)) << 32) |
                              static_cast<uint32_t>(wkey));
}
constexpr int32_t GetHigh64(int64_t key) noexcept { return static_cast<int32_t>(key >> 32); }

}  // namespace vondle::bitutil
