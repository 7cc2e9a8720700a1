// RegisterSet: the packed 5-bit registers of a HyperLogLog sketch.
//
// Six registers share one 32-bit word: register j sits in word j / 6 at bits
// 5 * (j % 6) .. 5 * (j % 6) + 4. Bits 30 and 31 of every word, and the fields
// past register Count - 1, stay 0. The word count is Count / 6 + 1 (1 when
// Count is below 6), which is also what travels on the wire.
//
// Thread safety: none; a set is changed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondle::hll {

class RegisterSet {
 public:
  static constexpr int kRegisterSize = 5;
  static constexpr uint32_t kRegisterMask = 0x1f;
  static constexpr int kRegistersPerWord = 6;

  // The number of words that hold `count` registers.
  static int64_t WordsFor(int64_t count) {
    return count < kRegistersPerWord ? 1 : count / kRegistersPerWord + 1;
  }

  // `count` zeroed registers. Raises std::invalid_argument when count < 0.
  explicit RegisterSet(int64_t count);
  // Registers taken from `words`, which must hold exactly WordsFor(count)
  // words (std::invalid_argument otherwise).
  RegisterSet(int64_t count, std::vector<uint32_t> words);

  // Raise std::out_of_range for an index outside 0 .. Count - 1.
  uint32_t Get(int64_t position) const;
  // Stores the low 5 bits of `value`.
  void Set(int64_t position, uint32_t value);
  bool UpdateIfGreater(int64_t position, uint32_t value);

  // Each register becomes the larger of itself and `other`'s. Raises
  // std::invalid_argument when `other` has fewer words than this set.
  void Merge(const RegisterSet& other);

  // The word array itself, not a copy.
  const std::vector<uint32_t>& ReadOnlyBits() const { return M; }
  std::vector<uint32_t>& Bits() { return M; }

  // Unchecked forms for the sketch, whose indexes are below Count by
  // construction. REQUIRES: 0 <= position < Count.
  uint32_t GetUnchecked(int64_t position) const {
    const int shift = Shift(position);
    return (M[Word(position)] >> shift) & kRegisterMask;
  }
  // A value above 31 is stored as 31, the most a register holds.
  bool UpdateIfGreaterUnchecked(int64_t position, uint32_t value) {
    value = value > kRegisterMask ? kRegisterMask : value;
    uint32_t& word = M[Word(position)];
    const int shift = Shift(position);
    const uint32_t mask = kRegisterMask << shift;
    if (((word & mask) >> shift) >= value) return false;
    word = (word & ~mask) | (value << shift);
    return true;
  }

  int64_t Count;
  int64_t Size;
  std::vector<uint32_t> M;

 private:
  static size_t Word(int64_t position) { return static_cast<size_t>(position / kRegistersPerWord); }
  static int Shift(int64_t position) {
    return kRegisterSize * static_cast<int>(position % kRegistersPerWord);
  }
  void CheckPosition(int64_t position) const;
};

}  // namespace vondle::hll
