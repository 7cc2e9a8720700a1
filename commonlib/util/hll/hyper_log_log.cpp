/*
 * Estimates how many distinct values were offered. Each hash picks a register and supplies a rank,
 * and the register keeps the highest rank seen, so repeated values change nothing. Merging takes
 * the same maximum, which gives the registers one sketch would hold had it received all the
 * values. Construction ties the register count to log2m, and the unchecked updates depend on that.
 */
#include "commonlib/util/hll/hyper_log_log.h"

#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace vondle::hll {
namespace {

constexpr uint32_t kMurmurC = 0x5BD1E995u;
constexpr const char* kSizeMismatch = "AddAll Cannot merge estimators of different sizes";

// The limit is tested before the shift, which a large log2m would make undefined. The set's fields
// are public, so its count, size and actual words are all compared: log2m 10 needs 1024 registers
// in 171 words.
bool FitsLog2m(uint32_t log2m, const RegisterSet& rs) {
  if (log2m > HyperLogLog::kMaxLog2m) return false;
  const int64_t count = int64_t{1} << log2m;
  return rs.Count == count && rs.Size == RegisterSet::WordsFor(count) &&
         rs.M.size() == static_cast<size_t>(rs.Size);
}

// 2^-r for every register value r.
constexpr std::array<double, 32> kInversePowers = [] {
  std::array<double, 32> t{};
  double v = 1.0;
  for (double& e : t) {
    e = v;
    v /= 2.0;
  }
  return t;
}();

}  // namespace

// The running hash starts at zero, so the first round reduces to a single product. Changing a
// constant, a shift or the order of the halves would send the same value to other registers, and
// sketches from both forms could no longer be merged.
uint32_t MurmurHashLong(int64_t value) noexcept {
  const uint64_t v = static_cast<uint64_t>(value);
  uint32_t k = static_cast<uint32_t>(v) * kMurmurC;
  k ^= k >> 24;
  uint32_t h = k * kMurmurC;

  k = static_cast<uint32_t>(v >> 32) * kMurmurC;
  k ^= k >> 24;
  h *= kMurmurC;
  h ^= k * kMurmurC;

  h ^= h >> 13;
  h *= kMurmurC;
  h ^= h >> 15;
  return h;
}

uint32_t MurmurHash(uint32_t value) noexcept {
  return MurmurHashLong(static_cast<int64_t>(static_cast<uint64_t>(value)));
}

// The m * m factor is included here so that Cardinality only has to divide by the sum. The default
// case also serves p below 4.
double HyperLogLog::getAlphaMM(uint32_t p, int64_t m) noexcept {
  const double md = static_cast<double>(m);
  switch (p) {
    case 4:
      return 0.673 * md * md;
    case 5:
      return 0.697 * md * md;
    case 6:
      return 0.709 * md * md;
    default:
      return (0.7213 / (1 + 1.079 / md)) * md * md;
  }
}

HyperLogLog::HyperLogLog(uint32_t log2m, RegisterSet registers)
    : registers_(std::move(registers)), log2m_(log2m), alpha_mm_(0) {
  // Checks the member, because the parameter has already been moved from.
  if (!FitsLog2m(log2m, registers_)) {
    throw std::invalid_argument("HyperLogLog register set does not fit log2m");
  }
  alpha_mm_ = getAlphaMM(log2m, registers_.Count);
}

std::unique_ptr<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers) {
  // Tested here first so that a misfit gives null instead of the constructor's exception.
  if (!FitsLog2m(log2m, registers)) return nullptr;
  return std::make_unique<HyperLogLog>(log2m, std::move(registers));
}

std::unique_ptr<HyperLogLog> NewHyperLogLogInt(uint32_t log2m) {
  if (log2m > HyperLogLog::kMaxLog2m) return nullptr;
  return std::make_unique<HyperLogLog>(log2m, RegisterSet(int64_t{1} << log2m));
}

std::unique_ptr<HyperLogLog> NewHyperLogLogDefault() { return NewHyperLogLogInt(10); }

