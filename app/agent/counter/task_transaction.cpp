/*
 * Turns one tick's drained hit bucket into the service figures of the pack, then into hit-map
 * events and the hit map itself. process guards run, which works in a fixed order: totals,
 * callers, rates, events, percentiles, hit map. The order matters: active counts are added to the
 * entries the caller drain made, the percentiles start from the response time set with the rates,
 * and the hit map is moved out of the bucket last. Only the samples of the average carry over
 * between ticks in this task.
 */
#include "app/agent/counter/task_transaction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/mathutil/mathutil.h"

namespace vondle::counter {

namespace {

// Float to int32 as the pack carries it: saturating, NaN as 0.
int32_t SatInt32(double v) noexcept {
  // NaN is the one value unequal to itself. It and values out of range must be caught before the
  // cast, which is undefined for them; the rest is truncated, so 12.9 gives 12.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// The pack's entry of a caller, made empty and added when missing.
template <class Map, class Key>
std::shared_ptr<pack::TxMeter> EntryOf(Map& m, const Key& key) {
  std::shared_ptr<pack::TxMeter> e = m.Get(key);
  if (e == nullptr) {
    e = std::make_shared<pack::TxMeter>();
    m.Put(key, e);
  }
  // The map and the caller share this entry, so what FillActx writes through the pointer shows in
  // the pack.
  return e;
}

pack::TxMeter FromBucket(const meter::BucketSimple& b) {
  pack::TxMeter m;
  m.Time = b.Timesum;
  m.Count = b.Count;
  m.Error = b.Error;
  return m;
}

// Up to kTxCallerMax callers of a drained table into a pack map.
template <class Map, class Table>
void FillCallers(Map& m, const Table& t) {
  int32_t n = 0;
  t.ForEach([&](const auto& key, const meter::BucketSimple& b) {
    // This skips one caller but does not end the walk; which 300 are kept follows the order of the
    // table.
    if (n >= kTxCallerMax) return;
    ++n;
    m.Put(key, std::make_shared<pack::TxMeter>(FromBucket(b)));
  });
}

// Up to kTxCallerMax active counts into the Actx of a pack map's entries.
template <class Map, class Table>
void FillActx(Map& m, const Table& t) {
  // Counts the active callers, not the entries of the map: 300 drained callers and 300 other
  // active ones can leave 600 entries.
  int32_t n = 0;
  t.ForEach([&](const auto& key, int32_t count) {
    if (n >= kTxCallerMax) return;
    ++n;
    EntryOf(m, key)->Actx = count;
  });
}

std::shared_ptr<pack::TxMeterMap> NewOidMap() {
  return std::make_shared<pack::TxMeterMap>(101, 0.75f);
}
std::shared_ptr<pack::PKindMeterMap> NewGroupMap() {
  return std::make_shared<pack::PKindMeterMap>(101, 0.75f);
}
std::shared_ptr<pack::POidMeterMap> NewPOidMap() {
  return std::make_shared<pack::POidMeterMap>(101, 0.75f);
}

}  // namespace

void TaskTransaction::Avg30::Put(int64_t key, Item v) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (e[i].first == key) {
      e[i].second = v;
      return;
    }
  }
  // Slot 0 holds the oldest sample: with six stored, the other five move down one slot and the new
  // one takes slot 5.
  if (n == kMax) {
    std::move(e.begin() + 1, e.end(), e.begin());
    --n;
  }
  e[n++] = {key, v};
}

TaskTransaction::TaskTransaction(meter::MeterService& service, meter::MeterActiveX& activex,
                                 data::Sink& sink, int16_t app_type,
                                 std::function<void()> update_poid)
    : service_(service),
      activex_(activex),
      sink_(sink),
      app_type_(app_type),
      update_poid_(std::move(update_poid)) {}

bool TaskTransaction::SendsHitMap(int16_t app_type) noexcept {
  switch (app_type) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 10:
      return true;
    default:
      return false;
  }
}

