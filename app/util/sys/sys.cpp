/*
 * Answers questions about processors, memory, disk use and processes by asking two sources, the
 * host metrics and the process-statistics facility, and reshaping their records. The free
 * functions at the end forward to one process-wide facade, while a facade built with its own
 * options can work on other sources. Process queries pick records by name, sum the shares and
 * memory of the matches, and key their CPU times by process id. A cache passed in by the caller
 * carries the matching ids from one walk to the next, so that ids already judged need not be
 * opened again for their name. Exceptions are caught at the edge of the larger queries and logged
 * there.
 */
#include "app/util/sys/sys.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::sys {
namespace {

bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Moves only A to Z, by 32 ('K', 75, becomes 'k', 107); other bytes, those of multi-byte
// characters included, pass unchanged whatever the locale.
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The length test comes first because the loop indexes both views by the length of a.
bool EqualsFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The facility's name rule: trimmed, letter case ignored (ASCII: the
// kernel's names are bytes).
bool NameMatchesFold(std::string_view process_name, std::string_view name) noexcept {
  // Only the process's name is trimmed; name is compared as given. "Java\n" matches "java", but
  // "java" does not match "java ".
  return EqualsFold(TrimSpace(process_name), name);
}

// An ended process its parent has not reaped (a collector whose parent is
// the agent as a container's first process stays so) does not run: were it
// counted, the watch would never start the collector again.
bool Ended(const procstat::ProcessStat& p) noexcept { return p.State == 'Z' || p.State == 'X'; }

// User and System are in seconds: 1.5 and 0.25 give 1750 ms.
double CpuMs(const procstat::ProcessStat& p) { return (p.User + p.System) * 1000.0; }

// Logs a fault of an operation: "<message><fault>".
void LogFault(std::string_view code, std::string_view message) {
  // Raises the exception being handled once more to learn its type, so this may be called only
  // from inside a catch block; with no exception in flight, the bare throw ends the program.
  try {
    throw;
  } catch (const std::exception& e) {
    logutil::PrintlnError(code, message, e.what());
  } catch (...) {
    logutil::PrintlnError(code, message, "unknown fault");
  }
}

}  // namespace

// The result is a view into the caller's bytes, which must outlive it; a view of nothing but
// blanks comes back empty.
std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name,
                    int32_t app_type) {
  // This rule holds for every application type; the one below is a second chance for type 2 only,
  // and there cmd1 is compared untrimmed.
  if (TrimSpace(cmd1) == name) return true;
  if (app_type != 2 || cmd1 != "MainThread") return false;
  // The command's file name: the first part at single blanks, its last
  // path element (either separator).
  std::string_view first = cmd2.substr(0, cmd2.find(' '));
  // Without a blank, find gives npos and substr takes all of cmd2. "/usr/bin/python app.py" is cut
  // to "/usr/bin/python" and then to "python".
  const size_t sep = first.find_last_of("/\\");
  if (sep != std::string_view::npos) first.remove_prefix(sep + 1);
  // A first part that is empty or ends in a separator leaves nothing here; without the first test
  // it would match an empty name.
  return !first.empty() && first == name;
}

// ---- ProcessCache ----

Facade& ProcessCache::facade() { return facade_ != nullptr ? *facade_ : Default(); }

// Replaces the known ids, then drops matched ids that are absent from them. With matched {5, 9}
// and pids {5, 7}, 9 is dropped and 5 stays; 7 becomes known but not matched.
void ProcessCache::RefreshAllPids(std::span<const int32_t> pids) {
  AllPids.Clear();
  AllPids.PutAll(pids);
  // The ids to drop are collected first, so that the set is not changed while it is being
  // enumerated.
  std::vector<int32_t> ended;
  auto it = MatchedPids.Values();
  while (it->HasMoreElements()) {
    const int32_t pid = it->NextInt();
    if (!AllPids.Contains(pid)) ended.push_back(pid);
  }
  for (const int32_t pid : ended) MatchedPids.Remove(pid);
}

