/*
 * Follows each transaction from its first pack to its last and turns the ended ones into service
 * records and queued profiles. TxPut takes ctxLock and dispatches: a start names a pooled context
 * and stores it in ctxTable, steps look it up there, and an end takes it out, fills a record and
 * hands the context to the profile queue. A whole pack does all of this in one call and never
 * enters the table. Contexts travel as PooledContext handles, so an early return gives them back
 * to the pool. Connection-pool reports take a separate path under poolListLock, summed by
 * AddDBConnPool and drained by the timer thread.
 */
#include "app/agent/trace/trace_context_manager.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/profile_step_thread.h"
#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/service/service.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

namespace {

constexpr std::string_view kCli = "CLI";

// Lets the constructor bind its peers as references, so later code needs no null checks. A null
// sink, for example, throws invalid_argument with "TraceContextManager: no sink" before any member
// function runs.
template <class T>
T& Need(T* p, const char* what) {
  if (p == nullptr) throw std::invalid_argument(std::string("TraceContextManager: no ") + what);
  return *p;
}

// The types TxPut forwards to the step handler. A new step type must be added here too, or its
// packs fall into the default case and are ignored.
bool IsStepType(uint8_t t) noexcept {
  switch (t) {
    case udp::TX_DB_CONN:
    case udp::TX_SQL:
    case udp::TX_HTTPC:
    case udp::TX_ERROR:
    case udp::TX_MSG:
    case udp::TX_METHOD:
    case udp::TX_SECURE_MSG:
    case udp::TX_SQL_PARAM:
    case udp::TX_RESULT_SET:
    case udp::TX_WEB_SOCKET:
      return true;
    default:
      return false;
  }
}

// The step packs all embed the common head; its Txid is what TxPut needs.
int64_t TxidOf(const udp::UdpPack& p) { return static_cast<const udp::AbstractPack&>(p).Txid; }

// Changes only the bytes a to z, so the result does not depend on the locale and other bytes pass
// through as they are.
void ToUpperAscii(std::string& out, std::string_view in) {
  out.assign(in);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// An optional sign and at least one digit, nothing else.
bool IsSignedDigits(std::string_view s) noexcept {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Stands in for a missing URL so that callers can read its fields without a check. The shared
// empty URL is made once and kept; the other result is valid only as long as the caller's URLPtr
// holds its object.
const urlutil::URL& UrlOrEmpty(const urlutil::URLPtr& u) {
  static const urlutil::URLPtr empty = urlutil::NewURL("");
  return u != nullptr ? *u : *empty;
}

}  // namespace

// ---- Small parsers.

CallerKey ParseCallerKey(std::string_view text) noexcept {
  // Parts that are never reached keep the 0 set here: a text with one comma leaves Oid at 0. The
  // loop stops after three parts, so whatever follows a third comma is ignored.
  CallerKey k;
  int64_t parts[3] = {0, 0, 0};
  size_t i = 0;
  size_t start = 0;
  while (i < 3) {
    const size_t comma = text.find(',', start);
    const std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    parts[i++] = hexa32::ToLong32(stringutil::TrimEmptyView(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  k.Pcode = parts[0];
  // Going through unsigned keeps the low 32 bits without depending on the value's range:
  // 4294967297 becomes 1 and 4294967295 becomes -1.
  k.Okind = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(parts[1])));
  k.Oid = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(parts[2])));
  return k;
}

int32_t ParseRemoteIp(std::string_view text) noexcept {
  if (const size_t comma = text.find(','); comma != std::string_view::npos) {
    text = text.substr(0, comma);
  }
  uint32_t ip = 0;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Counting before parsing rejects a fifth part at once, so the shift below runs at most four
    // times.
    if (++parts > 4) return 0;
    int64_t v = 0;
    // Three outcomes per part: a number in range is used, a number out of range (300, or twenty
    // digits that do not fit 64 bits) makes the whole address 0, and text that is no number, or an
    // empty part, counts as 0.
    if (stringutil::TryParseInt64(part, v)) {
      if (v < 0 || v > 255) return 0;
    } else if (IsSignedDigits(part)) {
      return 0;  // a number too large even for 64 bits is out of range too
    } else {
      v = 0;
    }
    // Each part pushes the earlier ones up by a byte: parts 10, 0, 0 and 1 give 10 * 2^24 + 1 =
    // 167772161. A first part of 128 or more makes the returned signed value negative.
    ip = (ip << 8) | static_cast<uint32_t>(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 ? static_cast<int32_t>(ip) : 0;
}

// With both lists empty the full raw query is returned for every URL. Otherwise the name or the
// raw path must be in urls, and keys, when given, selects the parameters. The order of keys
// decides the output order, not the order in the request, so equal selections give equal names.
std::string MatchQueryString(std::string_view name, const urlutil::URL& url,
                             const std::vector<std::string>& urls,
                             const std::vector<std::string>& keys) {
  if (urls.empty() && keys.empty()) return std::string(url.RawQuery);
  if (!stringutil::InArray(name, urls) && !stringutil::InArray(url.Path, urls)) return {};
  if (keys.empty()) return std::string(url.RawQuery);
  const urlutil::QueryValues q = url.ParseQuery();
  std::string out;
  bool first = true;
  for (const std::string& key : keys) {
    const auto it = q.find(key);
    if (it == q.end()) continue;
    if (!first) out += '&';
    first = false;
    out += key;
    // A repeated parameter is reduced to a marker so that its values do not multiply service
    // names. For keys id and tag, the query id=7&tag=a&tag=b gives id=7&tag=ARRAY.
    if (it->second.size() == 1) {
      out += '=';
      out += it->second.front();
    } else if (it->second.size() > 1) {
      out += "=ARRAY";
    }
  }
  return out;
}

// ---- The manager.

TraceContextManager::TraceContextManager(const TxPeers& p)
    : clock_(Need(p.clock, "clock")),
      sink_(Need(p.sink, "sink")),
      config_(Need(p.config, "config")),
      identity_(Need(p.identity, "identity")),
      pool_(Need(p.pool, "pool")),
      normalizer_(Need(p.normalizer, "normalizer")),
      service_(Need(p.service, "service meter")),
      users_(Need(p.users, "users meter")),
      status_(Need(p.status, "status meter")),
      connPoolMeter_(Need(p.connPool, "connection-pool meter")),
      statStatus_(Need(p.statStatus, "status table")),
      appCtx_(Need(p.appCtx, "application contexts")),
      profileQueue_(p.profileQueue),
      steps_(p.steps) {
  const TracerConfigPtr conf = config_.GetTracerConfig();
  // Capacity and load factor come from configuration; when the map cannot be made with them, the
  // default map is used, so ctxTable is not left null by a bad setting.
  ctxTable = hmap::NewLongKeyLinkedMap<std::shared_ptr<TraceContext>>(conf->TxDefaultCapacity,
                                                                      conf->TxDefaultLoadFactor);
  if (ctxTable == nullptr)
    ctxTable = hmap::NewLongKeyLinkedMapDefault<std::shared_ptr<TraceContext>>();
  // The limit must be at least 1. With 0, putContextLocked would find even an empty table full and
  // ask it for its oldest entry.
  maxCount_ = conf->TxMaxCount > 0 ? conf->TxMaxCount : 1;
  dropped_.SetMax(kDroppedMax);
}

TraceContextManager::~TraceContextManager() {
  // The timer thread works on this object's members, so it has to be joined before any of them is
  // destroyed. Destroying a std::thread that is still joinable would also end the process.
  StopTimer();
  Clear();
}

void TraceContextManager::TxPut(const udp::UdpPackPtr& pack) {
  if (!pack) return;
  // The snapshot pointer stays in this frame for the whole call, so the reference passed to the
  // handlers stays valid and one pack sees one configuration, even if a new one is installed
  // meanwhile.
  const TracerConfigPtr conf = config_.GetTracerConfig();
  // ctxLock is not recursive: nothing called from the switch below, step handlers included, may
  // come back into TxPut or another method that takes it.
  std::lock_guard<std::mutex> l(ctxLock);
  const uint8_t t = pack->GetPackType();
  switch (t) {
    case udp::TX_START:
      startTx(*conf, *udp::PackAs<udp::UdpTxStartPack>(pack));
      return;
    case udp::TX_END:
      endTx(*conf, *udp::PackAs<udp::UdpTxEndPack>(pack));
      return;
    case udp::TX_START_END:
      startEndTx(*conf, *udp::PackAs<udp::UdpTxStartEndPack>(pack));
      return;
    default:
      if (IsStepType(t)) stepLocked(*conf, pack, TxidOf(*pack));
      return;
  }
}

// Reads both tables without ctxLock, so TxPut may run at the same time and the answer describes
// only the moment of the lookup.
bool TraceContextManager::ContainsTxid(int64_t txid) const {
  return ctxTable->ContainsKey(txid) || dropped_.ContainsKey(txid);
}

std::shared_ptr<TraceContext> TraceContextManager::GetContext(int64_t txid) const {
  return ctxTable->Get(txid);
}

void TraceContextManager::ForEachOpen(const std::function<void(const TraceContext&)>& fn) const {
  std::lock_guard<std::mutex> l(ctxLock);
  auto e = ctxTable->Values();
  while (e->HasMoreElements()) {
    const std::shared_ptr<TraceContext> c = e->NextElement();
    if (c != nullptr) fn(*c);
  }
}

bool TraceContextManager::WithOpenContext(int64_t txid,
                                          const std::function<void(TraceContext&)>& fn) {
  std::lock_guard<std::mutex> l(ctxLock);
  const std::shared_ptr<TraceContext> c = ctxTable->Get(txid);
  if (c == nullptr) return false;
  fn(*c);
  return true;
}

void TraceContextManager::Clear() {
  std::lock_guard<std::mutex> l(ctxLock);
  while (!ctxTable->IsEmpty()) {
    // The handle takes over the removed context and returns it to the pool at the end of each
    // pass.
    PooledContext c(ctxTable->RemoveFirst(), &pool_);
  }
  dropped_.Clear();
}

void TraceContextManager::SetStepHandler(StepHandler* steps) {
  std::lock_guard<std::mutex> l(ctxLock);
  steps_ = steps;
}

void TraceContextManager::stepLocked(const TracerConfig& conf, const udp::UdpPackPtr& pack,
                                     int64_t txid) {
  if (steps_ == nullptr) return;
  // An id that is not open gives null here, so the handler must accept a null context. The local
  // shared_ptr keeps an open one alive during the call.
  const std::shared_ptr<TraceContext> ctx = ctxTable->Get(txid);
  steps_->ProfileStepLocked(conf, pack, ctx.get());
}

// The map serves as an ordered set: only the key matters, and the limit set in the constructor
// bounds how many ids are kept.
void TraceContextManager::dropStartLocked(int64_t txid) { dropped_.PutLast(txid, true); }

void TraceContextManager::putContextLocked(const TracerConfig& conf, int64_t txid,
                                           PooledContext ctx) {
  (void)conf;
  // An id that is already open does not need room, since Put below replaces its entry. With a
  // limit of 2 and ids 5 and 6 open, a start for 7 evicts 5, while a second start for 6 evicts
  // nothing.
  if (ctxTable->Size() >= maxCount_ && !ctxTable->ContainsKey(txid)) {
    // The oldest open transaction makes room; it is neither ended nor
    // profiled.
    PooledContext evicted(ctxTable->RemoveFirst(), &pool_);
  }
  // An id dropped earlier and now started again must be forgotten here; otherwise it would stay
  // marked as dropped after its transaction ends.
  dropped_.Remove(txid);
  // Put hands back the context it displaced, if there was one, and this handle returns it to the
  // pool. release() passes ownership of the new context to the table.
  PooledContext replaced(ctxTable->Put(txid, ctx.release()), &pool_);
}

void TraceContextManager::toProfileQueueLocked(PooledContext ctx) {
  ProfileQueue* q = profileQueue_ ? profileQueue_() : nullptr;
  if (q == nullptr) return;  // no profile sender yet: released here
  q->PutForce(std::move(ctx));
}

// The naming steps shared by start and whole packs: the service name and
// hash, the application context (start only), the origin URL, the method,
// host and query rules and the ignore rule. False when the method is
// ignored.
template <class P>
bool TraceContextManager::nameLocked(const TracerConfig& conf, const P& p, TraceContext& ctx,
                                     bool whole) {
  const urlutil::URL& url = UrlOrEmpty(ctx.ServiceURL);
  const std::string_view path = url.Path;
  // The hash of the path before any rule is kept for two uses: as the key of the application
  // context, and to tell below whether normalising changed the name.
  const int32_t raw_hash = hash::HashStr(path);
  PatternPtr pattern;
  if (conf.TraceNormalizeEnabled) pattern = normalizer_.Normalize(path, conf);
  if (pattern != nullptr) {
    ctx.ServiceName.assign(*pattern);
  } else {
    ctx.ServiceName.assign(path);
  }
  ctx.ServiceHash = hash::HashStr(ctx.ServiceName);
  if (!whole && !ctx.ServiceName.empty() && conf.AppContextEnabled) {
    ctx.AppCtx = appCtx_.GetContextPath(static_cast<uint32_t>(raw_hash), path);
  }
  sink_.SendHashText(pack::TEXT_SERVICE, ctx.ServiceHash, ctx.ServiceName);
  const int32_t first_hash = ctx.ServiceHash;

  // This test must stay ahead of the host and query rules. They change ServiceHash as well, and
  // after them a URL that was never normalised would also get an origin URL.
  if (ctx.ServiceHash != raw_hash) {
    ctx.OriginURL.assign(path);
    if (conf.OriginUrlQuerystringEnabled && !url.RawQuery.empty()) {
      ctx.OriginURL += '?';
      ctx.OriginURL += url.RawQuery;
    }
    if (whole || conf.StepOriginUrlEnabled) {
      addMessage(ctx, sink_, 0, 0, "OriginURL", "", ctx.OriginURL, 0, false);
    }
  }

  // On false the caller drops the context. The arrival is already counted and the service text
  // already sent by then.
  if (conf.IsIgnoreHttpMethod(p.HttpMethod)) return false;

  // Prefixes the name with the host: for host shop and path /cart, a whole pack yields /shop/cart,
  // while a start uses HostPort() for the first part. A separating slash is added only when the
  // tested text does not begin with one.
  if (conf.ProfileHttpHostEnabled && !url.Host.empty()) {
    std::string named;
    named.reserve(ctx.ServiceName.size() + url.Host.size() + 8);
    named += '/';
    if (whole) {
      named += url.Host;
    } else {
      named += url.HostPort();
    }
    const bool slash = whole ? (!path.empty() && path.front() == '/')
                             : (!ctx.ServiceName.empty() && ctx.ServiceName.front() == '/');
    if (!slash) named += '/';
    named += ctx.ServiceName;
    ctx.ServiceName = std::move(named);
    ctx.ServiceHash = hash::HashStr(ctx.ServiceName);
  }

  if (conf.QueryStringEnabled) {
    // The query rule is matched against the pattern or raw path, not ctx.ServiceName, which may
    // carry the host prefix by now. Configured URLs are therefore written without a host.
    const std::string_view normalised =
        pattern != nullptr ? std::string_view(*pattern) : std::string_view(path);
    const std::string q =
        MatchQueryString(normalised, url, conf.QueryStringUrls, conf.QueryStringKeys);
    if (!q.empty()) {
      ctx.ServiceName += '?';
      ctx.ServiceName += q;
      ctx.ServiceHash = hash::HashStr(ctx.ServiceName);
    }
  }

  // Ignore rules see the final name, host and query included. A flag already set by the pack is
  // kept; for a started transaction it makes endTx release the context without a record.
  if (!ctx.IsStaticContents) {
    ctx.IsStaticContents = conf.IsIgnoreTrace(ctx.ServiceHash, ctx.ServiceName);
  }

  if (whole) {
    ctx.HttpHost.assign(url.Host);
  } else {
    ctx.HttpHost = url.HostPort();
  }
  ctx.HttpHostHash = hash::HashStr(ctx.HttpHost);
  ToUpperAscii(ctx.HttpMethod, p.HttpMethod);
  sink_.SendHashText(pack::TEXT_HTTP_DOMAIN, ctx.HttpHostHash, ctx.HttpHost);
  // The final name is announced again only when the host or query rule
  // changed it.
  if (ctx.ServiceHash != first_hash) {
    sink_.SendHashText(pack::TEXT_SERVICE, ctx.ServiceHash, ctx.ServiceName);
  }
  return true;
}

// Start time, client, CPU and memory, user agent, referer, ids, client id
// and the users meter (start and whole packs alike).
template <class P>
void TraceContextManager::clientLocked(const TracerConfig& conf, const P& p, TraceContext& ctx) {
  // This is the profiler's time. It serves endTx for working out the elapsed time and is then
  // replaced by a start time on the agent's clock.
  ctx.StartTime = p.Time;
  ctx.RemoteIp = ParseRemoteIp(p.Ipaddr);
  ctx.StartCpu = p.Cpu;
  ctx.StartMalloc = p.Mem;
  if (conf.TraceUserAgentEnabled) {
    ctx.UserAgentString.assign(p.UAgent);
    ctx.UserAgent = hash::HashStr(ctx.UserAgentString);
    sink_.SendHashText(pack::TEXT_USER_AGENT, ctx.UserAgent, ctx.UserAgentString);
  }
  if (conf.TraceRefererEnabled) {
    const urlutil::URL& r = UrlOrEmpty(p.RefererURL);
    std::string text;
    if (!r.Protocol.empty()) {
      text += r.Protocol;
      text += "://";
    }
    text += r.Host;
    if (!r.RawPort.empty()) {
      text += ':';
      text += r.RawPort;
    }
    text += r.Path;
    if (!r.Query.empty()) {
      text += '?';
      text += r.Query;
    }
    ctx.Referer = hash::HashStr(text);
    ctx.RefererURL = urlutil::NewURL(text);
    sink_.SendHashText(pack::TEXT_REFERER, ctx.Referer, p.Ref);
  }
  ctx.Txid = p.Txid;
  ctx.ProfileSeq = p.Txid;
  ctx.Pid = p.Pid;
  ctx.ThreadId = p.ThreadId;
  if (conf.TraceUserEnabled) {
    // Without a client id the address stands in for it, so clients behind one address count as
    // one. A given id is reduced to its 32-bit hash.
    ctx.WClientId = p.WClientId.empty() ? static_cast<int64_t>(ctx.RemoteIp)
                                        : static_cast<int64_t>(hash::HashStr(p.WClientId));
  }
  users_.AddMeterUsers(ctx.WClientId);
}

void TraceContextManager::startTx(const TracerConfig& conf, const udp::UdpTxStartPack& p) {
  // Tested before AddArrival, so daemon and CLI transactions are not counted. Remembering the id
  // lets endTx tell their end packs from ends of unknown transactions.
  if ((conf.TraceDaemonEnabled &&
       conf.TraceDaemonUrls.find(std::string_view(p.Uri)) != conf.TraceDaemonUrls.end()) ||
      (!conf.TraceCLIEnabled && p.Host == kCli)) {
    dropStartLocked(p.Txid);
    return;
  }
  service_.AddArrival();
  PooledContext ctx = pool_.PoolTraceContext(conf);
  ctx->IsStaticContents = p.IsStatic;
  // nameLocked reads the URL from the context, not from the pack, so this must be set before the
  // call.
  ctx->ServiceURL = p.ServiceURL;
  if (!nameLocked(conf, p, *ctx, false)) {
    dropStartLocked(p.Txid);
    return;  // the handle gives the context back
  }
  clientLocked(conf, p, *ctx);
  // Stored last, so GetContext, which does not wait for ctxLock, finds the context only after its
  // start fields are filled.
  putContextLocked(conf, p.Txid, std::move(ctx));
}

// Copies what ended and whole transactions have in common. CpuTime and Malloc are left to the
// callers, because a start and end pair needs differences while a whole pack brings the totals.
void TraceContextManager::recordLocked(const TracerConfig& conf, const TraceContext& ctx,
                                       service::TxRecord& rec) {
  (void)conf;
  rec.Txid = ctx.ProfileSeq;
  rec.EndTime = ctx.EndTime;
  rec.Elapsed = ctx.Elapsed;
  rec.Service = ctx.ServiceHash;
  rec.IpAddr = ctx.RemoteIp;
  rec.WClientId = ctx.WClientId;
  rec.UserAgent = ctx.UserAgent;
  rec.McallerPcode = ctx.McallerPcode;
  rec.McallerOkind = ctx.McallerOkind;
  rec.McallerOid = ctx.McallerOid;
  rec.Mtid = ctx.Mtid;
  rec.Mdepth = ctx.Mdepth;
  rec.Mcaller = ctx.McallerTxid;
  rec.McallerStepId = ctx.McallerStepId;
  rec.Cipher = identity_.GetParamKey()->KeyHash;
  rec.SqlCount = ctx.SqlCount;
  rec.SqlTime = ctx.SqlTime;
  rec.SqlFetchCount = ctx.RsCount;
  rec.SqlFetchTime = static_cast<int32_t>(ctx.RsTime);
  rec.DbcTime = ctx.DbcTime;
  // Only a real error is copied; otherwise the record keeps its own initial value.
  if (ctx.Error != 0) rec.Error = ctx.Error;
  rec.ErrorLevel = ctx.ErrorLevel;
  rec.Domain = ctx.HttpHostHash;
  rec.Referer = ctx.Referer;
  rec.HttpcCount = ctx.HttpcCount;
  rec.HttpcTime = ctx.HttpcTime;
  rec.Status = ctx.Status;
  if (!ctx.HttpMethod.empty()) rec.HttpMethod = service::WebMethodName(ctx.HttpMethod);
  // The record always gets a map, empty when the context has none. An existing map is shared with
  // the context, not copied, so later changes to it show in both.
  rec.Fields = ctx.Fields != nullptr ? ctx.Fields : std::make_shared<value::MapValue>();
  rec.OriginUrl = ctx.OriginURL;
}

void TraceContextManager::endTx(const TracerConfig& conf, const udp::UdpTxEndPack& p) {
  // Taking the context out of the table first makes this handle its owner, so each return below
  // gives it back to the pool and a second end for the same id finds nothing.
  PooledContext ctx(ctxTable->Remove(p.Txid), &pool_);
  if (!ctx) {
    // The end of a transaction dropped at its start is expected: the id is forgotten and nothing
    // is logged.
    if (dropped_.ContainsKey(p.Txid)) {
      dropped_.Remove(p.Txid);
      return;
    }
    if (!conf.TraceCLIEnabled && p.Host == kCli) return;
    // The query is left out: it may carry tokens or passwords.
    std::string content = p.Host;
    content += std::string_view(p.Uri).substr(0, p.Uri.find('?'));
    udp::MaskDbcPassword(content);
    logutil::Println("KX560", gofmt::Sprintf("endTx not found Txid=%d,content=%s,elapsed=%d",
                                             p.Txid, content, p.Elapsed));
    return;
  }
  // Both times come from the packs, so the difference does not depend on the agent's clock. The
  // conversion keeps the low 32 bits, and the result is negative if the sender's clock went back.
  ctx->Elapsed = static_cast<int32_t>(static_cast<uint64_t>(p.Time - ctx->StartTime));
  if (ctx->IsStaticContents) return;

  ctx->EndCpu = p.Cpu;
  ctx->EndMalloc = p.Mem;
  // Moves the transaction onto the agent's clock while keeping its length. With pack times 1000
  // and 1250 and an agent time of 5000, Elapsed is 250, EndTime 5000 and StartTime 4750.
  ctx->EndTime = clock_.Now();
  ctx->StartTime = ctx->EndTime - ctx->Elapsed;

  ctx->Mtid = p.Mtid;
  ctx->Mdepth = p.Mdepth;
  ctx->McallerTxid = p.McallerTxid;
  ctx->McallerPcode = p.McallerPcode;
  ctx->McallerSpec.assign(p.McallerSpec);
  ctx->McallerUrl.assign(p.McallerUrl);
  ctx->McallerUrlHash = p.McallerUrlHash;
  ctx->McallerStepId = p.McallerStepId;

  ctx->SetExtraField("x-trace-id", value::NewTextValue(p.XTraceId));
  // The step id is given as the parent only when the pack names a calling step but no calling
  // transaction.
  if (ctx->McallerTxid == 0 && ctx->McallerStepId != 0) {
    ctx->SetExtraField("x-parent-id", value::NewDecimalValue(ctx->McallerStepId));
  }
  if (conf.AppType == 4) {
    ctx->SetExtraField("peak-memory", value::NewDecimalValue(p.PeakMem));
    ctx->SetExtraField("elapsed-utime", value::NewIntValue(p.ElapsedUserCPUTime));
    ctx->SetExtraField("elapsed-stime", value::NewIntValue(p.ElapsedSystemCPUTime));
    ctx->SetExtraField("external-func-count", value::NewIntValue(p.EFuncCount));
    ctx->SetExtraField("prof-external-func-count", value::NewIntValue(p.ProfEFuncCount));
    ctx->SetExtraField("internal-func-count", value::NewIntValue(p.IFuncCount));
    ctx->SetExtraField("prof-internal-func-count", value::NewIntValue(p.ProfIFuncCount));
  } else if ((conf.AppType == 2 || conf.AppType == 3) && p.IsLlm != 0) {
    ctx->SetExtraField("is-llm", value::NewTextValue("1"));
  }

  ctx->Status = p.Status;
  ctx->Login.assign(p.LoginId);

  // The key's parts replace the McallerPcode copied from the pack above, so this has to run before
  // recordLocked reads the caller fields.
  const CallerKey key = ParseCallerKey(p.McallerPoidKey);
  ctx->McallerPcode = key.Pcode;
  ctx->McallerOkind = key.Okind;
  ctx->McallerOid = key.Oid;

  service::TxRecord rec;
  recordLocked(conf, *ctx, rec);
  // A negative end value means unknown, as RemoveLostContext sends it, and must not enter the
  // subtraction. Start 40 and end 100 give 60; start 40 and end -1 give -1, not -41.
  rec.CpuTime = ctx->EndCpu < 0
                    ? -1
                    : static_cast<int32_t>(static_cast<uint64_t>(ctx->EndCpu - ctx->StartCpu));
  rec.Malloc = ctx->EndMalloc < 0 ? -1 : ctx->EndMalloc - ctx->StartMalloc;
  service_.Add(conf, identity_.GetIdentity()->PCODE, rec, ctx->McallerPcode, ctx->McallerOkind,
               ctx->McallerOid);
  // Has to come before the move below, after which ctx no longer holds the context.
  if (conf.AppContextEnabled) appCtx_.EndTx(ctx->AppCtx, rec);
  toProfileQueueLocked(std::move(ctx));
}

void TraceContextManager::startEndTx(const TracerConfig& conf, const udp::UdpTxStartEndPack& p) {
  if ((conf.TraceDaemonEnabled &&
       conf.TraceDaemonUrls.find(std::string_view(p.Uri)) != conf.TraceDaemonUrls.end()) ||
      (!conf.TraceCLIEnabled && p.Host == kCli)) {
    // The id is not remembered as a start's would be, since a whole pack has no separate end to
    // recognise.
    return;
  }
  service_.AddArrival();
  PooledContext ctx = pool_.PoolTraceContext(conf);
  ctx->IsStaticContents = p.IsStatic;
  // A static request still counts as an arrival, but gets no name, record or profile.
  if (ctx->IsStaticContents) return;
  ctx->ServiceURL = p.ServiceURL;
  if (!nameLocked(conf, p, *ctx, true)) return;
  clientLocked(conf, p, *ctx);

  // The pack brings its own duration, so no pack times are subtracted; only the end is taken from
  // the agent's clock and the start worked back from it.
  ctx->Elapsed = p.Elapsed;
  ctx->EndCpu = p.Cpu;
  ctx->EndMalloc = p.Mem;
  ctx->EndTime = clock_.Now();
  ctx->StartTime = ctx->EndTime - ctx->Elapsed;

  ctx->Mtid = p.Mtid;
  ctx->Mdepth = p.Mdepth;
  ctx->McallerTxid = p.McallerTxid;
  ctx->McallerPcode = p.McallerPcode;
  ctx->McallerSpec.assign(p.McallerSpec);
  ctx->McallerUrl.assign(p.McallerUrl);
  ctx->McallerUrlHash = p.McallerUrlHash;
  ctx->Login.assign(p.LoginId);
  ctx->Status = p.Status;
  const CallerKey key = ParseCallerKey(p.McallerPoidKey);
  ctx->McallerPcode = key.Pcode;
  ctx->McallerOkind = key.Okind;
  ctx->McallerOid = key.Oid;

  service::TxRecord rec;
  recordLocked(conf, *ctx, rec);
  // Uses the pack's value directly. clientLocked stored the same p.Cpu as the start value, so an
  // end minus start as in endTx would be 0. The same holds for memory below.
  rec.CpuTime = p.Cpu < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(p.Cpu));
  rec.Malloc = p.Mem < 0 ? -1 : p.Mem;
  service_.Add(conf, identity_.GetIdentity()->PCODE, rec, ctx->McallerPcode, ctx->McallerOkind,
               ctx->McallerOid);
  // A negative time (the profiler's clock stepped) counts as 0, as in the
  // service meter and the transaction table.
  const int32_t elapsed = ctx->Elapsed < 0 ? 0 : ctx->Elapsed;
  if (conf.TxStatusMeterEnabled) status_.Add(ctx->Status, elapsed);
  if (conf.StatTxStatusEnabled) {
    statStatus_.Add(ctx->Status, ctx->ServiceHash, elapsed, ctx->Error);
  }
  toProfileQueueLocked(std::move(ctx));
}

// ---- Lost transactions.

void TraceContextManager::RemoveLostContext(int64_t txid) {
  const int64_t now = clock_.SystemNow();
  // Made for this call: the packs are owned here and never enter the pools,
  // so the handles TxPut reads are let go before the packs are freed.
  struct Borrow {
    udp::UdpPackPtr h;
    ~Borrow() { (void)h.release(); }
  };
  {
    std::unique_ptr<udp::UdpTxMessagePack> msg = udp::NewUdpTxMessagePack();
    msg->Ver = udp::UDP_PACK_VERSION;
    msg->Flush = false;
    msg->Time = now;
    msg->Txid = txid;
    msg->Hash = "Lost Connection";
    msg->Value = "0";
    Borrow b{udp::UdpPackPtr(msg.get())};
    // The message has to go first, because the end takes the context out of the table. TxPut locks
    // separately for each pack, so a real end may arrive between the two; the second call then
    // finds no context and only logs.
    TxPut(b.h);
  }
  {
    std::unique_ptr<udp::UdpTxEndPack> end = udp::NewUdpTxEndPack();
    end->Ver = udp::UDP_PACK_VERSION;
    end->Flush = true;
    // endTx subtracts the start pack's time from this value, so the recorded duration runs up to
    // the moment the loss was noticed.
    end->Time = now;
    end->Txid = txid;
    end->Cpu = -1;
    end->Mem = -1;
    end->Process();
    Borrow b{udp::UdpPackPtr(end.get())};
    TxPut(b.h);
  }
}

// ---- Connection pools.

void TraceContextManager::SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t active,
                                               int32_t idle) {
  auto p = pack::NewTagCountPack();
  p->Category = "db_pool_detail";
  p->Time = clock_.Now();
  p->PutTag("pool", std::string(url));
  p->Tags->Put("pid", value::NewDecimalValue(pid));
  p->PutLong("act", active);
  p->PutLong("idle", idle);
  sink_.Send(std::move(p));
}

