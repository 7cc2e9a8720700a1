/*
 * Turns operating-system queries into the fields of a counter pack, one task at a time, with the
 * body of each process call run under Guard so that a fault ends that task's step and keeps the
 * fields already written. Rates need two samples: TaskProc and TaskSystemPerf keep the last one
 * with its steady time, so a first tick merely sets the baseline. Memory sizes are written in
 * bytes, and the pack-version task scales them afterwards, which makes its place behind the proc
 * and heap tasks part of the contract. Query results pass through helpers that turn absent or
 * extreme values into something the pack can hold.
 */
#include "app/agent/counter/task_host.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/counter/task_guard.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::counter {

namespace {

// Float to int64, saturating, NaN as 0.
int64_t SatInt64(double v) noexcept {
  // NaN is the one value unequal to itself. It has to go first, because it would fail both range
  // tests below and reach the cast.
  if (!(v == v)) return 0;
  // Converting a double outside the int64 range is undefined in C++, so the limits are tested
  // before the cast. 9.2e18 lies a little under 2^63 (about 9.223e18); values between the two also
  // become the maximum.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A missing figure reads as 0, so callers can't tell it from a measured 0. The lookup uses find
// and leaves the map as it was.
double Fig(const sys::ProcessFigures& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : it->second;
}

// Sum over the pids of both samples of new minus old CPU ms.
double CpuDelta(const sys::CpuTimeMap& now, const sys::CpuTimeMap& old) {
  double sum = 0;
  for (const auto& [pid, ms] : now) {
    auto it = old.find(pid);
    // A pid in just one sample adds nothing: a new process has no baseline yet, and an ended one
    // has no current value. With old {10: 500, 11: 300} and now {10: 800, 12: 50} the sum is 300.
    if (it != old.end()) sum += ms - it->second;
  }
  return sum;
}

constexpr int64_t kHourMs = 3600000;

// The result is strictly later than now, even on a whole hour: 5000000 gives 7200000, and 7200000
// gives 10800000. Division truncates towards zero, so negative times need one step down to get the
// floor: -1 gives 0, not 3600000.
int64_t NextHour(int64_t now) noexcept {
  int64_t q = now / kHourMs;
  if (now % kHourMs != 0 && now < 0) --q;
  return q * kHourMs + kHourMs;
}

}  // namespace

// The lambdas hold a reference to the facade, not a copy, so each call reads it afresh.
HostQueries FacadeHostQueries(sys::Facade& f) {
  HostQueries q;
  q.cpu_num = [&f] { return f.GetCPUNum(); };
  q.cpu_times = [&f] { return f.GetCPUTimes(); };
  q.cpu_util = [&f] { return f.GetCPUUtil(); };
  q.disk_used_percent = [&f](const std::string& path) { return f.GetSysDiskUsedPercent(path); };
  q.mem_info = [&f] { return f.GetSysMemInfo(); };
  q.process_info = [&f](std::string_view name) { return f.GetProcessInfo(name); };
  q.process_info_psutil = [&f](std::string_view name, sys::ProcessCache& cache) {
    return f.GetProcessInfoPsutil(name, cache);
  };
  q.resident_memory = [&f](int32_t pid, std::string& err) -> std::optional<uint64_t> {
    procstat::ProcessStat st;
    // A returned error means failure, and st is read only when there is none. The error becomes
    // text here so that callers of HostQueries need no procstat type.
    if (std::optional<procstat::Error> e = f.facility().Process(pid, st)) {
      err = e->ToString();
      return std::nullopt;
    }
    return st.RSS;
  };
  // The two fills work on the cache passed in and capture nothing, so they can run on the fill
  // thread without touching the facade reference.
  q.init_from_osinfo = [](sys::ProcessCache& c, std::string_view name) {
    return c.InitFromOsinfo(name);
  };
  q.init_from_psutil = [](sys::ProcessCache& c, std::string_view name) {
    return c.InitFromPsutil(name);
  };
  return q;
}

// ---- TaskAgentInfo

TaskAgentInfo::TaskAgentInfo(Seams seams)
    : s_(std::move(seams)), next_time_(s_.start_time + kBootInfoFirstDelayMs) {}

void TaskAgentInfo::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX321", "process Recover", [&] { run(cfg, p); });
}

