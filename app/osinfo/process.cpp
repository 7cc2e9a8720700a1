// The process list: snapshots of every process (natively from the /proc
// root, or through the Win32_Process class of the WMI-like service) and
// the rates between two of them.
#include <time.h>

#include <charconv>
#include <cstdio>
#include <thread>

#include "app/osinfo/osinfo.h"
#include "commonlib/util/castutil/castutil.h"

namespace vondle::osinfo {
namespace {

constexpr uint64_t kHundredNsPerSecond = 10000000;

// CPU times are kept in units of 100 ns. At 100 ticks per second one tick is 100000 units. The
// division is whole-number, so a rate that does not divide ten million loses a fraction. A rate of
// zero or less falls back to 100, which also avoids dividing by zero.
uint64_t HundredNsPerTick(const procfs::Os& os) {
  const long hz = os.ClockTicks();
  return kHundredNsPerSecond / static_cast<uint64_t>(hz > 0 ? hz : 100);
}

uint64_t PageBytes(const procfs::Os& os) {
  const long p = os.PageSize();
  return static_cast<uint64_t>(p > 0 ? p : 4096);
}

// The longest int32_t, -2147483648, takes 11 characters, so to_chars cannot run out of room. It
// writes no terminator, so the end comes from r.ptr.
std::string PidKey(int32_t pid) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  return std::string(num, r.ptr);
}

float MemoryPercentOf(uint64_t bytes, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<float>(static_cast<double>(bytes) / static_cast<double>(total) * 100.0);
}

// Boot time in Unix seconds plus the start ticks turned into seconds: btime 1700000000 and 12345
// ticks at 100 per second give 1700000123.45 before the cast to whole seconds. With btime 0 the
// result is just the seconds since boot.
int64_t CreateTimeOf(uint64_t btime, uint64_t start_ticks, long hz) {
  return castutil::SaturateCast<int64_t>(static_cast<double>(btime) +
                                         static_cast<double>(start_ticks) /
                                             static_cast<double>(hz > 0 ? hz : 100));
}

std::string ShortHostNameOf(const procfs::Os& os) {
  procfs::UnameInfo u;
  if (!os.Uname(u)) return std::string();
  const size_t dot = u.nodename.find('.');
  return dot == std::string::npos ? u.nodename : u.nodename.substr(0, dot);
}

}  // namespace

// One account lookup per effective uid within a snapshot; the host name
// once.
class HostMetrics::OwnerNames {
 public:
  explicit OwnerNames(const procfs::Os& os) : os_(os) {}
  // The returned reference points into names_ and stays valid while this object lives, because
  // unordered_map does not move its elements on later inserts. A uid without a user name is stored
  // as an empty owner, so it is not looked up again. A found one reads like web1\root.
  const std::string& Of(uint32_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    if (!host_) host_ = ShortHostNameOf(os_);
    std::string user = os_.UserName(uid);
    std::string owner;
    if (!user.empty()) {
      owner.reserve(host_->size() + 1 + user.size());
      owner += *host_;
      owner += '\\';
      owner += user;
    }
    return names_.emplace(uid, std::move(owner)).first->second;
  }

 private:
  const procfs::Os& os_;
  // Being optional separates "not asked yet" from "asked, and the name was empty", so a failed
  // host lookup is not repeated.
  std::optional<std::string> host_;
  std::unordered_map<uint32_t, std::string> names_;
};

// Writes the time in UTC, so the offset is fixed at +000: 0 becomes 19700101000000.000000+000. The
// text is empty when gmtime_r cannot represent the year.
std::string WmiDateTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000000+000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Needs at least the 14 characters of year to second. The fraction is ignored, and without an
// offset the time is taken as UTC.
std::optional<int64_t> ParseWmiDateTime(std::string_view text) {
  if (text.size() < 14) return std::nullopt;
  int f[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    const char* b = text.data() + at;
    const auto r = std::from_chars(b, b + widths[i], f[i]);
    // Comparing r.ptr with the end of the field refuses one that stops early, such as "2a" for a
    // month, which from_chars alone would accept as 2.
    if (r.ec != std::errc() || r.ptr != b + widths[i]) return std::nullopt;
    at += static_cast<size_t>(widths[i]);
  }
  struct tm tm {};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  int64_t secs = static_cast<int64_t>(timegm(&tm));
  // The offset from UTC in minutes ("+060"), when given.
  if (text.size() >= 25 && (text[21] == '+' || text[21] == '-')) {
    int off = 0;
    const auto r = std::from_chars(text.data() + 22, text.data() + 25, off);
    // The text holds local time, so an offset east of UTC is subtracted: 12:00 with +060 becomes
    // 11:00 UTC, and with -060 it becomes 13:00.
    if (r.ec == std::errc()) secs -= (text[21] == '-' ? -off : off) * 60;
  }
  return secs;
}