void TraceContextManager::AddDBConnPool(int32_t pid, std::string_view url, int32_t active,
                                        int32_t idle) {
  // A pool URL may quote the connection's password; nothing of it leaves
  // unmasked.
  std::string masked(url);
  udp::MaskDbcPassword(masked);
  SendConnPoolTagCount(pid, masked, active, idle);
  // Hashing the masked text keeps the meter's key equal to the hash announced with that text. URLs
  // that differ only in the masked part share one sum.
  const int32_t h = hash::HashStr(masked);
  sink_.SendHashText(pack::TEXT_DB_URL, h, masked);

  std::lock_guard<std::mutex> l(poolListLock);
  bool found = false;
  for (ConnPoolSum& s : connpools) {
    if (s.Hash == h) {
      // Added as unsigned because signed overflow is undefined in C++; a sum that is too large
      // wraps. Reports of 3 active, 2 idle and then 4 active, 1 idle for one hash leave 7 and 3.
      s.Active =
          static_cast<int32_t>(static_cast<uint32_t>(s.Active) + static_cast<uint32_t>(active));
      s.Idle = static_cast<int32_t>(static_cast<uint32_t>(s.Idle) + static_cast<uint32_t>(idle));
      found = true;
      break;
    }
  }
  if (!found && connpools.size() < kConnPoolMax) connpools.push_back({h, active, idle});
  // Only the first report after a drain sets the due time. Later ones do not push it back, so a
  // steady stream of reports cannot postpone the drain. The notify wakes timerLoop from its wait
  // without a deadline.
  if (!timer) {
    timer = true;
    timerDue = clock_.SteadyNow() + kConnPoolDrainMs;
    poolListCv.notify_all();
  }
}

