// The step-split and virtual-transaction threads: they turn what the large
// and split-transaction collectors cut off a running transaction into packs,
// away from the threads that feed the collectors, and hand the packs on to
// the zip profile thread (whatever profile_zip_enabled says).
//
// ProfileStepThread: each StepSplit becomes a ProfileStepSplitPack (PCODE
// and OID of the identity, the chunk's time, Txid, Inx, its steps), which the
// server joins with the transaction's profile by id and chunk number.
//
// ProfileVirtualTxThread: each ChildTx becomes a ProfilePack of its own: a
// transaction record named after the child (the name announced as a service
// text first), its steps moved to count from the child's own start, its SQL,
// fetch, HTTP-call and connection sums, the parent's id as its caller (and
// as its trace id, without which the record does not carry the caller), and
// extra fields linking it to the parent ("ParentTxid", "TxType" "Virtual",
// "FirstStepIdx", "ParentElapsed", and the parent's non-zero counters as
// "ParentSqlCount" ...). It is counted in the service meter's hit map only
// (HitMapAdd) and is always sent.
//
// Each queue holds trace_txsplit_queue_size records (re-applied by Run). A
// record refused by a full queue is dropped, counted (Dropped) and logged
// under KX1301, at most once per log interval; the collector that shipped it
// goes on as if it had been taken.
//
// Process is one pass on a taken record; tests call it directly. The loops
// wait at most 1000 ms per take, so both notice the configuration's shutdown
// flag while idle ("KX211-09", "KX211-10"), and end on Stop.
//
// Thread safety: Add, Run, Dropped and the queues may be used from any
// thread; Process runs on one thread at a time (the loop's, once started).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/agent/data/sink.h"
#include "app/agent/trace/collector_owner.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/profile_collector.h"
#include "app/agent/trace/step_split.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/service/tx_record.h"

namespace vondle::trace {

// Where the threads hand their packs (the zip profile thread's Add).
using PackHandOff = std::function<void(pack::PackPtr)>;
// The service meter's hit-map add for a virtual transaction.
using HitMapAdd = std::function<void(const service::TxRecord&)>;

// How long a take waits before the loop looks at the shutdown flag again.
inline constexpr int64_t kSplitThreadWaitMs = 1000;

class ProfileStepThread final {
 public:
  ProfileStepThread(const TracerConfigSource& config, const IdentitySource& identity,
                    PackHandOff to_zip);
  ~ProfileStepThread();
  ProfileStepThread(const ProfileStepThread&) = delete;
  ProfileStepThread& operator=(const ProfileStepThread&) = delete;

  // Puts a chunk on the queue; false when the queue refused it.
  bool Add(int64_t time, int64_t txid, int64_t inx, std::vector<step::StepPtr> steps);
  // Configuration observer: the queue's capacity anew.
  void Run();
  // One pass on a taken record (null: nothing to do). Catches and logs
  // (KX1300) whatever the pass raises.
  void Process(StepSplitPtr rec);

  void Start();
  void Stop();

  int64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // The collectors put their chunks here directly. Its Failed callback is
  // the thread's own (counting the drop); do not replace it.
  StepSplitQueue Queue;

 private:
  void Loop();

  const TracerConfigSource& conf_;
  const IdentitySource& secuMaster;
  const PackHandOff to_zip_;
  std::atomic<int64_t> dropped_{0};

  std::mutex run_mu_;
  bool started_ = false;  // guarded by run_mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProfileVirtualTxThread final {
 public:
  ProfileVirtualTxThread(data::Sink& sink, const TracerConfigSource& config,
                         const IdentitySource& identity, PackHandOff to_zip,
                         HitMapAdd add_virtual_tx);
  ~ProfileVirtualTxThread();
  ProfileVirtualTxThread(const ProfileVirtualTxThread&) = delete;
  ProfileVirtualTxThread& operator=(const ProfileVirtualTxThread&) = delete;

  // Builds a ChildTx, copying the parent's counters as they stand, and puts
  // it on the queue; false when the queue refused it.
  bool Add(int64_t etime, std::string name, int64_t child_txid, int32_t child_start,
           int32_t child_elapsed, const CollectorOwner& parent, std::vector<step::StepPtr> steps);
  void Run();
  // One pass on a taken record (null: nothing to do). Catches and logs
  // (KX1302) whatever the pass raises.
  void Process(ChildTxPtr child);

  void Start();
  void Stop();

  int64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // The split collectors put their children here directly. Its Failed
  // callback is the thread's own; do not replace it.
  ChildTxQueue Queue;

 private:
  void Loop();
  void Build(ChildTx& c);

  data::Sink& sink_;
  const TracerConfigSource& conf_;
  const IdentitySource& secuMaster;
  const PackHandOff to_zip_;
  const HitMapAdd add_virtual_tx_;
  std::atomic<int64_t> dropped_{0};

  std::mutex run_mu_;
  bool started_ = false;  // guarded by run_mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process's threads: made on first use from ProcessSeams() (handing
// their packs to GetInstanceZipProfileThread, made at their first pack),
// registered as configuration observers "ProfileStepThread" and
// "ProfileVirtualTxThread", and started.
ProfileStepThread& GetInstanceProfileStepThread();
ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread();

// The hit-map add of the process's virtual-transaction thread (the service
// meter's AddVirtualTx). May be set at any time; until then virtual
// transactions are not counted in the hit map.
void SetProcessVirtualTxHitMap(HitMapAdd add);

// The peers a collector of this mode needs, from the process graph: the
// step-split queue for the large and split modes, the virtual-transaction
// queue for the split mode (each thread made and started on first use), the
// process sink and clock.
CollectorPeers ProcessCollectorPeers(int32_t mode);

}  // namespace vondle::trace
