// The state of one transaction, the pool that recycles it and the handle in
// which it travels.
//
// A context lives from its start pack until the profile worker has sent its
// profile. It is shared (std::shared_ptr) so that the open-transaction table
// and a reader that looked it up (GetContext) may both hold it; it goes back
// to its pool only through a PooledContext handle, and only when that handle
// holds the last reference: a context still held anywhere is never cleared
// or reused. Every way a context leaves (the end, eviction, an ignored
// method, a static end, a full queue, a fault in a handler) destroys its
// handle and so returns it.
//
// Clear keeps the texts' capacity and, when the collecting mode is the one
// configured now, the step collector (Reset to the current limits); another
// mode makes a new collector. The extra-field map is kept and emptied when
// the context alone holds it, and let go otherwise (a record handed on may
// still read it).
//
// Thread safety: a context has no lock of its own. While it is open it is
// read and changed only under the tracer's context lock; after it leaves the
// table it belongs to whoever holds its handle. The pool is safe from any
// thread; clearing runs outside its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/data/sink.h"
#include "app/agent/stat/stat_error.h"
#include "app/agent/trace/collector_owner.h"
#include "app/agent/trace/profile_collector.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/lang/value/value.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::trace {

// Error levels of a transaction.
inline constexpr uint8_t ERROR_LEVEL_NONE = 0;
inline constexpr uint8_t ERROR_LEVEL_BIZ = 10;
inline constexpr uint8_t ERROR_LEVEL_ERROR = 20;

// The inherited CollectorOwner fields are Txid, StartTime, ServiceName and
// the SQL, fetch, HTTP-call and connection counters.
class TraceContext final : public CollectorOwner {
 public:
  TraceContext() = default;
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  // Static content, or a transaction the ignore rule matched: not measured
  // at its end, never profiled.
  bool IsStaticContents = false;
  int64_t ProfileSeq = 0;  // the record's Txid
  int32_t Pid = 0;
  int64_t ThreadId = 0;

  ProfileCollectorPtr Profile;  // never null while the context is in use

  int64_t StartCpu = 0;
  int64_t StartMalloc = 0;
  int64_t EndCpu = 0;     // -1: unknown
  int64_t EndMalloc = 0;  // -1: unknown
  // StartTime (inherited): the profiler's start time while open; at the end
  // EndTime - Elapsed.
  int64_t EndTime = 0;  // agent clock at the end
  int32_t Elapsed = 0;
  int32_t Status = 0;

  int32_t ServiceHash = 0;
  urlutil::URLPtr ServiceURL;
  int32_t RemoteIp = 0;  // first octet in the top byte; 0: not IPv4

  bool ErrorStep = false;
  int64_t Error = 0;
  uint8_t ErrorLevel = ERROR_LEVEL_NONE;
  std::optional<stat::ErrorThrowable> Thr;

  std::string HttpMethod;  // upper case
  std::string HttpHost;
  int32_t HttpHostHash = 0;

  int32_t FetchCount = 0;
  int64_t FetchTime = 0;
  int32_t ExecutedSqlhash = 0;
  int32_t ActiveSqlhash = 0;
  int32_t ActiveDbc = 0;

  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  std::string UserAgentString;
  int32_t Referer = 0;
  urlutil::URLPtr RefererURL;
  std::string Login;

  int32_t ProfileActive = 0;  // active-stack dumps taken while it ran

  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;
  int32_t McallerUrlHash = 0;
  int32_t McallerOid = 0;
  int32_t McallerOkind = 0;
  int64_t McallerStepId = 0;

  std::shared_ptr<value::MapValue> Fields;  // null until the first extra field
  std::string OriginURL;
  std::string AppCtx;

  // Fields, made empty first when there is none.
  const std::shared_ptr<value::MapValue>& ExtraFields();
  void SetExtraField(std::string_view key, value::ValuePtr v);
  void SetExtraFieldString(std::string_view key, std::string text);
  // Null when absent.
  value::ValuePtr GetExtraField(std::string_view key) const;
  // System clock minus StartTime, in ms.
  int64_t GetElapsedTime(const dateutil::Clock& clock) const;

  // Every field back to zero or empty, and a collector of the mode that
  // `conf` configures (the present one reset, or a new one).
  void Clear(const TracerConfig& conf, const CollectorPeers& peers);

  // The collecting mode of Profile.
  int32_t ProfileMode() const noexcept { return profile_mode_; }

