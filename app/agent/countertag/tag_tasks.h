// The tag tasks that report the host and the meters:
//
//   TagTaskMetering   "metering" once at the first cycle, then at the first
//                     cycle whose time reaches each next 5-minute boundary
//                     of the agent clock (otype, subtype, ip, host_uuid,
//                     csp; mcore). A cycle earlier than the last metering
//                     pack (the agent clock went back) is due at once.
//   TagTaskTxStatus   "tx_status" every cycle while tx_status_meter_enabled:
//                     the status meter's class buckets (six fields, zeros
//                     when idle) and then k_count / k_time for each status
//                     code of its table, in the table's insertion order.
//   TagTaskTxGateway  "tx_gw" every cycle while tx_gw_meter_enabled: the
//                     gateway meter's bucket (nothing feeds it: zeros).
//   StubTagTask       a named task that drops its pack (a task whose maker
//                     was not given).
//
// Each drains its meter in one step under the meter's own lock, so an
// addition lands in the taken bucket or in the fresh one, never in both.
// Faults are caught and logged under the task's code (KX140101 metering,
// KX140301 the meters); the pack of a failed cycle is dropped.
//
// Thread safety: as task.h; the tag-counter thread alone calls process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent/countertag/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::meter {
class MeterStatus;
class MeterGateway;
}  // namespace vondle::meter

namespace vondle::countertag {

// The metering period: a pack at each boundary of this many milliseconds.
inline constexpr int64_t kMeteringPeriodMs = 300000;

// A variable of the process environment, or "" when it is not set.
using EnvLookup = std::function<std::string(std::string_view)>;
// The process environment (envutil).
EnvLookup ProcessEnv();

class StubTagTask final : public Task {
 public:
  explicit StubTagTask(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const noexcept override { return name_; }
  void process(const agentconfig::Config&, std::unique_ptr<pack::TagCountPack>) override {}

 private:
  std::string name_;
};

class TagTaskMetering final : public Task {
 public:
  struct Seams {
    data::Sink* sink = nullptr;
    const trace::IdentitySource* identity = nullptr;  // IP
    const dateutil::Clock* clock = nullptr;
    // The application type in decimal is the subtype without vondle.otype.
    int16_t app_type = 7;
    // The logical processors.
    std::function<int()> cpu_num;
    // The identity's metering id (host_uuid).
    std::function<std::string()> meter_ip;
    // vondle.otype, vondle.osubtype, CLOUD_PLATFORM; empty: ProcessEnv.
    EnvLookup env;
  };
  // sink, identity and clock must be set and outlive the task.
  explicit TagTaskMetering(Seams seams);

  std::string_view Name() const noexcept override { return "TagTaskMetering"; }
  void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) override;

  // Agent-clock milliseconds of the next due time; 0 = due at once.
  int64_t nextTime() const noexcept { return next_time_; }

 private:
  void run(std::unique_ptr<pack::TagCountPack> p);

  Seams seams_;
  int64_t next_time_ = 0;
  int64_t last_sent_ = 0;  // Time of the last metering pack
};

class TagTaskTxStatus final : public Task {
 public:
  TagTaskTxStatus(meter::MeterStatus& status, data::Sink& sink) : status_(status), sink_(sink) {}
  std::string_view Name() const noexcept override { return "TagTaskTxStatus"; }
  void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) override;

 private:
  meter::MeterStatus& status_;
  data::Sink& sink_;
};

class TagTaskTxGateway final : public Task {
 public:
  TagTaskTxGateway(meter::MeterGateway& gateway, data::Sink& sink)
      : gateway_(gateway), sink_(sink) {}
  std::string_view Name() const noexcept override { return "TagTaskTxGateway"; }
  void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) override;

 private:
  meter::MeterGateway& gateway_;
  data::Sink& sink_;
};

// Logs a task's fault under `code`: the recover text, then `what`.
void LogTaskFault(std::string_view code, std::string_view what);

}  // namespace vondle::countertag
