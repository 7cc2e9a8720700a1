/*
 * Fills the active-transaction, HTTP-call and SQL parts of the counter pack, and sends separate
 * packs for real-time users and LLM usage. The active-transaction walk rebuilds the active meter,
 * from which the HTTP and SQL tasks later add running counts to their per-key maps. Those two
 * tasks drain their totals at each enabled run but fill the maps only when the clock has moved.
 * The LLM task keeps a running hourly total between ticks and reports it at quarter-hour
 * boundaries.
 */
#include "app/agent/counter/task_active.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/counter/task_guard.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/realtime_user_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::counter {

namespace {

// int16 counters as the pack carries them: they wrap.
void Inc16(int16_t& v) noexcept { v = static_cast<int16_t>(static_cast<uint16_t>(v) + 1u); }

// The pack's entry of a key, made empty and added when missing.
template <class Map>
auto EntryOf(Map& m, int32_t key) {
  // The entry may already hold the finished-call figures of the same key; reusing it puts running
  // and finished counts side by side.
  auto e = m.Get(key);
  if (e == nullptr) {
    e = std::make_shared<typename decltype(e)::element_type>();
    m.Put(key, e);
  }
  return e;
}

template <class Map>
std::shared_ptr<Map> NewPackMap() {
  return std::make_shared<Map>(101, 0.75f);
}

// Up to kActxPackMax running counts into the Actx of the entries.
template <class Map>
void FillActx(std::shared_ptr<Map>& m, const meter::CountTable& t, bool add) {
  // Returning before the map is made leaves the pack's map null when there is nothing to report.
  if (t.Size() == 0) return;
  if (m == nullptr) m = NewPackMap<Map>();
  int32_t n = 0;
  t.ForEach([&](int32_t key, int32_t count) {
    // This return leaves only the lambda: the walk goes on, but later keys are ignored. The limit
    // applies per call, so two calls on one map may add more than kActxPackMax keys between them.
    if (n >= kActxPackMax) return;
    ++n;
    auto e = EntryOf(*m, key);
    // With an Actx of 3 and a count of 2, add gives 5 and a plain set gives 2. The sum is unsigned
    // so that overflow wraps instead of being undefined.
    e->Actx =
        add ? static_cast<int32_t>(static_cast<uint32_t>(e->Actx) + static_cast<uint32_t>(count))
            : count;
  });
}

template <class Map>
void FillActs(std::shared_ptr<Map>& m, const meter::SliceTable& t) {
  if (t.Size() == 0) return;
  if (m == nullptr) m = NewPackMap<Map>();
  int32_t n = 0;
  t.ForEach([&](int32_t key, const meter::Slice& s) {
    if (n >= kActxPackMax) return;
    ++n;
    EntryOf(*m, key)->Acts.assign(s.begin(), s.end());
  });
}

}  // namespace

// ---- TaskActiveTranCount

bool TaskActiveTranCount::StartsPoller(int16_t app_type) noexcept {
  // Application types 4, 8, 21 and 23 run without the poller; every other type starts it.
  return !(app_type == 4 || app_type == 8 || app_type == 21 || app_type == 23);
}

TaskActiveTranCount::TaskActiveTranCount(trace::TraceContextManager& table,
                                         meter::MeterActiveX& activex, meter::MeterUsers& users,
                                         const dateutil::Clock& clock, int16_t app_type,
                                         const std::function<void()>& start_poller)
    : table_(table), activex_(activex), users_(users), clock_(clock) {
  // Decided once, at construction; an empty function is skipped, as calling it would throw.
  if (start_poller && StartsPoller(app_type)) start_poller();
}

void TaskActiveTranCount::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  try {
    run(cfg, p);
  } catch (const std::exception& e) {
    // No stack text: a C++ fault carries none.
    logutil::Println("KX311", "process Recover", e.what());
  } catch (...) {
    logutil::Println("KX311", "process Recover", "unknown fault");
  }
  // Ended after the walk whatever happened in it: RemoveLostContext feeds
  // TxPut, which takes ctxLock.
  std::vector<int64_t> lost;
  // Taking the ids out first leaves lost_ empty during the removals. A fault halfway through the
  // walk still lets the ids gathered before it be removed.
  lost.swap(lost_);
  for (int64_t txid : lost) {
    // Guarded one by one, so that a failed removal does not keep the remaining ids from being
    // tried.
    Guard("KX311", "process Recover", [&] { table_.RemoveLostContext(txid); });
  }
  lost.clear();
  // Hands the emptied vector back so that its capacity serves the next tick.
  lost_.swap(lost);
}