// A missing number becomes 0, but CreationDate and CommandLine stay optional so that a null can be
// told from empty text. The fallback snapshot relies on this to skip rows without a command line.
void WmiClass<Win32_Process>::Fill(const wmiquery::Row& row, Win32_Process& out) {
  out.ProcessId = static_cast<int32_t>(PropertyUint(row, "ProcessId").value_or(0));
  out.ParentProcessId = static_cast<int32_t>(PropertyUint(row, "ParentProcessId").value_or(0));
  out.CreationDate = PropertyText(row, "CreationDate");
  out.UserModeTime = PropertyUint(row, "UserModeTime").value_or(0);
  out.KernelModeTime = PropertyUint(row, "KernelModeTime").value_or(0);
  out.WorkingSetSize = PropertyUint(row, "WorkingSetSize").value_or(0);
  out.ReadTransferCount = PropertyUint(row, "ReadTransferCount").value_or(0);
  out.WriteTransferCount = PropertyUint(row, "WriteTransferCount").value_or(0);
  out.Name = PropertyText(row, "Name").value_or(std::string());
  out.CommandLine = PropertyText(row, "CommandLine");
  out.StartTicks = PropertyUint(row, "StartTicks").value_or(0);
}

// The readers and their mutex sit behind a shared_ptr, so copies of the returned function work on
// the same state and exclude each other.
wmiquery::Service::Provider NewProcessClassProvider(procfs::Roots roots,
                                                    std::shared_ptr<const procfs::Os> os) {
  struct State {
    explicit State(const procfs::Roots& r)
        : scanner(r.proc_root), stat(r.proc_root), argv0(r.proc_root) {}
    std::mutex mu;
    procfs::ProcessScanner scanner;  // guarded by mu
    procfs::StatReader stat;         // guarded by mu
    procstat::Argv0Reader argv0;     // guarded by mu
  };
  auto state = std::make_shared<State>(roots);
  return [state, os = std::move(os)](
             const wmiquery::ParsedQuery& query,
             std::vector<wmiquery::Row>& rows) -> std::optional<wmiquery::QueryError> {
    // Held for the whole query, because the loop below walks records that live inside the scanner
    // and another scan would replace them.
    std::lock_guard lock(state->mu);
    if (state->scanner.Scan(procfs::kPidIo | procfs::kPidCmdline, true) !=
        procfs::ReadStatus::kOk) {
      return wmiquery::QueryError{wmiquery::WBEM_E_FAILED, "Generic failure"};
    }
    const uint64_t btime =
        state->stat.Read() == procfs::ReadStatus::kOk ? state->stat.data().btime : 0;
    const uint64_t per_tick = HundredNsPerTick(*os);
    const uint64_t page = PageBytes(*os);
    const long hz = os->ClockTicks();
    for (const procfs::ProcessRecord& p : state->scanner.processes()) {
      // No command line: a kernel thread or a zombie (CommandLine IS NULL).
      if (p.stat.pid == 0 || (p.read & procfs::kPidCmdline) == 0 || p.cmdline.empty()) continue;
      // The kernel keeps only the first 15 characters of comm, so argv0 is read only when the name
      // may have been cut. Other processes are spared the extra read.
      const std::string_view argv0 =
          procstat::NameMayBeCut(p.stat.comm) ? state->argv0.Read(p.stat.pid) : std::string_view();
      wmiquery::Row full;
      full.reserve(11);
      // These property names must match the ones WmiClass<Win32_Process>::Fill asks for; a name it
      // cannot find comes back as 0 or as no text.
      full.push_back({"ProcessId", static_cast<uint64_t>(p.stat.pid)});
      full.push_back({"ParentProcessId", static_cast<uint64_t>(p.stat.ppid)});
      full.push_back({"CreationDate", WmiDateTime(CreateTimeOf(btime, p.stat.starttime, hz))});
      full.push_back({"UserModeTime", p.stat.utime * per_tick});
      full.push_back({"KernelModeTime", p.stat.stime * per_tick});
      full.push_back({"WorkingSetSize", p.stat.rss * page});
      full.push_back({"ReadTransferCount", p.io.rchar});
      full.push_back({"WriteTransferCount", p.io.wchar});
      full.push_back({"Name", std::string(procstat::ProcessName(p.stat.comm, argv0))});
      full.push_back({"CommandLine", p.cmdline});
      // The raw start ticks go along because CreationDate is cut to whole seconds, too coarse to
      // tell apart two processes that used the same pid within one second.
      full.push_back({"StartTicks", p.stat.starttime});
      wmiquery::Service::Project(query, std::move(full), rows);
    }
    return std::nullopt;
  };
}

