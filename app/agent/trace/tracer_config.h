// The tracer's view of the configuration: one immutable snapshot per
// operation.
//
// TracerConfig holds the keys that the tracer packages read (trace, stat,
// appctx, alert, active, counter/meter, sqlutil), under the field names of the
// configuration record, with the record's defaults. Whoever fills one (the
// boot step from the record after each apply, or a test) sets the fields and
// hands the struct to TracerConfigStore::Publish, which runs Finish: the
// clamps and derived fields are computed there, once per snapshot, so that no
// pack pays for them. List and set keys are held parsed; the Set* helpers
// parse a key's text exactly as the record's getters do.
//
// Text fields hold the value as the record holds it: the key's value, or its
// default when the key is blank (the record decides that; an empty text here
// means empty).
//
// Thread safety: a published snapshot is never changed; any thread may read
// it without a lock. Readers take the snapshot once per operation
// (GetTracerConfig) and read every field of that operation from it, so one
// operation never mixes two configurations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vondle::trace {

// Transparent hashing for string sets looked up by std::string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using HashSet = std::unordered_set<int32_t>;

// Step collector modes (InternalTraceCollectingMode).
inline constexpr int32_t COLLECTING_MODE_NORMAL = 1;
inline constexpr int32_t COLLECTING_MODE_CIRCULAR = 2;
inline constexpr int32_t COLLECTING_MODE_LARGE = 3;
inline constexpr int32_t COLLECTING_MODE_SPLIT = 4;

inline constexpr int32_t METER_SELF_BUFFER_MIN = 100;

struct TracerConfig {
  // ---- Agent-wide fields the tracer reads.
  int16_t AppType = 7;             // the application type (7 .NET, 4 PHP, ...)
  bool Shutdown = false;           // shutdown
  bool Enabled = true;             // enabled: master switch (Finish turns the dependants off)
  bool QueueLogEnabled = false;    // queue_log_enabled
  int32_t QueueProfileSize = 512;  // queue_profile_size
  int32_t QueueProfileProcessThreadCount = 1;  // queue_profile_process_thread_count
  bool CounterLogEnabled = false;              // _counter_log_enabled

  // ---- Open-transaction table (taken when the table is made).
  int32_t TxMaxCount = 5000;          // tx_max_count
  int32_t TxDefaultCapacity = 101;    // tx_default_capacity
  float TxDefaultLoadFactor = 0.75f;  // tx_load_factor

  // ---- Transaction start and end.
  bool TraceDaemonEnabled = false;           // trace_daemon_enabled
  TextSet TraceDaemonUrls;                   // trace_daemon_urls (text set)
  bool TraceCLIEnabled = true;               // trace_cli_enabled
  bool TraceNormalizeEnabled = true;         // trace_normalize_enabled
  bool OriginUrlQuerystringEnabled = false;  // origin_url_querystring_enabled
  bool StepOriginUrlEnabled = false;         // step_origin_url_enabled
  // ignore_http_method (list, ","), trimmed pieces; compared as InArray does.
  std::vector<std::string> IgnoreHttpMethod{"PATCH", "OPTIONS", "HEAD", "TRACE"};
  bool ProfileHttpHostEnabled = false;       // profile_http_host_enabled
  bool QueryStringEnabled = false;           // query_string_enabled
  std::vector<std::string> QueryStringUrls;  // query_string_urls (list, ",")
  std::vector<std::string> QueryStringKeys;  // query_string_keys (list, ",")
  bool TraceUserAgentEnabled = false;        // trace_useragent_enabled
  bool TraceRefererEnabled = false;          // trace_referer_enabled
  bool TraceUserEnabled = true;              // trace_user_enabled
  HashSet TraceIgnoreUrlSet;                 // trace_ignore_url_set (CRC-32 set)
  std::string TraceIgnoreUrlPrefix;          // trace_ignore_url_prefix