bool TraceContextManager::DrainConnPoolIfDue() {
  std::vector<ConnPoolSum> sums;
  {
    std::lock_guard<std::mutex> l(poolListLock);
    if (!timer || clock_.SteadyNow() < timerDue) return false;
    // Taking the list and clearing the flag under one lock means a report lands either in this
    // drain or in the next, which it then schedules itself. The meter is called after the lock is
    // released, so reports do not wait for it.
    sums.swap(connpools);
    timer = false;
  }
  for (const ConnPoolSum& s : sums) connPoolMeter_.AddDBConnPool(s.Hash, s.Active, s.Idle);
  return true;
}

void TraceContextManager::StartTimer() {
  std::lock_guard<std::mutex> l(poolListLock);
  // The thread is started at most once. StopTimer sets timerStop for good, so a manager that has
  // been stopped cannot start its timer again.
  if (timerStarted || timerStop) return;
  timerStarted = true;
  timerThread = std::thread([this] { timerLoop(); });
}

void TraceContextManager::StopTimer() {
  {
    std::lock_guard<std::mutex> l(poolListLock);
    timerStop = true;
    poolListCv.notify_all();
  }
  // Joined outside the lock, because timerLoop needs poolListLock to see timerStop and leave. Sums
  // still pending at that point are not drained.
  if (timerThread.joinable()) timerThread.join();
}

