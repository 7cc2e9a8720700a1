// Cypher: the cipher of the server link. Two transforms over byte buffers:
// AES applied to each 16-byte block on its own with zero padding (Encrypt,
// Decrypt), and the hide transform, a repeating 4-byte XOR (Hide). The block
// and padding rule is commonlib/util/ecbrule, which the test collection
// server shares.
//
// The master cipher of the agent identity has the access key's security key
// and hide value 0; each session cipher has the keys of one key-reset answer.
//
// Levels (`cypher_level`, the key length in bits): at 0 or below ciphering is
// off and every transform leaves its data as it is. Above 0 the key is cut or
// zero-padded to level / 8 bytes; AES exists at 128, 192 and 256 only, and at
// any other level above 0 Encrypt and Decrypt fail (the caller drops the
// item: nothing that asked for encryption leaves plain). Hide works at every
// level above 0.
//
// Failures are logged under KX811 (the cipher cannot be made), KX812
// (Encrypt) and KX813 (Decrypt, e.g. a ciphertext that is not whole 16-byte
// blocks); no key byte and no data byte ever reaches a log line. The key
// schedule is wiped when the cipher is destroyed.
//
// Thread safety: a Cypher is immutable once made; every operation may run on
// many threads at once (each borrows its own OpenSSL context from a small
// pool). Hide and the in-place operations change only the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "commonlib/io/bytes.h"

struct evp_cipher_ctx_st;

namespace vondle::crypto {

class Cypher {
 public:
  // NewCypher; never fails. A key AES refuses leaves the cipher without AES
  // (KX811).
  Cypher(std::span<const uint8_t> key, int32_t hide_value, int32_t level);
  ~Cypher();
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  // The `cypher_level` the cipher was made at.
  int32_t Level() const noexcept { return level_; }
  // Key length in bytes: level / 8, 0 when ciphering is off.
  size_t Block() const noexcept { return block_; }
  // The multiple to which Encrypt pads (ecbrule::PadUnit).
  size_t PadUnit() const noexcept { return pad_unit_; }
  // Whether AES was built (always false at level 0 or below).
  bool HasCipher() const noexcept { return enc_proto_ != nullptr; }

  // A new buffer with the data zero-padded to the pad unit and encrypted.
  // Off: a copy of the input. nullopt (logged KX812) when AES is absent at a
  // level above 0 or OpenSSL fails.
  std::optional<io::Bytes> Encrypt(io::ByteSpan data) const;
  // A new buffer of the input's length, decrypted; padding is not removed.
  // Off: a copy. nullopt (logged KX813) for a length that is not a multiple
  // of 16, when AES is absent at a level above 0, or when OpenSSL fails.
  std::optional<io::Bytes> Decrypt(io::ByteSpan data) const;

  // In place over a buffer the caller has zero-padded to a multiple of
  // PadUnit(). False (logged KX812, buffer unspecified) for any other length
  // or a failure as for Encrypt. Off: true, unchanged.
  bool EncryptInPlace(std::span<uint8_t> data) const;
  // In place over whole 16-byte blocks. False (logged KX813, buffer
  // unspecified) otherwise, as Decrypt. Off: true, unchanged.
  bool DecryptInPlace(std::span<uint8_t> data) const;

  // XORs the buffer in place with the hide key (its own inverse). Off: no
  // change.
  void Hide(std::span<uint8_t> data) const noexcept;

 private:
  using Ctx = evp_cipher_ctx_st;
  class Lease;

  Ctx* Acquire(bool encrypt) const;
  void Release(Ctx* ctx, bool encrypt) const noexcept;
  // Runs AES over `n` bytes (a multiple of 16) from `in` to `out`; false
  // with `error` set on an OpenSSL failure.
  // Decrypt's checks and AES from `in` to `out` (same length; may be the
  // same buffer); logs KX813 on failure.
  bool DecryptTo(io::ByteSpan in, std::span<uint8_t> out) const;
  bool Run(Ctx* ctx, bool encrypt, const uint8_t* in, uint8_t* out, size_t n,
           const char** error) const noexcept;

  int32_t level_;
  size_t block_;
  size_t pad_unit_;
  int32_t hide_value_;
  // The initialised contexts that every borrowed context is copied from, so
  // that the key is expanded once and not kept anywhere else.
  Ctx* enc_proto_ = nullptr;
  Ctx* dec_proto_ = nullptr;
  mutable std::mutex pool_mu_;
  mutable std::vector<Ctx*> enc_pool_;  // guarded by pool_mu_
  mutable std::vector<Ctx*> dec_pool_;  // guarded by pool_mu_
};

using CypherPtr = std::shared_ptr<const Cypher>;

// A cipher of `key` and `hide_value` at `level` (the current `cypher_level`).
CypherPtr NewCypher(std::span<const uint8_t> key, int32_t hide_value, int32_t level);

}  // namespace vondle::crypto