void TaskAgentInfo::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledAgentInfo) {
    if (log) logutil::Println("KX321-01", "Disable counter, agent info");
    return;
  }
  if (log) logutil::Println("KX321-02", "Start counter, agent info");
  const int64_t now = s_.clock->SystemNow();
  // Never more than an hour ahead unless the clock went back: re-arm for
  // the stepped clock's next hour instead of waiting out the step.
  if (next_time_ - now > kHourMs) next_time_ = NextHour(now);
  // The next time is set before the pack is copied, so a pack not available yet, or a fault while
  // sending, waits for the next hour instead of trying again each tick. Missed hours are not made
  // up. A start at 10:07 is first due at 10:12, then at 11:00.
  if (now >= next_time_) {
    next_time_ = NextHour(now);
    // A copy of its own: the kept pack is read by others meanwhile.
    std::unique_ptr<pack::ParamPack> b = s_.boot_info_copy ? s_.boot_info_copy() : nullptr;
    if (b != nullptr) {
      b->Id = 2;
      b->Time = now;
      // The text must be taken before the move, which leaves b null.
      const std::string text = b->ToString();
      s_.sink->SendSecureFlush(std::move(b), true);
      logutil::Infoln("KX321-03", "CounterStaticAgentBootInfo", text);
    }
  }
  // A key of 0 leaves the pack's ContainerKey untouched and sends no identifier text.
  const int32_t key = s_.container_key ? s_.container_key() : 0;
  if (key != 0) {
    p.ContainerKey = key;
    if (s_.container_id) s_.sink->SendText(kTextContainerId, s_.container_id());
  }
  sendName(cfg, now);
}

void TaskAgentInfo::sendName(const agentconfig::Config& cfg, int64_t now) {
  // A clock gone back counts as time passed: the texts are not held back
  // for the length of the step.
  if (name_sent_ && now >= last_name_sent_ && now - last_name_sent_ < kNameTextIntervalMs) return;
  // Marked as sent before the texts go out, so a fault part way is tried again after the interval,
  // not on the next tick. The separate flag lets the first call through whatever the clock reads.
  name_sent_ = true;
  last_name_sent_ = now;
  // Hash and name come from the same identity object, so the pair sent belongs together.
  const trace::AgentIdentityPtr id = s_.identity->GetIdentity();
  if (!id->ONAME.empty()) s_.sink->AddHashText(kTextObjectName, id->OID, id->ONAME);
  if (cfg.OKIND != 0) s_.sink->AddHashText(kTextObjectKind, cfg.OKIND, cfg.OKIND_NAME);
  if (cfg.ONODE != 0) s_.sink->AddHashText(kTextObjectNode, cfg.ONODE, cfg.ONODE_NAME);
  if (!cfg.MtraceSpec.empty()) {
    s_.sink->AddHashText(kTextTraceSpec, cfg.MtraceSpecHash, cfg.MtraceSpec);
  }
}

// ---- TaskProc

TaskProc::TaskProc(HostQueries queries, const dateutil::Clock& clock, meter::MeterSelf* self)
    : q_(std::move(queries)),
      clock_(clock),
      self_(self),
      num_cpu_(q_.cpu_num ? static_cast<double>(q_.cpu_num()) : 0.0) {}

// The fill thread uses this task's cache and queries, so it has to end before the members are
// destroyed. Destroying a thread that is still joinable would also terminate the process.
TaskProc::~TaskProc() { JoinFill(); }

void TaskProc::JoinFill() {
  if (fill_.joinable()) fill_.join();
}