void TraceContextManager::timerLoop() {
  std::unique_lock<std::mutex> l(poolListLock);
  while (!timerStop) {
    if (!timer) {
      poolListCv.wait(l, [this] { return timerStop || timer; });
      continue;
    }
    const int64_t wait = timerDue - clock_.SteadyNow();
    if (wait > 0) {
      // May wake early, through a notify or spuriously. Going back to the top of the loop checks
      // stop, pending and due time again, so an early wake does no harm.
      poolListCv.wait_for(l, std::chrono::milliseconds(wait));
      continue;
    }
    // DrainConnPoolIfDue takes poolListLock itself, and locking a std::mutex twice in one thread
    // is undefined. It also checks the due time again, in case another caller drained in between.
    l.unlock();
    // An exception that left the thread function would terminate the process. It is logged instead
    // and the loop goes on.
    try {
      DrainConnPoolIfDue();
    } catch (const std::exception& e) {
      logutil::PrintlnError("KX563", "Recover ", e);
    } catch (...) {
      logutil::Println("KX563", "Recover ", "unknown fault");
    }
    l.lock();
  }
}

// ---- Caller key of the agent.

void TraceContextManager::UpdatePOID() {
  // One snapshot supplies all three parts, so they belong to the same identity. The text is built
  // before locking, and poidLock covers only the move. The layout is the one ParseCallerKey reads.
  const AgentIdentityPtr id = identity_.GetIdentity();
  std::string text = hexa32::ToString32(id->PCODE);
  text += ',';
  text += hexa32::ToString32(id->OKIND);
  text += ',';
  text += hexa32::ToString32(id->OID);
  std::lock_guard<std::mutex> l(poidLock);
  transferPoid = std::move(text);
}

