// Processor shares.
#include <cmath>

#include "app/osinfo/osinfo.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::osinfo {

// Works out processor shares in one of two ways, picked from the settings at each call: counter
// queries, or the change in the cumulative times of /proc/stat. The second way keeps its previous
// reading in the object, so a share covers the time since the last call from any thread. Its first
// call only stores that baseline and gives no shares. One lock guards both the stat reader and the
// baseline, but is released between reading and comparing.
bool HostMetrics::GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  if (!system_times_ok_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(times_mu_);
  if (times_stat_.Read() != procfs::ReadStatus::kOk) return false;
  const procfs::CpuTimes& t = times_stat_.data().cpu;
  const long hz = options_.os->ClockTicks();
  // Units of 100 ns per clock tick: at 100 ticks a second, 10000000 / 100 = 100000. A rate of zero
  // or less counts as 100, which avoids a division by zero.
  const uint64_t per_tick = 10000000u / static_cast<uint64_t>(hz > 0 ? hz : 100);
  // The Windows split: idle includes waiting for I/O, and kernel time
  // includes idle time.
  const uint64_t i = t.idle + t.iowait;
  if (idle) *idle = i * per_tick;
  if (kernel) *kernel = (t.system + t.irq + t.softirq + i) * per_tick;
  if (user) *user = (t.user + t.nice) * per_tick;
  return true;
}

std::pair<pack::CpuWindow, std::vector<pack::CpuWindow>> HostMetrics::GetCPUUtil() {
  const Settings s = CurrentSettings();
  const int n = CpuCount();
  pack::CpuWindow host;
  std::vector<pack::CpuWindow> cpus;
  // Counters win whenever wmi_enabled is on, even if native_api_enabled is on too.
  if (s.wmi_enabled || !s.native_api_enabled) {
    host.User = static_cast<float>(CollectQueryDouble("\\Processor(_Total)\\% User Time"));
    host.System = static_cast<float>(CollectQueryDouble("\\Processor(_Total)\\% Privileged Time"));
    host.Idle = static_cast<float>(CollectQueryDouble("\\Processor(_Total)\\% Idle Time"));
    // The three shares are sampled separately and may not add up. User 20, system 10 and idle 50
    // miss 100 by 20, so idle becomes 70; a gap of up to 10 is left alone. When all three read 0,
    // idle becomes 100.
    if (std::fabs(100.0f - (host.User + host.System + host.Idle)) > 10.0f) {
      host.Idle = 100.0f - (host.System + host.User);
    }
    cpus.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      pack::CpuWindow& c = cpus.emplace_back();
      c.User = static_cast<float>(
          CollectQueryDouble(gofmt::Sprintf("\\Processor(%d)\\%% User Time", i)));
      c.System = static_cast<float>(
          CollectQueryDouble(gofmt::Sprintf("\\Processor(%d)\\%% Privileged Time", i)));
      c.Idle = static_cast<float>(
          CollectQueryDouble(gofmt::Sprintf("\\Processor(%d)\\%% Idle Time", i)));
      c.ProcessorQueueLength =
          static_cast<float>(CollectQueryDouble("\\System\\Processor Queue Length"));
    }
    return {host, std::move(cpus)};
  }

  uint64_t idle = 0, kernel = 0, user = 0;
  const bool ok = GetSystemTimes(&idle, &kernel, &user);
  if (ok) {
    // GetSystemTimes takes this same non-recursive lock, so it must have returned before this
    // point.
    std::lock_guard lock(times_mu_);
    if (lastIdleTicks != 0 && lastKernelTicks != 0 && lastUserTicks != 0) {
      // Kernel time already includes idle, so kernel plus user is the whole. The signed difference
      // turns counts that went back into a negative total, which the check below rejects.
      const double total =
          static_cast<double>(static_cast<int64_t>(kernel + user) -
                              static_cast<int64_t>(lastKernelTicks + lastUserTicks));
      // No processor time passed (two reads within one tick): no share to
      // report rather than a division by zero.
      if (total > 0) {
        const double du = static_cast<double>(static_cast<int64_t>(user - lastUserTicks));
        const double dk = static_cast<double>(static_cast<int64_t>(kernel - lastKernelTicks));
        const double di = static_cast<double>(static_cast<int64_t>(idle - lastIdleTicks));
        host.User = static_cast<float>(du * 100 / total);
        // Idle is taken out of kernel time here. With growth of user 300, kernel 700 and idle 600,
        // the total is 1000 and the shares are 30, 10 and 60.
        host.System = static_cast<float>((dk - di) * 100 / total);
        host.Idle = static_cast<float>(di * 100 / total);
      }
    }
    lastIdleTicks = idle;
    lastKernelTicks = kernel;
    lastUserTicks = user;
    // Only the host is measured this way; the entries keep their initial values and just give the
    // processor count. After a failed read the list stays empty.
    cpus.resize(static_cast<size_t>(n));
  }
  return {host, std::move(cpus)};
}

std::pair<pack::CpuWindow, std::vector<pack::CpuWindow>> GetCPUUtil() {
  return Default().GetCPUUtil();
}

}  // namespace vondle::osinfo
