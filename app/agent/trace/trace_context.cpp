/*
 * Gives each transaction a blank record and takes the record back for the next one. A handle gets
 * its context from the idle stack or has one built; when the handle goes, the context is cleared
 * and stacked again, provided no other reference remains. Clearing happens at return rather than
 * at checkout, so whatever sits in the stack is already blank. The pool's mutex covers only the
 * stack and the creation count, while contexts themselves rely on the caller for exclusion.
 * Message steps go through the context's collector, their titles through the sink.
 */
#include "app/agent/trace/trace_context.h"

#include <utility>

#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::trace {

// Hands out a reference to the member itself, so a later Clear shows through it; copy the pointer
// to keep the map.
const std::shared_ptr<value::MapValue>& TraceContext::ExtraFields() {
  if (Fields == nullptr) Fields = std::make_shared<value::MapValue>();
  return Fields;
}

void TraceContext::SetExtraField(std::string_view key, value::ValuePtr v) {
  // Tested before ExtraFields, so a null value does not bring an empty map into being.
  if (v == nullptr) return;
  ExtraFields()->Put(key, std::move(v));
}

void TraceContext::SetExtraFieldString(std::string_view key, std::string text) {
  ExtraFields()->PutString(key, std::move(text));
}

value::ValuePtr TraceContext::GetExtraField(std::string_view key) const {
  return Fields != nullptr ? Fields->Get(key) : nullptr;
}

// Not clamped: with the clock at 5000 and StartTime at 5200 the result is -200.
int64_t TraceContext::GetElapsedTime(const dateutil::Clock& clock) const {
  return clock.SystemNow() - StartTime;
}

// Fields are reset one by one, so a new member of the context needs its own line here or its value
// carries over into the next transaction.
void TraceContext::Clear(const TracerConfig& conf, const CollectorPeers& peers) {
  // CollectorOwner.
  Txid = 0;
  StartTime = 0;
  ServiceName.clear();
  SqlCount = 0;
  SqlTime = 0;
  RsCount = 0;
  RsTime = 0;
  HttpcCount = 0;
  HttpcTime = 0;
  DbcTime = 0;

  IsStaticContents = false;
  ProfileSeq = 0;
  Pid = 0;
  ThreadId = 0;
  StartCpu = 0;
  StartMalloc = 0;
  EndCpu = 0;
  EndMalloc = 0;
  EndTime = 0;
  Elapsed = 0;
  Status = 0;
  ServiceHash = 0;
  ServiceURL.reset();
  RemoteIp = 0;
  ErrorStep = false;
  Error = 0;
  ErrorLevel = ERROR_LEVEL_NONE;
  Thr.reset();
  HttpMethod.clear();
  HttpHost.clear();
  HttpHostHash = 0;
  FetchCount = 0;
  FetchTime = 0;
  ExecutedSqlhash = 0;
  ActiveSqlhash = 0;
  ActiveDbc = 0;
  WClientId = 0;
  UserAgent = 0;
  UserAgentString.clear();
  Referer = 0;
  RefererURL.reset();
  Login.clear();
  ProfileActive = 0;
  Mtid = 0;
  Mdepth = 0;
  McallerTxid = 0;
  McallerPcode = 0;
  McallerSpec.clear();
  McallerUrl.clear();
  McallerUrlHash = 0;
  McallerOid = 0;
  McallerOkind = 0;
  McallerStepId = 0;
  // A record built from this context may share the map and be serialised
  // later on another thread; only a map nobody else holds is reused.
  if (Fields != nullptr) {
    if (Fields.use_count() == 1) {
      Fields->Clear();
    } else {
      Fields.reset();
    }
  }
  OriginURL.clear();
  AppCtx.clear();

  const int32_t mode = conf.InternalTraceCollectingMode;
  // On this path `peers` goes unused: the kept collector takes only new limits.
  if (Profile != nullptr && mode == profile_mode_) {
    Profile->Reset(CollectorLimits::From(conf));
  } else {
    Profile = NewProfileCollector(conf, this, peers);
    // Set after the collector exists: if making it throws, the old mode still describes the old
    // collector.
    profile_mode_ = mode;
  }
}