// Takes process_mu_ itself, so it must not be called with that lock held.
// measureProcessPerformance already holds it and reads process_meminfo_ directly. 0 means the
// total is unknown, which MemoryPercentOf turns into 0 percent.
uint64_t HostMetrics::getTotalMemory() {
  std::lock_guard lock(process_mu_);
  if (process_meminfo_.Read() != procfs::ReadStatus::kOk) return 0;
  return process_meminfo_.data().mem_total;
}

std::string HostMetrics::ShortHostName() const { return ShortHostNameOf(*options_.os); }

std::string HostMetrics::getProcessOwner(int32_t pid) {
  uint32_t euid = 0;
  {
    std::lock_guard lock(process_mu_);
    if (owner_status_.Read(pid) != procfs::ReadStatus::kOk) return std::string();
    // The uid is copied out under the lock, and the account lookup then runs after it is released,
    // so a slow lookup does not hold up the other readers.
    euid = owner_status_.data().euid;
  }
  OwnerNames names(*options_.os);
  return names.Of(euid);
}

// Takes the snapshot from one scan. A failed scan gives an empty snapshot and no error, while
// unreadable memory or boot data only makes the percentages 0 or the creation times wrong. Cmd2
// stays empty here, unlike in the fallback.
ProcessSnapshot HostMetrics::measureProcessPerformance() {
  ProcessSnapshot snap;
  const procfs::Os& os = *options_.os;
  const bool owner = options_.process_owner;
  uint32_t files = procfs::kPidIo;
  if (owner) files |= procfs::kPidStatus;
  if (options_.process_fd_count) files |= procfs::kPidFdCount;
  // Covers the scan and the loop, since the records belong to scanner_ and argv0_ is shared as
  // well.
  std::lock_guard lock(process_mu_);
  const uint64_t total =
      process_meminfo_.Read() == procfs::ReadStatus::kOk ? process_meminfo_.data().mem_total : 0;
  if (scanner_.Scan(files, false) != procfs::ReadStatus::kOk) return snap;
  const uint64_t btime =
      process_stat_.Read() == procfs::ReadStatus::kOk ? process_stat_.data().btime : 0;
  const uint64_t per_tick = HundredNsPerTick(os);
  const uint64_t page = PageBytes(os);
  const long hz = os.ClockTicks();
  OwnerNames owners(os);
  snap.reserve(scanner_.processes().size());
  for (const procfs::ProcessRecord& p : scanner_.processes()) {
    if (p.stat.pid <= 0) continue;
    ProcessInfo info;
    info.Pid = p.stat.pid;
    info.PPid = p.stat.ppid;
    info.StartTicks = p.stat.starttime;
    info.CreateTime = CreateTimeOf(btime, p.stat.starttime, hz);
    // User and kernel time together, in 100 ns units: 250 ticks at 100 per second are 25000000, or
    // 2.5 seconds.
    info.Cpu = (p.stat.utime + p.stat.stime) * per_tick;
    const uint64_t rss = p.stat.rss * page;
    info.MemoryBytes =
        rss > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(rss);
    info.MemoryPercent = MemoryPercentOf(rss, total);
    info.ReadBytes = p.io.rchar;
    info.WriteBytes = p.io.wchar;
    // Stamped per process, so Rates divides by each process's own interval and not by one for the
    // whole snapshot.
    info.Timestamp = options_.clock->SteadyNow();
    // The status file may not have been read for this process even though it was asked for; User
    // then stays empty.
    if (owner && (p.read & procfs::kPidStatus) != 0) info.User = owners.Of(p.status.euid);
    const std::string_view argv0 =
        procstat::NameMayBeCut(p.stat.comm) ? argv0_.Read(p.stat.pid) : std::string_view();
    info.Cmd1.assign(procstat::ProcessName(p.stat.comm, argv0));
    info.HandleCount = static_cast<int64_t>(p.fd_count);
    // std::move is only a cast here, so info.Pid can still be read for the key in the same call.
    snap.emplace(PidKey(info.Pid), std::move(info));
  }
  return snap;
}

