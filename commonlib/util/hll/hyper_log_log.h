// HyperLogLog: a distinct-count sketch over 2^log2m packed 5-bit registers.
//
// The agent fills one sketch of 2^10 registers per counter interval with the
// ids of its users and sends the registers (GetBytes) to the collection
// server, which estimates the count; the byte form is therefore the contract
// and must not change. Values are hashed with a seedless 32-bit MurmurHash2
// variant (MurmurHashLong), also part of that contract.
//
// Thread safety: none. A sketch is filled by one thread (under its owner's
// lock) and only read once handed over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/hll/register_set.h"

namespace vondle::hll {

// The hash of a 64-bit value, low half first; 0 hashes to 0.
uint32_t MurmurHashLong(int64_t value) noexcept;
// MurmurHashLong of the value widened with zero bits.
uint32_t MurmurHash(uint32_t value) noexcept;

class HyperLogLog {
 public:
  static constexpr uint32_t kMaxLog2m = 30;

  // The constant alpha(m) * m^2 of the estimator for m = 2^p registers.
  static double getAlphaMM(uint32_t p, int64_t m) noexcept;

  // Raises std::invalid_argument where NewHyperLogLog gives null.
  HyperLogLog(uint32_t log2m, RegisterSet registers);

  bool OfferLong(int64_t value) { return OfferHashed(MurmurHashLong(value)); }
  bool Offer(uint32_t value) { return OfferHashed(MurmurHash(value)); }
  // Offers a 32-bit hash: the top log2m bits choose the register, the rank
  // of the rest is stored when it is higher. True when a register rose.
  bool OfferHashed(uint32_t hash);
  // The same for a 64-bit hash; nothing in the agent offers one.
  bool OfferHashedLong(uint64_t hash);

  uint64_t Cardinality() const;

  // log2m and the word count as 4-byte big-endian integers, then each word.
  io::Bytes GetBytes() const;
  void WriteTo(io::DataOutputX& out) const;
  // The byte size of the register words.
  int64_t Sizeof() const { return registers_.Size * 4; }

  // Register-wise maximum with `other`, in place. Raises std::invalid_argument
  // ("AddAll Cannot merge estimators of different sizes") and changes nothing
  // when the two sketches differ in size.
  void AddAll(const HyperLogLog& other);
  // A new sketch holding the maximum of this one and every given one; this
  // sketch stays as it is. Raises as AddAll does; null entries raise
  // std::invalid_argument.
  std::unique_ptr<HyperLogLog> Merge(std::span<const HyperLogLog* const> others) const;
  std::unique_ptr<HyperLogLog> Merge(std::initializer_list<const HyperLogLog*> others) const {
    return Merge(std::span<const HyperLogLog* const>(others.begin(), others.size()));
  }

  uint32_t Log2m() const { return log2m_; }
  // Read-only: the sketch's offers rely on the set keeping its size.
  const RegisterSet& Registers() const { return registers_; }

 private:
  RegisterSet registers_;
  uint32_t log2m_;
  double alpha_mm_;
};

// Null when log2m is above 30, or when `registers` does not hold exactly the
// 2^log2m registers in WordsFor(2^log2m) words.
std::unique_ptr<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers);
// A sketch over 2^log2m zeroed registers; null when log2m is above 30.
std::unique_ptr<HyperLogLog> NewHyperLogLogInt(uint32_t log2m);
// The sketch of the real-time users: 2^10 registers.
std::unique_ptr<HyperLogLog> NewHyperLogLogDefault();

}  // namespace vondle::hll
