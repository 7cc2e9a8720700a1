// The step handlers: what TxPut does with each step pack of a transaction
// (connection, SQL with and without bound parameters, result set, HTTP call,
// error, message, secure message, method, web socket).
//
// A handler turns its pack into one profile step (two for an SQL statement
// with a fetch count), adds it to the open context's collector, updates the
// context's counters, feeds the SQL and HTTP-call meters and the SQL,
// HTTP-call and error statistics, and announces the texts behind the step's
// hashes. For a transaction that is not open (ctx null: never started, or
// dropped at its start) the SQL, SQL-parameter, result-set and HTTP-call
// handlers still feed the statistics under service 0 and the error handler
// still counts the error; the others do nothing.
//
// Each call works from the one configuration snapshot TxPut took and one
// parameter-key snapshot. Error classes listed in ignore_exceptions are not
// recorded anywhere: the step of such a pack carries no error of its own.
//
// Index rule: a pack Index of 0 or more is kept with its Parent, flagged
// FLAG_ALREADY_SET_INDEX; otherwise the collector numbers the step. A method
// step's stack mark (kMethodStackFlag) is a bit of its own, so a method step
// with a stack but no index is numbered by the collector too.
//
// Parameter texts (literals, bound parameters, secure messages) leave only
// hidden by the parameter key and never reach a log line.
//
// Thread safety: ProfileStepLocked runs under the tracer's context lock, one
// call at a time; the meters, tables, caches and sink it calls guard
// themselves. The free functions are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/stat_error.h"
#include "app/agent/stat/stat_httpc.h"
#include "app/agent/stat/stat_sql.h"
#include "app/agent/trace/escape_literal.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/step_handler.h"
#include "app/agent/trace/trace_context.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_web_socket_pack.h"

namespace vondle::trace {

// Opt bits of a method step: CPU and memory offsets set; stack attached.
inline constexpr uint8_t kMethodResourceFlag = 1;
inline constexpr uint8_t kMethodStackFlag = 4;

// Byte cuts of the texts a step carries.
inline constexpr int32_t kDbcErrorCut = 200;
inline constexpr int32_t kErrorMessageCut = 400;

// The stack text as line hashes: split at "\n", empty lines dropped, the
// first min(lines, trace_error_callstack_depth) kept (a negative depth keeps
// none); in order for application types 4, 10 and 21, reversed for the
// others. Each kept line is announced (kind 7).
std::vector<int32_t> stackToArray(const TracerConfig& conf, data::Sink& sink,
                                  std::string_view stack);

// The text hidden by the parameter key: each byte XORed with the key's bytes
// in turn from the key's first byte, the key repeating; `check` accumulates
// the XOR of the plain bytes. An empty key counts as the default key. An
// empty text gives no bytes and leaves `check`.
io::Bytes toParamBytes(const ParamKey& key, std::string_view text, uint8_t& check);

// biz_exceptions / ignore_exceptions hold the class name.
inline bool IsBizException(const TracerConfig& conf, std::string_view class_name) noexcept {
  return conf.IsBizException(class_name);
}
inline bool IsIgnoreException(const TracerConfig& conf, std::string_view class_name) noexcept {
  return conf.IsIgnoreException(class_name);
}

// The description of an "HTTP-HEADERS" message: each "\n"-separated line as
// name "=" value "\n" (both trimmed; a name of more than 4 characters that
// begins with "HTTP_" loses it; lower case, "-" as "_"). The values of the
// names in profile_http_header_ignore_keys, and always those of
// kSecretHeaders, become "#".
std::string RewriteHttpHeaders(const TracerConfig& conf, std::string_view desc);
inline constexpr std::string_view kSecretHeaders[] = {"authorization", "cookie", "set_cookie",
                                                      "proxy_authorization", "x_api_key"};

// The text of a "GET Parameter" secure message: the description, then each
// query parameter of the service URL whose name does not occur in it, in
// the order of the query: name "=" value "\n" (one value) or name "=ARRAY\n".
std::string AppendGetParameters(std::string_view desc, const urlutil::URL* service_url);

// What the handlers feed. Every pointer must be set and outlive the
// handlers.
struct StepPeers {
  data::Sink* sink = nullptr;
  const IdentitySource* identity = nullptr;
  SqlCaches* sql = nullptr;
  const URLPatternDetector* httpcNormalizer = nullptr;
  meter::MeterSQL* meterSql = nullptr;
  meter::MeterHTTPC* meterHttpc = nullptr;
  stat::StatSql* statSql = nullptr;
  stat::StatHttpc* statHttpc = nullptr;
  stat::StatError* statError = nullptr;
};

class StepHandlers final : public StepHandler {
 public:
  explicit StepHandlers(const StepPeers& peers);
  StepHandlers(const StepHandlers&) = delete;
  StepHandlers& operator=(const StepHandlers&) = delete;