// An empty list returns before anything is touched, so the cache keeps its earlier content.
// Otherwise matches are added first, and the refresh keeps them because the same list supplies
// both sets.
bool ProcessCache::InitFromOsinfo(std::string_view name) {
  Facade& f = facade();
  const std::vector<osinfo::ProcessPerfInfo> list = f.metrics().GetProcessPerfList();
  if (list.empty()) return false;
  std::vector<int32_t> all;
  all.reserve(list.size());
  for (const osinfo::ProcessPerfInfo& p : list) {
    if (f.isMatchProcess(p.Cmd1, p.Cmd2, name)) AddMatched(p.Pid);
    all.push_back(p.Pid);
  }
  RefreshAllPids(all);
  return true;
}

// The same filling from the facility, whose Processes returns an error that tests true on failure;
// the cache is then left as it was. Names are compared here without regard to case.
bool ProcessCache::InitFromPsutil(std::string_view name) {
  std::vector<procstat::ProcessStat> procs;
  if (facade().facility().Processes(procs)) return false;
  std::vector<int32_t> all;
  all.reserve(procs.size());
  for (const procstat::ProcessStat& p : procs) {
    if (NameMatchesFold(p.Name, name)) AddMatched(p.Pid);
    all.push_back(p.Pid);
  }
  RefreshAllPids(all);
  return true;
}

// ---- Facade ----

Facade::Facade(Options options)
    : options_(std::move(options)),
      metrics_(options_.metrics != nullptr ? options_.metrics : &osinfo::Default()),
      facility_(options_.facility != nullptr ? options_.facility : &procstat::Default()),
      self_pid_(options_.self_pid != 0 ? options_.self_pid : static_cast<int32_t>(::getpid())) {
  // Has to be settled before the lambda below copies it into its capture; a later assignment would
  // not reach that copy, and calling an empty function throws.
  if (!options_.path_device) options_.path_device = procstat::PathDevice;
  path_device_ = std::make_unique<procfs::TimedStatvfs>(
      [lookup = options_.path_device](const std::string& path, procfs::TimedStatvfs::Answer& out) {
        // Turns the lookup's optional into the runner's convention: an errno value on failure, 0
        // with the device filled in on success.
        const std::optional<uint64_t> dev = lookup(path);
        if (!dev) return ENOENT;
        out.device = *dev;
        return 0;
      },
      options_.path_device_limit);
}

// Asked again at each call, so a changed type takes effect at the next match. The relaxed load
// suffices for a lone number that no other data is read by.
int32_t Facade::AppType() const {
  if (options_.app_type) return options_.app_type();
  return agentconfig::GetConfigSource().AppType.load(std::memory_order_relaxed);
}

bool Facade::isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name) {
  return sys::isMatchProcess(cmd1, cmd2, name, AppType());
}

int Facade::GetCPUNum() { return metrics_->CpuCount(); }

double Facade::GetCPUNumFloat() { return static_cast<double>(GetCPUNum()); }

// A facility error is handed to the caller, whereas a fault is only logged and gives an empty name
// without an error, the same answer as when no entry names a model.
std::pair<std::string, std::optional<Error>> Facade::GetCPUType() {
  try {
    std::vector<procstat::InfoStat> info;
    if (auto err = facility_->Info(info)) return {std::string(), Error{err->text}};
    // The first entry that names a model (some processors give the name on
    // a later block, some not at all).
    for (const procstat::InfoStat& i : info) {
      if (!i.ModelName.empty()) return {i.ModelName, std::nullopt};
    }
    return {std::string(), std::nullopt};
  } catch (...) {
    LogFault("KX839", " GetCPUType Recover");
    return {std::string(), std::nullopt};
  }
}

std::optional<SysCpuInfo> Facade::GetCPUTimes() {
  try {
    std::vector<procstat::TimesStat> times;
    if (facility_->Times(times)) return std::nullopt;
    SysCpuInfo c;
    // Adds up the records the facility returns, so the result stays right whether it gives one or
    // several.
    for (const procstat::TimesStat& t : times) {
      c.User += t.User;
      c.System += t.System;
      c.Idle += t.Idle;
      c.Nice += t.Nice;
      c.Iowait += t.Iowait;
      c.Irq += t.Irq;
      c.Softirq += t.Softirq;
      c.Steal += t.Steal;
      c.Guest += t.Guest;
      c.GuestNice += t.GuestNice;
      // Guest and GuestNice are left out of the total because Linux already counts guest time
      // within user and nice time; adding them would count it twice.
      c.Total += t.System + t.User + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Idle;
    }
    return c;
  } catch (...) {
    LogFault("KX832", "GetCPUTimes Recover");
    return std::nullopt;
  }
}