void TaskActiveTranCount::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledAct) {
    // While this counter is off, lost transactions are not looked for either, since the same walk
    // finds them.
    if (log) logutil::Println("KX311-01", "Disable counter, active tran count");
    return;
  }
  if (log) logutil::Println("KX311-02", "Start counter, active tran count");

  p.ActSvcSlice.assign(3, 0);
  const bool actx = cfg.ActxMeterEnabled;
  // Must precede the walk, which adds the open transactions afresh.
  if (actx) activex_.ReInit();

  // 64-bit comparison: a start far in the past must not wrap into the
  // normal bands and stay open for ever.
  const int64_t lost_time = cfg.TraceActiveTransactionLostTime;
  const int64_t slow = cfg.TraceActiveTransactionSlowTime;
  const int64_t very_slow = cfg.TraceActiveTransactionVerySlowTime;
  const int64_t now = clock_.SystemNow();
  int32_t count = 0;
  lost_.clear();
  table_.ForEachOpen([&](const trace::TraceContext& c) {
    const int64_t elapsed =
        static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(c.StartTime));
    // With limits of 3000 slow, 8000 very slow and 300000 lost, 2999 ms falls in slot 0, 3000 in
    // slot 1, 8000 in slot 2, and 300001 is lost.
    if (elapsed > lost_time) {
      lost_.push_back(c.ProfileSeq);
    } else if (elapsed < slow) {
      Inc16(p.ActSvcSlice[0]);
    } else if (elapsed < very_slow) {
      Inc16(p.ActSvcSlice[1]);
    } else {
      Inc16(p.ActSvcSlice[2]);
    }
    // Lost transactions are counted here too, though they enter no band, so ActSvcCount can exceed
    // the sum of the three slots.
    count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
    if (c.WClientId != 0) users_.AddActiveMeterUsers(c.WClientId);
    if (actx) {
      activex_.AddTx(c.McallerPcode, c.McallerOkind, c.McallerOid);
      // The context carries no running HTTP call yet; its running SQL
      // statement counts under its connection.
      if (c.ActiveDbc != 0) activex_.AddSql(c.ActiveDbc);
    }
  });
  // Set only after a complete walk; a fault leaves the earlier value in the pack.
  p.ActSvcCount = count;
}

// ---- TaskRealtimeUser

TaskRealtimeUser::TaskRealtimeUser(meter::MeterUsers& users, data::Sink& sink)
    : users_(users), sink_(sink) {
  // The sketch is discarded; what remains of this call is that idle ids have been dropped from the
  // table.
  Guard("KX362", "NewTaskRealtimeUser Recover", [&] { (void)users_.GetRealtimeUsers(); });
}

void TaskRealtimeUser::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX361", "process Recover", [&] {
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.RealtimeUserEnabled) {
      if (log) logutil::Println("KX361-02", "Disable RealtimeUserEnabled");
      return;
    }
    if (!cfg.ConfCounter.CounterEnabledUser) {
      if (log) logutil::Println("KX361-01", "Disable counter, user");
      return;
    }
    if (log) logutil::Println("KX361-03", "Start counter, user");
    std::unique_ptr<hll::HyperLogLog> h = users_.GetRealtimeUsers();
    // Null means a fault already logged by the meter, so this tick sends no user pack. An empty
    // sketch is still sent.
    if (h == nullptr) return;
    auto u = std::make_unique<pack::RealtimeUserPack>();
    u->Time = p.Time;
    u->Logbits = h->GetBytes();
    sink_.Send(std::move(u));
  });
}

// ---- TaskHttpc

TaskHttpc::TaskHttpc(meter::MeterHTTPC& httpc, meter::MeterActiveX& activex,
                     const dateutil::Clock& clock)
    : httpc_(httpc), activex_(activex), clock_(clock) {}