// ---- Pool.

TraceContextPool::TraceContextPool(const TracerConfigSource& config, PeersFn peers, size_t max_idle)
    : config_(config), peers_(std::move(peers)), max_idle_(max_idle) {
  // Calling an empty std::function throws, so a missing one is replaced by one that yields default
  // peers.
  if (!peers_) peers_ = [](int32_t) { return CollectorPeers{}; };
}

TraceContextPool::TraceContextPool(const TracerConfigSource& config, const CollectorPeers& peers,
                                   size_t max_idle)
    : TraceContextPool(
          config, [peers](int32_t) { return peers; }, max_idle) {}

namespace {
bool NeedsShippingPeers(int32_t mode) {
  return mode == COLLECTING_MODE_LARGE || mode == COLLECTING_MODE_SPLIT;
}
}  // namespace

std::shared_ptr<TraceContext> TraceContextPool::NewTraceContext(const TracerConfig& conf) {
  auto ctx = std::make_shared<TraceContext>();
  const int32_t mode = conf.InternalTraceCollectingMode;
  ctx->Profile = NewProfileCollector(conf, ctx.get(),
                                     NeedsShippingPeers(mode) ? peers_(mode) : CollectorPeers{});
  ctx->profile_mode_ = mode;
  std::lock_guard<std::mutex> l(mu_);
  ++made_;
  return ctx;
}

PooledContext TraceContextPool::PoolTraceContext(const TracerConfig& conf) {
  std::shared_ptr<TraceContext> ctx;
  {
    // The block ends before NewTraceContext, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      // Last in, first out. A reused context keeps the mode and limits of its last close; `conf`
      // shapes only a new one.
      ctx = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (ctx == nullptr) ctx = NewTraceContext(conf);
  return PooledContext(std::move(ctx), this);
}

void TraceContextPool::CloseTraceContext(std::shared_ptr<TraceContext> ctx) noexcept {
  if (ctx == nullptr) return;
  // Another holder (a GetContext caller) keeps the context readable; it is
  // freed with its last reference instead of being reused.
  if (ctx.use_count() != 1) return;
  // The function is noexcept, so an exception escaping from here would terminate the process.
  try {
    const TracerConfigPtr conf = config_.GetTracerConfig();
    const int32_t mode = conf->InternalTraceCollectingMode;
    // In a shipping mode peers_ runs at every close, even when the collector is kept, so it must
    // bear repeated calls.
    ctx->Clear(*conf, NeedsShippingPeers(mode) ? peers_(mode) : CollectorPeers{});
  } catch (...) {
    // A context that could not be cleared is not reused.
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  // With max_idle_ at 2 and two contexts idle, a third is freed on return, after the lock is
  // released.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(ctx));
}

size_t TraceContextPool::IdleCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

// Does not fall when contexts are freed, so it is not the number alive.
int64_t TraceContextPool::MadeCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return made_;
}

// ---- Message steps.

void addMessage(TraceContext& ctx, data::Sink& sink, int32_t start_time, int32_t time,
                std::string_view title, std::string_view value, std::string_view desc, int32_t cut,
                bool heavy) {
  auto s = std::make_unique<step::MessageStep>();
  s->StartTime = start_time;
  s->Time = time;
  s->Hash = hash::HashStr(title);
  // The step holds just the hash, so the title is sent separately, even when there is no collector
  // to take the step.
  sink.SendHashText(pack::TEXT_MESSAGE, s->Hash, title);
  s->Value = stringutil::ParseInt32(value);
  if (cut >= 1) {
    // Trimmed first, so padding does not use up the cut: with a cut of 5, "  hello world" gives
    // "hello".
    s->Desc = stringutil::TruncateRune(stringutil::TrimEmptyView(desc), cut);
  } else {
    s->Desc.assign(desc);
  }
  if (ctx.Profile == nullptr) return;
  if (heavy) {
    ctx.Profile->AddHeavy(std::move(s));
  } else {
    ctx.Profile->Add(std::move(s));
  }
}

}  // namespace vondle::trace
