/*
 * Turns the access key, the configuration and the connection's local address into the agent's
 * identity, and key-reset answers into session ciphers. Each change of identity copies the current
 * record, edits the copy under mu_ and hands it to PublishLocked, which swaps the pointer under
 * snap_mu_, wakes the waiters and calls the listener. The locks are taken in the order mu_,
 * snap_mu_; readers need only the second. UpdateNetCypherKey joins the two halves: it needs the
 * master cipher that update or resetLicense made, fills the session, then passes the public
 * address back to the identity.
 */
#include "app/agent/secure/security_master.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "app/agent/config/config_store.h"
#include "app/lang/license/license.h"
#include "app/util/logutil/logutil.h"
#include "app/util/oidutil/oidutil.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/iputil/iputil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::secure {
namespace {

// Guards the making of the package's singletons.
std::mutex& PackageLock() {
  // Not recursive, and held while a singleton is constructed: nothing the SecurityMaster
  // constructor runs, update included, may call GetSecurityMaster or GetSecuritySession.
  static auto* mu = new std::mutex();  // never destroyed: used to the end
  return *mu;
}

std::string HostName() {
  // The buffer is zeroed and its last byte is kept from gethostname, so a name cut at the limit
  // still ends in a zero. A failed call gives an empty name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string MeterIPOf(const agentconfig::Config& cfg, int32_t oid) {
  return cfg.ConfCounter.MeteringContainerEnabled ? oidutil::MeterIP(oid) : std::string();
}

}  // namespace

// source_ is initialised from options_, not from the moved-from parameter, so options_ must stay
// declared before source_ in the class.
SecurityMaster::SecurityMaster(SecurityMasterOptions options)
    : options_(std::move(options)),
      source_(options_.source ? options_.source : &agentconfig::GetConfigSource()),
      identity_(std::make_shared<Identity>()) {
  if (!options_.lookup) {
    options_.lookup = [](std::string_view key) { return agentconfig::LookupRawValue(key); };
  }
  if (!options_.file_value) {
    options_.file_value = [](std::string_view key) { return agentconfig::FileValue(key); };
  }
  if (!options_.set_values) {
    options_.set_values = [](const std::map<std::string, std::string>& v) {
      agentconfig::SetValues(v, agentconfig::Origin::kLocal);
    };
  }
  if (!options_.hostname) options_.hostname = HostName;
  // The container probe lives with the shell's container identity; until boot
  // hands one in, the name has no container part.
  if (!options_.docker_id) options_.docker_id = [] { return std::string(); };
  if (!options_.local_ips) options_.local_ips = iputil::GetIPsToString;
  update();
  if (options_.register_observer) {
    conf::ObserverRegistry& reg =
        options_.observers ? *options_.observers : conf::DefaultObservers();
    // The observer captures this, so a registered object must outlive the registry's use of it.
    reg.Add("SecurityMaster", [this] { update(); });
  }
}

IdentityPtr SecurityMaster::Get() const {
  std::lock_guard<std::mutex> lock(snap_mu_);
  return identity_;
}

std::shared_ptr<const agentconfig::Config> SecurityMaster::Config() const { return source_->Get(); }

void SecurityMaster::PublishLocked(std::shared_ptr<const Identity> next) {
  {
    // The swap happens under the mutex that the waiters hold while they test for a cipher, so a
    // waiter cannot miss the notification that follows.
    std::lock_guard<std::mutex> lock(snap_mu_);
    identity_ = next;
  }
  init_cv_.notify_all();
  // snap_mu_ is free again here, so the listener may call Get; mu_ is still held, so a writer
  // called from it would deadlock.
  if (listener_) listener_(*next);
}

void SecurityMaster::SetIdentityListener(std::function<void(const Identity&)> listener) {
  // Holding mu_ over both steps lets no identity be published between the installation and the
  // first call. An empty function removes the listener.
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
  if (listener_) listener_(*Get());
}

void SecurityMaster::update() {
  try {
    const auto cfg = Config();
    std::lock_guard<std::mutex> lock(mu_);
    const IdentityPtr cur = Get();
    std::shared_ptr<Identity> next;
    // Copies the current identity at the first edit only; later edits of the same pass reuse that
    // copy. With no edit, next stays null and the listener is not called.
    auto edit = [&]() -> Identity& {
      if (!next) next = std::make_shared<Identity>(*cur);
      return *next;
    };
    // A changed cipher level remakes the master cipher as a changed key does:
    // the key-reset request is ciphered at the level of the frame it goes in.
    const bool level_changed = cur->Cypher && cur->Cypher->Level() != cfg->CypherLevel;
    if (cfg->AccessKey != cur->lastAccessKey || level_changed) {
      // Parsing comes before the first edit: if it throws, lastAccessKey is unchanged, so the next
      // update tries the same key again.
      license::AccessKey parsed = license::Parse(cfg->AccessKey);
      Identity& n = edit();
      n.PCODE = parsed.Pcode;
      // The cipher is made before SecurityKey is moved away on the next line. The master cipher
      // has no hide value, hence the 0.
      n.Cypher = crypto::NewCypher(parsed.SecurityKey, 0, cfg->CypherLevel);
      n.SECURE_KEY = std::move(parsed.SecurityKey);
      n.lastAccessKey = cfg->AccessKey;
      source_->PCODE.store(n.PCODE);
    }
    // Only switching off acts here. After switching on, MeterIP stays empty until
    // DecideAgentOnameOid runs for the next connection.
    if (!cfg->ConfCounter.MeteringContainerEnabled && !cur->MeterIP.empty()) edit().MeterIP.clear();
    envutil::Setenv("vondle.linux_uuid", "");
    if (next) PublishLocked(std::move(next));
  } catch (const std::exception& e) {
    logutil::Println("KX10801", " Recover ", e.what());
  }
}