void TaskHttpc::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX341", "process Recover", [&] { run(cfg, p); });
}

void TaskHttpc::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledHttpc) {
    if (log) logutil::Println("KX341-01", "Disable counter, httpc");
    return;
  }
  if (log) logutil::Println("KX341-02", "Start counter, httpc");
  const meter::HTTPCBucket b = httpc_.GetBucketReset();
  p.HttpcTime = b.Time;
  p.HttpcCount = b.Count;
  p.HttpcError = b.Error;
  const int64_t now = clock_.SystemNow();
  // A second run within the same millisecond skips the per-host part. The host table is then not
  // drained, and its figures wait for a later run.
  if (now != stime_) {
    stime_ = now;
    // This step replaces the pack's map, so it must come before httpcActxMeter, which adds to
    // whatever map is there.
    if (cfg.HttpcHostMeterEnabled) httpcMeter(p);
    if (cfg.ActxMeterEnabled) httpcActxMeter(p);
  }
}

void TaskHttpc::httpcMeter(pack::CounterPack1& p) {
  const std::unique_ptr<meter::HttpcStat> old = httpc_.ResetStat();
  if (old == nullptr || old->Size() == 0) return;
  p.HttpcMeter = NewPackMap<pack::HttpcMeterMap>();
  int32_t n = 0;
  old->ForEach([&](int32_t host, const meter::HTTPCBucket& b) {
    // Hosts past the limit are dropped for good, because the table has already been taken from the
    // meter.
    if (n >= kMeterPackMax) return;
    ++n;
    auto m = std::make_shared<pack::HttpcMeter>();
    m->Time = b.Time;
    m->Count = b.Count;
    m->Error = b.Error;
    p.HttpcMeter->Put(host, std::move(m));
  });
}

void TaskHttpc::httpcActxMeter(pack::CounterPack1& p) {
  // The agent's own counts are set first and the external ones added after: 2 running here and 3
  // external give 5. In the opposite order the set would overwrite the external share.
  FillActx(p.HttpcMeter, activex_.StatHttpc(), false);
  FillActs(p.HttpcMeter, activex_.StatSliceHttpc());
  const meter::ExtHttpc ext = activex_.GetExtHttpcAndReset();
  if (ext.ExtStatHttpc != nullptr) FillActx(p.HttpcMeter, *ext.ExtStatHttpc, true);
  if (ext.ExtStatSliceHttpc != nullptr) FillActs(p.HttpcMeter, *ext.ExtStatSliceHttpc);
}

// ---- TaskSql

TaskSql::TaskSql(meter::MeterSQL& sql, meter::MeterActiveX& activex, const dateutil::Clock& clock)
    : sql_(sql), activex_(activex), clock_(clock) {}

void TaskSql::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX371", "process Recover", [&] { run(cfg, p); });
}

void TaskSql::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledSql) {
    if (log) logutil::Println("KX371-01", "Disable counter, sql");
    return;
  }
  if (log) logutil::Println("KX371-02", "Start counter, sql");
  const meter::SQLBucket b = sql_.GetBucketReset();
  p.SqlTime = b.Time;
  p.SqlCount = b.Count;
  p.SqlError = b.Error;
  p.SqlFetchCount = b.FetchCount;
  p.SqlFetchTime = b.FetchTime;
  const int64_t now = clock_.SystemNow();
  if (now != stime_) {
    stime_ = now;
    // As with HTTP calls, the map is replaced here and extended by sqlActxMeter, so the order
    // matters.
    if (cfg.SqlDbcMeterEnabled) sqlMeter(p);
    if (cfg.ActxMeterEnabled) sqlActxMeter(p);
  }
}

void TaskSql::sqlMeter(pack::CounterPack1& p) {
  const std::unique_ptr<meter::SqlStat> old = sql_.ResetStat();
  if (old == nullptr || old->Size() == 0) return;
  p.SqlMeter = NewPackMap<pack::SqlMeterMap>();
  int32_t n = 0;
  old->ForEach([&](int32_t dbc, const meter::SQLBucket& b) {
    if (n >= kMeterPackMax) return;
    ++n;
    auto m = std::make_shared<pack::SqlMeter>();
    m->Time = b.Time;
    m->Count = b.Count;
    m->Error = b.Error;
    m->FetchCount = b.FetchCount;
    m->FetchTime = b.FetchTime;
    p.SqlMeter->Put(dbc, std::move(m));
  });
}