void TaskProc::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX351", "TaskProc Recover", [&] { run(cfg, p); });
}

void TaskProc::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledProc) {
    if (log) logutil::Println("KX351-01", "Disable counter, proc");
    return;
  }
  if (log) logutil::Println("KX351-02", "Start counter, proc");
  sys::ProcessFigures f;
  // A known parent pid takes precedence over both searches by name. That path yields resident
  // memory alone, so CpuProc and Cputime become 0 in the pack.
  if (cfg.AgentPerInstanceEnabled && cfg.ParentAppPid > 0) {
    std::string err;
    // Clamping keeps a large pid from wrapping into a negative or unrelated one when narrowed to
    // 32 bits.
    std::optional<sys::ProcessFigures> r =
        processInfoByPid(static_cast<int32_t>(std::min<int64_t>(cfg.ParentAppPid, INT32_MAX)), err);
    if (r) {
      f = std::move(*r);
    } else {
      logutil::Println("KX351-10", "processInfoByPid error", err);
    }
  } else if (cfg.ConfCounter.ProcessPsutilEnabled) {
    f = processInfoPsutil(cfg.AppProcessName, cfg);
  } else {
    f = processInfoOld(cfg.AppProcessName);
  }
  // These fields are overwritten even when the query failed or the cache is still empty; they then
  // read 0.
  p.CpuProc = static_cast<float>(Fig(f, "cpu_proc"));
  p.HeapUse = SatInt64(Fig(f, "heap_proc"));
  p.Cputime = SatInt64(Fig(f, "cpu_proc_time"));
  if (cfg.MeterSelfEnabled && self_ != nullptr) {
    self_->AddMeterSelfCpu(static_cast<float>(Fig(f, "self_cpu_proc")));
    // Divided by 1024 here because this figure goes to the meter, outside the pack that
    // TaskPackVersion scales.
    self_->AddMeterSelfMem(SatInt64(Fig(f, "self_heap_proc") / 1024));
  }
}

std::optional<sys::ProcessFigures> TaskProc::processInfoByPid(int32_t pid, std::string& err) {
  if (!q_.resident_memory) {
    err = "no process query";
    return std::nullopt;
  }
  std::optional<uint64_t> rss = q_.resident_memory(pid, err);
  if (!rss) return std::nullopt;
  sys::ProcessFigures f;
  f["heap_proc"] = static_cast<double>(*rss);
  return f;
}

sys::ProcessFigures TaskProc::processInfoOld(std::string_view name) {
  const int64_t now = clock_.SteadyNow();
  sys::ProcessQuery r = q_.process_info ? q_.process_info(name) : sys::ProcessQuery{};
  sys::CpuTimeMap cpu = r.cpu ? std::move(*r.cpu) : sys::CpuTimeMap{};
  // An empty kept sample counts as no baseline: this tick then stores its own sample and gives no
  // rate.
  if (have_old_ && !old_cpu_time_.empty()) {
    if (r.figures.empty()) return std::move(r.figures);  // the old sample stays
    const int64_t d = now - old_time_;
    // No rate over no time; the old sample stays for the next tick.
    if (d <= 0) return std::move(r.figures);
    const double cpu_time = CpuDelta(cpu, old_cpu_time_);
    r.figures["cpu_time"] = cpu_time;
    // CPU milliseconds per second of elapsed time: 300 ms used over 5000 ms gives 60.
    r.figures["cpu_proc_time"] = cpu_time / (static_cast<double>(d) / 1000.0);
  }
  old_cpu_time_ = std::move(cpu);
  old_time_ = now;
  have_old_ = true;
  // Makes processInfoPsutil take a new baseline if the setting changes, since old_self_cpu_time_
  // is not updated here.
  old_psutil_ = false;
  return std::move(r.figures);
}

