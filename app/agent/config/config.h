// The agent's configuration: an immutable record per apply, published as
// `std::shared_ptr<const Config>` snapshots by a ConfigSource.
//
// How other layers read it:
//   - Take one snapshot per operation and read every field from it:
//       std::shared_ptr<const agentconfig::Config> cfg = source.Get();
//       if (cfg->TransactionEnabled) ...
//     A snapshot never changes; a reload publishes a new one. Never keep a
//     snapshot across operations where a reload should be seen.
//   - Components take a `const ConfigSource&` (or `ConfigSource&` when they
//     write one of its live fields) in their constructor; the agent passes
//     `agentconfig::GetConfigSource()`, tests a `StaticConfigSource` holding
//     a record of their own (`ConfigFromText("key=value\n...")`).
//   - Fields that other components write live on the source as atomics, not
//     in the snapshot: `PCODE`, `OID` (the server link), `NetUdpPort` (the
//     per-instance bind; every apply resets it to the configured port),
//     `Shutdown` (set by the key `shutdown`, tested by every loop) and
//     `AppType` (the running application type; write it through
//     `SetAppType`, which applies again).
//   - To hear of a change, register an observer (app/lang/conf) and take a
//     fresh snapshot in `Run`.
//   - A private record (the connection test's addresses and access key) is
//     a copy: `auto mine = std::make_shared<Config>(*source.Get());`, edited
//     and held in a StaticConfigSource of its own; it is never published.
//
// Thread safety: Get may be called from any thread at any rate (a
// per-thread cache makes it a load and a reference-count step); snapshots
// may be read by many threads at once. The live fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/config/config_keys.h"
#include "app/agent/config/key_reader.h"
#include "app/agent/config/kinds.h"

namespace vondle::agentconfig {

struct Config;

// Side effects an apply asks for once its record is published.
struct ApplyEffects {
  bool close_tcp = false;  // debug_close_tcp changed
};

#define VONDLE_CONFIG_DECL_X(F, key, K, def, rem) kind::K::type F{};
#define VONDLE_CONFIG_DECL_G(F, key, K, def, gate, rem) kind::K::type F{};
#define VONDLE_CONFIG_DECL(LIST) LIST(VONDLE_CONFIG_DECL_X, VONDLE_CONFIG_DECL_G)

// The section records. Each Apply reads its own keys and writes its own
// fields, except ConfLLM (AccessKey, License, VondleHost of the record in
// LLM mode), ConfOtel (forces the f2o switches of ConfStat and ConfTrace)
// and ConfDebugTest (asks for the close hook).

struct ConfLLM {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_LLM)
  // Set at first use from the command line ("--llm", types 2 and 3).
  bool LLMMode = false;
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfStat {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_STAT)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfPHP {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_PHP)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfCounter {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_COUNTER)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfLogSink {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_LOG_SINK)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfFailover {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_FAILOVER)
  bool NetFailoverRetryCounterPackEnabled = false;  // no key
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfDebugTest {
  // Remembered across applies: the close hook runs once per change.
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_DEBUG_TEST)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfGo {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_GO)
  int32_t GoCounterTimeout = 0;  // go.counter_interval as well
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfGoGrpc {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_GO_GRPC)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfProfile {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_PROFILE)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfFowarder {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_FOWARDER)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfTrace {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_TRACE)
  // 4 split, 3 large, 2 circular, 1 normal.
  int32_t InternalTraceCollectingMode = 1;
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfOtel {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_OTEL)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

struct ConfOSS {
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_OSS_GATE)
  VONDLE_CONFIG_DECL(VONDLE_KEYS_CONF_OSS)
  void Apply(Config& c, const KeyReader& r, ApplyEffects& fx);
};

// The two datagram queues of the profiler channel hold at most this many
// bytes of datagrams together.
inline constexpr int64_t kUdpQueueMaxBytes = int64_t{256} << 20;

// The record. Fields named after their keys (config_keys.h) hold the
// applied values; the others are derived at every apply.
struct Config {
  // The application type this record was applied under.
  int16_t AppType = 0;

  VONDLE_KEYS_TOP(VONDLE_CONFIG_DECL_X, VONDLE_CONFIG_DECL_G)

  // Container identity, from the environment and vondle.okind/.onode.
  std::string PodName;  // POD_NAME, else PODNAME
  bool VondleMicroEnabled = false;
  std::string EnvOKind;  // OKIND
  std::string OKIND_NAME;
  int32_t OKIND = 0;
  std::string ONODE_NAME;
  int32_t ONODE = 0;
  // NODEJS_PARENT_APP_PID for the per-instance agent of type 2.
  int64_t ParentAppPid = 0;

