// The agent identity (SecurityMaster) and the keys of the open server
// session (SecuritySession).
//
// SecurityMaster holds the project code and the master cipher made from the
// access key, and the object name, object id and addresses decided at every
// new connection. `update` follows the configuration (the access key, the
// metering switch) and runs at creation and as the configuration observer
// "SecurityMaster"; DecideAgentOnameOid runs once per new connection, before
// the key reset, from the connection's local address.
//
// SecuritySession holds the keys of the last key-reset answer: the transfer
// key of the frame headers and the session cipher, with the cipher level at
// which that handshake ran. UpdateNetCypherKey installs them.
//
// Snapshots: both publish their state as immutable records behind
// shared_ptr, swapped whole under a small mutex. A reader takes one
// snapshot per frame or pack and sees every field of one version together
// (the session's key, hide value, cipher and level always belong to the
// same answer). Writers serialise on the owner's own mutex.
//
// No log line of this code holds key material: the access key, the
// security keys, the hide value or the transfer key.
//
// Thread safety: every member may be called from any thread. The identity
// listener is called on the writer's thread, in publication order, with no
// lock of the identity held but the one that orders the calls; it must not
// call back into the SecurityMaster's writers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent/config/config.h"
#include "app/lang/conf/conf.h"
#include "app/util/crypto/cypher.h"
#include "app/util/crypto/secret_bytes.h"
#include "commonlib/io/bytes.h"

namespace vondle::secure {

// One version of the agent identity.
struct Identity {
  int64_t PCODE = 0;  // 0 while no usable access key is configured
  int32_t OID = 0;    // HashStr(ONAME); 0 before the first connection
  std::string ONAME;
  int32_t IP = 0;         // first octet in the top byte
  int32_t PUBLIC_IP = 0;  // as the server sees the agent, from the key reset
  // The key the master cipher was made of; empty before the first usable
  // access key.
  crypto::SecretBytes SECURE_KEY;
  // The master cipher; null until the access key was first parsed.
  crypto::CypherPtr Cypher;
  // The access key PCODE, SECURE_KEY and Cypher were made from.
  std::string lastAccessKey;
  // The object id decided last from a name pattern.
  int64_t lastOid = 0;
  // OID as "%08x" when metering_container_enabled, else empty.
  std::string MeterIP;
};

using IdentityPtr = std::shared_ptr<const Identity>;

struct SecurityMasterOptions {
  // The configuration; nullptr: the process store.
  agentconfig::ConfigSource* source = nullptr;
  // The configured value of a key at this moment, untrimmed (the object
  // name); empty function: the process store's lookup.
  std::function<std::string(std::string_view)> lookup;
  // The value the configuration file holds for a key, if any (the stored
  // object id); empty function: the process store's file.
  std::function<std::optional<std::string>(std::string_view)> file_value;
  // Rewrites keys of the configuration file; empty: the process store.
  std::function<void(const std::map<std::string, std::string>&)> set_values;
  // Host facts for the name parameters; empty functions: the host name,
  // no container id, the addresses of the up interfaces.
  std::function<std::string()> hostname;
  std::function<std::string()> docker_id;
  std::function<std::string()> local_ips;
  // Where the "SecurityMaster" observer is registered; nullptr: the process
  // registry. Not registered when `register_observer` is false.
  conf::ObserverRegistry* observers = nullptr;
  bool register_observer = true;
};

class SecurityMaster final {
 public:
  // Runs `update` and registers the observer.
  explicit SecurityMaster(SecurityMasterOptions options);
  SecurityMaster(const SecurityMaster&) = delete;
  SecurityMaster& operator=(const SecurityMaster&) = delete;

  // The current identity; never null.
  IdentityPtr Get() const;
  int64_t PCODE() const { return Get()->PCODE; }
  int32_t OID() const { return Get()->OID; }
  // The master cipher, null before the first usable access key.
  crypto::CypherPtr Cypher() const { return Get()->Cypher; }