// Only the three host shares are filled in; the other fields, Total included, stay 0, and the
// per-processor part of the answer is not used.
std::optional<SysCpuInfo> Facade::GetCPUUtil() {
  try {
    const auto [host, cpus] = metrics_->GetCPUUtil();
    SysCpuInfo c;
    c.User = host.User;
    c.System = host.System;
    c.Idle = host.Idle;
    return c;
  } catch (...) {
    LogFault("KX832", "GetCPUTimes Recover");
    return std::nullopt;
  }
}

// Joins three sources: the disk list gives the percentages, the timed lookup gives the path's
// device, and the mount table ties a disk's mount point to a device number.
double Facade::GetSysDiskUsedPercent(const std::string& path) {
  try {
    std::vector<osinfo::DiskPerf> disks;
    if (auto err = metrics_->GetDisk(disks)) {
      logutil::Println("KX851", " Usage Error path=", path, ",Error=", err->text);
      return 0;
    }
    std::vector<procfs::TimedStatvfs::Answer> answers;
    path_device_->Run(std::span<const std::string>(&path, 1), answers);
    // One path was passed in, so the first answer is the one for it.
    const procfs::TimedStatvfs::Answer& a = answers.front();
    if (a.outcome == procfs::TimedStatvfs::Outcome::kTimedOut) {
      logutil::Println("KX851", " Usage Error path=", path,
                       ",Error=", "device lookup timed out after ",
                       options_.path_device_limit.count(), " ms");
      return 0;
    }
    // Other failed lookups, such as ENOENT for a path without a device, give 0 without a log line.
    if (a.outcome != procfs::TimedStatvfs::Outcome::kOk) return 0;
    const std::optional<uint64_t> dev = a.device;
    procfs::DiskMounts::List mounts;
    metrics_->mounts()->Get(mounts);
    if (!mounts) return 0;
    for (const osinfo::DiskPerf& d : disks) {
      for (const procfs::DiskMount& m : *mounts) {
        if (m.mount_point != d.MountPoint) continue;
        // Both sides must use the same encoding of the device number: makedev(8, 1) is 2049, which
        // is what stat reports for a file on device 8:1.
        if (static_cast<uint64_t>(makedev(m.major, m.minor)) == *dev) return d.UsedPercent;
        // Leaves only the inner loop: the first mount entry with this mount point decides for the
        // disk, and the search goes on with the next disk.
        break;
      }
    }
    return 0;
  } catch (...) {
    LogFault("KX851", " Usage Recover");
    return 0;
  }
}

std::optional<SysMemInfo> Facade::GetSysMemInfo() {
  try {
    procstat::VirtualMemoryStat v;
    // Errors are thrown so that they take the same path as faults: one log line and no record. A
    // swap error therefore also discards the memory figures already read.
    if (auto err = facility_->VirtualMemory(v)) throw std::runtime_error(err->text);
    procstat::SwapMemoryStat s;
    if (auto err = facility_->SwapMemory(s)) throw std::runtime_error(err->text);
    SysMemInfo m;
    m.VirtualTotal = v.Total;
    m.VirtualUsed = v.Used;
    m.VirtualFree = v.Free;
    m.VirtualUsedPercent = v.UsedPercent;
    m.SwapTotal = s.Total;
    m.SwapUsed = s.Used;
    m.SwapFree = s.Free;
    m.SwapUsedPercent = s.UsedPercent;
    return m;
  } catch (...) {
    LogFault("KX841", " GetSysMemInfo Recover");
    return std::nullopt;
  }
}

// A failure is logged twice, by GetSysMemInfo and again here, and reaches the caller only as a
// size of 0.
std::pair<uint64_t, std::optional<Error>> Facade::GetMemorySize() {
  try {
    const std::optional<SysMemInfo> m = GetSysMemInfo();
    if (!m) throw std::runtime_error("no memory figures");
    return {m->VirtualTotal, std::nullopt};
  } catch (...) {
    LogFault("KX846", " GetMemorySize Recover");
    return {0, std::nullopt};
  }
}

