#pragma once

#include <cstdint>
#include <string_view>

namespace vondle::stringutil {

// The multiplicative 31-hash over the text's bytes, wrapping modulo 2^64.
// Keys local caches only; it never reaches the wire. Callers that keep a
// 32-bit hash take the low half.
inline int64_t HashCode(std::string_view s) noexcept {
  uint64_t h = 0;
  for (unsigned char b : s) h = 31 * h + b;
  return static_cast<int64_t>(h);
}

}  // namespace vondle::stringutil