void TaskSql::sqlActxMeter(pack::CounterPack1& p) {
  // Keys are connections, as in sqlMeter, so a connection with both finished and running
  // statements gets one entry.
  FillActx(p.SqlMeter, activex_.StatSql(), false);
}

// ---- TaskAppCtxStat

void TaskAppCtxStat::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX314-01", "TaskAppCtxStat.process Error", [&] {
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.AppContextEnabled) {
      if (log) logutil::Println("KX314-02", "Disable AppContext");
      return;
    }
    if (log) logutil::Println("KX314-02", "Start AppContext");
    // Works on the pack's time, not the system clock; the pack itself is not changed.
    collector_.Process(p.Time);
    if (log)
      logutil::Println("KX314-03", gofmt::Sprintf("AppCtxStat processed at time=%d", p.Time));
  });
}

// ---- TaskLLM

inline constexpr int64_t kHourMs = 3600000;
inline constexpr int64_t kQuarterMs = 900000;

void TaskLLM::process(const agentconfig::Config&, pack::CounterPack1& p) {
  Guard("KX140201", " TaskLLM Recover ", [&] { run(p); });
}

namespace {
// Rounds down for negative times too, where C++ division rounds towards zero: -1 with a unit of
// 900000 gives -900000, not 0.
int64_t FloorTo(int64_t v, int64_t unit) noexcept {
  int64_t q = v / unit;
  if (v % unit != 0 && v < 0) --q;
  return q * unit;
}
}  // namespace

void TaskLLM::run(pack::CounterPack1& p) {
  const int64_t now = p.Time;
  const meter::LLMBucket b = llm_.GetBucketReset();
  // Added before the boundary checks, so what was counted up to this tick belongs to the hour that
  // is closing.
  current_count_ =
      static_cast<int64_t>(static_cast<uint64_t>(current_count_) + static_cast<uint64_t>(b.Count));
  const int64_t hour_start = FloorTo(now, kHourMs);
  if (current_hour_start_ == 0) current_hour_start_ = hour_start;
  // Strictly later than now: 899999 gives 900000, while 900000 gives 1800000. The first run
  // therefore arms the timer without sending.
  const int64_t boundary = FloorTo(now, kQuarterMs) + kQuarterMs;
  if (next_15min_time_ == 0) next_15min_time_ = boundary;
  // The clock went back past the armed quarter: waiting for it would stall
  // the packs (and the hour's restart) for as long as the step.
  if (boundary < next_15min_time_) {
    next_15min_time_ = boundary;
    if (hour_start < current_hour_start_) current_hour_start_ = hour_start;
  }
  if (now >= next_15min_time_) {
    // Stamped with the armed boundary, not the current time. After a gap one pack goes out, not
    // one per missed quarter: armed at 900000 and run at 2800000, it sends for 900000 and arms
    // 3600000.
    send(p, current_count_, next_15min_time_);
    next_15min_time_ = boundary;
  }
  if (current_hour_start_ < hour_start) {
    // Reset after the send, because an hour's end is also a quarter's end and that pack must carry
    // the full hour's total.
    current_count_ = 0;
    current_hour_start_ = hour_start;
  }
}

void TaskLLM::send(const pack::CounterPack1& p, int64_t units, int64_t send_time) {
  auto t = std::make_unique<pack::TagCountPack>();
  t->Pcode = p.Pcode;
  t->Oid = p.Oid;
  t->Okind = p.Okind;
  t->Onode = p.Onode;
  t->Time = send_time;
  t->Category = "meter";
  t->PutTag("mtype", "LLM_TRANSACTION");
  t->PutTag("munit", "LLM_TRANSACTION");
  t->PutTag("mperiod", "900");
  t->PutTag("msize", "3600");
  // The running total since the hour began, not the quarter's increase: quarters with 10, 5 and 0
  // transactions report 10, 15 and 15.
  t->PutLong("units", units);
  sink_.SendTagCount(std::move(t), true);
}

}  // namespace vondle::counter