std::pair<std::vector<int32_t>, std::optional<Error>> Facade::FindPIDsByName(
    std::string_view name) {
  std::vector<int32_t> found;
  std::vector<procstat::ProcessStat> procs;
  if (auto err = facility_->Processes(procs)) {
    return {found, Error{gofmt::Sprintf("failed to get processes: %s", err->text)}};
  }
  for (const procstat::ProcessStat& p : procs) {
    // The name is compared exactly, untrimmed and with letter case, unlike the cached query's
    // comparison.
    if (p.Name == name && !Ended(p)) found.push_back(p.Pid);
  }
  // No match is reported as an error, which FindProcessInfoByName relies on to decide whether the
  // process runs.
  if (found.empty()) {
    return {found, Error{gofmt::Sprintf("no processes found with the name '%s'", name)}};
  }
  return {found, std::nullopt};
}

// Shares and memory come from the metrics list, CPU times from a second read of each matching id
// through the facility. A process that ends in between keeps its figures but has no time.
ProcessQuery Facade::GetProcessInfo(std::string_view name) {
  ProcessQuery q;
  if (name.empty()) return q;
  try {
    const std::vector<osinfo::ProcessPerfInfo> list = metrics_->GetProcessPerfList();
    std::vector<int32_t> ids;
    for (const osinfo::ProcessPerfInfo& p : list) {
      if (isMatchProcess(p.Cmd1, p.Cmd2, name)) {
        ids.push_back(p.Pid);
        q.figures["cpu_proc"] += p.Cpu;
        q.figures["heap_proc"] += static_cast<double>(p.MemoryBytes);
      }
      // Independent of the match above: when the agent itself bears the name, it is counted in
      // both groups.
      if (p.Pid == self_pid_) {
        q.figures["self_cpu_proc"] += p.Cpu;
        q.figures["self_heap_proc"] += static_cast<double>(p.MemoryBytes);
      }
    }
    CpuTimeMap cpu;
    procstat::ProcessStat s;
    for (const int32_t pid : ids) {
      if (facility_->Process(pid, s)) continue;  // ended or unreadable
      cpu[pid] = CpuMs(s);
    }
    // Set even when the map is empty, so "nothing matched" can be told from "not asked", where cpu
    // is missing.
    q.cpu = std::move(cpu);
    return q;
  } catch (...) {
    LogFault("KX862", "GetProcessInfo Recover");
    return ProcessQuery{};
  }
}

NamedProcessQuery Facade::FindProcessInfoByName(std::string_view name) {
  NamedProcessQuery r;
  try {
    if (metrics_->CurrentSettings().processfallback) {
      // The second member is the error, so its absence means that at least one live process has
      // the name.
      r.running = !FindPIDsByName(name).second;
      r.info = GetProcessInfo(name);
      return r;
    }
    std::vector<procstat::ProcessStat> procs;
    if (facility_->Processes(procs)) return r;
    const int n = metrics_->CpuCount();
    // The per-process rate is relative to one processor: 150 percent on 4 processors becomes 37.5.
    // A count of 0 is replaced by 1 to avoid dividing by zero.
    const double cpus = n > 0 ? n : 1;
    CpuTimeMap cpu;
    for (const procstat::ProcessStat& p : procs) {
      // Zombies are left out of running only; the figures below still take their records. This
      // test comes before the empty-name check, which skips just the figures.
      if (p.Name == name && !Ended(p)) r.running = true;
      if (name.empty()) continue;
      // With an empty command line the MainThread rule cannot succeed, so the trimmed name alone
      // decides.
      if (isMatchProcess(p.Name, std::string_view(), name)) {
        r.info.figures["cpu_proc"] += p.CPUPercent / cpus;
        r.info.figures["heap_proc"] += static_cast<double>(p.RSS);
        cpu[p.Pid] = CpuMs(p);
      }
      if (p.Pid == self_pid_) {
        r.info.figures["self_cpu_proc"] += p.CPUPercent / cpus;
        r.info.figures["self_heap_proc"] += static_cast<double>(p.RSS);
      }
    }
    if (!name.empty()) r.info.cpu = std::move(cpu);
    return r;
  } catch (...) {
    // Raised again: after a fault nobody can tell whether the process runs,
    // and a caller that took "not running" would start a second one.
    LogFault("KX862", "GetProcessInfo Recover");
    throw;
  }
}

