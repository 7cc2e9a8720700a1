/*
 * XORs parameter text with the key and publishes identity and key as shared immutable snapshots.
 * Setters build the replacement first, then hold the mutex just for a pointer swap, and a reader
 * keeps the snapshot it copied.
 */
#include "app/agent/trace/identity.h"

#include <utility>

#include "commonlib/util/hash/hash.h"

namespace vondle::trace {

ParamKey ParamKey::Of(std::string_view key) {
  ParamKey k;
  k.key = std::string(key);
  k.KeyHash = hash::HashStr(key);
  return k;
}

void ParamKey::Encrypt(std::span<uint8_t> b, uint8_t& check) const noexcept {
  const size_t n = key.size();
  // With key bytes 41 42 (hex), plain 01 02 03 becomes 40 40 42. check is updated first because it
  // needs the plain byte, and it continues from the caller's value.
  for (size_t i = 0; i < b.size(); ++i) {
    check = static_cast<uint8_t>(check ^ b[i]);
    if (n != 0) b[i] = static_cast<uint8_t>(b[i] ^ static_cast<uint8_t>(key[i % n]));
  }
}

io::Bytes ParamKey::ToParamBytes(std::string_view text, uint8_t& check) const {
  io::Bytes out(text.begin(), text.end());
  Encrypt(out, check);
  return out;
}

IdentityStore::IdentityStore()
    : identity_(std::make_shared<const AgentIdentity>()),
      key_(std::make_shared<const ParamKey>(ParamKey::Of(DEFAULT_PARAM_KEY))) {}

AgentIdentityPtr IdentityStore::GetIdentity() const {
  std::lock_guard<std::mutex> l(mu_);
  return identity_;
}

ParamKeyPtr IdentityStore::GetParamKey() const {
  std::lock_guard<std::mutex> l(mu_);
  return key_;
}

void IdentityStore::SetIdentity(AgentIdentity id) {
  AgentIdentityPtr next = std::make_shared<const AgentIdentity>(std::move(id));
  std::lock_guard<std::mutex> l(mu_);
  // next now holds the old snapshot and is destroyed after the lock, which was declared later.
  identity_.swap(next);
}

void IdentityStore::SetParamKey(std::string_view key) {
  ParamKeyPtr next = std::make_shared<const ParamKey>(ParamKey::Of(key));
  std::lock_guard<std::mutex> l(mu_);
  key_.swap(next);
}

}  // namespace vondle::trace
