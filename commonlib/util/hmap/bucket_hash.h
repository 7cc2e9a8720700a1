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
// Integers use multiply-add-shift hashing (strongly universal for random odd
// multipliers); texts use a 64-bit multiply-fold hash over 16-byte blocks.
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

// 32 bits of bucket hash for a 32-bit key.
inline uint64_t IntBucketHash(uint32_t key) noexcept {
  const BucketSecrets& s = Secrets();
  return (s.int_mul * key + s.int_add) >> 32;
}

// 32 bits of bucket hash for a 64-bit key (both halves weighed).
inline uint64_t LongBucketHash(uint64_t key) noexcept {
  const BucketSecrets& s = Secrets();
  return (s.int_mul * (key & 0xFFFFFFFFu) + s.long_mul_hi * (key >> 32) + s.int_add) >> 32;
}

uint64_t TextBucketHash(std::string_view text) noexcept;

}  // namespace vondle::hmap::detail