  // Follows the configuration: a changed access key is parsed again
  // (resetLicense), MeterIP is cleared when metering is off, and
  // "vondle.linux_uuid" is emptied. A fault is logged (KX10801) and keeps
  // the previous identity.
  void update();
  // Parses the access key and installs PCODE, SECURE_KEY and the master
  // cipher (at the configured cypher_level). Raises io::DecodeError for a
  // malformed key; nothing changes then.
  void resetLicense(std::string_view access_key);

  // Block until the master cipher exists. WaitForInitFor gives up after
  // `seconds` and returns whether it exists.
  void WaitForInit() const;
  bool WaitForInitFor(double seconds) const;

  // Publishes the name parameters into the process environment: vondle.ip,
  // .port, .hostname, .type, .process, .docker, .ips and .name.
  void AutoAgentNameOrPattern(std::string_view local_ip);
  // Decides IP, ONAME and OID from the connection's local address: the
  // configured object name when it is not blank, else the name pattern
  // (whose object id is then stored in the configuration file, unless the
  // file holds it already).
  void DecideAgentOnameOid(std::string_view local_ip);

  // The address the server sees, from the key-reset answer.
  void SetPublicIp(int32_t public_ip);

  // Called with every new identity (boot feeds the tracer's identity store
  // from it), and once at once with the current one.
  void SetIdentityListener(std::function<void(const Identity&)> listener);

 private:
  std::shared_ptr<const agentconfig::Config> Config() const;
  // REQUIRES: mu_ held. Publishes `next` and tells the listener.
  void PublishLocked(std::shared_ptr<const Identity> next);

  SecurityMasterOptions options_;
  agentconfig::ConfigSource* source_;

  std::mutex mu_;  // one writer at a time; held while the listener runs

  mutable std::mutex snap_mu_;
  mutable std::condition_variable init_cv_;
  IdentityPtr identity_;                           // guarded by snap_mu_
  std::function<void(const Identity&)> listener_;  // guarded by mu_
};

// The process identity: made on first use under the package lock, from the
// process configuration.
SecurityMaster& GetSecurityMaster();

// The keys of one key-reset answer.
struct SessionKeys {
  int32_t TRANSFER_KEY = 0;
  crypto::SecretBytes SECURE_KEY;
  int32_t HIDE_KEY = 0;
  // The cypher_level of the handshake these keys came from.
  int32_t Level = 0;
  // The session cipher: SECURE_KEY, HIDE_KEY at Level.
  crypto::CypherPtr Cypher;
};

using SessionKeysPtr = std::shared_ptr<const SessionKeys>;

class SecuritySession final {
 public:
  SecuritySession();
  SecuritySession(const SecuritySession&) = delete;
  SecuritySession& operator=(const SecuritySession&) = delete;

  // The keys of the last answer; never null (all zero, no cipher, before
  // the first one).
  SessionKeysPtr Keys() const;
  int32_t TRANSFER_KEY() const { return Keys()->TRANSFER_KEY; }
  crypto::CypherPtr Cypher() const { return Keys()->Cypher; }

  void Set(SessionKeys keys);

 private:
  mutable std::mutex mu_;
  SessionKeysPtr keys_;  // guarded by mu_
};

// The process session keys: made empty on first use under the package lock.
SecuritySession& GetSecuritySession();

// Installs the keys of a key-reset answer's payload into `session`, and the
// public address into `master`. At `level` > 0 the payload is first
// decrypted with the master cipher (which must exist then). Payload:
// int32 transfer key, Blob session key, int32 hide value, int32 public
// address. Raises io::DecodeError, changing nothing, when the payload is too
// short or cannot be decrypted; the caller fails the connection.
void UpdateNetCypherKey(SecurityMaster& master, SecuritySession& session, io::ByteSpan payload,
                        int32_t level);
// The same for the process singletons at the configured cypher_level.
void UpdateNetCypherKey(io::ByteSpan payload);

}  // namespace vondle::secure