bool HyperLogLog::OfferHashed(uint32_t hash) {
  const uint32_t p = log2m_;
  // Shifts by the full width give 0, as the wire contract was written for.
  const uint32_t j = p == 0 ? 0 : hash >> (32 - p);
  const uint32_t marker = p == 0 ? 0 : uint32_t{1} << (p - 1);
  // The marker sits just below the remaining hash bits and caps the rank. With log2m 10, hash
  // 0x00400000 picks register 1 and its other 22 bits are zero, so x is 513 and the rank is 22 + 1
  // = 23.
  const uint32_t x = ((hash << p) | marker) + 1;
  // countl_zero(0) is 32, giving rank 33 for log2m below 2; the register
  // holds at most 31 and the update stores that.
  const uint32_t rank = static_cast<uint32_t>(std::countl_zero(x)) + 1;
  return registers_.UpdateIfGreaterUnchecked(j, rank);
}

bool HyperLogLog::OfferHashedLong(uint64_t hash) {
  const uint32_t p = log2m_;
  const uint64_t j = p == 0 ? 0 : hash >> (64 - p);
  const uint64_t marker = p == 0 ? 0 : uint64_t{1} << (p - 1);
  const uint64_t x = ((hash << p) | marker) + 1;
  // With log2m 10 this rank can reach 55, but the register stores at most 31.
  const uint32_t rank = static_cast<uint32_t>(std::countl_zero(x)) + 1;
  return registers_.UpdateIfGreaterUnchecked(static_cast<int64_t>(j), rank);
}

uint64_t HyperLogLog::Cardinality() const {
  const int64_t m = registers_.Count;
  double sum = 0;
  int64_t zeros = 0;
  int64_t position = 0;
  for (const uint32_t word : registers_.M) {
    // The position test skips the unused fields of the last word. With 1024 registers that word
    // holds only four; counting its two spare fields would add 2.0 to the sum and two false zeros.
    for (int k = 0; k < RegisterSet::kRegistersPerWord && position < m; ++k, ++position) {
      const uint32_t r = (word >> (RegisterSet::kRegisterSize * k)) & RegisterSet::kRegisterMask;
      sum += kInversePowers[r];
      if (r == 0) ++zeros;
    }
  }
  const double md = static_cast<double>(m);
  double estimate = alpha_mm_ / sum;
  // Small counts are estimated from the share of registers still zero. An empty sketch gives
  // log(1) = 0, and one used register out of 1024 gives about 1.0005, rounded to 1.
  if (estimate <= 2.5 * md && zeros > 0) {
    estimate = md * std::log(md / static_cast<double>(zeros));
  }
  // The estimate is positive and far below 2^64 for every register content.
  return static_cast<uint64_t>(estimate + 0.5);
}

void HyperLogLog::WriteTo(io::DataOutputX& out) const {
  out.WriteInt(static_cast<int32_t>(log2m_));
  out.WriteInt(static_cast<int32_t>(registers_.Size));
  for (const uint32_t word : registers_.M) out.WriteInt(static_cast<int32_t>(word));
}

// Fills one buffer of exact size with the layout WriteTo produces, so the two must change
// together. For log2m 10 it is 8 + 171 * 4 = 692 bytes.
io::Bytes HyperLogLog::GetBytes() const {
  io::Bytes out(8 + registers_.M.size() * 4);
  io::EncodeBE(out.data(), log2m_, 4);
  io::EncodeBE(out.data() + 4, static_cast<uint32_t>(registers_.Size), 4);
  uint8_t* p = out.data() + 8;
  for (const uint32_t word : registers_.M) {
    io::EncodeBE(p, word, 4);
    p += 4;
  }
  return out;
}

void HyperLogLog::AddAll(const HyperLogLog& other) {
  // Sketches of log2m 0 to 2 share one word; their register counts tell them apart.
  if (Sizeof() != other.Sizeof() || registers_.Count != other.registers_.Count) {
    throw std::invalid_argument(kSizeMismatch);
  }
  // RegisterSet::Merge refuses only a set with fewer words, so the stricter test above is what
  // keeps out a larger sketch.
  registers_.Merge(other.registers_);
}

std::unique_ptr<HyperLogLog> HyperLogLog::Merge(std::span<const HyperLogLog* const> others) const {
  // Starting from zeroed registers makes the first AddAll a plain copy. If a later entry raises,
  // the partial result is dropped and this sketch is untouched.
  auto merged = std::make_unique<HyperLogLog>(log2m_, RegisterSet(registers_.Count));
  merged->AddAll(*this);
  for (const HyperLogLog* other : others) {
    if (other == nullptr) throw std::invalid_argument("HyperLogLog Merge of a null sketch");
    merged->AddAll(*other);
  }
  return merged;
}

}  // namespace vondle::hll