  // ---- Step handlers.
  bool ProfileSqlParamEnabled = false;        // profile_sql_param_enabled
  bool ProfileSqlResourceEnabled = false;     // profile_sql_resource_enabled
  bool ProfileSqlCommentEnabled = false;      // profile_sql_comment_enabled
  bool ProfileHttpcResourceEnabled = false;   // profile_httpc_resource_enabled
  bool ProfileMethodResourceEnabled = false;  // profile_method_resource_enabled
  // profile_http_header_ignore_keys (text set); the default has "-" as "_".
  TextSet ProfileHttpHeaderIgnoreKeys{"host",    "accept",          "user_agent",
                                      "referer", "accept_language", "connection"};
  bool ProfileHttpParameterEnabled = false;         // profile_http_parameter_enabled
  std::string ProfileHttpParameterUrlPrefix = "/";  // profile_http_parameter_url_prefix
  int32_t TraceErrorCallstackDepth = 50;            // trace_error_callstack_depth
  bool ErrorSnapEnabled = true;                     // error_snap_enabled
  HashSet BizExceptions;                            // biz_exceptions (31-hash set, ",")
  HashSet IgnoreExceptions;                         // ignore_exceptions (31-hash set, ",")

  // ---- Missing-profile collector.
  bool ProfileMissingTxidEnabled = true;        // profile_missing_txid_enabled
  int64_t ProfileMissingTxidMaxTime = 30000;    // profile_missing_txid_max_time (ms)
  int64_t ProfileMissingTxidInterval = 10000;   // profile_missing_txid_interval (ms)
  bool ProfileMissingTxidLogEnabled = false;    // profile_missing_txid_log_enabled
  bool DebugProfileMissingTxidEnabled = false;  // debug_profile_missing_txid_enabled

  // ---- Profile workers and sampling.
  bool TxTextTxnameEnabled = true;  // txtext_txname_enabled
  bool TxTextErrorEnabled = true;   // txtext_error_enabled (off when the length is <= 0)
  int32_t TxTextErrorLength = 128;  // txtext_error_length
  int32_t ApdexTime = 1200;         // apdex_time (ms)
  int32_t ProfileBasetime = 500;    // profile_basetime (ms)
  bool TraceZipEnabled = true;      // profile_zip_enabled
  int32_t TextReset = 0;            // text_reset

  // ---- Step collectors.
  int32_t ProfileStepNormalCount = 800;  // profile_step_normal_count (<= heavy count)
  int32_t ProfileStepHeavyCount = 1000;  // profile_step_heavy_count (<= max count)
  int32_t ProfileStepMaxCount = 1024;    // profile_step_max_count
  int32_t ProfileStepHeavyTime = 100;    // profile_step_heavy_time (ms)
  bool SplitProfileEnabled = false;      // split_profile_enabled
  bool LargeProfileEnabled = false;      // large_profile_enabled
  bool CircularProfileEnabled = false;   // circular_profile_enabled
  int32_t TraceTxSplitQueueSize = 1000;  // trace_txsplit_queue_size

  // ---- Zip profile thread.
  int32_t TraceZipQueueSize = 1000;         // profile_zip_queue_size
  int32_t TraceZipMaxWaitTime = 1000;       // profile_zip_max_wait_time (ms)
  int32_t TraceZipMaxBufferSize = 1048576;  // profile_zip_max_buffer_size (bytes)
  int32_t TraceZipMinSize = 100;            // profile_zip_min_size (bytes)
  bool DebugTraceZipEnabled = false;        // debug_profile_zip_enabled
  int32_t DebugTraceZipInterval = 5000;     // debug_profile_zip_interval (ms)

  // ---- URL normalisers.
  std::string TraceNormalizeUrls;          // trace_normalize_urls (raw text)
  bool TraceAutoNormalizeEnabled = true;   // trace_auto_normalize_enabled
  bool TraceHttpcNormalizeEnabled = true;  // trace_httpc_normalize_enabled
  std::string TraceHttpcNormalizeUrls;     // trace_httpc_normalize_urls (raw text)

  // ---- Application context.
  bool AppContextEnabled = false;            // app_context_enabled
  std::string AppContextParser = "default";  // app_context_parser
  int32_t AppContextParserReset = 0;         // app_context_parser_reset
  int32_t AppContextPathDepth = 1;           // app_context_path_depth
  std::string AppContextPathSet;             // app_context_path_set (raw text)

