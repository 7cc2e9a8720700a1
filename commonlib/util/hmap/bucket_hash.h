// Bucket hashes of the linked tables, keyed by secrets drawn at process start.
//
// A linked table walks its entries in insertion order, so where a key sits in
// the bucket array is never visible on the wire. That frees the bucket hash
// from the wire hashes: a peer that can pick keys (every text key of a decoded
// map, every integer key of an int map) could otherwise put all of them in
// one chain, since four appended bytes give a text any CRC-32 and multiples of
// the bucket count share bucket 0. With secret keys no input can aim at a
// bucket, and a decode stays linear in its input.
//
// Integers are mixed with a secret, multiplied by another, and the
// product's halves folded (multiply-add-shift hashing left some draws of
// the secrets with long chains for keys in arithmetic progression, such as
// keys whose two halves are equal); texts use a 64-bit multiply-fold hash
// over 16-byte blocks.
// The plain tables keep their wire-visible buckets and do not use these.
//
// Thread safety: the secrets are drawn once, on first use, and never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace vondle::hmap::detail {

struct BucketSecrets {
  uint64_t text_seed;
  uint64_t int_mul;
  uint64_t int_add;
  uint64_t long_mul_hi;
};

// From the system's random source; odd multipliers.
BucketSecrets DrawSecrets() noexcept;

// Drawn the first time any table asks (a table built by a static initialiser
// of another file may ask before main).
inline const BucketSecrets& Secrets() noexcept {
  static const BucketSecrets secrets = DrawSecrets();
  return secrets;
}

// The product of a and b (odd), its halves folded into 32 bits.
inline uint64_t MulFold32(uint64_t a, uint64_t b) noexcept {
  const uint64_t f = a * b;
  return (f ^ (f >> 32)) & 0xFFFFFFFFu;
}

// 32 bits of bucket hash for a 32-bit key.
inline uint64_t IntBucketHash(uint32_t key) noexcept {
  const BucketSecrets& s = Secrets();
  return MulFold32(key ^ s.int_add, s.int_mul);
}

// 32 bits of bucket hash for a 64-bit key.
inline uint64_t LongBucketHash(uint64_t key) noexcept {
  const BucketSecrets& s = Secrets();
  return MulFold32(key ^ s.int_add, s.long_mul_hi);
}

uint64_t TextBucketHash(std::string_view text) noexcept;

}  // namespace vondle::hmap::detail