// If access_key differs from the configured one, the next update sees the difference and installs
// the configured key again.
void SecurityMaster::resetLicense(std::string_view access_key) {
  const auto cfg = Config();
  license::AccessKey parsed = license::Parse(access_key);
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<Identity>(*Get());
  next->PCODE = parsed.Pcode;
  next->Cypher = crypto::NewCypher(parsed.SecurityKey, 0, cfg->CypherLevel);
  next->SECURE_KEY = std::move(parsed.SecurityKey);
  next->lastAccessKey = std::string(access_key);
  source_->PCODE.store(next->PCODE);
  PublishLocked(std::move(next));
}

void SecurityMaster::WaitForInit() const {
  std::unique_lock<std::mutex> lock(snap_mu_);
  init_cv_.wait(lock, [&] { return identity_->Cypher != nullptr; });
}

bool SecurityMaster::WaitForInitFor(double seconds) const {
  std::unique_lock<std::mutex> lock(snap_mu_);
  const auto pred = [&] { return identity_->Cypher != nullptr; };
  // Written as a negation so that NaN, like zero and negative values, gives the present state
  // without waiting.
  if (!(seconds > 0)) return pred();
  // Saturate: a huge wait must not overflow the clock's arithmetic.
  const double capped = seconds < 1e9 ? seconds : 1e9;
  // With a nanosecond clock the cap of 1e9 seconds becomes 1e18 ticks, under the 64-bit limit of
  // about 9.2e18, with room left to add the current time.
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(capped));
  return init_cv_.wait_for(lock, span, pred);
}

void SecurityMaster::AutoAgentNameOrPattern(std::string_view local_ip) {
  const auto cfg = Config();
  envutil::Setenv("vondle.ip", local_ip);
  envutil::Setenv("vondle.port", "");
  envutil::Setenv("vondle.hostname", options_.hostname());
  envutil::Setenv("vondle.type", cfg->AppName);
  envutil::Setenv("vondle.process", cfg->AppProcessName);
  envutil::Setenv("vondle.docker", options_.docker_id());
  envutil::Setenv("vondle.ips", options_.local_ips());
  envutil::Setenv("vondle.name", cfg->ObjectName);
}

void SecurityMaster::DecideAgentOnameOid(std::string_view local_ip) {
  const auto cfg = Config();
  AutoAgentNameOrPattern(local_ip);
  const int32_t ip = iputil::ToInt(iputil::ToBytes(local_ip));
  const std::string configured = options_.lookup("vondle.oname");

  // Carries the id out of the locked block. Writing the file runs the observers, and update, one
  // of them, takes mu_ itself.
  std::optional<std::string> store_oid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<Identity>(*Get());
    next->IP = ip;
    // Trimming serves only the blank test: the name is kept and hashed with its surrounding
    // spaces. This branch leaves lastOid and the stored OID as they are.
    if (!stringutil::TrimEmptyView(configured).empty()) {
      next->ONAME = configured;
      next->OID = hash::HashStr(next->ONAME);
      next->MeterIP = MeterIPOf(*cfg, next->OID);
      envutil::Setenv("vondle.oid", std::to_string(next->OID));
      envutil::Setenv("vondle.oname", next->ONAME);
      logutil::Println("OID: ", next->OID, " ONAME: ", next->ONAME,
                       " IP: ", iputil::ToStringFrInt(ip),
                       " PID: ", static_cast<int64_t>(::getpid()));
    } else {
      // The pattern's inputs are read back from the environment that AutoAgentNameOrPattern filled
      // above, so that call must come first.
      oidutil::SetIp(envutil::Getenv("vondle.ip"));
      oidutil::SetParam("port", envutil::Getenv("vondle.port"));
      oidutil::SetParam("hostname", envutil::Getenv("vondle.hostname"));
      oidutil::SetParam("type", envutil::Getenv("vondle.type"));
      oidutil::SetParam("process", envutil::Getenv("vondle.process"));
      oidutil::SetDocker(envutil::Getenv("vondle.docker"));
      oidutil::SetIps(envutil::Getenv("vondle.ips"));
      next->ONAME = oidutil::MakeOname(envutil::Getenv("vondle.name"));
      next->OID = hash::HashStr(next->ONAME);
      next->MeterIP = MeterIPOf(*cfg, next->OID);
      envutil::Setenv("vondle.oid", std::to_string(next->OID));
      envutil::Setenv("vondle.oname", next->ONAME);
      next->lastOid = next->OID;
      // Each write of the file reloads it and runs every observer: write
      // only a changed object id.
      const std::string oid_text = std::to_string(next->OID);
      const std::optional<std::string> stored = options_.file_value("OID");
      // The comparison is of text: a stored " 42 " matches the id 42 and causes no write, while a
      // missing entry does.
      if (!stored || stringutil::TrimEmpty(*stored) != oid_text) store_oid = oid_text;
    }
    source_->OID.store(next->OID);
    PublishLocked(std::move(next));
  }
  // Outside the lock: the rewrite takes the store's own locks.
  if (store_oid) options_.set_values({{"OID", *store_oid}});
}

