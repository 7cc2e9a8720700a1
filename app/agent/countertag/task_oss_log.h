// The watched log collector: TagTaskOSSLog reports, every cycle while
// oss_log_enabled, a "log_open_counter" pack on the process named
// oss_log_process, and starts it with oss_log_command_start when it is not
// running.
//
// Starting: a start command runs detached (Launcher): "/bin/sh -c" in a
// session of its own, standard streams on /dev/null, no time limit and never
// signalled, because a collector that stays in the foreground (or holds its
// output pipe) must outlive the start. Only the shell is reaped. A cycle
// that finds an earlier start still running neither starts nor counts; with
// oss_log_process_retry_max 0 (no limit) starts are at least
// kStartSpacingMs apart on the steady clock, so a slow collector is not
// started again every cycle. With a limit, `retry` counts every start of
// the process's life and is never lowered: past the limit the task sends
// no pack while the process is down (KX140102, KX140103).
//
// Figures: cpu_proc and heap_use sum over the processes that match the
// name; cpu_time is the growth of their processor time since the last
// sample, in milliseconds per second of the steady clock (fractional
// seconds; left out when no time has passed). A process id whose time went
// down (a reused id) adds 0.
//
// Description: oss_log_command_info runs through the shell with a limit of
// kInfoCommandLimit; its output goes into `description` when it succeeds.
//
// Faults are caught and logged under KX140101; the pack of a failed cycle
// is dropped.
//
// Thread safety: process on the tag-counter thread only. The launcher's
// Start and Running may be called from any thread; its reaper thread is
// its own.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/agent/countertag/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/util/sys/sys.h"
#include "commonlib/util/dateutil/clock.h"
#include "platform/process/child_runner.h"

namespace vondle::countertag {

inline constexpr std::chrono::milliseconds kInfoCommandLimit{3000};
// What is read of the info command's output after its shell has ended.
inline constexpr std::chrono::milliseconds kInfoDrain{200};
inline constexpr int64_t kStartSpacingMs = 60000;

// Starts the collector's start command and tells whether it still runs.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts "/bin/sh -c script"; false, with `error` set, when it could
  // not be started.
  virtual bool Start(const std::string& script, std::string& error) = 0;
  // True while the shell of the last start has not ended.
  virtual bool Running() const = 0;
};

// The agent's launcher: posix_spawn of "/bin/sh -c script" with
// POSIX_SPAWN_SETSID, standard streams on /dev/null, every other
// descriptor closed, an empty signal mask and default dispositions, the
// child environment of the platform layer. The reaper thread (started with
// the first start) waits for the shell alone; nothing here ever signals
// it. Destroying the launcher stops the reaper and leaves a shell that
// still runs alone.
class DetachedLauncher final : public Launcher {
 public:
  DetachedLauncher() = default;
  ~DetachedLauncher() override;
  DetachedLauncher(const DetachedLauncher&) = delete;
  DetachedLauncher& operator=(const DetachedLauncher&) = delete;

  bool Start(const std::string& script, std::string& error) override;
  bool Running() const override;
  // The shell of the last start (0 before the first).
  pid_t LastPid() const;
  // Waits until the last shell has been reaped; false on time-out.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Stops the reaper thread; callable twice.
  void Stop();

 private:
  void reap();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  pid_t pid_ = 0;       // guarded by mu_; the running shell, 0 when none
  pid_t last_pid_ = 0;  // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::thread reaper_;  // started under mu_
};

// What the task asks of the host (sys::Facade by default).
struct OssHostQueries {
  std::function<int()> cpu_num;
  // True when a process of the name runs (FindPIDsByName succeeds).
  std::function<bool(std::string_view)> process_running;
  std::function<sys::ProcessQuery(std::string_view)> process_info;
  // Both answers from one walk of the process list; when set, the task
  // asks it once per cycle in place of the two above.
  std::function<sys::NamedProcessQuery(std::string_view)> process_watch;
};

// The queries over a facade (which must outlive them).
OssHostQueries FacadeOssQueries(sys::Facade& facade);

class TagTaskOSSLog final : public Task {
 public:
  struct Seams {
    data::Sink* sink = nullptr;
    const trace::IdentitySource* identity = nullptr;  // IP
    const dateutil::Clock* clock = nullptr;           // steady readings
    OssHostQueries queries;
    std::function<std::string()> meter_ip;  // host_uuid
    Launcher* launcher = nullptr;
    // Runs the info command; null: the platform's runner.
    const process::ChildRunner* runner = nullptr;
  };
  // sink, identity, clock and launcher must be set and outlive the task.
  explicit TagTaskOSSLog(Seams seams);

  std::string_view Name() const noexcept override { return "TagTaskOSSLog"; }
  void process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) override;

  // Start attempts so far.
  int32_t retry() const noexcept { return retry_; }

 private:
  void run(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p);
  // The collector is down: starts it when allowed. False when over the
  // retry limit (no pack this cycle).
  bool watch(const agentconfig::ConfOSS& oss);
  // The figures of `q`, sampled at `now` (steady clock).
  void figures(const sys::ProcessQuery& q, int64_t now, pack::TagCountPack& p);
  void description(const std::string& command, pack::TagCountPack& p);

  Seams seams_;
  int64_t old_time_ = 0;               // steady ms of the last sample
  std::map<int32_t, double> old_cpu_;  // pid -> processor ms at the last sample
  int32_t retry_ = 0;
  bool started_ = false;
  int64_t last_start_ = 0;  // steady ms of the last start
};

}  // namespace vondle::countertag