  // Dispatches by pack type; other types are ignored.
  void ProfileStepLocked(const TracerConfig& conf, const udp::UdpPackPtr& pack,
                         TraceContext* ctx) override;

  // The handlers; ctx null: the transaction is not open. REQUIRES: the
  // context lock held.
  void profileDBC(const TracerConfig& conf, const udp::UdpTxDbcPack& p, TraceContext* ctx);
  void profileSql(const TracerConfig& conf, const udp::UdpTxSqlPack& p, TraceContext* ctx);
  void profileSqlParam(const TracerConfig& conf, const udp::UdpTxSqlParamPack& p,
                       TraceContext* ctx);
  void profileResultSet(const TracerConfig& conf, const udp::UdpTxResultSetPack& p,
                        TraceContext* ctx);
  void profileHttpc(const TracerConfig& conf, const udp::UdpTxHttpcPack& p, TraceContext* ctx);
  void profileError(const TracerConfig& conf, const udp::UdpTxErrorPack& p, TraceContext* ctx);
  void profileMsg(const TracerConfig& conf, const udp::UdpTxMessagePack& p, TraceContext* ctx);
  void profileSecureMsg(const TracerConfig& conf, const udp::UdpTxSecureMessagePack& p,
                        TraceContext* ctx);
  void profileMethod(const TracerConfig& conf, const udp::UdpTxMethodPack& p, TraceContext* ctx);
  void profileWebSocket(const TracerConfig& conf, const udp::UdpTxWebSocketPack& p,
                        TraceContext* ctx);

  // Records an error on an open transaction: nothing for an ignored class;
  // otherwise Thr, Error (the error table's id) and ErrorLevel (10 for a
  // business exception, else 20).
  void profileErrorStep(const TracerConfig& conf, stat::ErrorThrowable thr, TraceContext& ctx);

 private:
  // The SQL path shared by types 4 and 14; `param` is null for type 4.
  void sqlLocked(const TracerConfig& conf, const udp::AbstractPack& p, std::string_view dbc,
                 std::string_view sql, const std::string* param, std::string_view error_type,
                 std::string_view error_message, std::string_view stack, int32_t fetch,
                 TraceContext* ctx);
  stat::ErrorThrowable errorOf(const TracerConfig& conf, std::string_view type,
                               std::string_view message, std::string_view stack);
  // The statistics-only error count of a transaction that is not open.
  void countClosedError(const TracerConfig& conf, std::string_view type, std::string_view message);
  void warnParamCapture(const TracerConfig& conf);

  data::Sink& sink_;
  const IdentitySource& identity_;
  SqlCaches& sql_;
  const URLPatternDetector& httpcNormalizer_;
  meter::MeterSQL& meterSql_;
  meter::MeterHTTPC& meterHttpc_;
  stat::StatSql& statSql_;
  stat::StatHttpc& statHttpc_;
  stat::StatError& statError_;
  // Whether parameter capture was on at the last SQL pack (for the one
  // warning when it turns on).
  std::atomic<bool> paramCapture_{false};
};

}  // namespace vondle::trace
