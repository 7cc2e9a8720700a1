/*
 * Gathers finished transactions into one current bucket, splits them by caller into tables, and
 * hands over whole intervals by swapping pointers. Add classifies the transaction before it locks,
 * so mu_ covers just the counter updates and table lookups. The two event checks read a bucket
 * passed in by the caller and keep only the start of a run between calls, under event_mu_. They
 * have to be called repeatedly, because a condition is timed from one check to a later one.
 */
#include "app/agent/counter/meter/meter_service.h"

#include <algorithm>
#include <utility>

#include "app/agent/trace/seams.h"

namespace vondle::meter {

namespace {

void AddCaller(BucketSimple& b, int32_t elapsed, bool error) noexcept {
  WrapInc(b.Count);
  WrapAdd(b.Timesum, elapsed);
  if (error) WrapInc(b.Error);
}

}  // namespace

HitBucket::HitBucket(const HitBucket& o)
    : Hitmap(pack::NewHitMapPack1()),
      Count(o.Count),
      CountSatisfied(o.CountSatisfied),
      CountTolerated(o.CountTolerated),
      CountTotal(o.CountTotal),
      Timesum(o.Timesum),
      DbcSum(o.DbcSum),
      SqlSum(o.SqlSum),
      HttpcSum(o.HttpcSum),
      Error(o.Error),
      TimeSqrSum(o.TimeSqrSum),
      TimeMin(o.TimeMin),
      TimeMax(o.TimeMax) {
  // A source without a hit map gives a copy with an empty one, so the copy's Hitmap is set either
  // way.
  if (o.Hitmap != nullptr) {
    Hitmap->Hit = o.Hitmap->Hit;
    Hitmap->Error = o.Hitmap->Error;
  }
}

int32_t HitBucket::GetAndIncrement() noexcept {
  WrapInc(Count);
  return Count;
}

void HitBucket::Reset() {
  Count = 0;
  Timesum = 0;
  Error = 0;
  Hitmap = pack::NewHitMapPack1();
}

MeterService::MeterService(const trace::TracerConfigSource& conf,
                           const trace::IdentitySource& identity, const dateutil::Clock& clock,
                           alert::HitMapAlert& alerts)
    : conf_(conf),
      identity_(identity),
      clock_(clock),
      alerts_(alerts),
      bucket_(std::make_unique<HitBucket>()),
      stat_oid_(std::make_unique<OidTable>(kCallerMax)),
      stat_pkind_(std::make_unique<PKindTable>(kCallerMax)),
      stat_poid_(std::make_unique<POidTable>(kCallerMax)) {}

void MeterService::Add(service::TxRecord& rec, int64_t caller_pcode, int32_t caller_okind,
                       int32_t caller_oid) {
  const trace::TracerConfigPtr conf = conf_.GetTracerConfig();
  // The identity matters only for the caller split.
  int64_t own_pcode = 0;
  // Leaving own_pcode at 0 otherwise is harmless: the other overload returns before comparing it
  // when the split is off or the caller object id is 0.
  if (conf->TxCallerMeterEnabled && caller_oid != 0) own_pcode = identity_.GetIdentity()->PCODE;
  Add(*conf, own_pcode, rec, caller_pcode, caller_okind, caller_oid);
}

void MeterService::Add(const trace::TracerConfig& conf, int64_t own_pcode, service::TxRecord& rec,
                       int64_t caller_pcode, int32_t caller_okind, int32_t caller_oid) {
  // The clamp is written back to the record, so the caller sees the same elapsed time that the
  // sums and the hit map use.
  if (rec.Elapsed < 0) rec.Elapsed = 0;
  const int32_t elapsed = rec.Elapsed;
  const bool error = rec.ErrorLevel >= kErrorLevelError;
  bool satisfied = false;
  bool tolerated = false;
  // Both limits are inclusive. With ApdexTime 500 and ApdexTime4T 2000, an elapsed time of 500
  // scores 2, 501 scores 1, and 2001 leaves rec.Apdex as it came in, as does an error.
  if (!error) {
    if (elapsed <= conf.ApdexTime) {
      satisfied = true;
      rec.Apdex = 2;
    } else if (elapsed <= conf.ApdexTime4T) {
      tolerated = true;
      rec.Apdex = 1;
    }
  }
  // Widened before multiplying: 50000 squared is 2500000000, which does not fit in 32 bits.
  const int64_t sqr = int64_t{elapsed} * elapsed;

  std::lock_guard<std::mutex> l(mu_);
  HitBucket& b = *bucket_;
  b.GetAndIncrement();
  WrapAdd(b.Timesum, elapsed);
  WrapAdd(b.DbcSum, rec.DbcTime);
  WrapAdd(b.SqlSum, rec.SqlTime);
  WrapAdd(b.HttpcSum, rec.HttpcTime);
  WrapInc(b.CountTotal);
  if (error) {
    WrapInc(b.Error);
  } else if (satisfied) {
    WrapInc(b.CountSatisfied);
  } else if (tolerated) {
    WrapInc(b.CountTolerated);
  }
  WrapAdd(b.TimeSqrSum, sqr);
  if (elapsed > b.TimeMax) b.TimeMax = elapsed;
  // Without the test for 0, the initial value would be smaller than every positive time and would
  // never be replaced.
  if (b.TimeMin == 0 || b.TimeMin > elapsed) b.TimeMin = elapsed;
  b.Hitmap->Add(elapsed, error);

  if (!conf.TxCallerMeterEnabled) return;
  // Returning here also keeps a transaction without a caller out of the project and kind table.
  if (caller_oid == 0) {
    AddCaller(unknown_, elapsed, error);
    return;
  }
  if (caller_pcode == own_pcode) {
    BucketSimple& c = stat_oid_->Get(caller_oid);
    AddCaller(c, elapsed, error);
    WrapAdd(c.DbcSum, rec.DbcTime);
    WrapAdd(c.SqlSum, rec.SqlTime);
    WrapAdd(c.HttpcSum, rec.HttpcTime);
  } else {
    AddCaller(stat_poid_->Get(lang::POID(caller_pcode, caller_oid)), elapsed, error);
  }
  // This counts the same transaction a second time by another key, so totals of this table must
  // not be added to those of the other two.
  if (conf.TxCallerMeterPKindEnabled) {
    AddCaller(stat_pkind_->Get(lang::PKIND(caller_pcode, caller_okind)), elapsed, error);
  }
}

// Count and the time sums stay untouched, so the hit map can hold more hits than the bucket's
// Count.
void MeterService::AddVirtualTx(const service::TxRecord& rec) {
  const bool error = rec.ErrorLevel >= kErrorLevelError;
  std::lock_guard<std::mutex> l(mu_);
  // HitMapIndex puts a negative elapsed time (a profiler clock) in slot 0.
  bucket_->Hitmap->Add(rec.Elapsed, error);
}

std::unique_ptr<HitBucket> MeterService::GetAndResetBucket() {
  // Built before locking, so adds do not wait for the allocation, and a failed allocation leaves
  // the current bucket in place.
  auto fresh = std::make_unique<HitBucket>();
  std::lock_guard<std::mutex> l(mu_);
  std::swap(fresh, bucket_);
  return fresh;
}

HitBucket MeterService::GetBucket() const {
  std::lock_guard<std::mutex> l(mu_);
  // The copy is complete before the guard unlocks, so it cannot catch an add halfway.
  return HitBucket(*bucket_);
}

namespace {

CallerStat FreshCallerStat() {
  CallerStat fresh;
  fresh.StatByOID = std::make_unique<OidTable>(kCallerMax);
  fresh.StatByPKIND = std::make_unique<PKindTable>(kCallerMax);
  fresh.StatByPOID = std::make_unique<POidTable>(kCallerMax);
  return fresh;
}

}  // namespace

// The caller must hold mu_. After the swap, other owns the finished interval and the meter
// continues with what other held, so its tables must not be null.
void MeterService::SwapStatLocked(CallerStat& other) noexcept {
  std::swap(other.StatByOID, stat_oid_);
  std::swap(other.StatByPKIND, stat_pkind_);
  std::swap(other.StatByPOID, stat_poid_);
  std::swap(other.Unknown, unknown_);
}

CallerStat MeterService::ResetStat() {
  CallerStat stat = FreshCallerStat();
  std::lock_guard<std::mutex> l(mu_);
  SwapStatLocked(stat);
  return stat;
}

void MeterService::Clear() {
  auto bucket = std::make_unique<HitBucket>();
  CallerStat stat = FreshCallerStat();
  {
    // Bucket and tables change under one lock hold, so a concurrent Add falls wholly before or
    // wholly after the clear.
    std::lock_guard<std::mutex> l(mu_);
    std::swap(bucket, bucket_);
    SwapStatLocked(stat);
  }
  // The old bucket and tables are freed here, outside the lock.
}

std::unique_ptr<pack::EventPack> MeterService::ProcessVerticalEvent(const HitBucket& bk) {
  const trace::TracerConfigPtr conf = conf_.GetTracerConfig();
  int32_t c = 0;
  for (int i = pack::HITMAP_VERTICAL_INDEX; i < pack::HITMAP_LENGTH; ++i) {
    const auto s = static_cast<size_t>(i);
    // c counts occupied slots, not transactions: a slot with 1 hit weighs as much as one with
    // 1000.
    if (bk.Hitmap->Hit[s] > 0 && (!conf->HitMapVerEventErrorOnly || bk.Hitmap->Error[s] > 0)) ++c;
  }
  uint8_t level;
  {
    std::lock_guard<std::mutex> l(event_mu_);
    if (c < conf->HitMapVerEventWarningPercent) {
      ver_over_start_.reset();
      return nullptr;
    }
    const int64_t now = clock_.SteadyNow();
    // With a duration of 30000, a run first seen at 1000 returns nothing at 26000 (25000 elapsed)
    // and passes at 31000. One check below the warning limit in between starts the timing over.
    if (!ver_over_start_.has_value()) ver_over_start_ = now;
    if (now - *ver_over_start_ < conf->HitMapVerEventDuration) return nullptr;
    // Ending the run here makes a lasting condition wait a full duration again before the next
    // event.
    ver_over_start_.reset();
    level = c < conf->HitMapVerEventFatalPercent ? pack::WARNING : pack::FATAL;
  }
  return alerts_.HitMapVertical(c, level);
}

std::unique_ptr<pack::EventPack> MeterService::ProcessHorizontalEvent(const HitBucket& bk) {
  const trace::TracerConfigPtr conf = conf_.GetTracerConfig();
  // A negative base time is treated as 0, which starts the search at the slot for 0.
  const int base = pack::HitMapIndex(std::max(conf->HitMapHorizEventBasetime, 0));
  int found = -1;
  for (int i = base; i < pack::HITMAP_LENGTH; ++i) {
    const auto s = static_cast<size_t>(i);
    if (bk.Hitmap->Hit[s] > 0 && (!conf->HitMapHorizEventErrorOnly || bk.Hitmap->Error[s] > 0)) {
      // The lowest matching slot is enough. Later checks may find a different slot and still
      // continue the run; the event carries the slot of the last check.
      found = i;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> l(event_mu_);
    if (found < 0) {
      horiz_over_start_.reset();
      return nullptr;
    }
    const int64_t now = clock_.SteadyNow();
    if (!horiz_over_start_.has_value()) horiz_over_start_ = now;
    if (now - *horiz_over_start_ < conf->HitMapHorizEventDuration) return nullptr;
    horiz_over_start_.reset();
  }
  // Called after event_mu_ is released, so the lock is not held while the alert is built.
  return alerts_.HitMapHorizontal(pack::HitMapTime(found));
}

MeterService& GetInstanceMeterService() {
  // The meter stores references to these objects, so the seams must be set before the first call
  // and stay alive afterwards.
  static MeterService* const m = [] {
    const trace::TracerSeams& s = trace::ProcessSeams();
    return new MeterService(*s.config, *s.identity, *s.clock, alert::GetInstanceHitMapAlert());
  }();
  return *m;
}

}  // namespace vondle::meter
