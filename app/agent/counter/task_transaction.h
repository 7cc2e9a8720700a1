// TaskTransaction: the first counter task. Each tick it drains the service
// meter (one swap of the hit bucket) into the service figures of the
// CounterPack1: counts, errors, elapsed sums, apdex counts, the mean
// database, SQL and HTTP-call times, the arrival rate, throughput and mean
// response time (optionally as a 30-second average), the 90th and 95th
// percentile estimates and the per-caller meters. From the same drained
// bucket it sends the hit map (application types 2, 3, 4, 7, 8 and 10) and
// the hit-map alert events.
//
// Callers: the service meter's caller tables are taken and emptied in one
// step (ResetStat) and at most 300 callers of each reach the pack; the
// active counts of the active-transaction meter (gathered by the
// active-transaction task of the previous tick) are added as Actx, so a
// caller with only running transactions appears with Count 0.
//
// Rates need CollectIntervalMs of at least 1 ms; below that no rate is set
// and the arrival count is kept for the next tick.
//
// Lock order: no lock of this task is held while a meter or the sink is
// called; the meters take their own locks one at a time and release them
// before the sink is called. The identity renewal (UpdatePOID) runs after
// every meter lock has been released.
//
// Thread safety: process runs on the thread of the counter list (see
// task.h); avg30 is owned by that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/task.h"
#include "app/agent/data/sink.h"

namespace vondle::counter {

// Callers of one table that reach the pack.
inline constexpr int32_t kTxCallerMax = 300;
// The span of the 30-second average, ms.
inline constexpr int64_t kAvg30SpanMs = 30000;

class TaskTransaction final : public Task {
 public:
  // `update_poid` renews the agent's stored text of its own identity (the
  // open-transaction table's UpdatePOID); it runs after every caller drain.
  // `app_type` decides whether a hit map leaves.
  TaskTransaction(meter::MeterService& service, meter::MeterActiveX& activex, data::Sink& sink,
                  int16_t app_type, std::function<void()> update_poid = {});
  TaskTransaction(const TaskTransaction&) = delete;
  TaskTransaction& operator=(const TaskTransaction&) = delete;

  std::string_view Name() const noexcept override { return "TaskTransaction"; }
  // Catches its own faults (KX391); the bucket of a faulty run is lost.
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // Tps and RespTime of `p`: the means of the samples whose time is at or
  // after `from` (0 and 0 when there is none).
  void calc(pack::CounterPack1& p, int64_t from) const;
  // The service meter's caller tables into the pack's maps (at most 300
  // each) and TxcallerUnknown; the tables are emptied.
  void txCallerMeter(pack::CounterPack1& p);
  // The active counts of the active-transaction meter as Actx of the
  // callers' entries (made when missing, at most 300 per table).
  void txCallerActxMeter(pack::CounterPack1& p);

  // Whether a hit map leaves for an application type.
  static bool SendsHitMap(int16_t app_type) noexcept;

 private:
  struct Item {
    double tps;
    double rtime;
  };
  // The samples of the 30-second average: pack time -> Item in insertion
  // order, at most six (a seventh key evicts the oldest; a key put again
  // keeps its place).
  struct Avg30 {
    static constexpr size_t kMax = 6;
    std::array<std::pair<int64_t, Item>, kMax> e{};
    size_t n = 0;
    void Put(int64_t key, Item v) noexcept;
  };

  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);

  meter::MeterService& service_;
  meter::MeterActiveX& activex_;
  data::Sink& sink_;
  const int16_t app_type_;
  std::function<void()> update_poid_;

  Avg30 avg30_;
};

}  // namespace vondle::counter
