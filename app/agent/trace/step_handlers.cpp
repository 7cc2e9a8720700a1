/*
 * Turns each step pack into a step of its transaction's profile and feeds the same figures to the
 * meters and statistics tables. ProfileStepLocked picks a handler by pack type; the handler fills
 * a step relative to the open context, updates that context and gives the step away to the
 * profile, while names and URLs go to the sink under their hashes. With no open context, SQL,
 * result set, HTTP-call and error packs still reach the tables, and the other kinds are dropped.
 * An error pack can leave a mark in the context that the next SQL or HTTP-call step takes over.
 * Nothing here locks the context, so the caller must hold its lock.
 */
#include "app/agent/trace/step_handlers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/agent/trace/trace_context_manager.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/app_type.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

namespace {

// Turns a missing peer into an exception at construction, so the handlers can use their references
// without null checks.
template <class T>
T& Need(T* p, const char* what) {
  if (p == nullptr) throw std::invalid_argument(std::string("StepHandlers: no ") + what);
  return *p;
}

// Go's int32 arithmetic: wraps.
inline int32_t Add32(int32_t a, int64_t b) noexcept {
  // Adding as unsigned avoids the undefined behaviour of signed overflow: 2147483647 + 1 gives
  // -2147483648. Only the low 32 bits of b count.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// Subtracts at 64 bits and narrows afterwards, so large absolute values still give the right small
// difference: 1700000000500 - 1700000000000 is 500. A difference outside the int32 range wraps.
inline int32_t Sub32(int64_t a, int64_t b) noexcept {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)));
}
inline int64_t Sub64(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The index rule and the start offset shared by every step.
void HeadOf(step::AbstractStep& s, const udp::AbstractPack& p, const TraceContext* ctx) {
  // A negative Index means the pack brings no position of its own; the flag then stays clear. Zero
  // is a valid position.
  if (p.Index >= 0) {
    s.Index = p.Index;
    s.Parent = p.Parent;
    s.Opt = static_cast<uint8_t>(s.Opt | step::FLAG_ALREADY_SET_INDEX);
  }
  if (ctx != nullptr) s.StartTime = Sub32(p.Time, ctx->StartTime);
}

// A kind other than 'S' and 'U' counts as execute, so an unknown kind still gets a valid type.
uint8_t XtypeOf(uint8_t kind) noexcept {
  switch (kind) {
    case 'S':
      return step::SQL_XTYPE_METHOD_QUERY;
    case 'U':
      return step::SQL_XTYPE_METHOD_UPDATE;
    default:
      return step::SQL_XTYPE_METHOD_EXECUTE;
  }
}

// The application types whose stack lines stackToArray leaves in the order of the text; for the
// others it reverses them.
bool StackInOrder(int32_t app_type) noexcept {
  return app_type == lang::APP_TYPE_PHP || app_type == lang::APP_TYPE_OTEL ||
         app_type == lang::APP_TYPE_QVR_PHP;
}

// The application types whose error packs become message steps.
bool ErrorAsMessage(int32_t app_type) noexcept {
  return app_type == lang::APP_TYPE_PHP || app_type == lang::APP_TYPE_GO ||
         app_type == lang::APP_TYPE_QVR_PHP || app_type == lang::APP_TYPE_QVR_GO;
}

// Takes the step over in every case, so callers copy out the hashes they still need beforehand.
// Without a profile the step is discarded, but the counters and tables the callers update are not
// affected.
void AddStep(TraceContext& ctx, step::StepPtr s, bool heavy) {
  if (ctx.Profile == nullptr) return;
  if (heavy) {
    ctx.Profile->AddHeavy(std::move(s));
  } else {
    ctx.Profile->Add(std::move(s));
  }
}

// Trims first, so what the trim removes does not use up the cut.
std::string CutText(std::string_view text, int32_t cut) {
  return stringutil::TruncateRune(stringutil::TrimEmptyView(text), cut);
}

// Built once and kept, so profileHttpc can bind a reference to it when a pack has no URL.
const urlutil::URL& EmptyURL() {
  static const urlutil::URLPtr empty = urlutil::NewURL("");
  return *empty;
}

}  // namespace

// ---- Shared routines.