// Gets its rows by query, but the owner still comes from the process's status file, since the
// class carries none. A process that has exited since the query keeps an empty User.
ProcessSnapshot HostMetrics::measureProcessPerformanceFallback() {
  ProcessSnapshot snap;
  const uint64_t total = getTotalMemory();
  std::vector<Win32_Process> rows;
  const std::string q =
      CreateQuery<Win32_Process>(" where ProcessId <> 0 and CommandLine IS NOT NULL");
  if (Query(q, rows)) return snap;
  OwnerNames owners(*options_.os);
  snap.reserve(rows.size());
  for (const Win32_Process& r : rows) {
    // Repeats the query's conditions, because CommandLine is dereferenced below and must hold a
    // value.
    if (r.ProcessId == 0 || !r.CommandLine) continue;
    ProcessInfo info;
    {
      // Locked for one row at a time, and only after getTotalMemory and the query have finished,
      // as getTotalMemory takes the same lock.
      std::lock_guard lock(process_mu_);
      if (owner_status_.Read(r.ProcessId) == procfs::ReadStatus::kOk) {
        info.User = owners.Of(owner_status_.data().euid);
      }
    }
    info.Pid = r.ProcessId;
    info.PPid = r.ParentProcessId;
    info.CreateTime = r.CreationDate ? ParseWmiDateTime(*r.CreationDate).value_or(0) : 0;
    info.Cpu = r.UserModeTime + r.KernelModeTime;
    info.MemoryBytes = r.WorkingSetSize > static_cast<uint64_t>(INT64_MAX)
                           ? INT64_MAX
                           : static_cast<int64_t>(r.WorkingSetSize);
    info.MemoryPercent = MemoryPercentOf(r.WorkingSetSize, total);
    info.WriteBytes = r.WriteTransferCount;
    info.ReadBytes = r.ReadTransferCount;
    info.Cmd1 = r.Name;
    info.Cmd2 = *r.CommandLine;
    info.StartTicks = r.StartTicks;
    info.Timestamp = options_.clock->SteadyNow();
    snap.emplace(PidKey(info.Pid), std::move(info));
  }
  return snap;
}

// Pairs processes by pid and turns the growth of their counters into rates per second. Processes
// found in only one snapshot are left out, so a list can be empty although processes are running.
// A null old gives an empty list.
std::vector<ProcessPerfInfo> HostMetrics::Rates(const ProcessSnapshot* old,
                                                const ProcessSnapshot& now, bool native) const {
  std::vector<ProcessPerfInfo> out;
  if (old == nullptr) return out;
  const double n = static_cast<double>(CpuCount() > 0 ? CpuCount() : 1);
  out.reserve(now.size());
  for (const auto& [key, cur] : now) {
    const auto it = old->find(key);
    if (it == old->end()) continue;
    const ProcessInfo& prev = it->second;
    if (prev.Cmd1 != cur.Cmd1 || prev.Cmd2 != cur.Cmd2 || prev.StartTicks != cur.StartTicks) {
      continue;  // another process under a reused pid
    }
    // The counters are unsigned, so a drop would wrap to a huge difference. Equal values pass and
    // give a rate of 0.
    if (cur.Cpu < prev.Cpu || cur.ReadBytes < prev.ReadBytes || cur.WriteBytes < prev.WriteBytes) {
      continue;
    }
    const double d = static_cast<double>(cur.Timestamp - prev.Timestamp) / 1000.0;
    // Two stamps within the same millisecond give 0, which would divide by zero below.
    if (!(d > 0)) continue;
    ProcessPerfInfo& p = out.emplace_back();
    // The share is of all processors together. With 4 processors and 1 second between samples,
    // 20000000 units (2 seconds of CPU time) give 50 percent.
    p.Cpu = static_cast<float>(static_cast<double>(cur.Cpu - prev.Cpu) / n / d * 100.0 /
                               static_cast<double>(kHundredNsPerSecond));
    p.ReadBps = static_cast<float>(static_cast<double>(cur.ReadBytes - prev.ReadBytes) / d);
    p.WriteBps = static_cast<float>(static_cast<double>(cur.WriteBytes - prev.WriteBytes) / d);
    p.MemoryBytes = cur.MemoryBytes;
    p.MemoryPercent = cur.MemoryPercent;
    p.User = cur.User;
    p.Pid = cur.Pid;
    p.PPid = cur.PPid;
    p.State = cur.State;
    p.CreateTime = cur.CreateTime;
    p.Cmd1 = cur.Cmd1;
    p.Cmd2 = cur.Cmd2;
    // The fallback snapshot does not fill HandleCount, so the field is set for the native way
    // only.
    if (native) p.OpenFileDescriptors = cur.HandleCount;
  }
  return out;
}