void TaskProc::startFill(std::string_view name) {
  // The exchange tests and sets in one step. The flag is cleared at the end of the thread's work,
  // so the join below waits at most for the thread to exit.
  if (filling_.exchange(true)) return;  // one at a time
  // Assigning to a std::thread that is still joinable terminates the process, so even a finished
  // thread must be joined first.
  JoinFill();                           // the previous one has ended
  try {
    // The name is copied because the view may not outlive the call that started the thread. Guard
    // is needed inside as well: an exception leaving a thread function terminates the process, and
    // the caller's Guard can't catch it.
    fill_ = std::thread([this, n = std::string(name)] {
      Guard("KX351", "TaskProc Recover", [&] { initCacheFullAsync(n); });
      filling_.store(false);
    });
  } catch (...) {
    // No thread, no fill: a later tick must be able to try again.
    filling_.store(false);
    throw;
  }
}

void TaskProc::initCacheFullAsync(std::string_view name) {
  // The second source is tried only if the first is absent or finds nothing. If both fail and the
  // cache stays empty, a later psutil tick starts another fill.
  if (q_.init_from_osinfo && q_.init_from_osinfo(cache_, name)) return;
  logutil::Println("KX351-07", "osinfo failed, using psutil fallback");
  if (q_.init_from_psutil && q_.init_from_psutil(cache_, name)) return;
  logutil::Println("KX351-04", "Background cache init: both osinfo and psutil failed");
}

sys::ProcessFigures TaskProc::processInfoPsutil(std::string_view name,
                                                const agentconfig::Config& cfg) {
  const int32_t reset = cfg.ConfCounter.ProcessCacheReset;
  // Any change of the number asks for a new fill, whichever way it moves. The kept value starts at
  // 0, so a nonzero setting triggers one on the first tick.
  if (reset != last_process_cache_reset_) {
    last_process_cache_reset_ = reset;
    startFill(name);
    logutil::Println("KX351-05", "ProcessCacheReset changed to ", reset, ", init cache async ");
    return {};
  }
  // Ticks return no figures until the fill has put something in the cache. Calling startFill on
  // each of them is harmless, as it returns at once while a fill is running.
  if (cache_.SizeAll() == 0) {
    startFill(name);
    return {};
  }
  const int64_t now = clock_.SteadyNow();
  sys::ProcessQuery r =
      q_.process_info_psutil ? q_.process_info_psutil(name, cache_) : sys::ProcessQuery{};
  sys::CpuTimeMap cpu = r.cpu ? std::move(*r.cpu) : sys::CpuTimeMap{};
  sys::ProcessFigures& f = r.figures;
  // A sample of the old way carries no agent CPU time to rate against.
  if (!have_old_ || !old_psutil_) {
    have_old_ = true;
    old_psutil_ = true;
    old_time_ = now;
    old_cpu_time_ = std::move(cpu);
    old_self_cpu_time_ = Fig(f, "self_cpu_time");
    return std::move(f);
  }
  const double diff = static_cast<double>(now - old_time_);
  if (diff <= 0) return std::move(f);  // no rate over no time
  const double cpu_time = CpuDelta(cpu, old_cpu_time_);
  f["cpu_time"] = cpu_time;
  f["cpu_proc_time"] = cpu_time / (diff / 1000.0);
  if (num_cpu_ > 0) {
    // Share of the whole host, not of one core: 300 ms over 5000 ms on 4 cores is 300 / 20000 x
    // 100 = 1.5. Without a core count the figure is left as the query gave it.
    f["cpu_proc"] = cpu_time / (num_cpu_ * diff) * 100.0;
    f["self_cpu_proc"] = (Fig(f, "self_cpu_time") - old_self_cpu_time_) / (num_cpu_ * diff) * 100.0;
  }
  old_cpu_time_ = std::move(cpu);
  old_time_ = now;
  old_self_cpu_time_ = Fig(f, "self_cpu_time");
  return std::move(f);
}

// ---- TaskHeapMem, TaskPackVersion