 private:
  friend class TraceContextPool;
  int32_t profile_mode_ = 0;
};

class TraceContextPool;

// Owns one reference to a context and gives it back to its pool when
// destroyed (see the file comment). Move-only. REQUIRES: the pool outlives
// every handle it made.
class PooledContext {
 public:
  PooledContext() = default;
  PooledContext(std::shared_ptr<TraceContext> ctx, TraceContextPool* pool) noexcept
      : ctx_(std::move(ctx)), pool_(pool) {}
  PooledContext(PooledContext&& o) noexcept : ctx_(std::move(o.ctx_)), pool_(o.pool_) {}
  PooledContext& operator=(PooledContext&& o) noexcept {
    if (this != &o) {
      reset();
      ctx_ = std::move(o.ctx_);
      pool_ = o.pool_;
    }
    return *this;
  }
  PooledContext(const PooledContext&) = delete;
  PooledContext& operator=(const PooledContext&) = delete;
  ~PooledContext() { reset(); }

  TraceContext* get() const noexcept { return ctx_.get(); }
  TraceContext* operator->() const noexcept { return ctx_.get(); }
  TraceContext& operator*() const noexcept { return *ctx_; }
  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  bool operator==(std::nullptr_t) const noexcept { return ctx_ == nullptr; }
  const std::shared_ptr<TraceContext>& shared() const noexcept { return ctx_; }
  TraceContextPool* pool() const noexcept { return pool_; }

  // Gives up the reference without returning the context (the caller keeps
  // it, for instance in the table).
  std::shared_ptr<TraceContext> release() noexcept { return std::move(ctx_); }
  // Returns the context now (CloseTraceContext).
  void reset() noexcept;

 private:
  std::shared_ptr<TraceContext> ctx_;
  TraceContextPool* pool_ = nullptr;
};

// ctxPool: cleared contexts waiting for a transaction.
class TraceContextPool {
 public:
  // The peers the shipping collectors (large, split) need; asked only when a
  // collector of such a mode is made, so that their threads start only then.
  using PeersFn = std::function<CollectorPeers(int32_t mode)>;

  static constexpr size_t kMaxIdle = 1024;

  TraceContextPool(const TracerConfigSource& config, PeersFn peers, size_t max_idle = kMaxIdle);
  // Fixed peers (tests).
  TraceContextPool(const TracerConfigSource& config, const CollectorPeers& peers,
                   size_t max_idle = kMaxIdle);
  TraceContextPool(const TraceContextPool&) = delete;
  TraceContextPool& operator=(const TraceContextPool&) = delete;

  // A cleared context from the pool, or a new one when it is empty.
  PooledContext PoolTraceContext(const TracerConfig& conf);
  PooledContext PoolTraceContext() { return PoolTraceContext(*config_.GetTracerConfig()); }
  // A new, zeroed context with a collector of the mode of `conf`.
  std::shared_ptr<TraceContext> NewTraceContext(const TracerConfig& conf);
  // Nothing for a null context; otherwise, when `ctx` is the last reference,
  // Clear (with the configuration of now) and back into the pool (dropped
  // when the pool is full); when others still hold it, only this reference
  // goes.
  void CloseTraceContext(std::shared_ptr<TraceContext> ctx) noexcept;

  size_t IdleCount() const;
  // Contexts made by NewTraceContext so far.
  int64_t MadeCount() const;

  CollectorPeers PeersFor(int32_t mode) const { return peers_(mode); }

 private:
  const TracerConfigSource& config_;
  PeersFn peers_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TraceContext>> idle_;  // guarded by mu_
  int64_t made_ = 0;                                 // guarded by mu_
};

inline void PooledContext::reset() noexcept {
  if (ctx_ == nullptr) return;
  if (pool_ != nullptr) {
    pool_->CloseTraceContext(std::move(ctx_));
  } else {
    ctx_.reset();
  }
}

// Adds a message step to the context's collector: StartTime, Time, Hash =
// HashStr(title) (announced as a message title), Value = the value text as
// a decimal number (0 when it is not one) and Desc; a cut of 1 or more trims
// the description and cuts it to that many bytes. Heavy adds with AddHeavy.
// REQUIRES: the context lock held for an open context.
void addMessage(TraceContext& ctx, data::Sink& sink, int32_t start_time, int32_t time,
                std::string_view title, std::string_view value, std::string_view desc, int32_t cut,
                bool heavy);

}  // namespace vondle::trace
