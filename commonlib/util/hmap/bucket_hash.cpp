#include "commonlib/util/hmap/bucket_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vondle::hmap::detail {
namespace {

// Odd constants with well-spread bits, folded with the seed.
constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;
constexpr uint64_t kP3 = 0x589965cc75374cc3ULL;

inline void Mul128(uint64_t& a, uint64_t& b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}

// The two halves of the full product, folded.
inline uint64_t Fold(uint64_t a, uint64_t b) noexcept {
  Mul128(a, b);
  return a ^ b;
}

inline uint64_t Load64(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t Load32(const unsigned char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Splitmix(uint64_t& state) noexcept {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

BucketSecrets DrawSecrets() noexcept {
  uint64_t raw[4] = {};
  ssize_t got = 0;
  do {
    got = ::getrandom(raw, sizeof raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof raw)) {
    // No system randomness (a very old kernel or a sandbox that forbids
    // it): the clock and an address still differ from run to run.
    uint64_t state =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(&raw);
    for (uint64_t& r : raw) r = Splitmix(state);
  }
  BucketSecrets s{};
  s.text_seed = raw[0] ^ Fold(raw[0] ^ kP0, kP1);
  s.int_mul = raw[1] | 1;
  s.int_add = raw[2];
  s.long_mul_hi = raw[3] | 1;
  return s;
}

uint64_t TextBucketHash(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t seed = Secrets().text_seed;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Two overlapping pairs of 4-byte words cover every byte.
      const size_t q = (n >> 3) << 2;
      a = (Load32(p) << 32) | Load32(p + q);
      b = (Load32(p + n - 4) << 32) | Load32(p + n - 4 - q);
    } else if (n > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
  } else {
    size_t i = n;
    if (i > 48) {
      uint64_t s1 = seed;
      uint64_t s2 = seed;
      do {
        seed = Fold(Load64(p) ^ kP1, Load64(p + 8) ^ seed);
        s1 = Fold(Load64(p + 16) ^ kP2, Load64(p + 24) ^ s1);
        s2 = Fold(Load64(p + 32) ^ kP3, Load64(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= s1 ^ s2;
    }
    while (i > 16) {
      seed = Fold(Load64(p) ^ kP1, Load64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // The last 16 bytes of the text, overlapping what came before.
    a = Load64(p + i - 16);
    b = Load64(p + i - 8);
  }
  a ^= kP1;
  b ^= seed;
  Mul128(a, b);
  return Fold(a ^ kP0 ^ n, b ^ kP1);
}

}  // namespace vondle::hmap::detail
