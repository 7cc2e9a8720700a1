// Decoding every proper prefix of an encoding: which ones read without a
// fault. The binary encoding completes a fixed-width read that finds some but
// not all of its bytes with zeros, so only a cut inside the last fixed-width
// field (or a Decimal's value bytes) may read; every other cut must raise
// DecodeError, and nothing else may escape.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/io/decode_error.h"

namespace vondle::pack {

inline std::vector<size_t> PrefixesThatRead(const io::Bytes& whole,
                                            const std::function<void(io::ByteSpan)>& decode) {
  std::vector<size_t> read;
  for (size_t n = 0; n < whole.size(); ++n) {
    try {
      decode(io::ByteSpan(whole.data(), n));
      read.push_back(n);
    } catch (const io::DecodeError&) {
    }
  }
  return read;
}

// The cuts inside a last field of `width` bytes of an encoding of `size`
// bytes: those that leave 1 to width - 1 of its bytes.
inline std::vector<size_t> CutsInsideLast(size_t size, size_t width) {
  std::vector<size_t> out;
  for (size_t n = size - width + 1; n < size; ++n) out.push_back(n);
  return out;
}

}  // namespace vondle::pack