void SecurityMaster::SetPublicIp(int32_t public_ip) {
  std::lock_guard<std::mutex> lock(mu_);
  const IdentityPtr cur = Get();
  // A reconnect that reports the same address publishes nothing and does not call the listener.
  if (cur->PUBLIC_IP == public_ip) return;
  auto next = std::make_shared<Identity>(*cur);
  next->PUBLIC_IP = public_ip;
  PublishLocked(std::move(next));
}

SecurityMaster& GetSecurityMaster() {
  std::lock_guard<std::mutex> lock(PackageLock());
  // Never destroyed: the observer and the senders use it to the end.
  static SecurityMaster* master = new SecurityMaster(SecurityMasterOptions{});
  return *master;
}

// ---- SecuritySession ----

SecuritySession::SecuritySession() : keys_(std::make_shared<SessionKeys>()) {}

SessionKeysPtr SecuritySession::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_;
}

void SecuritySession::Set(SessionKeys keys) {
  // The record is built before the lock is taken. A reader that already holds the old keys keeps
  // them until it drops its pointer.
  auto next = std::make_shared<const SessionKeys>(std::move(keys));
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = std::move(next);
}

SecuritySession& GetSecuritySession() {
  std::lock_guard<std::mutex> lock(PackageLock());
  static SecuritySession* session = new SecuritySession();  // never destroyed
  return *session;
}

namespace {

// Wipes a buffer that held key material when it goes.
struct Wiped {
  io::Bytes bytes;
  // Being a destructor, this also wipes when a decode error unwinds the function.
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

int32_t ReadWholeInt(io::DataInputX& in, const char* field) {
  // Checked before the read so that the error names the missing field: 3 bytes left for the
  // transfer key give "no transfer key".
  if (in.Available() < 4) {
    throw io::DecodeError(std::string("key-reset answer too short: no ") + field);
  }
  return in.ReadInt();
}

}  // namespace

void UpdateNetCypherKey(SecurityMaster& master, SecuritySession& session, io::ByteSpan payload,
                        int32_t level) {
  // A private copy, because decryption works in place and must not alter the caller's payload.
  Wiped buf{io::Bytes(payload.begin(), payload.end())};
  if (level > 0) {
    const crypto::CypherPtr c = master.Cypher();
    if (!c) throw io::DecodeError("key-reset answer: no master cipher");
    if (!c->DecryptInPlace(buf.bytes)) {
      throw io::DecodeError("key-reset answer cannot be decrypted");
    }
  }
  io::DataInputX in(buf.bytes);
  SessionKeys keys;
  keys.Level = level;
  keys.TRANSFER_KEY = ReadWholeInt(in, "transfer key");
  {
    if (in.Available() < 1) throw io::DecodeError("key-reset answer too short: no session key");
    Wiped key{in.ReadBlob()};
    keys.SECURE_KEY = crypto::ToSecret(key.bytes);
  }
  keys.HIDE_KEY = ReadWholeInt(in, "hide value");
  // The last field is read before anything is installed, so an answer cut short here leaves the
  // old session in use.
  const int32_t public_ip = ReadWholeInt(in, "public address");
  // At level 0 an empty session key is accepted.
  if (level > 0 && keys.SECURE_KEY.empty()) {
    throw io::DecodeError("key-reset answer: empty session key");
  }
  keys.Cypher = crypto::NewCypher(keys.SECURE_KEY, keys.HIDE_KEY, level);
  // The session goes first: SetPublicIp may call the identity listener, which then already finds
  // the new keys.
  session.Set(std::move(keys));
  master.SetPublicIp(public_ip);
}

void UpdateNetCypherKey(io::ByteSpan payload) {
  UpdateNetCypherKey(GetSecurityMaster(), GetSecuritySession(), payload,
                     agentconfig::GetConfig()->CypherLevel);
}

}  // namespace vondle::secure
