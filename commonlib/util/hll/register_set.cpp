/*
 * Stores small counters packed into 32-bit words. The constructors derive the word count from the
 * register count, and single-register access checks the position before it touches a word. Merge
 * works on whole words and checks only their number.
 */
#include "commonlib/util/hll/register_set.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vondle::hll {

RegisterSet::RegisterSet(int64_t count) : Count(count), Size(0) {
  if (count < 0) throw std::invalid_argument("RegisterSet count is negative");
  // A multiple of six still gets an extra word: 12 registers take 3 words, and a count of 0 takes
  // 1.
  Size = WordsFor(count);
  M.assign(static_cast<size_t>(Size), 0);
}

RegisterSet::RegisterSet(int64_t count, std::vector<uint32_t> words)
    : Count(count), Size(0), M(std::move(words)) {
  if (count < 0) throw std::invalid_argument("RegisterSet count is negative");
  Size = WordsFor(count);
  if (M.size() != static_cast<size_t>(Size)) {
    throw std::invalid_argument("RegisterSet needs " + std::to_string(Size) + " words for " +
                                std::to_string(count) + " registers, got " +
                                std::to_string(M.size()));
  }
}

void RegisterSet::CheckPosition(int64_t position) const {
  // The word must exist even if a caller changed the public fields.
  if (position < 0 || position >= Count ||
      static_cast<size_t>(position / kRegistersPerWord) >= M.size()) {
    throw std::out_of_range("RegisterSet position " + std::to_string(position) + " out of range");
  }
}

uint32_t RegisterSet::Get(int64_t position) const {
  CheckPosition(position);
  return GetUnchecked(position);
}

void RegisterSet::Set(int64_t position, uint32_t value) {
  CheckPosition(position);
  uint32_t& word = M[Word(position)];
  const int shift = Shift(position);
  // Clears the field before writing, so a register can also go down. Higher bits are cut off: 33
  // is stored as 1, whereas UpdateIfGreater would store 31.
  word = (word & ~(kRegisterMask << shift)) | ((value & kRegisterMask) << shift);
}

bool RegisterSet::UpdateIfGreater(int64_t position, uint32_t value) {
  CheckPosition(position);
  return UpdateIfGreaterUnchecked(position, value);
}

void RegisterSet::Merge(const RegisterSet& other) {
  // Tested before the loop, so a refused merge changes nothing; extra words in the other set are
  // ignored.
  if (other.M.size() < M.size()) {
    throw std::invalid_argument("RegisterSet Merge needs at least " + std::to_string(M.size()) +
                                " words, got " + std::to_string(other.M.size()));
  }
  for (size_t i = 0; i < M.size(); ++i) {
    uint32_t word = 0;
    for (int j = 0; j < kRegistersPerWord; ++j) {
      const int shift = kRegisterSize * j;
      const uint32_t mask = kRegisterMask << shift;
      // Both fields sit under the same mask, so they compare correctly without shifting: 3 and 7
      // in the second field are 96 and 224. Building the word from zero also leaves bits 30 and 31
      // clear.
      word |= std::max(M[i] & mask, other.M[i] & mask);
    }
    M[i] = word;
  }
}

}  // namespace vondle::hll
