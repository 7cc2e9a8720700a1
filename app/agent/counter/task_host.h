// The counter tasks that describe the agent and its host:
//
//   TaskAgentInfo       the boot-information pack again (5 min after start,
//                       then every whole hour), the container key, the name
//                       texts every 5 minutes
//   TaskProc            the application's processes and the agent's own use
//   TaskHeapMem         the host's physical memory
//   TaskPackVersion     the pack version (version 0 carries KiB)
//   TaskSystemPerf      processor, disk, memory and swap of the host
//   TaskSystemPerfKube  container mode: cores and host address only
//
// The host figures come through HostQueries, a table of calls that the
// process fills from the system-metrics facade and tests fill by hand.
// Rates are measured on the steady clock (a step of the host clock neither
// stops nor skews them); the boot-pack schedule follows the system clock.
//
// Thread safety: process runs on the thread of the counter list (task.h).
// TaskProc's cache fills run on one owned thread at a time; they touch only
// the ProcessCache, whose sets lock each operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/agent/counter/meter/meter_self.h"
#include "app/agent/counter/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/util/sys/sys.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::counter {

// The operating-system queries of the host tasks. An empty member reads as
// a failed query (no figure).
struct HostQueries {
  std::function<int()> cpu_num;
  std::function<std::optional<sys::SysCpuInfo>()> cpu_times;  // cumulative, seconds
  std::function<std::optional<sys::SysCpuInfo>()> cpu_util;   // shares, percent
  std::function<double(const std::string&)> disk_used_percent;
  std::function<std::optional<sys::SysMemInfo>()> mem_info;
  std::function<sys::ProcessQuery(std::string_view)> process_info;
  std::function<sys::ProcessQuery(std::string_view, sys::ProcessCache&)> process_info_psutil;
  // Resident memory (bytes) of one process; none and `err` set on failure.
  std::function<std::optional<uint64_t>(int32_t pid, std::string& err)> resident_memory;
  // The cache fills (false: nothing found).
  std::function<bool(sys::ProcessCache&, std::string_view)> init_from_osinfo;
  std::function<bool(sys::ProcessCache&, std::string_view)> init_from_psutil;
};

// The queries over a facade (which must outlive them).
HostQueries FacadeHostQueries(sys::Facade& facade);

// Name-text kinds of the dictionary.
inline constexpr uint8_t kTextObjectName = 13;
inline constexpr uint8_t kTextTraceSpec = 53;
inline constexpr uint8_t kTextObjectKind = 57;
inline constexpr uint8_t kTextContainerId = 60;
inline constexpr uint8_t kTextObjectNode = 63;

inline constexpr int64_t kBootInfoFirstDelayMs = 300000;
inline constexpr int64_t kNameTextIntervalMs = 300000;

class TaskAgentInfo final : public Task {
 public:
  struct Seams {
    const trace::IdentitySource* identity = nullptr;
    data::Sink* sink = nullptr;
    const dateutil::Clock* clock = nullptr;
    // The counter manager's start (system clock, ms).
    int64_t start_time = 0;
    // A fresh copy of the boot-information pack (null: not sent yet).
    std::function<std::unique_ptr<pack::ParamPack>()> boot_info_copy;
    // The container key (0: none) and its identifier text.
    std::function<int32_t()> container_key;
    std::function<std::string()> container_id;
  };
  // identity, sink and clock must be set and outlive the task.
  explicit TaskAgentInfo(Seams seams);

  std::string_view Name() const noexcept override { return "TaskAgentInfo"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;
  void sendName(const agentconfig::Config& cfg, int64_t now);

  int64_t nextTime() const noexcept { return next_time_; }

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);

  Seams s_;
  int64_t next_time_;
  int64_t last_name_sent_ = 0;
  bool name_sent_ = false;
};

class TaskProc final : public Task {
 public:
  // `self` (may be null) receives the agent's own figures.
  TaskProc(HostQueries queries, const dateutil::Clock& clock, meter::MeterSelf* self);
  ~TaskProc() override;
  TaskProc(const TaskProc&) = delete;
  TaskProc& operator=(const TaskProc&) = delete;

  std::string_view Name() const noexcept override { return "TaskProc"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // Figures of one process (resident memory only); the error text on
  // failure.
  std::optional<sys::ProcessFigures> processInfoByPid(int32_t pid, std::string& err);
  sys::ProcessFigures processInfoOld(std::string_view name);
  sys::ProcessFigures processInfoPsutil(std::string_view name, const agentconfig::Config& cfg);
  // One fill of the cache, on the caller's thread.
  void initCacheFullAsync(std::string_view name);

  // Waits for the cache fill under way, if any (tests, the destructor).
  void JoinFill();
  sys::ProcessCache& cache() noexcept { return cache_; }

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);
  // Starts a fill unless one is running.
  void startFill(std::string_view name);

  HostQueries q_;
  const dateutil::Clock& clock_;
  meter::MeterSelf* self_;
  const double num_cpu_;
  bool have_old_ = false;
  bool old_psutil_ = false;  // the kept sample came from processInfoPsutil
  int64_t old_time_ = 0;     // steady ms
  sys::CpuTimeMap old_cpu_time_;
  double old_self_cpu_time_ = 0;
  int32_t last_process_cache_reset_ = 0;
  sys::ProcessCache cache_;
  std::atomic<bool> filling_{false};
  std::thread fill_;  // owned by the counter thread; last member
};

class TaskHeapMem final : public Task {
 public:
  explicit TaskHeapMem(HostQueries queries) : q_(std::move(queries)) {}
  std::string_view Name() const noexcept override { return "TaskHeapMem"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

 private:
  HostQueries q_;
};

class TaskPackVersion final : public Task {
 public:
  std::string_view Name() const noexcept override { return "TaskPackVersion"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;
};

class TaskSystemPerf final : public Task {
 public:
  struct Seams {
    HostQueries queries;
    const trace::IdentitySource* identity = nullptr;
    const dateutil::Clock* clock = nullptr;
    int16_t app_type = 0;
    // The agent home (the disk figure of most types).
    std::function<std::string()> agent_home;
    // The metering address text of the agent identity (empty: none).
    std::function<std::string()> metering_ip;
  };
  explicit TaskSystemPerf(Seams seams);

  std::string_view Name() const noexcept override { return "TaskSystemPerf"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

 private:
  void run(const agentconfig::Config& cfg, pack::CounterPack1& p);
  // The processor figures; false ends the run.
  bool cpu(const agentconfig::Config& cfg, pack::CounterPack1& p);

  Seams s_;
  std::optional<sys::SysCpuInfo> old_cpu_;
  int64_t old_time_ = 0;  // steady ms
};

class TaskSystemPerfKube final : public Task {
 public:
  TaskSystemPerfKube(HostQueries queries, const trace::IdentitySource& identity)
      : q_(std::move(queries)), identity_(identity) {}
  std::string_view Name() const noexcept override { return "TaskSystemPerfKube"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

 private:
  HostQueries q_;
  const trace::IdentitySource& identity_;
};

}  // namespace vondle::counter