void TaskHeapMem::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX331", "process Recover", [&] {
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.ConfCounter.CounterEnabledHeap) {
      if (log) logutil::Println("KX331-01", "Disable counter, heap");
      return;
    }
    if (log) logutil::Println("KX331-02", "Start counter, heap");
    const std::optional<sys::SysMemInfo> m = q_.mem_info ? q_.mem_info() : std::nullopt;
    const uint64_t total = m ? m->VirtualTotal : 0;
    // Clamped while still unsigned, since a total above INT64_MAX would turn negative in the
    // signed field. A failed query gives 0.
    p.HeapTot = static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX));
    p.HeapPerm = 0;
  });
}

void TaskPackVersion::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX400", "process Recover", [&] {
    p.Version = static_cast<uint8_t>(cfg.ConfCounter.CounterVersion);
    // Tests the narrowed value, so the unit agrees with the version byte in the pack. For version
    // 0, a HeapTot of 8589934592 bytes becomes 8388608. Running this before the memory tasks would
    // leave their figures in bytes.
    if (p.Version == 0) {
      p.HeapPerm /= 1024;
      p.HeapUse /= 1024;
      p.HeapTot /= 1024;
    }
  });
}

// ---- TaskSystemPerf

TaskSystemPerf::TaskSystemPerf(Seams seams) : s_(std::move(seams)) {}

void TaskSystemPerf::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX381", "process Recover", [&] { run(cfg, p); });
}

namespace {

// New minus old, 0 when the counter went back (iowait may).
double Delta(double now, double old) noexcept { return now > old ? now - old : 0; }

// Requires total > 0. Cpu is everything but idle, so waiting and stolen time count as busy; nice
// and softirq have no field and show only there. User 2, system 1, iowait 1 and idle 6 give Cpu
// 40, CpuUsr 20, CpuSys 10 and CpuWait 10.
void SetShares(pack::CounterPack1& p, double user, double system, double idle, double iowait,
               double steal, double irq, double total) {
  p.Cpu = static_cast<float>((1 - idle / total) * 100);
  p.CpuSys = static_cast<float>(system / total * 100);
  p.CpuUsr = static_cast<float>(user / total * 100);
  p.CpuWait = static_cast<float>(iowait / total * 100);
  p.CpuSteal = static_cast<float>(steal / total * 100);
  p.CpuIrq = static_cast<float>(irq / total * 100);
}

// The division is done in integers, so fractions are dropped: 3 of 8 gives 37. A total of 0, as on
// a host without swap, gives 0.
float Percent(uint64_t used, uint64_t total) noexcept {
  if (total == 0) return 0;
  // used x 100 without overflow: memory sizes stay far below 2^57.
  return static_cast<float>(used * 100 / total);
}

}  // namespace

