// TraceContextManager: the open-transaction table and the single entry
// through which every transaction pack enters the tracer.
//
// ctxTable maps transaction ids to open contexts in insertion order, bounded
// at tx_max_count (taken, with the initial capacity and load factor, when the
// manager is made): a start for a new id when the table is full first evicts
// the oldest open context, which is released without being ended or
// profiled. A start for an id already open replaces its context in place and
// returns the earlier one to the pool.
//
// TxPut takes one configuration snapshot and holds ctxLock for one pack; it
// dispatches by type: start (startTx), whole transaction (startEndTx), end
// (endTx), the step packs to the installed StepHandler (ignored without
// one); any other type is ignored. Ids dropped at their start (daemon URIs,
// "CLI" while CLI tracing is off, ignored methods) are remembered in a
// bounded set (kDroppedMax, oldest out): ContainsTxid reports them, so the
// dispatcher does not park their packs; their step packs reach the step
// handler at once without a context, and their end pack is dropped silently
// and forgets the id.
//
// Lock order: the dispatcher's lock, ctxLock, a collector, then the meter,
// table, cache, queue and pool locks. Nothing under ctxLock blocks: queue
// puts and sink calls never wait. ForEachOpen is the only way to walk the
// open contexts from outside; its callback runs under ctxLock and must not
// call TxPut (collect ids, act afterwards: RemoveLostContext calls TxPut).
//
// Connection-pool reports (AddDBConnPool) are summed per URL hash under a
// lock of their own; the first report after a drain schedules the next drain
// one second later (steady clock), which hands the sums to the
// connection-pool meter. The drain runs on the manager's timer thread
// (StartTimer) or, in tests, through DrainConnPoolIfDue.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/stat_general.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/step_handler.h"
#include "app/agent/trace/trace_context.h"
#include "app/agent/trace/tracer_config.h"
#include "app/agent/trace/tx_sink.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hmap/long_key_linked_map.h"

namespace vondle::trace {

// What the manager works with. Every pointer except profileQueue and steps
// must be set and outlive the manager.
struct TxPeers {
  const dateutil::Clock* clock = nullptr;
  data::Sink* sink = nullptr;
  const TracerConfigSource* config = nullptr;
  const IdentitySource* identity = nullptr;
  TraceContextPool* pool = nullptr;
  const ServiceURLPatternDetector* normalizer = nullptr;
  meter::MeterService* service = nullptr;
  meter::MeterUsers* users = nullptr;
  meter::MeterStatus* status = nullptr;
  meter::MeterConnPool* connPool = nullptr;
  stat::StatTranxStatus* statStatus = nullptr;
  appctx::AppCtxStatCollector* appCtx = nullptr;
  // Where ended contexts go; asked at each end (null: not made yet, the
  // context is released).
  std::function<ProfileQueue*()> profileQueue;
  // The step handlers; null: step packs are ignored.
  StepHandler* steps = nullptr;
};

// The caller key of an end or whole pack: "pcode,okind,oid" in base 32.
struct CallerKey {
  int64_t Pcode = 0;
  int32_t Okind = 0;
  int32_t Oid = 0;
};
// Each part trimmed and read with ToLong32; a missing part is 0; the second
// and third parts are truncated to 32 bits.
CallerKey ParseCallerKey(std::string_view text) noexcept;

// The client address as a big-endian 32-bit number: the first ","-separated
// part (untrimmed) when the text holds more than one; exactly four
// dot-separated parts, each a number of 0 to 255 (a part that is not a
// number counts as 0). Anything else, a part out of range included, gives 0.
int32_t ParseRemoteIp(std::string_view text) noexcept;

// The query part that the query rule appends to a service name (empty:
// none).
std::string MatchQueryString(std::string_view name, const urlutil::URL& url,
                             const std::vector<std::string>& urls,
                             const std::vector<std::string>& keys);

class TraceContextManager final : public TxSink {
 public:
  // Remembered ids of transactions dropped at their start.
  static constexpr int64_t kDroppedMax = 5000;
  // Delay between the first connection-pool report and its drain.
  static constexpr int64_t kConnPoolDrainMs = 1000;
  // Pools summed per drain: reports of further pools (a profiler flooding
  // distinct URLs) still leave as tag counts but are not summed, which keeps
  // each report's search and the list bounded.
  static constexpr size_t kConnPoolMax = 1000;

  explicit TraceContextManager(const TxPeers& peers);
  ~TraceContextManager() override;
  TraceContextManager(const TraceContextManager&) = delete;
  TraceContextManager& operator=(const TraceContextManager&) = delete;

  // ---- TxSink.
  void TxPut(const udp::UdpPackPtr& pack) override;
  bool ContainsTxid(int64_t txid) const override;
  void AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle) override;