  // ---- Statistics tables and their timing sender.
  bool StatEnabled = true;                // stat_enabled (off while Enabled is off)
  bool StatZipEnabled = true;             // stat_zip_enabled (off while StatEnabled is off)
  bool Stat1MEnabled = false;             // stat_1m_enabled (off while StatEnabled is off)
  bool StatIPURLEnabled = false;          // stat_ipurl_enabled
  int32_t StatIPURLMaxCount = 10000;      // stat_ipurl_max_count
  bool StatDomainEnabled = true;          // stat_domain_enabled (off while StatEnabled is off)
  int32_t StatDomainMaxCount = 7000;      // stat_domain_max_count
  bool StatMtraceEnabled = true;          // stat_mtrace_enabled (off while StatEnabled is off)
  int32_t StatMtraceMaxCount = 7000;      // stat_mtrace_max_count
  bool StatLoginEnabled = false;          // stat_login_enabled (off while StatEnabled is off)
  int32_t StatLoginMaxCount = 7000;       // stat_login_max_count
  bool StatRefererEnabled = false;        // stat_referer_enabled (off while StatEnabled is off)
  int32_t StatRefererMaxCount = 7000;     // stat_referer_max_count
  int32_t StatRefererFormat = 0;          // stat_referer_format
  int32_t StatTxMaxCount = 5000;          // stat_tx_max_count
  int32_t StatSqlMaxCount = 5000;         // stat_sql_max_count
  int32_t StatHttpcMaxCount = 5000;       // stat_httpc_max_count
  bool TxStatusMeterEnabled = true;       // tx_status_meter_enabled
  bool StatTxStatusEnabled = true;        // stat_txstatus_enabled
  int32_t StatTxStatusMaxCount = 10000;   // stat_txstatus_max_count
  int32_t StatTxGatewayMaxCount = 10000;  // stat_txgw_max_count
  // mtrace_spec with every "," turned into "_" (Finish does it), and its
  // CRC-32 (0 when empty).
  std::string MtraceSpec;
  int32_t MtraceSpecHash = 0;

  // ---- Meters and hit-map events.
  bool TxCallerMeterEnabled = true;           // tx_caller_meter_enabled (off for types 20-22)
  bool TxCallerMeterPKindEnabled = true;      // tx_caller_meter_pkind_enabled
  bool SqlDbcMeterEnabled = true;             // sql_dbc_meter_enabled (off for types 20-22)
  bool HttpcHostMeterEnabled = true;          // httpc_host_meter_enabled (off for types 20-22)
  bool RealtimeUserEnabled = true;            // realtime_user_enabled (off for 20-22, !Enabled)
  int32_t RealtimeUserThinktimeMax = 300000;  // realtime_user_thinktime_max (ms)
  bool MeterSelfEnabled = true;               // meter_self_enabled
  int32_t MeterSelfInterval = 300000;         // meter_self_interval (ms)
  int32_t MeterSelfBufferMax = 300;           // meter_self_buffer_max (>= METER_SELF_BUFFER_MIN)
  bool HitMapVerEventEnabled = false;         // hitmap_ver_event_enabled
  bool HitMapVerEventErrorOnly = false;       // hitmap_ver_event_error_only
  int32_t HitMapVerEventDuration = 30000;     // hitmap_ver_event_duration (ms)
  int32_t HitMapVerEventWarningPercent = 70;  // hitmap_ver_event_warn_percent (0..100)
  int32_t HitMapVerEventFatalPercent = 90;    // hitmap_ver_event_fatal_percent (0..100)
  int32_t HitMapVerEventInterval = 300000;    // hitmap_ver_event_interval (ms)
  bool HitMapHorizEventEnabled = false;       // hitmap_horiz_event_enabled
  bool HitMapHorizEventErrorOnly = false;     // hitmap_horiz_event_error_only
  int32_t HitMapHorizEventBasetime = 10000;   // "hitmap_hoirz_event_basetime" (ms)
  int32_t HitMapHorizEventDuration = 30000;   // hitmap_horiz_event_duration (ms)
  int32_t HitMapHorizEventInterval = 300000;  // hitmap_horiz_event_interval (ms)

  // ---- Active transactions.
  int32_t TraceActiveCallstackDepth = 50;  // trace_active_callstack_depth

  // ---- Step handlers and profile workers (names and switches).
  // biz_exceptions / ignore_exceptions as the trimmed class names: matched
  // by name, so two classes of one 31-hash are never confused. The Set*
  // helpers fill these beside the hash sets; a filler that sets only the
  // hash sets gets the hash match.
  TextSet BizExceptionNames;
  TextSet IgnoreExceptionNames;
  // trace_sql_normalize_enabled: off turns profile_sql_param_enabled on
  // (Finish).
  bool TraceSqlNormalizeEnabled = true;

  // ---- Derived by Finish (never set them by hand).
  int32_t InternalTraceCollectingMode = COLLECTING_MODE_NORMAL;
  int32_t ApdexTime4T = 4800;
  bool EnableBizExceptions = false;
  bool EnableIgnoreExceptions = false;
  // The comma lists of the URL normalisers and the application contexts,
  // parsed once: pieces split at ",", trimmed, empty ones dropped.
  std::vector<std::string> TraceNormalizeUrlList;
  std::vector<std::string> TraceHttpcNormalizeUrlList;
  std::vector<std::string> AppContextPathList;

