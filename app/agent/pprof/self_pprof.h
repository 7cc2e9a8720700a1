// The self-profiler: while pprof_enabled is on, a loop writes the agent's
// thread count (KXPPROF003) and heap figures (KXPPROF005) every
// pprof_interval milliseconds (at least 1000), records a CPU profile into
// <home>/logs/cpupprof<yyyyMMddHHmmss>.pprof while pprof_cpu_enabled is on,
// and serves the profiling pages (pprof_pages.h) on pprof_http_address
// while pprof_http_enabled is on. Each switch is looked at once per cycle.
//
// The pages bind only to loopback: 127.0.0.0/8, ::1, or a name that
// resolves to loopback addresses only; another address is refused
// (KXPPROF105-1) and tried again at the next cycle, like an address in use.
// Nothing authenticates the pages, and they show the command line and
// profiles.
//
// Profile files: 0640, created without following a link and truncated when
// the name exists, in the log's folder (0750 when made here). A file whose
// profile did not start is removed. The agent never deletes the others.
//
// The loop, the CPU profile and the server each have a flag that is claimed
// by compare-exchange before its thread starts, so concurrent Run calls
// start one loop. The loop's pause goes through a Sleeper, so tests step it
// and Stop wakes it.
//
// Thread safety: Run from any thread (the configuration observer, the boot
// task); the CPU profile state is the loop's; the server object and thread
// are guarded by http_mu_. Stop (tests) ends the loop and the server and
// joins both; the process's instance is never stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/pprof/cpu_profiler.h"
#include "app/agent/pprof/pprof_pages.h"
#include "app/lang/conf/conf.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::pprof {

inline constexpr int64_t kMinIntervalMs = 1000;

// The heap figures of KXPPROF005, in bytes (glibc's mallinfo2: in use =
// uordblks + hblkhd, from the system = arena + hblkhd). The allocator keeps
// no total of past allocations nor collection cycles: both 0.
struct MemUsage {
  uint64_t alloc = 0;
  uint64_t total_alloc = 0;
  uint64_t sys = 0;
  uint64_t num_gc = 0;
};
MemUsage ReadMemUsage() noexcept;

// The "Threads:" figure of /proc/self/status (at least 1).
int64_t ReadThreadCount() noexcept;

// "cpupprof" + yyyyMMddHHmmss (UTC of `system_ms`) + ".pprof".
std::string CpuProfileFileName(int64_t system_ms);

// A pprof_http_address split and checked: the numeric loopback address to
// bind and the port. Empty host, a non-loopback address, a name with any
// non-loopback address, or a bad port give an error.
struct HttpAddress {
  std::string host;  // numeric
  int port = 0;
  std::string error;  // empty when usable
};
HttpAddress ResolveLoopback(std::string_view address);

struct SelfPProfSeams {
  const agentconfig::ConfigSource* config = nullptr;
  const dateutil::Clock* clock = nullptr;
  counter::Sleeper* sleeper = nullptr;
  CpuProfiler* profiler = nullptr;
  // The agent home (the profile files go into its "logs" folder).
  std::function<std::string()> home;
  // The process arguments, program first (the cmdline page).
  std::function<std::vector<std::string>()> cmdline;
};

class SelfPProf final {
 public:
  explicit SelfPProf(SelfPProfSeams seams);
  ~SelfPProf();
  SelfPProf(const SelfPProf&) = delete;
  SelfPProf& operator=(const SelfPProf&) = delete;

  // Starts the loop on its own thread when pprof_enabled is on and no loop
  // runs.
  void Run();
  // The loop's body (what the loop thread runs).
  void run();
  // One cycle with the snapshot `cfg`.
  void process(const agentconfig::Config& cfg);
  void StartCpuPProf();
  void StopCpuPProf();
  // Serves `srv` on `address` (pprof_http_address) until it is closed
  // (blocks; the server thread's body).
  void StartHttpPProf(const std::string& address, const std::shared_ptr<PProfPages>& srv);
  void StopHttpPProf();
  void PrintMemUsage();

  // Ends the loop and the server and joins their threads; a profile under
  // way is stopped. Idempotent. Run starts nothing afterwards.
  void Stop();

  bool IsStart() const noexcept { return is_start_.load(); }
  bool IsStartCpuPProf() const noexcept { return is_start_cpu_.load(); }
  bool IsStartHttpPProf() const noexcept { return is_start_http_.load(); }
  // The path of the profile file being written (empty when none).
  std::string ProfilePath() const;
  // The server's bound port once it listens within `ms` (0 otherwise).
  int WaitHttpPort(int64_t ms) const;
  // Wait up to `ms` until the loop has ended / no server runs or starts;
  // return whether it has.
  bool WaitLoopEnded(int64_t ms) const;
  bool WaitHttpEnded(int64_t ms) const;

 private:
  void EndLoop();
  // Clears `flag` and tells the waiters.
  void Clear(std::atomic<bool>& flag);
  std::string LogsDir() const;
  // Joins an ended server thread. REQUIRES: http_mu_ held.
  void ReapHttpLocked();

  SelfPProfSeams seams_;

  std::atomic<bool> is_start_{false};
  std::atomic<bool> is_start_cpu_{false};
  std::atomic<bool> is_start_http_{false};
  std::atomic<bool> stopped_{false};

  mutable std::mutex cpu_mu_;
  int pprof_fd_ = -1;       // guarded by cpu_mu_
  std::string pprof_path_;  // guarded by cpu_mu_

  mutable std::mutex http_mu_;
  std::shared_ptr<PProfPages> http_srv_;  // guarded by http_mu_
  std::thread http_thread_;               // guarded by http_mu_

  mutable std::mutex state_mu_;
  mutable std::condition_variable state_cv_;  // a flag was cleared

  std::mutex loop_mu_;
  std::thread loop_thread_;  // guarded by loop_mu_
};

// The process's self-profiler: made at first call (the loop stopped, no file,
// no server), Run, and registered as the configuration observer
// "SelfPProf". Never destroyed.
SelfPProf& GetSlefPProf();
// Registers `p`'s Run in `registry` under "SelfPProf".
void AddSelfPProfObserver(SelfPProf& p, conf::ObserverRegistry& registry);

}  // namespace vondle::pprof
