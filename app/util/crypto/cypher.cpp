/*
 * Encrypts and decrypts byte buffers with AES in ECB mode through OpenSSL's EVP calls, and masks
 * them with an XOR. The constructor expands the fitted key once into two prototype contexts, one
 * for each direction, or leaves both null. An AES operation checks the level, then HasCipher(),
 * and only then takes a Lease, which draws a context from the pool or copies a prototype, and
 * hands it to Run. That order matters, because Acquire copies the prototype without testing it for
 * null. The pools are the only members that operations change, under pool_mu_.
 */
#include "app/util/crypto/cypher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "app/util/crypto/secret_bytes.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/ecbrule/ecbrule.h"

namespace vondle::crypto {
namespace {

// Borrowed contexts kept for reuse; more than this many at once are freed on
// return (more threads than that never cipher at the same moment).
constexpr size_t kPoolMax = 16;
// EVP takes int lengths; longer buffers go through in steps of whole blocks.
constexpr size_t kMaxStep = size_t{1} << 30;

// The length is in bytes. Null tells the constructor that AES has no such key size, e.g. 25 bytes
// at level 200.
const EVP_CIPHER* AesFor(size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// The text of OpenSSL's first queued error (the queue is emptied); never key
// material.
std::string OpenSslError(const char* what) {
  std::string text(what);
  // A code of 0 means nothing was queued, and the text is then `what` alone. The clear below drops
  // any further entries, so a later failure on this thread does not report them as its own.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

EVP_CIPHER_CTX* MakeProto(const EVP_CIPHER* aes, const uint8_t* key, bool encrypt,
                          std::string* error) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    *error = OpenSslError("EVP_CIPHER_CTX_new failed");
    return nullptr;
  }
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, aes, nullptr, key, nullptr)
                         : EVP_DecryptInit_ex(ctx, aes, nullptr, key, nullptr);
  // Padding must be off: with it on, a decrypting update holds back the last block until a final
  // call, and Run, which makes no final call, would get fewer bytes than it passed in.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    *error = OpenSslError(encrypt ? "EVP_EncryptInit_ex failed" : "EVP_DecryptInit_ex failed");
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// A context borrowed from the pool for one operation, returned on every path.
class Cypher::Lease {
 public:
  // The direction is remembered so that the context goes back to the pool it belongs to. get() is
  // null when Acquire failed, which Run turns into an error.
  Lease(const Cypher& c, bool encrypt) : c_(c), encrypt_(encrypt), ctx_(c.Acquire(encrypt)) {}
  ~Lease() {
    if (ctx_ != nullptr) c_.Release(ctx_, encrypt_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Ctx* get() const { return ctx_; }

 private:
  const Cypher& c_;
  bool encrypt_;
  Ctx* ctx_;
};

Cypher::Cypher(std::span<const uint8_t> key, int32_t hide_value, int32_t level)
    : level_(level),
      block_(ecbrule::KeyLength(level)),
      pad_unit_(ecbrule::PadUnit(level)),
      hide_value_(hide_value) {
  const EVP_CIPHER* aes = AesFor(block_);
  if (aes == nullptr) {
    logutil::Println("KX811", "ERROR ",
                     gofmt::Sprintf("invalid AES key size %d bytes (cypher_level %d)",
                                    static_cast<int64_t>(block_), level));
    return;
  }
  SecretBytes fitted(block_);
  ecbrule::FitKey(key, fitted);
  std::string error;
  enc_proto_ = MakeProto(aes, fitted.data(), true, &error);
  // Made only if the first succeeded, so a null dec_proto_ covers both failures. The branch below
  // then frees the encrypting context, because HasCipher() looks at enc_proto_ alone and must
  // answer for both directions.
  if (enc_proto_ != nullptr) dec_proto_ = MakeProto(aes, fitted.data(), false, &error);
  if (dec_proto_ == nullptr) {
    if (enc_proto_ != nullptr) EVP_CIPHER_CTX_free(enc_proto_);
    enc_proto_ = nullptr;
    logutil::Println("KX811", "ERROR ", error);
  }
}

Cypher::~Cypher() {
  // EVP_CIPHER_CTX_free wipes each context's key schedule.
  for (Ctx* c : enc_pool_) EVP_CIPHER_CTX_free(c);
  for (Ctx* c : dec_pool_) EVP_CIPHER_CTX_free(c);
  if (enc_proto_ != nullptr) EVP_CIPHER_CTX_free(enc_proto_);
  if (dec_proto_ != nullptr) EVP_CIPHER_CTX_free(dec_proto_);
  OPENSSL_cleanse(&hide_value_, sizeof hide_value_);
}

Cypher::Ctx* Cypher::Acquire(bool encrypt) const {
  {
    std::lock_guard lock(pool_mu_);
    auto& pool = encrypt ? enc_pool_ : dec_pool_;
    if (!pool.empty()) {
      Ctx* c = pool.back();
      pool.pop_back();
      return c;
    }
  }
  // Done outside the lock: the prototypes do not change after construction, so threads can copy
  // them side by side.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return nullptr;
  if (EVP_CIPHER_CTX_copy(c, encrypt ? enc_proto_ : dec_proto_) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

void Cypher::Release(Ctx* ctx, bool encrypt) const noexcept {
  {
    std::lock_guard lock(pool_mu_);
    auto& pool = encrypt ? enc_pool_ : dec_pool_;
    if (pool.size() < kPoolMax) {
      // push_back may throw while growing; the context is then freed below, like one beyond
      // kPoolMax.
      try {
        pool.push_back(ctx);
        return;
      } catch (...) {
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

// Contexts are reused without a new init call. This works because ECB carries nothing from one
// block to the next and whole blocks leave no partial block in the context, so `n` must be a
// multiple of 16. An `n` of 0 succeeds without calling OpenSSL.
bool Cypher::Run(Ctx* ctx, bool encrypt, const uint8_t* in, uint8_t* out, size_t n,
                 const char** error) const noexcept {
  if (ctx == nullptr) {
    *error = "no cipher context";
    return false;
  }
  while (n > 0) {
    const size_t step = std::min(n, kMaxStep);
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(step))
                           : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(step));
    if (ok != 1 || static_cast<size_t>(outl) != step) {
      *error = encrypt ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed";
      ERR_clear_error();
      return false;
    }
    in += step;
    out += step;
    n -= step;
  }
  return true;
}

std::optional<io::Bytes> Cypher::Encrypt(io::ByteSpan data) const {
  if (!ecbrule::Enabled(level_)) return io::Bytes(data.begin(), data.end());
  if (!HasCipher()) {
    logutil::Println("KX812", "Encrypt ",
                     gofmt::Sprintf("no AES cipher at cypher_level %d", level_));
    return std::nullopt;
  }
  const size_t padded = ecbrule::PaddedLength(data.size(), level_);
  io::Bytes out(padded);
  // Rounds down to whole blocks: 20 bytes give 16, which are encrypted straight from the input,
  // while the other 4 go through `tail`. Splitting the work over two Run calls gives the same
  // bytes as one call, since ECB blocks are independent.
  const size_t whole = data.size() / ecbrule::AES_BLOCK * ecbrule::AES_BLOCK;
  const char* error = nullptr;
  Lease ctx(*this, true);
  bool ok = Run(ctx.get(), true, data.data(), out.data(), whole, &error);
  if (ok && padded > whole) {
    // The last partial block and the zero padding after it: less than one
    // pad unit (48 at most) plus one block.
    uint8_t tail[64] = {};
    std::memcpy(tail, data.data() + whole, data.size() - whole);
    ok = Run(ctx.get(), true, tail, out.data() + whole, padded - whole, &error);
    OPENSSL_cleanse(tail, sizeof tail);
  }
  if (!ok) {
    logutil::Println("KX812", "Encrypt ", error);
    return std::nullopt;
  }
  return out;
}

std::optional<io::Bytes> Cypher::Decrypt(io::ByteSpan data) const {
  if (!ecbrule::Enabled(level_)) return io::Bytes(data.begin(), data.end());
  io::Bytes out(data.size());
  if (!DecryptTo(data, out)) return std::nullopt;
  return out;
}

bool Cypher::EncryptInPlace(std::span<uint8_t> data) const {
  if (!ecbrule::Enabled(level_)) return true;
  if (!HasCipher()) {
    logutil::Println("KX812", "Encrypt ",
                     gofmt::Sprintf("no AES cipher at cypher_level %d", level_));
    return false;
  }
  if (data.size() % pad_unit_ != 0) {
    logutil::Println(
        "KX812", "Encrypt ",
        gofmt::Sprintf("length %d is not a multiple of %d", static_cast<int64_t>(data.size()),
                       static_cast<int64_t>(pad_unit_)));
    return false;
  }
  const char* error = nullptr;
  Lease ctx(*this, true);
  // Input and output are the same pointer, an exact overlap that EVP allows.
  if (!Run(ctx.get(), true, data.data(), data.data(), data.size(), &error)) {
    logutil::Println("KX812", "Encrypt ", error);
    return false;
  }
  return true;
}

bool Cypher::DecryptInPlace(std::span<uint8_t> data) const {
  if (!ecbrule::Enabled(level_)) return true;
  return DecryptTo(data, data);
}

// Callers test the level first; with ciphering off this would fail for want of a cipher instead of
// leaving the data as it is.
bool Cypher::DecryptTo(io::ByteSpan in, std::span<uint8_t> out) const {
  if (!HasCipher()) {
    logutil::Println("KX813", gofmt::Sprintf("Decrypt no AES cipher at cypher_level %d", level_));
    return false;
  }
  if (!ecbrule::IsWholeBlocks(in.size())) {
    logutil::Println("KX813", gofmt::Sprintf("Decrypt length %d is not a multiple of %d",
                                             static_cast<int64_t>(in.size()),
                                             static_cast<int64_t>(ecbrule::AES_BLOCK)));
    return false;
  }
  const char* error = nullptr;
  Lease ctx(*this, false);
  if (!Run(ctx.get(), false, in.data(), out.data(), in.size(), &error)) {
    logutil::Println("KX813", "Decrypt ", error);
    return false;
  }
  return true;
}

void Cypher::Hide(std::span<uint8_t> data) const noexcept {
  if (!ecbrule::Enabled(level_)) return;
  ecbrule::XorHide(data, hide_value_);
}

CypherPtr NewCypher(std::span<const uint8_t> key, int32_t hide_value, int32_t level) {
  return std::make_shared<const Cypher>(key, hide_value, level);
}

}  // namespace vondle::crypto