  // The open context of a transaction, or null. Uses only the table's lock:
  // read the context's fields under ForEachOpen (ctxLock) instead while it
  // may still be open.
  std::shared_ptr<TraceContext> GetContext(int64_t txid) const;
  // Calls fn for each open context in table order, under ctxLock. fn must
  // not call TxPut (nor anything that does).
  void ForEachOpen(const std::function<void(const TraceContext&)>& fn) const;
  int64_t OpenCount() const { return ctxTable->Size(); }
  // Calls fn with the open context of one transaction, under ctxLock (it may
  // change the context, as a handler does); false when none is open. fn
  // must not call TxPut (nor anything that does).
  bool WithOpenContext(int64_t txid, const std::function<void(TraceContext&)>& fn);

  // Ends a transaction whose profiler went silent: a "Lost Connection"
  // message step, then an end with CPU and memory unknown (-1). Must not be
  // called under ctxLock.
  void RemoveLostContext(int64_t txid);

  // The tag-count pack of one pool report.
  void SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t active, int32_t idle);
  // The drain, when one is pending and its time has come; true when it ran.
  bool DrainConnPoolIfDue();

  // transferPoid = "pcode,okind,oid" of the agent's identity, in base 32.
  void UpdatePOID();
  std::string GetTransferPoid() const;

  // Installs the step handlers (null: step packs are ignored again). Takes
  // ctxLock, so it may run while packs flow. `steps` must outlive its use.
  void SetStepHandler(StepHandler* steps);

  // Every open context released and the table emptied (shutdown), under
  // ctxLock.
  void Clear();

  // The connection-pool drain thread. Stop is idempotent; the destructor
  // stops it.
  void StartTimer();
  void StopTimer();

 private:
  struct ConnPoolSum {
    int32_t Hash;
    int32_t Active;
    int32_t Idle;
  };

  // Handlers; REQUIRES: ctxLock held.
  void startTx(const TracerConfig& conf, const udp::UdpTxStartPack& p);
  void endTx(const TracerConfig& conf, const udp::UdpTxEndPack& p);
  void startEndTx(const TracerConfig& conf, const udp::UdpTxStartEndPack& p);
  void stepLocked(const TracerConfig& conf, const udp::UdpPackPtr& pack, int64_t txid);
  void putContextLocked(const TracerConfig& conf, int64_t txid, PooledContext ctx);
  void dropStartLocked(int64_t txid);
  // The common naming of a start and a whole pack; false when the method is
  // ignored (the context is then to be released).
  template <class P>
  bool nameLocked(const TracerConfig& conf, const P& p, TraceContext& ctx, bool whole);
  template <class P>
  void clientLocked(const TracerConfig& conf, const P& p, TraceContext& ctx);
  void recordLocked(const TracerConfig& conf, const TraceContext& ctx, service::TxRecord& rec);
  void toProfileQueueLocked(PooledContext ctx);
  void timerLoop();

  const dateutil::Clock& clock_;
  data::Sink& sink_;
  const TracerConfigSource& config_;
  const IdentitySource& identity_;
  TraceContextPool& pool_;
  const ServiceURLPatternDetector& normalizer_;
  meter::MeterService& service_;
  meter::MeterUsers& users_;
  meter::MeterStatus& status_;
  meter::MeterConnPool& connPoolMeter_;
  stat::StatTranxStatus& statStatus_;
  appctx::AppCtxStatCollector& appCtx_;
  std::function<ProfileQueue*()> profileQueue_;

  mutable std::mutex ctxLock;
  StepHandler* steps_;  // guarded by ctxLock
  // Changed only under ctxLock; its own lock serves GetContext.
  std::shared_ptr<hmap::LongKeyLinkedMap<std::shared_ptr<TraceContext>>> ctxTable;
  int64_t maxCount_;
  // Ids dropped at their start; changed under ctxLock.
  hmap::LongKeyLinkedMap<bool> dropped_;

  std::mutex poolListLock;
  std::condition_variable poolListCv;
  std::vector<ConnPoolSum> connpools;  // guarded by poolListLock
  bool timer = false;                  // guarded by poolListLock: a drain is pending
  int64_t timerDue = 0;                // guarded by poolListLock; steady ms
  bool timerStop = false;              // guarded by poolListLock
  bool timerStarted = false;           // guarded by poolListLock

  mutable std::mutex poidLock;
  std::string transferPoid;  // guarded by poidLock

  std::thread timerThread;
};

// The process's manager (tcmLock: made on first use from ProcessSeams and
// the process's meters, tables, normaliser and pool; its timer started);
// never destroyed.
TraceContextManager& GetTraceContextManager();
// The process's context pool.
TraceContextPool& GetInstanceTraceContextPool();

}  // namespace vondle::trace