// Each id falls into one of three cases: matched ids are read for their figures, unknown ids are
// read to learn their name, and ids known not to match are skipped without a read. This keeps
// repeated calls with the same cache cheap.
ProcessQuery Facade::GetProcessInfoPsutil(std::string_view name, ProcessCache& cache) {
  ProcessQuery q;
  if (name.empty()) return q;
  try {
    std::vector<int32_t> pids;
    if (auto err = facility_->Pids(pids)) {
      logutil::PrintlnError("KX862-02", "GetProcessInfoPsutil error ", err->text);
      // Leaves an empty map instead of none, so a failed id list looks like a walk without
      // matches.
      q.cpu.emplace();
      return q;
    }
    CpuTimeMap cpu;
    procstat::ProcessStat s;
    auto take = [&](int32_t pid, const procstat::ProcessStat& p) {
      q.figures["heap_proc"] += static_cast<double>(p.RSS);
      cpu[pid] = CpuMs(p);
    };
    for (const int32_t pid : pids) {
      // Records whether s holds this id's data; s is reused across the loop and may otherwise
      // still hold another process.
      bool have_self = false;
      if (cache.IsMatched(pid)) {
        // Process returns an error that tests true, so the negation means the read succeeded.
        if (!facility_->Process(pid, s)) {
          take(pid, s);
          have_self = true;
        }
      } else if (!cache.IsKnown(pid)) {
        // A new process: opened once to learn its name.
        if (!facility_->Process(pid, s)) {
          have_self = true;
          if (NameMatchesFold(s.Name, name)) {
            take(pid, s);
            cache.AddMatched(pid);
          }
        }
      }
      if (pid == self_pid_) {
        // Reuses the record when the branches above have read it; otherwise, as when this process
        // is known not to match, it is read here.
        if (have_self || !facility_->Process(pid, s)) {
          q.figures["self_cpu_proc"] += s.CPUPercent;
          q.figures["self_heap_proc"] += static_cast<double>(s.RSS);
          q.figures["self_cpu_time"] = CpuMs(s);
        }
      }
    }
    // Must follow the loop: marking the ids as known earlier would make new processes skip the
    // name check. It also forgets matched ids that have ended.
    cache.RefreshAllPids(pids);
    q.cpu = std::move(cpu);
    return q;
  } catch (...) {
    LogFault("KX862-01", "GetProcessInfoPsutil Recover");
    return ProcessQuery{};
  }
}

// Built on the first call, which the language makes once even with several threads. It is never
// deleted, so code running during program exit can still use it.
Facade& Default() {
  static auto* f = new Facade(Facade::Options{});
  return *f;
}

int GetCPUNum() { return Default().GetCPUNum(); }
double GetCPUNumFloat() { return Default().GetCPUNumFloat(); }
std::pair<std::string, std::optional<Error>> GetCPUType() { return Default().GetCPUType(); }
std::optional<SysCpuInfo> GetCPUTimes() { return Default().GetCPUTimes(); }
std::optional<SysCpuInfo> GetCPUUtil() { return Default().GetCPUUtil(); }
double GetSysDiskUsedPercent(const std::string& path) {
  return Default().GetSysDiskUsedPercent(path);
}
std::optional<SysMemInfo> GetSysMemInfo() { return Default().GetSysMemInfo(); }
std::pair<uint64_t, std::optional<Error>> GetMemorySize() { return Default().GetMemorySize(); }
std::pair<std::vector<int32_t>, std::optional<Error>> FindPIDsByName(std::string_view name) {
  return Default().FindPIDsByName(name);
}
ProcessQuery GetProcessInfo(std::string_view name) { return Default().GetProcessInfo(name); }
NamedProcessQuery FindProcessInfoByName(std::string_view name) {
  return Default().FindProcessInfoByName(name);
}
ProcessQuery GetProcessInfoPsutil(std::string_view name, ProcessCache& cache) {
  return Default().GetProcessInfoPsutil(name, cache);
}
// Takes the application type from the configuration, since the default facade is built without a
// type function; the four-argument overload lets the caller give it.
bool isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name) {
  return Default().isMatchProcess(cmd1, cmd2, name);
}

}  // namespace vondle::sys