std::vector<ProcessPerfInfo> HostMetrics::getProcessPerfList(const ProcessSnapshot* old,
                                                             const ProcessSnapshot& now) const {
  return Rates(old, now, true);
}

std::vector<ProcessPerfInfo> HostMetrics::getProcessPerfListFallback(
    const ProcessSnapshot* old, const ProcessSnapshot& now) const {
  return Rates(old, now, false);
}

// When a sleeper is set, the clock in options_ has to move along with it, or the second
// measurement in PerfListOfWay shows no elapsed time and Rates drops the processes.
void HostMetrics::Pause(std::chrono::milliseconds d) const {
  if (options_.sleeper) {
    options_.sleeper(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Compares a new snapshot with the one cached by the previous call. If that gives nothing, as on
// the first call, it blocks for a second and measures again, so callers must be able to bear that
// wait.
std::vector<ProcessPerfInfo> HostMetrics::PerfListOfWay(std::string_view key, bool native) {
  ProcessSnapshotPtr old;
  if (auto cached = LoadCache(key)) {
    if (const auto* any = std::get_if<std::any>(&*cached)) {
      // any_cast wants the exact type, so what is saved below must stay a ProcessSnapshotPtr.
      // Copying the pointer keeps the old snapshot alive after SaveCache replaces its entry.
      if (const auto* p = std::any_cast<ProcessSnapshotPtr>(any)) old = *p;
    }
  }
  auto measure = [&] {
    return native ? measureProcessPerformance() : measureProcessPerformanceFallback();
  };
  auto now = std::make_shared<const ProcessSnapshot>(measure());
  // Saved before the rates are computed, so the next call has a baseline whichever way this one
  // ends. The snapshot is shared with the cache, not copied, and is const for that reason.
  SaveCache(key, CacheValue(std::any(now)));
  std::vector<ProcessPerfInfo> list = Rates(old.get(), *now, native);
  if (!list.empty()) return list;
  Pause(std::chrono::milliseconds(1000));
  // This second snapshot is not cached; the next call measures from the first one.
  const ProcessSnapshot further = measure();
  return Rates(now.get(), further, native);
}

// Each way has its own key because only the fallback fills Cmd2. With one shared entry, Rates
// would take the processes for different ones after a switch.
std::vector<ProcessPerfInfo> HostMetrics::GetProcessPerfListByNativeApi() {
  return PerfListOfWay(kNativeSnapshotKey, true);
}

std::vector<ProcessPerfInfo> HostMetrics::GetProcessPerfListFallBack() {
  return PerfListOfWay(kFallbackSnapshotKey, false);
}

// The setting is read on each call, so a change takes effect at the next one. The first list after
// switching back may span the time since that way was last used, if its snapshot is still cached.
std::vector<ProcessPerfInfo> HostMetrics::GetProcessPerfList() {
  return CurrentSettings().processfallback ? GetProcessPerfListFallBack()
                                           : GetProcessPerfListByNativeApi();
}

// Callers of the default instance share its cached snapshots, so the rates cover the time since
// the last call by whichever of them came before.
std::vector<ProcessPerfInfo> GetProcessPerfList() { return Default().GetProcessPerfList(); }
std::vector<ProcessPerfInfo> GetProcessPerfListByNativeApi() {
  return Default().GetProcessPerfListByNativeApi();
}
std::vector<ProcessPerfInfo> GetProcessPerfListFallBack() {
  return Default().GetProcessPerfListFallBack();
}
std::string getProcessOwner(int32_t pid) { return Default().getProcessOwner(pid); }
uint64_t getTotalMemory() { return Default().getTotalMemory(); }

}  // namespace vondle::osinfo