  // Derived at every apply.
  int32_t TraceUserUsingType = 0;  // 0 off, 1 by address, 2 by cookie
  bool TraceUserHeaderTicketEnabled = false;
  int32_t MtraceSpecHash = 0;
  bool EnableBizExceptions = false;
  bool EnableIgnoreExceptions = false;
  bool IsTraceIgnoreUrlPrefix = false;
  int32_t ApdexTime4T = 0;
  // The collector target last logged (kept across applies).
  int32_t DebugGCPercentLast = 0;
  // Byte bound of the two datagram queues together.
  int64_t QueueUdpMaxBytes = kUdpQueueMaxBytes;
  // False when cloud_metadata_url is "off".
  bool CloudMetadataEnabled = true;

  agentconfig::ConfLLM ConfLLM;
  agentconfig::ConfStat ConfStat;
  agentconfig::ConfPHP ConfPHP;
  agentconfig::ConfCounter ConfCounter;
  agentconfig::ConfLogSink ConfLogSink;
  agentconfig::ConfFailover ConfFailover;
  agentconfig::ConfDebugTest ConfDebugTest;
  agentconfig::ConfGo ConfGo;
  agentconfig::ConfGoGrpc ConfGoGrpc;
  agentconfig::ConfProfile ConfProfile;
  agentconfig::ConfFowarder ConfFowarder;
  agentconfig::ConfTrace ConfTrace;
  agentconfig::ConfOtel ConfOtel;
  agentconfig::ConfOSS ConfOSS;

  // True when the URL hash is in trace_ignore_url_set, or when
  // trace_ignore_url_prefix is set and the service name begins with it.
  bool IsIgnoreTrace(int32_t url_hash, std::string_view service) const;
};

// A publisher of configuration snapshots.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The current snapshot; never null.
  virtual std::shared_ptr<const Config> Get() const = 0;

  // Live fields (see the top of this file).
  std::atomic<int64_t> PCODE{0};
  std::atomic<int64_t> OID{0};
  std::atomic<int32_t> NetUdpPort{0};
  std::atomic<bool> Shutdown{false};
  std::atomic<int16_t> AppType{0};
};

// A source holding the snapshot it is given (tests, private records).
class StaticConfigSource final : public ConfigSource {
 public:
  // The live fields start from the snapshot.
  explicit StaticConfigSource(std::shared_ptr<const Config> config);
  std::shared_ptr<const Config> Get() const override;
  void Set(std::shared_ptr<const Config> config);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> config_;  // guarded by mu_
};

// A record applied from a properties text (and the process environment),
// as a fresh store would fill it. For tests and private records.
std::shared_ptr<const Config> ConfigFromText(std::string_view properties_text, int16_t app_type = 7,
                                             bool llm_mode = false);

// Fills `c` from `r` in the apply order: every key, the derivations and the
// sections. `c` holds the previous record (or a zero one at first use).
void ApplyConfig(Config& c, KeyReader& r, ApplyEffects& fx);

// Defaults that depend on the application type of the apply.
std::string DefaultObjectName(int32_t app_type);
std::string DefaultAppName(int32_t app_type);
bool DefaultActiveStackEnabled(int32_t app_type) noexcept;
// A file in the agent home of an application type.
std::string HomeFile(int32_t app_type, std::string_view name);

// Who asks to change the configuration file.
enum class Origin {
  kLocal,   // the agent itself (its identity)
  kServer,  // a control command of the collection server
};

// ---- The process-wide configuration ----

// The process source; created at first use (the raw arguments from
// /proc/self/cmdline, the reload thread started).
ConfigSource& GetConfigSource();
// The current snapshot of the process source.
std::shared_ptr<const Config> GetConfig();
// The entry point's application type: applies again, settles the log id
// and the agent home, and follows the configuration file of the new type.
void SetAppType(int16_t app_type);
// Rewrites the configuration file (the record follows at the next reload).
void SetValues(const std::map<std::string, std::string>& values, Origin origin);
// The hook that closes the server session when debug_close_tcp changes.
void SetDebugCloseTcpFunc(std::function<void()> f);
std::string GetVondleHome();
std::string GetConfFile();
bool IsIgnoreTrace(int32_t url_hash, std::string_view service);
// True when the text, trimmed and upper-cased, equals an element trimmed
// and upper-cased.
bool InArray(std::string_view text, std::span<const std::string> list);

}  // namespace vondle::agentconfig