// Returns a copy, so the caller's text is not affected by a later UpdatePOID. It is empty until
// UpdatePOID has run once.
std::string TraceContextManager::GetTransferPoid() const {
  std::lock_guard<std::mutex> l(poidLock);
  return transferPoid;
}

// ---- The process graph.

TraceContextPool& GetInstanceTraceContextPool() {
  // Made on first use and never deleted, so threads still running at process exit can go on using
  // it. The config seam must be set before the first call, since it is dereferenced here.
  static TraceContextPool* const p = [] {
    const TracerSeams& s = ProcessSeams();
    // Chooses a collector's peers by mode. Every mode gets the sink and clock; large adds the step
    // queue, and split adds both the step and the virtual-transaction queue. The seams are asked
    // for again on each call, not captured.
    return new TraceContextPool(*s.config, [](int32_t mode) {
      const TracerSeams& seams = ProcessSeams();
      CollectorPeers peers;
      peers.sink = seams.sink;
      peers.clock = seams.clock;
      if (mode == COLLECTING_MODE_LARGE) peers.stepSplit = &GetInstanceProfileStepThread().Queue;
      if (mode == COLLECTING_MODE_SPLIT) {
        peers.stepSplit = &GetInstanceProfileStepThread().Queue;
        peers.virtualTx = &GetInstanceProfileVirtualTxThread().Queue;
      }
      return peers;
    });
  }();
  return *p;
}

TraceContextManager& GetTraceContextManager() {
  // C++ runs this initialiser once, and other threads wait for it. Nothing called from it may ask
  // for the manager again, since re-entering the initialisation of a local static is undefined.
  static TraceContextManager* const m = [] {
    const TracerSeams& s = ProcessSeams();
    TxPeers p;
    p.clock = s.clock;
    p.sink = s.sink;
    p.config = s.config;
    p.identity = s.identity;
    p.pool = &GetInstanceTraceContextPool();
    p.normalizer = &GetInstanceServiceURLPatternDetector();
    p.service = &meter::GetInstanceMeterService();
    p.users = &meter::GetInstanceMeterUsers();
    p.status = &meter::GetInstanceMeterStatus();
    p.connPool = &meter::GetInstanceMeterConnPool();
    p.statStatus = &stat::GetInstanceStatTranxStatus();
    p.appCtx = &appctx::GetIntanceAppCtxStatCollector();
    p.profileQueue = [] { return ProcessProfileQueue(); };
    // No step handler is set in p, so step packs are ignored until SetStepHandler installs one.
    auto* mgr = new TraceContextManager(p);
    mgr->StartTimer();
    return mgr;
  }();
  return *m;
}

}  // namespace vondle::trace
