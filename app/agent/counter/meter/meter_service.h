// The service meter: every finished transaction of a counter interval
// (counts, apdex, elapsed sums, the response-time hit map) and its callers,
// plus the transaction starts (arrivals). The transaction counter task
// drains it every tick and runs the hit-map alert checks on the drained
// bucket.
//
// Intervals: Add lands in the current HitBucket; GetAndResetBucket swaps a
// fresh bucket in and returns the old one, so each transaction counts in
// exactly one interval. The caller tables are swapped out whole by ResetStat
// (which returns them): the copy and the reset are one step.
//
// Callers: a transaction without a caller object id counts in Unknown; one
// from the agent's own project (PCODE of the identity) in StatByOID by the
// caller's object id, with its database, SQL and HTTP-call times; one from
// another project in StatByPOID by (project, object id), with the elapsed
// time only; and either way, when tx_caller_meter_pkind_enabled, in
// StatByPKIND by (project, object kind). Each table keeps at most 307
// callers, the oldest evicted first.
//
// Alert checks: the start of a run of the vertical or horizontal condition
// is kept here, not in the bucket, because the bucket is replaced every tick
// while the condition must hold for hitmap_*_event_duration (30 s by
// default); the checks measure it on the monotonic clock.
//
// Thread safety: all members may be called from any thread. One mutex
// guards the bucket and the caller tables (held by each add, swap, reset and
// Clear; nothing outside the meter is called under it); the arrival count is
// an atomic; the alert checks' run starts have a mutex of their own. A
// drained bucket or table belongs to the caller alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/counter/meter/buckets.h"
#include "app/agent/counter/meter/meter_table.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/poid.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::meter {

// Error levels from this one up make a transaction an error (below it: none,
// or a business exception).
inline constexpr uint8_t kErrorLevelError = 20;

// One interval of finished transactions.
class HitBucket {
 public:
  // Every counter 0 and a fresh hit map.
  HitBucket() : Hitmap(pack::NewHitMapPack1()) {}
  // A deep copy (the hit map included).
  HitBucket(const HitBucket& o);
  HitBucket& operator=(const HitBucket&) = delete;

  std::unique_ptr<pack::HitMapPack1> Hitmap;  // never null while in a meter
  int32_t Count = 0;
  int32_t CountSatisfied = 0;
  int32_t CountTolerated = 0;
  int32_t CountTotal = 0;
  int64_t Timesum = 0;
  int64_t DbcSum = 0;
  int64_t SqlSum = 0;
  int64_t HttpcSum = 0;
  int32_t Error = 0;
  int64_t TimeSqrSum = 0;
  int32_t TimeMin = 0;  // 0: none yet
  int32_t TimeMax = 0;

  // Count + 1 (wrapping); the new count. The meter's lock covers it while
  // the bucket is current.
  int32_t GetAndIncrement() noexcept;
  // Zeroes Count, Timesum and Error and installs a fresh hit map.
  void Reset();
};

using OidTable = MeterTable<int32_t, BucketSimple>;
using PKindTable = MeterTable<lang::PKIND, BucketSimple>;
using POidTable = MeterTable<lang::POID, BucketSimple>;

// The caller tables of one interval, as ResetStat hands them over.
struct CallerStat {
  std::unique_ptr<OidTable> StatByOID;
  std::unique_ptr<PKindTable> StatByPKIND;
  std::unique_ptr<POidTable> StatByPOID;
  BucketSimple Unknown;
};

class MeterService {
 public:
  MeterService(const trace::TracerConfigSource& conf, const trace::IdentitySource& identity,
               const dateutil::Clock& clock, alert::HitMapAlert& alerts);
  MeterService(const MeterService&) = delete;
  MeterService& operator=(const MeterService&) = delete;

  // One finished transaction. Clamps a negative rec.Elapsed to 0 and sets
  // rec.Apdex (2 satisfied, 1 tolerated) for one without error. Takes one
  // configuration snapshot and, for a caller, one identity snapshot.
  void Add(service::TxRecord& rec, int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid);
  // The same with snapshots the caller already holds.
  void Add(const trace::TracerConfig& conf, int64_t own_pcode, service::TxRecord& rec,
           int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid);
  // A virtual transaction: its hit-map slot only (an error from level 20).
  void AddVirtualTx(const service::TxRecord& rec);

  // One accepted transaction start.
  void AddArrival() noexcept { arrival_.fetch_add(1, std::memory_order_relaxed); }
  // The starts since the last take, and 0 from now on.
  int64_t TakeArrival() noexcept { return arrival_.exchange(0, std::memory_order_relaxed); }
  int64_t GetArrival() const noexcept { return arrival_.load(std::memory_order_relaxed); }

  // The current bucket, replaced by a fresh one.
  std::unique_ptr<HitBucket> GetAndResetBucket();
  // A copy of the current bucket.
  HitBucket GetBucket() const;
  // The caller tables and Unknown, replaced by empty ones.
  CallerStat ResetStat();
  // A fresh bucket, empty caller tables and Unknown; the arrival count and
  // the alert checks' run starts stay.
  void Clear();

  // The alert checks, on a drained bucket; the event when one is due (and
  // its throttle lets it through).
  std::unique_ptr<pack::EventPack> ProcessVerticalEvent(const HitBucket& bk);
  std::unique_ptr<pack::EventPack> ProcessHorizontalEvent(const HitBucket& bk);

 private:
  void SwapStatLocked(CallerStat& other) noexcept;

  const trace::TracerConfigSource& conf_;
  const trace::IdentitySource& identity_;
  const dateutil::Clock& clock_;
  alert::HitMapAlert& alerts_;

  mutable std::mutex mu_;
  std::unique_ptr<HitBucket> bucket_;       // guarded by mu_
  std::unique_ptr<OidTable> stat_oid_;      // guarded by mu_
  std::unique_ptr<PKindTable> stat_pkind_;  // guarded by mu_
  std::unique_ptr<POidTable> stat_poid_;    // guarded by mu_
  BucketSimple unknown_;                    // guarded by mu_

  std::atomic<int64_t> arrival_{0};

  std::mutex event_mu_;
  // Steady time at which the current run of each condition began.
  std::optional<int64_t> ver_over_start_;    // guarded by event_mu_
  std::optional<int64_t> horiz_over_start_;  // guarded by event_mu_
};

// The process's service meter (never destroyed), made from the tracer seams.
MeterService& GetInstanceMeterService();

}  // namespace vondle::meter
