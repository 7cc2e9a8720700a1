// The counter tasks over the open-transaction table and the meters:
//
//   TaskActiveTranCount  running transactions by age band; ends lost ones;
//                        rebuilds the active-transaction meter
//   TaskRealtimeUser     the real-time user sketch, one pack every tick
//   TaskHttpc, TaskSql   the HTTP-call and SQL meters, per host and per
//                        connection, with the running counts
//   TaskAppCtxStat       the application-context statistics
//   TaskLLM              the quarter-hour LLM metering pack
//
// Each process reads its switches from the tick's snapshot, logs "Disable"
// or "Start" with _counter_log_enabled, and catches its own faults (the run
// is cut short and logged under the task's code).
//
// Lock order (TaskActiveTranCount): the walk runs under ctxLock and takes
// the users meter's lock inside it, ctxLock first as everywhere else; the
// active-transaction meter has no lock (it belongs to the counter thread).
// Lost transactions are only noted during the walk: they are ended through
// RemoveLostContext after ForEachOpen has returned, because that call feeds
// TxPut, which takes ctxLock itself.
//
// Per-host and per-connection tables: the meter swaps its table for an
// empty bounded one under its own lock (ResetStat), so every add lands in
// exactly one interval; at most 100 entries of the old table reach the
// pack, the rest are forgotten with it.
//
// Thread safety: process runs on the thread of the counter list (task.h);
// the tasks' own fields belong to that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_llm.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/counter/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/trace_context_manager.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::counter {

// Entries of a drained per-host or per-connection table that reach the pack.
inline constexpr int32_t kMeterPackMax = 100;
// Entries of each running-count table that reach the pack.
inline constexpr int32_t kActxPackMax = 300;

class TaskActiveTranCount final : public Task {
 public:
  // `start_poller` starts the active-stack poller; it is called here unless
  // the application type is 4, 8, 21 or 23 (empty: nothing to start).
  TaskActiveTranCount(trace::TraceContextManager& table, meter::MeterActiveX& activex,
                      meter::MeterUsers& users, const dateutil::Clock& clock, int16_t app_type,
                      const std::function<void()>& start_poller = {});
  TaskActiveTranCount(const TaskActiveTranCount&) = delete;
  TaskActiveTranCount& operator=(const TaskActiveTranCount&) = delete;

  std::string_view Name() const noexcept override { return "TaskActiveTranCount"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // Whether the constructor starts the active-stack poller for a type.
  static bool StartsPoller(int16_t app_type) noexcept;

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);

  trace::TraceContextManager& table_;
  meter::MeterActiveX& activex_;
  meter::MeterUsers& users_;
  const dateutil::Clock& clock_;
  std::vector<int64_t> lost_;  // reused each tick
};

class TaskRealtimeUser final : public Task {
 public:
  // Builds one sketch and drops it: its purge of expired users is the
  // only effect (a fault there is logged as KX362).
  TaskRealtimeUser(meter::MeterUsers& users, data::Sink& sink);

  std::string_view Name() const noexcept override { return "TaskRealtimeUser"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

 private:
  meter::MeterUsers& users_;
  data::Sink& sink_;
};

class TaskHttpc final : public Task {
 public:
  TaskHttpc(meter::MeterHTTPC& httpc, meter::MeterActiveX& activex, const dateutil::Clock& clock);

  std::string_view Name() const noexcept override { return "TaskHttpc"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // The per-host table (at most 100 hosts) into HttpcMeter; the meter keeps
  // an empty table.
  void httpcMeter(pack::CounterPack1& p);
  // The running calls per host (own and reported) into Actx and Acts.
  void httpcActxMeter(pack::CounterPack1& p);

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);

  meter::MeterHTTPC& httpc_;
  meter::MeterActiveX& activex_;
  const dateutil::Clock& clock_;
  int64_t stime_ = 0;
};

class TaskSql final : public Task {
 public:
  TaskSql(meter::MeterSQL& sql, meter::MeterActiveX& activex, const dateutil::Clock& clock);

  std::string_view Name() const noexcept override { return "TaskSql"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  void sqlMeter(pack::CounterPack1& p);
  void sqlActxMeter(pack::CounterPack1& p);

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);

  meter::MeterSQL& sql_;
  meter::MeterActiveX& activex_;
  const dateutil::Clock& clock_;
  int64_t stime_ = 0;
};

class TaskAppCtxStat final : public Task {
 public:
  explicit TaskAppCtxStat(appctx::AppCtxStatCollector& collector) : collector_(collector) {}

  std::string_view Name() const noexcept override { return "TaskAppCtxStat"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

 private:
  appctx::AppCtxStatCollector& collector_;
};

class TaskLLM final : public Task {
 public:
  TaskLLM(meter::MeterLLM& llm, data::Sink& sink) : llm_(llm), sink_(sink) {}

  std::string_view Name() const noexcept override { return "TaskLLM"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // The metering pack of `units` LLM transactions at `send_time`.
  void send(const pack::CounterPack1& p, int64_t units, int64_t send_time);

  int64_t currentCount() const noexcept { return current_count_; }
  int64_t currentHourStart() const noexcept { return current_hour_start_; }
  int64_t next15minTime() const noexcept { return next_15min_time_; }

 private:
  void run(pack::CounterPack1& p);

  meter::MeterLLM& llm_;
  data::Sink& sink_;
  int64_t current_count_ = 0;
  int64_t current_hour_start_ = 0;
  int64_t next_15min_time_ = 0;
};

}  // namespace vondle::counter