  // Applies the clamps and derivations of the record's apply; idempotent.
  // TracerConfigStore::Publish calls it.
  void Finish();

  // Key-text parsers with the record getters' rules, for fillers and tests.
  // getStringArray: split at any delimiter character, empty pieces dropped,
  // each piece trimmed.
  static std::vector<std::string> ParseList(std::string_view text, std::string_view delims = ",");
  // GetStringHashCodeSet: each trimmed non-empty piece as its 31-hash.
  static HashSet ParseHashCodeSet(std::string_view text, std::string_view delims = ",");
  // toHashSet: split at ",", each trimmed non-empty piece as its CRC-32.
  static HashSet ParseCrcSet(std::string_view text);
  // toStringSet: split at ",", each trimmed non-empty piece.
  static TextSet ParseTextSet(std::string_view text);

  // Setters from key text (what the configuration file says).
  void SetIgnoreHttpMethod(std::string_view text) { IgnoreHttpMethod = ParseList(text); }
  void SetQueryStringUrls(std::string_view text) { QueryStringUrls = ParseList(text); }
  void SetQueryStringKeys(std::string_view text) { QueryStringKeys = ParseList(text); }
  void SetTraceDaemonUrls(std::string_view text) { TraceDaemonUrls = ParseTextSet(text); }
  void SetTraceIgnoreUrlSet(std::string_view text) { TraceIgnoreUrlSet = ParseCrcSet(text); }
  void SetProfileHttpHeaderIgnoreKeys(std::string_view text) {
    ProfileHttpHeaderIgnoreKeys = ParseTextSet(text);
  }
  void SetBizExceptions(std::string_view text) {
    BizExceptions = ParseHashCodeSet(text);
    BizExceptionNames = ParseTextSet(text);
  }
  void SetIgnoreExceptions(std::string_view text) {
    IgnoreExceptions = ParseHashCodeSet(text);
    IgnoreExceptionNames = ParseTextSet(text);
  }

  // Lookups of the parsed lists (allocation-free).
  // The method is in ignore_http_method, both sides trimmed, any letter case.
  bool IsIgnoreHttpMethod(std::string_view method) const noexcept;
  // The service hash is in trace_ignore_url_set, or the name begins with a
  // non-blank trace_ignore_url_prefix.
  bool IsIgnoreTrace(int32_t url_hash, std::string_view service_name) const noexcept;
  // The class name is in biz_exceptions / ignore_exceptions (by name when
  // the names are set, else by 31-hash).
  bool IsBizException(std::string_view class_name) const noexcept;
  bool IsIgnoreException(std::string_view class_name) const noexcept;
};

using TracerConfigPtr = std::shared_ptr<const TracerConfig>;

// Where components take their snapshot from.
class TracerConfigSource {
 public:
  virtual ~TracerConfigSource() = default;
  // The current snapshot; never null. Callable from any thread.
  virtual TracerConfigPtr GetTracerConfig() const = 0;
};

// Holds the current snapshot behind a small mutex (swapped whole). The boot
// step publishes a new snapshot after every apply of the record, before the
// observers run; tests publish their own.
class TracerConfigStore final : public TracerConfigSource {
 public:
  // Starts with the defaults (finished).
  TracerConfigStore();
  explicit TracerConfigStore(TracerConfig initial);

  TracerConfigStore(const TracerConfigStore&) = delete;
  TracerConfigStore& operator=(const TracerConfigStore&) = delete;

  TracerConfigPtr GetTracerConfig() const override;
  // Finishes `next` and makes it the current snapshot.
  void Publish(TracerConfig next);

 private:
  mutable std::mutex mu_;
  TracerConfigPtr current_;  // guarded by mu_
};

// Configuration-change callbacks ("observers" of the configuration store),
// registered by name by the components the tracer makes. The boot step wires
// this to the store's observer registry; tests run the callbacks themselves.
// A second registration under one name replaces the first.
class ConfObserverRegistry {
 public:
  virtual ~ConfObserverRegistry() = default;
  // Called on the creating thread; `run` is later called on the
  // configuration thread, after a new snapshot has been published.
  virtual void AddConfObserver(std::string_view name, std::function<void()> run) = 0;
};

}  // namespace vondle::trace