void TaskTransaction::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  try {
    run(cfg, p);
  } catch (const std::exception& e) {
    logutil::Println("KX391", "process Recover", e.what());
  } catch (...) {
    logutil::Println("KX391", "process Recover", "unknown fault");
  }
}

void TaskTransaction::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  // Returns before the drain, so a disabled tick takes nothing from the meters and adds no sample
  // to the average.
  if (!cfg.ConfCounter.CounterEnabledTranx) {
    if (log) logutil::Println("KX391-01", "Disable counter, tran x");
    return;
  }
  if (log) logutil::Println("KX391-02", "Start counter, tran x");

  // The drained bucket is ours alone from here on: no writer reaches it.
  const std::unique_ptr<meter::HitBucket> bk = service_.GetAndResetBucket();

  p.ServiceCount = bk->Count;
  // Guards the divisions below; without transactions these fields keep what the pack came with.
  if (bk->Count > 0) {
    p.ServiceTime = bk->Timesum;
    p.ServiceError = bk->Error;
    p.ApdexSatisfied = bk->CountSatisfied;
    p.ApdexTolerated = bk->CountTolerated;
    p.ApdexTotal = bk->CountTotal;
    const auto count = static_cast<float>(bk->Count);
    p.TxDbcTime = static_cast<float>(bk->DbcSum) / count;
    p.TxSqlTime = static_cast<float>(bk->SqlSum) / count;
    p.TxHttpcTime = static_cast<float>(bk->HttpcSum) / count;
  }

  if (cfg.TxCallerMeterEnabled) txCallerMeter(p);
  // Must follow txCallerMeter, which can replace the maps and TxcallerUnknown and would then wipe
  // the active counts.
  if (cfg.ActxMeterEnabled) txCallerActxMeter(p);

  int64_t arrival = 0;
  const int64_t interval = p.CollectIntervalMs;
  if (interval >= 1) {
    arrival = service_.TakeArrival();
    // 50 arrivals in 5000 ms give 10 per second.
    p.ArrivalRate = static_cast<float>(arrival) * 1000.0f / static_cast<float>(interval);
    if (cfg.TpsAvg30Enabled) {
      Item item{0, 0};
      if (bk->Count > 0) {
        item.tps = 1000.0 * bk->Count / static_cast<double>(interval);
        item.rtime = static_cast<double>(bk->Timesum) / bk->Count;
      }
      // An idle tick is stored as 0 and 0 and lowers both means. The sample goes in before calc so
      // that this tick counts: with 5 s ticks the mean covers the six samples from 25 s ago to
      // now, with 10 s ticks the four from 30 s ago.
      avg30_.Put(p.Time, item);
      calc(p, p.Time - kAvg30SpanMs);
    } else if (bk->Count > 0) {
      p.Tps = static_cast<float>(1000.0 * bk->Count / static_cast<double>(interval));
      p.RespTime = SatInt32(static_cast<double>(bk->Timesum) / bk->Count);
    } else {
      p.Tps = 0;
      p.RespTime = 0;
    }
  }

  if (cfg.DebugTxCounterEnabled) {
    logutil::Printf("KX391-03",
                    "No Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, %f, "
                    "tps=%f, resp=%d",
                    p.ServiceCount, p.ServiceTime, p.ApdexSatisfied, p.ApdexTolerated, p.ApdexTotal,
                    arrival, p.ArrivalRate, p.Tps, p.RespTime);
  }

  // The run starts of the checks live on the meter, so a condition held
  // over several ticks gives its event although the bucket is new each tick.
  if (cfg.HitMapHorizEventEnabled) {
    if (auto ev = service_.ProcessHorizontalEvent(*bk)) sink_.SendEvent(std::move(ev));
  }
  if (cfg.HitMapVerEventEnabled) {
    if (auto ev = service_.ProcessVerticalEvent(*bk)) sink_.SendEvent(std::move(ev));
  }

  // With averaging on this can be the 30-second mean, while the deviation below comes from this
  // tick's bucket alone.
  const int32_t resp_time = p.RespTime;
  const double std_dev = mathutil::GetStandardDeviation(bk->Count, bk->Timesum, bk->TimeSqrSum);
  p.Resp90 = SatInt32(mathutil::GetPct90(resp_time, std_dev));
  p.Resp95 = SatInt32(mathutil::GetPct95(resp_time, std_dev));
  p.TimeSqrSum = bk->TimeSqrSum;

  if (SendsHitMap(app_type_) && bk->Hitmap != nullptr) {
    // The sink takes ownership, so the map leaves the bucket here; time and identity come from the
    // pack so that both match.
    std::unique_ptr<pack::HitMapPack1> hm = std::move(bk->Hitmap);
    hm->Time = p.Time;
    hm->Pcode = p.Pcode;
    hm->Oid = p.Oid;
    hm->Okind = cfg.OKIND;
    hm->Onode = cfg.ONODE;
    sink_.Send(std::move(hm));
  }
}