std::vector<int32_t> stackToArray(const TracerConfig& conf, data::Sink& sink,
                                  std::string_view stack) {
  // Each kept line is sent to the sink and represented by its hash. The depth limit applies before
  // the reversal: with depth 2 and lines a, b, c the result is the hashes of b, a, or of a, b for
  // the types in StackInOrder. Empty lines do not count towards the limit.
  std::vector<int32_t> out;
  const int32_t depth = conf.TraceErrorCallstackDepth;
  if (depth <= 0 || stack.empty()) return out;
  const size_t limit = static_cast<size_t>(depth);
  size_t start = 0;
  // After a trailing newline start equals the size; substr accepts that and gives an empty line,
  // which is skipped.
  while (start <= stack.size() && out.size() < limit) {
    const size_t nl = stack.find('\n', start);
    const std::string_view line =
        stack.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      const int32_t h = hash::HashStr(line);
      sink.SendHashText(pack::TEXT_STACK_ELEMENTS, h, line);
      out.push_back(h);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!StackInOrder(conf.AppType)) std::reverse(out.begin(), out.end());
  return out;
}

// XORs the text with the repeating key, starting at the key's first byte on each call; applying
// the same key again restores it. check collects the XOR of the clear bytes and is carried in and
// out, so a caller sets it to 0 once and can run it over several texts. For example, byte 0x41
// with key byte 0x01 is stored as 0x40 and turns a check of 0 into 0x41.
io::Bytes toParamBytes(const ParamKey& key, std::string_view text, uint8_t& check) {
  io::Bytes out(text.begin(), text.end());
  // An empty key would leave the text in clear (and guards the modulo).
  const std::string_view k = key.key.empty() ? DEFAULT_PARAM_KEY : std::string_view(key.key);
  const size_t n = k.size();
  for (size_t i = 0; i < out.size(); ++i) {
    check = static_cast<uint8_t>(check ^ out[i]);
    out[i] = static_cast<uint8_t>(out[i] ^ static_cast<uint8_t>(k[i % n]));
  }
  return out;
}

