// Counts read from untrusted input, checked before anything is reserved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"

namespace vondle::pack {

// The fewest bytes a serialised pack can take: a ServerInfoPack, which has no
// header, is its 2-byte code, an Int3, three one-byte Decimals, an empty Text
// and a single attribute byte (10); every other pack takes at least its code
// and the 13-byte short header.
inline constexpr size_t kMinPackSize = 10;

// A count taken from the input: negative, or more records of at least
// min_record_size bytes than the bytes that remain could hold, raises
// io::DecodeError. Returns how many records the caller may reserve room for
// (a connection reader has no known length, so it reserves a bounded amount).
inline size_t CheckedCount(const io::DataInputX& in, int64_t n, size_t min_record_size,
                           std::string_view what) {
  if (n < 0) throw io::DecodeError(fmt::format("negative {} count: {}", what, n));
  if (in.IsConnection()) return static_cast<size_t>(std::min<int64_t>(n, 1024));
  const auto rem = static_cast<uint64_t>(in.Remaining());
  if (static_cast<uint64_t>(n) > rem / std::max<size_t>(min_record_size, 1)) {
    throw io::DecodeError(
        fmt::format("{} count {} exceeds the {} bytes that remain", what, n, rem));
  }
  return static_cast<size_t>(n);
}

}  // namespace vondle::pack