void TaskTransaction::calc(pack::CounterPack1& p, int64_t from) const {
  double tps = 0;
  double rtime = 0;
  int n = 0;
  for (size_t i = 0; i < avg30_.n; ++i) {
    if (avg30_.e[i].first < from) continue;
    tps += avg30_.e[i].second.tps;
    rtime += avg30_.e[i].second.rtime;
    ++n;
  }
  if (n == 0) {
    p.Tps = 0;
    p.RespTime = 0;
    return;
  }
  // Each tick weighs the same whatever its transaction count: samples of 4 tps at 100 ms and 2 tps
  // at 50 ms give 3 tps and 75 ms.
  p.Tps = static_cast<float>(tps / n);
  p.RespTime = SatInt32(rtime / n);
}

void TaskTransaction::txCallerMeter(pack::CounterPack1& p) {
  // The copy and the reset are one step: a transaction ending meanwhile
  // lands in the fresh tables and counts in the next tick.
  const meter::CallerStat stat = service_.ResetStat();
  // An absent or empty table leaves the pack's map as it was; txCallerActxMeter makes one if it is
  // null and callers are active.
  if (stat.StatByOID != nullptr && !stat.StatByOID->Empty()) {
    auto m = NewOidMap();
    FillCallers(*m, *stat.StatByOID);
    p.TxcallerOidMeter = std::move(m);
  }
  if (stat.StatByPKIND != nullptr && !stat.StatByPKIND->Empty()) {
    auto m = NewGroupMap();
    FillCallers(*m, *stat.StatByPKIND);
    p.TxcallerGroupMeter = std::move(m);
  }
  if (stat.StatByPOID != nullptr && !stat.StatByPOID->Empty()) {
    auto m = NewPOidMap();
    FillCallers(*m, *stat.StatByPOID);
    p.TxcallerPOidMeter = std::move(m);
  }
  p.TxcallerUnknown = FromBucket(stat.Unknown);
  if (update_poid_) update_poid_();
}

void TaskTransaction::txCallerActxMeter(pack::CounterPack1& p) {
  const meter::MeterActiveX& ax = activex_;
  if (!ax.StatByOid().Empty()) {
    if (p.TxcallerOidMeter == nullptr) p.TxcallerOidMeter = NewOidMap();
    FillActx(*p.TxcallerOidMeter, ax.StatByOid());
  }
  if (!ax.StatByGroup().Empty()) {
    if (p.TxcallerGroupMeter == nullptr) p.TxcallerGroupMeter = NewGroupMap();
    FillActx(*p.TxcallerGroupMeter, ax.StatByGroup());
  }
  if (!ax.StatByPOid().Empty()) {
    if (p.TxcallerPOidMeter == nullptr) p.TxcallerPOidMeter = NewPOidMap();
    FillActx(*p.TxcallerPOidMeter, ax.StatByPOid());
  }
  // With the caller meter switched off the optional may still be empty, and writing through it
  // would be undefined.
  if (!p.TxcallerUnknown.has_value()) p.TxcallerUnknown = pack::TxMeter{};
  p.TxcallerUnknown->Actx = ax.Unknown();
}

}  // namespace vondle::counter
