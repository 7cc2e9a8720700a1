// The agent identity and the parameter-hiding key as the tracer sees them:
// immutable snapshots, taken once per operation.
//
// The server link owns both values (it decides the object name at every
// connection and reloads the key file); until that layer publishes them
// itself, the boot step feeds an IdentityStore and every tracer component
// reads through IdentitySource. Stamping packs with the identity is the
// data layer's job; the tracer reads the identity only where a Part stamps a
// pack itself (the zip containers) or writes a key hash into a record.
//
// Thread safety: snapshots are never changed once published; the store swaps
// them whole under a small mutex, so a reader sees the old or the new value
// of every field together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "commonlib/io/bytes.h"

namespace vondle::trace {

struct AgentIdentity {
  int64_t PCODE = 0;  // project code; 0 while no access key is usable
  int32_t OID = 0;    // CRC-32 of ONAME; 0 before the first connection
  int32_t OKIND = 0;  // CRC-32 of OKIND_NAME, 0 when empty
  int32_t ONODE = 0;  // CRC-32 of ONODE_NAME, 0 when empty
  std::string ONAME;
  std::string OKIND_NAME;
  std::string ONODE_NAME;
  int32_t IP = 0;         // address on the server connection, first octet in the top byte
  int32_t PUBLIC_IP = 0;  // the address the server sees
};

// The default parameter key, used until a key file says otherwise.
inline constexpr std::string_view DEFAULT_PARAM_KEY = "KQZMRB";

struct ParamKey {
  std::string key;      // the key bytes
  int32_t KeyHash = 0;  // CRC-32 of key

  // A key and its hash.
  static ParamKey Of(std::string_view key);

  // Hides `b` in place: each byte is XORed with the key's bytes in turn (the
  // key repeating), and `check` accumulates the XOR of the plain bytes. An
  // empty key leaves the bytes as they are (the check byte still runs).
  void Encrypt(std::span<uint8_t> b, uint8_t& check) const noexcept;
  // The hidden bytes of a parameter text; none for an empty text.
  io::Bytes ToParamBytes(std::string_view text, uint8_t& check) const;
};

using AgentIdentityPtr = std::shared_ptr<const AgentIdentity>;
using ParamKeyPtr = std::shared_ptr<const ParamKey>;

class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  // Never null. Callable from any thread.
  virtual AgentIdentityPtr GetIdentity() const = 0;
  // Never null; the default key until one is published.
  virtual ParamKeyPtr GetParamKey() const = 0;
};

class IdentityStore final : public IdentitySource {
 public:
  // An empty identity and the default key.
  IdentityStore();

  IdentityStore(const IdentityStore&) = delete;
  IdentityStore& operator=(const IdentityStore&) = delete;

  AgentIdentityPtr GetIdentity() const override;
  ParamKeyPtr GetParamKey() const override;

  void SetIdentity(AgentIdentity id);
  // Recomputes KeyHash from the key.
  void SetParamKey(std::string_view key);

 private:
  mutable std::mutex mu_;
  AgentIdentityPtr identity_;  // guarded by mu_
  ParamKeyPtr key_;            // guarded by mu_
};

}  // namespace vondle::trace