// Rewrites each line to name=value with a uniform name: "HTTP_User-Agent= x" loses its prefix, is
// lower-cased, gets '_' for '-' and comes out as "user_agent=x".
std::string RewriteHttpHeaders(const TracerConfig& conf, std::string_view desc) {
  std::string out;
  out.reserve(desc.size() + 16);
  std::string name;
  size_t start = 0;
  for (;;) {
    const size_t nl = desc.find('\n', start);
    const std::string_view line =
        desc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view n;
    std::string_view v;
    // Only the first '=' splits, so a value may contain more of them. A line without one keeps an
    // empty name and value, as does the empty piece after a trailing newline.
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      n = stringutil::TrimEmptyView(line.substr(0, eq));
      v = stringutil::TrimEmptyView(line.substr(eq + 1));
    }
    if (n.size() > 4 && n.starts_with("HTTP_")) n.remove_prefix(5);
    name.assign(n);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (c == '-') {
        c = '_';
      }
    }
    // The configured keys are looked up with the rewritten name, not with the spelling in the
    // pack.
    bool hide =
        conf.ProfileHttpHeaderIgnoreKeys.find(name) != conf.ProfileHttpHeaderIgnoreKeys.end();
    // The credentials stay hidden also behind a prefix in another spelling
    // ("http_cookie", "HTTP-AUTHORIZATION"), which the rule above keeps.
    std::string_view bare = name;
    if (bare.size() > 5 && bare.starts_with("http_")) bare.remove_prefix(5);
    // These names are hidden whatever the configured set holds. A hidden header keeps its name and
    // shows '#' as its value.
    for (std::string_view secret : kSecretHeaders) {
      hide = hide || name == secret || bare == secret;
    }
    out += name;
    out += '=';
    if (hide) {
      out += '#';
    } else {
      out += v;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Adds the URL's query parameters whose names do not occur anywhere in desc, one line each. With
// desc "a=1\n" and the query "a=1&b=2&c=3&c=4" it appends "b=2" and "c=ARRAY", since a name with
// several values is not spelled out.
std::string AppendGetParameters(std::string_view desc, const urlutil::URL* service_url) {
  std::string text(desc);
  if (service_url == nullptr || service_url->RawQuery.empty()) return text;
  const urlutil::QueryValues q = service_url->ParseQuery();
  if (q.empty()) return text;
  // Walking the raw query makes the output follow the order of the URL; the parsed map only
  // supplies the values. done keeps a repeated name from being written twice.
  std::vector<std::string> done;
  const std::string_view raw = service_url->RawQuery;
  size_t start = 0;
  for (;;) {
    const size_t amp = raw.find('&', start);
    const std::string_view pair =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::string_view raw_name = pair.substr(0, pair.find('='));
    // A name that cannot be unescaped is passed over and the walk goes on with the next pair.
    if (std::optional<std::string> name = urlutil::QueryUnescape(raw_name)) {
      const auto it = q.find(*name);
      const bool seen = std::find(done.begin(), done.end(), *name) != done.end();
      if (it != q.end() && !seen && desc.find(*name) == std::string_view::npos) {
        text += *name;
        if (it->second.size() == 1) {
          text += '=';
          text += it->second.front();
        } else {
          text += "=ARRAY";
        }
        text += '\n';
      }
      if (!seen) done.push_back(std::move(*name));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return text;
}

// ---- Handlers.

StepHandlers::StepHandlers(const StepPeers& p)
    : sink_(Need(p.sink, "sink")),
      identity_(Need(p.identity, "identity")),
      sql_(Need(p.sql, "SQL caches")),
      httpcNormalizer_(Need(p.httpcNormalizer, "HTTP-call normaliser")),
      meterSql_(Need(p.meterSql, "SQL meter")),
      meterHttpc_(Need(p.meterHttpc, "HTTP-call meter")),
      statSql_(Need(p.statSql, "SQL table")),
      statHttpc_(Need(p.statHttpc, "HTTP-call table")),
      statError_(Need(p.statError, "error table")) {}

// The pack type alone selects the cast, and its result is used without a null check, so a pack's
// type must agree with its class. Null packs and other types are ignored.
void StepHandlers::ProfileStepLocked(const TracerConfig& conf, const udp::UdpPackPtr& pack,
                                     TraceContext* ctx) {
  if (!pack) return;
  switch (pack->GetPackType()) {
    case udp::TX_DB_CONN:
      profileDBC(conf, *udp::PackAs<udp::UdpTxDbcPack>(pack), ctx);
      return;
    case udp::TX_SQL:
      profileSql(conf, *udp::PackAs<udp::UdpTxSqlPack>(pack), ctx);
      return;
    case udp::TX_SQL_PARAM:
      profileSqlParam(conf, *udp::PackAs<udp::UdpTxSqlParamPack>(pack), ctx);
      return;
    case udp::TX_RESULT_SET:
      profileResultSet(conf, *udp::PackAs<udp::UdpTxResultSetPack>(pack), ctx);
      return;
    case udp::TX_HTTPC:
      profileHttpc(conf, *udp::PackAs<udp::UdpTxHttpcPack>(pack), ctx);
      return;
    case udp::TX_ERROR:
      profileError(conf, *udp::PackAs<udp::UdpTxErrorPack>(pack), ctx);
      return;
    case udp::TX_MSG:
      profileMsg(conf, *udp::PackAs<udp::UdpTxMessagePack>(pack), ctx);
      return;
    case udp::TX_SECURE_MSG:
      profileSecureMsg(conf, *udp::PackAs<udp::UdpTxSecureMessagePack>(pack), ctx);
      return;
    case udp::TX_METHOD:
      profileMethod(conf, *udp::PackAs<udp::UdpTxMethodPack>(pack), ctx);
      return;
    case udp::TX_WEB_SOCKET:
      profileWebSocket(conf, *udp::PackAs<udp::UdpTxWebSocketPack>(pack), ctx);
      return;
    default:
      return;
  }
}

// Besides building the record this sends the stack lines' texts to the sink through stackToArray,
// so it is more than a plain conversion.
stat::ErrorThrowable StepHandlers::errorOf(const TracerConfig& conf, std::string_view type,
                                           std::string_view message, std::string_view stack) {
  stat::ErrorThrowable thr;
  thr.ErrorClassName.assign(type);
  thr.ErrorMessage.assign(message);
  thr.ErrorStack = stackToArray(conf, sink_, stack);
  return thr;
}

// Makes the error the context's current one, replacing an earlier one; an ignored exception leaves
// the context as it was. The steps passed to the error table are those already in the profile: the
// SQL, HTTP-call and connection handlers call this before adding their own step, while
// profileError adds its message step first.
void StepHandlers::profileErrorStep(const TracerConfig& conf, stat::ErrorThrowable thr,
                                    TraceContext& ctx) {
  if (IsIgnoreException(conf, thr.ErrorClassName)) return;
  const bool biz = IsBizException(conf, thr.ErrorClassName);
  const std::vector<const step::Step*> steps =
      ctx.Profile != nullptr ? ctx.Profile->GetStep4Error() : std::vector<const step::Step*>{};
  ctx.Error = statError_.AddError(thr, thr.ErrorMessage, ctx.ServiceHash, conf.ErrorSnapEnabled,
                                  stat::ErrorSteps(steps), 0, 0);
  ctx.ErrorLevel = biz ? ERROR_LEVEL_BIZ : ERROR_LEVEL_ERROR;
  // Moved last, because AddError above still reads the record.
  ctx.Thr = std::move(thr);
}

// Counts an error that has no open transaction: service 0, no snapshot, no steps. The stack is
// left out, so no stack texts are sent either.
void StepHandlers::countClosedError(const TracerConfig& conf, std::string_view type,
                                    std::string_view message) {
  stat::ErrorThrowable thr;
  thr.ErrorClassName.assign(type);
  thr.ErrorMessage.assign(message);
  statError_.AddError(thr, message, 0, false, {}, 0, 0);
  (void)conf;
}

// Compares the setting with the one seen at the previous SQL pack, so the line is logged when
// capture goes from off to on and not for every statement. Relaxed order is enough because the
// flag guards no other data.
void StepHandlers::warnParamCapture(const TracerConfig& conf) {
  const bool on = conf.ProfileSqlParamEnabled;
  if (paramCapture_.exchange(on, std::memory_order_relaxed) == on || !on) return;
  logutil::Println("KX556",
                   "SQL parameter capture on: literals and bound parameters leave hidden by the "
                   "parameter key only");
}

// Common path of SQL packs with and without bound parameters; param is null for the latter. Errors
// are settled before the meters and tables run, since those need to know whether the step failed,
// and the step is given to the profile only after its fields have been read.
void StepHandlers::sqlLocked(const TracerConfig& conf, const udp::AbstractPack& p,
                             std::string_view dbc, std::string_view sql, const std::string* param,
                             std::string_view error_type, std::string_view error_message,
                             std::string_view stack, int32_t fetch, TraceContext* ctx) {
  warnParamCapture(conf);
  auto s = std::make_unique<step::SqlStepX>();
  HeadOf(*s, p, ctx);
  s->Dbc = hash::HashStr(dbc);
  s->Elapsed = p.Elapsed;
  if (param != nullptr) sink_.SendHashText(pack::TEXT_SQL, hash::HashStr(sql), sql);
  // The step and the tables use the hash of the parsed statement, not of the raw text.
  // parsed->Param is stored only when parameter capture is on.
  const std::shared_ptr<const ParsedSql> parsed = sql_.EscapeLiteral(sql);
  s->Hash = parsed->Sql;
  s->Xtype = XtypeOf(parsed->Type);
  // Only the error type decides; a message without a type does not make the statement an error.
  const bool has_error = !error_type.empty();
  const bool ignored = has_error && IsIgnoreException(conf, error_type);

  // Without an open transaction the statement is counted under service 0 and the step is freed
  // unused.
  if (ctx == nullptr) {
    statSql_.AddSqlTime(0, s->Dbc, s->Hash, s->Elapsed, has_error && !ignored);
    if (has_error && !ignored) countClosedError(conf, error_type, error_message);
    return;
  }

  if (conf.ProfileSqlParamEnabled) {
    const ParamKeyPtr key = identity_.GetParamKey();
    // One check runs through both calls, so Pcrc covers the clear bytes of P1 and P2 together.
    uint8_t check = 0;
    s->P1 = toParamBytes(*key, parsed->Param, check);
    if (param != nullptr && !param->empty()) s->P2 = toParamBytes(*key, *param, check);
    s->Pcrc = check;
  }
  if (conf.ProfileSqlResourceEnabled) {
    s->StartCpu = Sub32(p.Cpu, ctx->StartCpu);
    s->StartMem = Sub64(p.Mem, ctx->StartMalloc);
  }
  // An earlier error pack left its error for the next SQL or HTTP-call step. Clearing the mark
  // makes exactly one step carry it; an error of this statement's own replaces it below.
  if (ctx->ErrorStep) {
    s->Error = ctx->Error;
    ctx->ErrorStep = false;
  }
  if (has_error && !ignored) {
    // Ignored types were ruled out above, so profileErrorStep does not return early, and the Error
    // and Thr read next belong to this statement.
    profileErrorStep(conf, errorOf(conf, error_type, error_message, stack), *ctx);
    s->Error = ctx->Error;
    s->Stack = ctx->Thr ? ctx->Thr->ErrorStack : std::vector<int32_t>{};
  }

  // The statement is over, so the active marks are cleared. The executed hash is taken from the
  // active one before that; in the other order it would be 0.
  ctx->ExecutedSqlhash = ctx->ActiveSqlhash;
  ctx->ActiveSqlhash = 0;
  ctx->ActiveDbc = 0;
  ctx->SqlCount = Add32(ctx->SqlCount, 1);
  ctx->SqlTime = Add32(ctx->SqlTime, s->Elapsed);
  ctx->RsTime = 0;

  // Also true for an error taken over from an earlier pack, so the meter, the table and the heavy
  // flag all treat this step as failed.
  const bool in_error = s->Error != 0;
  meterSql_.Add(s->Dbc, s->Elapsed, in_error);
  statSql_.AddSqlTime(ctx->ServiceHash, s->Dbc, s->Hash, s->Elapsed, in_error);
  // A negative fetch means the pack reports no row count, while 0 is a real count and still
  // produces a result set step. The fetch time is passed as 0 because this pack has only the
  // statement's own elapsed time.
  if (fetch >= 0) {
    ctx->RsCount = Add32(ctx->RsCount, fetch);
    meterSql_.AddFetch(s->Dbc, fetch, 0);
    statSql_.AddFetch(s->Dbc, s->Hash, fetch, 0);
  }

  std::unique_ptr<step::ResultSetStep> rs;
  if (fetch >= 0) {
    rs = std::make_unique<step::ResultSetStep>();
    rs->StartTime = s->StartTime;
    rs->Dbc = s->Dbc;
    rs->SqlHash = s->Hash;
    rs->Fetch = fetch;
    // With the profiler's index the result set sits right behind the SQL
    // step; without one the collector's running index has moved one past the
    // SQL step, under its parent, which is the same place.
    if (s->IsTrue(step::FLAG_ALREADY_SET_INDEX)) {
      // For example, an SQL step at index 7 puts its result set at index 8 under the same parent.
      rs->Index = Add32(s->Index, 1);
      rs->Parent = s->Parent;
      rs->Opt = step::FLAG_ALREADY_SET_INDEX;
    }
  }
  // Copied out because the move on the next line leaves s empty; the result set step was built
  // earlier for the same reason.
  const int32_t dbc_hash = s->Dbc;
  AddStep(*ctx, std::move(s), in_error);
  if (rs) AddStep(*ctx, std::move(rs), false);
  sink_.SendHashText(pack::TEXT_DB_URL, dbc_hash, dbc);
}

void StepHandlers::profileSql(const TracerConfig& conf, const udp::UdpTxSqlPack& p,
                              TraceContext* ctx) {
  sqlLocked(conf, p, p.Dbc, p.Sql, nullptr, p.ErrorType, p.ErrorMessage, p.Stack, p.Fetch, ctx);
}

// Passing the address of Param, even an empty one, makes sqlLocked also send the raw SQL text
// under its own hash.
void StepHandlers::profileSqlParam(const TracerConfig& conf, const udp::UdpTxSqlParamPack& p,
                                   TraceContext* ctx) {
  sqlLocked(conf, p, p.Dbc, p.Sql, &p.Param, p.ErrorType, p.ErrorMessage, p.Stack, p.Fetch, ctx);
}

void StepHandlers::profileResultSet(const TracerConfig& conf, const udp::UdpTxResultSetPack& p,
                                    TraceContext* ctx) {
  (void)conf;
  auto s = std::make_unique<step::ResultSetStep>();
  HeadOf(*s, p, ctx);
  s->Dbc = hash::HashStr(p.Dbc);
  s->Elapsed = p.Elapsed;
  s->Fetch = p.Fetch;
  // Goes through the same parser as the SQL packs, so the fetch is booked under the hash that its
  // statement has.
  s->SqlHash = sql_.EscapeLiteral(p.Sql)->Sql;
  if (ctx == nullptr) {
    statSql_.AddFetch(s->Dbc, s->SqlHash, s->Fetch, s->Elapsed);
    return;
  }
  // Rows from a separate result set pack go to FetchCount and FetchTime; rows reported inside an
  // SQL pack go to RsCount.
  ctx->FetchCount = Add32(ctx->FetchCount, s->Fetch);
  // Elapsed is widened as a signed value first, so a negative one keeps its sign, and the unsigned
  // sum wraps instead of overflowing.
  ctx->FetchTime = static_cast<int64_t>(static_cast<uint64_t>(ctx->FetchTime) +
                                        static_cast<uint64_t>(static_cast<int64_t>(s->Elapsed)));
  meterSql_.AddFetch(s->Dbc, s->Fetch, s->Elapsed);
  statSql_.AddFetch(s->Dbc, s->SqlHash, s->Fetch, s->Elapsed);
  const int32_t dbc_hash = s->Dbc;
  AddStep(*ctx, std::move(s), false);
  sink_.SendHashText(pack::TEXT_DB_URL, dbc_hash, p.Dbc);
}

void StepHandlers::profileHttpc(const TracerConfig& conf, const udp::UdpTxHttpcPack& p,
                                TraceContext* ctx) {
  auto s = std::make_unique<step::HttpcStepX>();
  HeadOf(*s, p, ctx);
  s->Version = step::HTTPC_STEP_DEFAULT_VERSION;
  // The record made from the masked text, user information stripped.
  const urlutil::URL& url = p.HttpcURL != nullptr ? *p.HttpcURL : EmptyURL();
  // The pattern must stay in scope until the end: path is a view into it, or into url when there
  // is none, and is read again when the URL text is sent.
  const PatternPtr pattern = httpcNormalizer_.Normalize(url.Path, conf);
  const std::string_view path = pattern != nullptr ? std::string_view(*pattern) : url.Path;
  s->Url = hash::HashStr(path);
  s->Host = hash::HashStr(url.Host);
  s->Port = static_cast<int32_t>(url.Port);
  s->Elapsed = p.Elapsed;
  s->StepId = p.StepId;
  s->Driver = p.Driver;
  const bool has_error = !p.ErrorType.empty();
  const bool ignored = has_error && IsIgnoreException(conf, p.ErrorType);
  if (ctx == nullptr) {
    // The closed path counts under service 0 and leaves out ignored exceptions, as sqlLocked does.
    statHttpc_.AddHttpcTime(0, s->Url, s->Host, s->Port, s->Elapsed, has_error && !ignored);
    if (has_error && !ignored) countClosedError(conf, p.ErrorType, p.ErrorMessage);
    return;
  }
  if (conf.ProfileHttpcResourceEnabled) {
    s->StartCpu = Sub32(p.Cpu, ctx->StartCpu);
    s->StartMem = Sub64(p.Mem, ctx->StartMalloc);
  }
  // Same hand-over as in sqlLocked: whichever of the two step kinds comes first takes the marked
  // error.
  if (ctx->ErrorStep) {
    s->Error = ctx->Error;
    ctx->ErrorStep = false;
  }
  if (has_error && !ignored) {
    profileErrorStep(conf, errorOf(conf, p.ErrorType, p.ErrorMessage, p.Stack), *ctx);
    s->Error = ctx->Error;
    s->Stack = ctx->Thr ? ctx->Thr->ErrorStack : std::vector<int32_t>{};
  }
  ctx->HttpcCount = Add32(ctx->HttpcCount, 1);
  ctx->HttpcTime = Add32(ctx->HttpcTime, s->Elapsed);
  const bool in_error = s->Error != 0;
  meterHttpc_.Add(s->Host, s->Elapsed, in_error);
  statHttpc_.AddHttpcTime(ctx->ServiceHash, s->Url, s->Host, s->Port, s->Elapsed, in_error);
  // Both hashes are needed after the step has been moved into the profile.
  const int32_t url_hash = s->Url;
  const int32_t host_hash = s->Host;
  AddStep(*ctx, std::move(s), in_error);
  sink_.SendHashText(pack::TEXT_HTTPC_URL, url_hash, path);
  sink_.SendHashText(pack::TEXT_HTTPC_HOST, host_hash, url.Host);
}

// Records an error that arrives as its own pack. For the types in ErrorAsMessage it becomes a
// visible message step at once; for the others no step is added and the next SQL or HTTP-call step
// shows it instead.
void StepHandlers::profileError(const TracerConfig& conf, const udp::UdpTxErrorPack& p,
                                TraceContext* ctx) {
  stat::ErrorThrowable thr = errorOf(conf, p.ErrorType, p.ErrorMessage, p.Stack);
  if (IsIgnoreException(conf, thr.ErrorClassName)) return;
  if (ctx == nullptr) {
    statError_.AddError(thr, thr.ErrorMessage, 0, false, {}, 0, 0);
    return;
  }
  if (ErrorAsMessage(conf.AppType)) {
    auto s = std::make_unique<step::MessageStep>();
    HeadOf(*s, p, ctx);
    s->Time = p.Elapsed;
    s->Hash = hash::HashStr(p.ErrorType);
    sink_.SendHashText(pack::TEXT_MESSAGE, s->Hash, p.ErrorType);
    s->Value = 0;
    s->Desc = CutText(p.ErrorMessage, kErrorMessageCut);
    AddStep(*ctx, std::move(s), true);
  } else {
    // The error itself is stored in the context just below. Both happen under the caller's lock,
    // so the next pack sees the mark and the error together.
    ctx->ErrorStep = true;
  }
  profileErrorStep(conf, std::move(thr), *ctx);
}

void StepHandlers::profileMsg(const TracerConfig& conf, const udp::UdpTxMessagePack& p,
                              TraceContext* ctx) {
  if (ctx == nullptr) return;
  auto s = std::make_unique<step::MessageStep>();
  HeadOf(*s, p, ctx);
  s->Time = p.Elapsed;
  // Hash in the pack is the message's title as text; the step stores the number computed from it.
  s->Hash = hash::HashStr(p.Hash);
  sink_.SendHashText(pack::TEXT_MESSAGE, s->Hash, p.Hash);
  s->Value = stringutil::ParseInt32(p.Value);
  // Only this exact title gets the header rewriting and hiding; other descriptions are stored
  // unchanged.
  if (p.Hash == "HTTP-HEADERS") {
    s->Desc = RewriteHttpHeaders(conf, p.Desc);
  } else {
    s->Desc = p.Desc;
  }
  AddStep(*ctx, std::move(s), false);
}

void StepHandlers::profileSecureMsg(const TracerConfig& conf, const udp::UdpTxSecureMessagePack& p,
                                    TraceContext* ctx) {
  if (ctx == nullptr || !conf.ProfileHttpParameterEnabled) return;
  // Capture is limited to services whose name starts with the configured prefix; an empty prefix
  // matches every name.
  if (!std::string_view(ctx->ServiceName).starts_with(conf.ProfileHttpParameterUrlPrefix)) return;
  auto s = std::make_unique<step::SecureMsgStep>();
  HeadOf(*s, p, ctx);
  s->Hash = hash::HashStr(p.Hash);
  uint8_t check = 0;
  const ParamKeyPtr key = identity_.GetParamKey();
  // The context may have no service URL; AppendGetParameters then returns the description
  // unchanged.
  if (p.Hash == "GET Parameter") {
    s->Value = toParamBytes(*key, AppendGetParameters(p.Desc, ctx->ServiceURL.get()), check);
  } else {
    s->Value = toParamBytes(*key, p.Desc, check);
  }
  // Covers the clear text that was encoded, including query parameters added above.
  s->Crc = check;
  sink_.SendHashText(pack::TEXT_MESSAGE, s->Hash, p.Hash);
  AddStep(*ctx, std::move(s), false);
}

void StepHandlers::profileMethod(const TracerConfig& conf, const udp::UdpTxMethodPack& p,
                                 TraceContext* ctx) {
  if (ctx == nullptr) return;
  auto s = std::make_unique<step::MethodStepX>();
  HeadOf(*s, p, ctx);
  // Gives a name without a closing parenthesis an empty argument list: "save" becomes "save()",
  // "save(int)" stays. Both spellings "save" and "save()" thus share one hash.
  if (p.Method.empty() || !p.Method.ends_with(')')) {
    std::string name;
    name.reserve(p.Method.size() + 2);
    name += p.Method;
    name += "()";
    s->Hash = hash::HashStr(name);
    sink_.SendHashText(pack::TEXT_METHOD, s->Hash, name);
  } else {
    s->Hash = hash::HashStr(p.Method);
    sink_.SendHashText(pack::TEXT_METHOD, s->Hash, p.Method);
  }
  s->Elapsed = p.Elapsed;
  if (conf.ProfileMethodResourceEnabled) {
    // The bit is set together with the two fields it announces. It is OR-ed in because HeadOf may
    // already have set the index flag in Opt.
    s->Opt = static_cast<uint8_t>(s->Opt | kMethodResourceFlag);
    s->StartCpu = Sub32(p.Cpu, ctx->StartCpu);
    s->StartMem = Sub32(p.Mem, ctx->StartMalloc);
  }
  if (!p.Stack.empty()) {
    s->Opt = static_cast<uint8_t>(s->Opt | kMethodStackFlag);
    s->Stack = stackToArray(conf, sink_, p.Stack);
  }
  AddStep(*ctx, std::move(s), false);
}

void StepHandlers::profileDBC(const TracerConfig& conf, const udp::UdpTxDbcPack& p,
                              TraceContext* ctx) {
  if (ctx == nullptr) return;
  auto s = std::make_unique<step::DBCStep>();
  HeadOf(*s, p, ctx);
  s->Hash = hash::HashStr(p.Dbc);
  sink_.SendHashText(pack::TEXT_DB_URL, s->Hash, p.Dbc);
  // The same text goes out under two text types with one hash, so the hash can be looked up as
  // either.
  sink_.SendHashText(pack::TEXT_METHOD, s->Hash, p.Dbc);
  s->Elapsed = p.Elapsed;
  if (!p.ErrorType.empty() && !IsIgnoreException(conf, p.ErrorType)) {
    profileErrorStep(conf, errorOf(conf, p.ErrorType, p.ErrorMessage, p.Stack), *ctx);
    const std::string msg = CutText(p.ErrorMessage, kDbcErrorCut);
    // Unlike SQL and HTTP-call steps, which carry the context's error value, this step carries the
    // hash of the message. It is taken after the cut, so it matches the text sent on the next
    // line.
    s->Error = hash::HashStr(msg);
    sink_.SendHashText(pack::TEXT_ERROR, s->Error, msg);
  }
  ctx->DbcTime = Add32(ctx->DbcTime, s->Elapsed);
  // Read before the call, because s is moved from in that same argument list.
  const bool heavy = s->Error != 0;
  AddStep(*ctx, std::move(s), heavy);
}

void StepHandlers::profileWebSocket(const TracerConfig& conf, const udp::UdpTxWebSocketPack& p,
                                    TraceContext* ctx) {
  (void)conf;
  if (ctx == nullptr) return;
  auto s = std::make_unique<step::SocketStep>();
  HeadOf(*s, p, ctx);
  if (!p.IpAddr.empty()) {
    // Stored highest byte first: 0x0A000001 becomes 10, 0, 0, 1. An empty address skips this and
    // leaves the field untouched.
    const uint32_t ip = static_cast<uint32_t>(ParseRemoteIp(p.IpAddr));
    s->IpAddr = io::Bytes{static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                          static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
  }
  s->Port = p.Port;
  s->Elapsed = p.Elapsed;
  // The error stays in the step: the context's error and the error table are not touched, and the
  // step is not added as heavy.
  s->Error = p.Error;
  AddStep(*ctx, std::move(s), false);
}

}  // namespace vondle::trace