bool TaskSystemPerf::cpu(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const HostQueries& q = s_.queries;
  // This branch gets ready-made shares and needs no baseline, so it can report on the first tick.
  // It neither reads nor updates the kept sample.
  if (!cfg.ConfCounter.CpuPsutilEnabled) {
    const std::optional<sys::SysCpuInfo> u = q.cpu_util ? q.cpu_util() : std::nullopt;
    if (!u) return false;
    // Guest times are part of user and nice already.
    const double total = u->User + u->System + u->Nice + u->Iowait + u->Irq + u->Softirq +
                         u->Steal + u->Stolen + u->Idle;
    // Written as a negation so that a NaN total is refused too.
    if (!(total > 0)) {
      logutil::Println("KX381-04", "TaskSystemPerf invalid totalDelta=", total);
      return false;
    }
    SetShares(p, u->User, u->System, u->Idle, u->Iowait, u->Steal, u->Irq, total);
    return true;
  }
  const std::optional<sys::SysCpuInfo> t = q.cpu_times ? q.cpu_times() : std::nullopt;
  if (!t) return false;  // no sample: the old one stays
  const int64_t now = s_.clock->SteadyNow();
  if (!old_cpu_) {
    old_cpu_ = t;
    old_time_ = now;
    return false;
  }
  const int64_t dtime = now - old_time_;
  // Elapsed time is only a check here; the shares divide by the summed CPU time instead. The
  // baseline stays, so the next good tick covers the whole span.
  if (dtime <= 0) {
    logutil::Println("KX381-03", "TaskSystemPerf invalid dTime=", dtime);
    return false;
  }
  const sys::SysCpuInfo& o = *old_cpu_;
  const double user = Delta(t->User, o.User);
  const double system = Delta(t->System, o.System);
  const double idle = Delta(t->Idle, o.Idle);
  const double nice = Delta(t->Nice, o.Nice);
  const double iowait = Delta(t->Iowait, o.Iowait);
  const double irq = Delta(t->Irq, o.Irq);
  const double softirq = Delta(t->Softirq, o.Softirq);
  const double steal = Delta(t->Steal, o.Steal);
  // Guest and guest-nice are counted inside user and nice by Linux.
  const double total = user + system + idle + nice + iowait + irq + softirq + steal;
  if (!(total > 0)) {
    logutil::Println("KX381-04", "TaskSystemPerf invalid totalDelta=", total);
    return false;
  }
  SetShares(p, user, system, idle, iowait, steal, irq, total);
  old_cpu_ = t;
  old_time_ = now;
  return true;
}

void TaskSystemPerf::run(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  const bool log = cfg.ConfCounter.CounterLogEnabled;
  if (!cfg.ConfCounter.CounterEnabledSysPerf) {
    if (log) logutil::Println("KX381-01", "Disable counter, system perf");
    return;
  }
  if (log) logutil::Println("KX381-02", "Start counter, system perf");
  // Without processor figures the rest is skipped too: disk, memory, cores and host address keep
  // what the pack already had. In the sampling mode this happens on the first tick.
  if (!cpu(cfg, p)) return;
  const HostQueries& q = s_.queries;
  if (q.disk_used_percent) {
    // These two types measure the root file system, the others the one holding the agent home, or
    // the working directory if no home callback is set.
    const bool root = s_.app_type == 4 || s_.app_type == 21;
    const std::string path = root ? "/" : (s_.agent_home ? s_.agent_home() : ".");
    p.Disk = static_cast<float>(q.disk_used_percent(path));
  }
  if (const std::optional<sys::SysMemInfo> m = q.mem_info ? q.mem_info() : std::nullopt) {
    p.Mem = Percent(m->VirtualUsed, m->VirtualTotal);
    p.Swap = Percent(m->SwapUsed, m->SwapTotal);
  }
  if (cfg.ConfCounter.CounterNetstatEnabled) p.Netstat = pack::NETSTAT{};
  if (cfg.ConfCounter.CounterProcfdEnabled) p.ProcFd = 0;
  p.CpuCores = s_.app_type == 10 ? 0 : (q.cpu_num ? q.cpu_num() : 0);
  const std::string meter_ip = s_.metering_ip ? s_.metering_ip() : std::string();
  // Both the setting and a nonempty address are needed; otherwise the identity's own address is
  // used.
  if (cfg.MeteringUseLinuxUUIDEnabled && !meter_ip.empty()) {
    p.HostIp = hash::HashStr(meter_ip);
  } else {
    p.HostIp = s_.identity->GetIdentity()->IP;
  }
}

void TaskSystemPerfKube::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX382", "process Recover", [&] {
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.ConfCounter.CounterEnabledSysPerfKube) {
      if (log) logutil::Println("KX382-01", "Disable counter, system perf kube");
      return;
    }
    if (log) logutil::Println("KX382-02", "Start counter, system perf kube");
    // Keeps no sample, so the fields are complete from the first tick. A missing query gives 0
    // cores.
    p.CpuCores = q_.cpu_num ? q_.cpu_num() : 0;
    p.HostIp = identity_.GetIdentity()->IP;
  });
}

}  // namespace vondle::counter
