/*
 * Presents Linux kernel statistics as Windows-style performance objects, counters and instances.
 * Static tables give each counter its calculation type, scale, id and the sources it needs. A
 * Snapshot holds the last reading of each source with a stamp: Refresh reads again what was asked
 * for and has aged out, then rebuilds the name indexes that depend on it, while Instances and
 * Sample answer from memory. Refresh must therefore run first, with the sources of the counters to
 * be sampled. Readers, indexes and scratch buffers are shared members used without a lock.
 */
#include "platform/perfquery/objects.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/perfquery/counter_path.h"

namespace vondle::perfquery {
namespace {

using CT = CounterType;
using procfs::kPidFdCount;
using procfs::kPidIo;
using procfs::kPidStat;
using procfs::kPidStatus;

// Counter ids per object.
enum ProcessorId : uint16_t { kCpuBusy, kCpuUser, kCpuPriv, kCpuIdle, kCpuIntrTime, kCpuIntrSec };
// Ids are unique within one object only: kCpuBusy and kSysQueue are both 0, so the object has to
// be chosen before the id means anything.
enum SystemId : uint16_t { kSysQueue, kSysCtxt, kSysProcs, kSysThreads, kSysUptime };
enum MemoryId : uint16_t {
  kMemAvail,
  kMemAvailK,
  kMemAvailM,
  kMemCommitted,
  kMemLimit,
  kMemCommitPct,
  kMemCache,
  kMemFaults,
  kMemPagesIn,
  kMemPagesOut,
  kMemPages,
};
enum DiskId : uint16_t {
  kDiskFreePct,
  kDiskFreeMb,
  kDiskTime,
  kDiskIdle,
  kDiskAvgQueue,
  kDiskCurQueue,
  kDiskReads,
  kDiskWrites,
  kDiskTransfers,
  kDiskReadBytes,
  kDiskWriteBytes,
  kDiskBytes,
  kDiskSecRead,
  kDiskSecWrite,
};
enum NetId : uint16_t {
  kNetRxBytes,
  kNetTxBytes,
  kNetBytes,
  kNetRxPackets,
  kNetTxPackets,
  kNetPackets,
  kNetRxErrors,
  kNetTxErrors,
  kNetRxDiscards,
  kNetTxDiscards,
  kNetBandwidth,
};
enum ProcessId : uint16_t {
  kPrTime,
  kPrUser,
  kPrPriv,
  kPrWorkingSet,
  kPrWorkingSetPeak,
  kPrPrivate,
  kPrVirtual,
  kPrThreads,
  kPrHandles,
  kPrId,
  kPrParent,
  kPrElapsed,
  kPrReadBytes,
  kPrWriteBytes,
  kPrReadOps,
  kPrWriteOps,
  kPrFaults,
};

// A row gives the name, calculation type, scale, id, the sources to refresh and, for processes,
// the per-pid files. An id must have a case in the matching sampler, or the sample comes back as
// invalid data.
constexpr CounterDef kProcessor[] = {
    {"% Processor Time", CT::TIME_PERCENT, 1, kCpuBusy, kSrcStat, 0},
    {"% User Time", CT::TIME_PERCENT, 1, kCpuUser, kSrcStat, 0},
    {"% Privileged Time", CT::TIME_PERCENT, 1, kCpuPriv, kSrcStat, 0},
    {"% Idle Time", CT::TIME_PERCENT, 1, kCpuIdle, kSrcStat, 0},
    {"% Interrupt Time", CT::TIME_PERCENT, 1, kCpuIntrTime, kSrcStat, 0},
    {"Interrupts/sec", CT::RATE, 1, kCpuIntrSec, kSrcStat, 0},
};

// Up time is sampled in milliseconds and scaled by 0.001 to seconds, so 90500 is shown as 90.5.
constexpr CounterDef kSystem[] = {
    {"Processor Queue Length", CT::RAW, 1, kSysQueue, kSrcStat, 0},
    {"Context Switches/sec", CT::RATE, 1, kSysCtxt, kSrcStat, 0},
    {"Processes", CT::RAW, 1, kSysProcs, kSrcPids, 0},
    {"Threads", CT::RAW, 1, kSysThreads, kSrcLoadavg, 0},
    {"System Up Time", CT::RAW, 0.001, kSysUptime, kSrcUptime, 0},
};

constexpr CounterDef kMemory[] = {
    {"Available Bytes", CT::RAW, 1, kMemAvail, kSrcMeminfo, 0},
    {"Available KBytes", CT::RAW, 1, kMemAvailK, kSrcMeminfo, 0},
    {"Available MBytes", CT::RAW, 1, kMemAvailM, kSrcMeminfo, 0},
    {"Committed Bytes", CT::RAW, 1, kMemCommitted, kSrcMeminfo, 0},
    {"Commit Limit", CT::RAW, 1, kMemLimit, kSrcMeminfo, 0},
    {"% Committed Bytes In Use", CT::RAW_FRACTION, 1, kMemCommitPct, kSrcMeminfo, 0},
    {"Cache Bytes", CT::RAW, 1, kMemCache, kSrcMeminfo, 0},
    {"Page Faults/sec", CT::RATE, 1, kMemFaults, kSrcVmstat, 0},
    {"Pages Input/sec", CT::RATE, 1, kMemPagesIn, kSrcVmstat, 0},
    {"Pages Output/sec", CT::RATE, 1, kMemPagesOut, kSrcVmstat, 0},
    {"Pages/sec", CT::RATE, 1, kMemPages, kSrcVmstat, 0},
};

// With a single counter in the table, the id is not looked at by SamplePaging.
constexpr CounterDef kPaging[] = {
    {"% Usage", CT::RAW_FRACTION, 1, 0, kSrcSwaps, 0},
};

// Mounts or block devices supply the instance names, but the I/O counts of both disk objects come
// from diskstats, so both bits are needed.
constexpr uint32_t kLogIo = kSrcMounts | kSrcDiskstats;
constexpr uint32_t kPhysIo = kSrcBlock | kSrcDiskstats;

// One list serves both disk tables, which differ only in their source bits. The AVERAGE rows
// divide milliseconds by operations and scale to seconds: 30 ms over 10 reads is 3, shown as
// 0.003.
#define VONDLE_DISK_IO(src)                                                \
  {"% Disk Time", CT::TIME_PERCENT, 1, kDiskTime, src, 0},                 \
      {"% Idle Time", CT::TIME_PERCENT, 1, kDiskIdle, src, 0},             \
      {"Avg. Disk Queue Length", CT::QUEUE_AVG, 1, kDiskAvgQueue, src, 0}, \
      {"Current Disk Queue Length", CT::RAW, 1, kDiskCurQueue, src, 0},    \
      {"Disk Reads/sec", CT::RATE, 1, kDiskReads, src, 0},                 \
      {"Disk Writes/sec", CT::RATE, 1, kDiskWrites, src, 0},               \
      {"Disk Transfers/sec", CT::RATE, 1, kDiskTransfers, src, 0},         \
      {"Disk Read Bytes/sec", CT::RATE, 1, kDiskReadBytes, src, 0},        \
      {"Disk Write Bytes/sec", CT::RATE, 1, kDiskWriteBytes, src, 0},      \
      {"Disk Bytes/sec", CT::RATE, 1, kDiskBytes, src, 0},                 \
      {"Avg. Disk sec/Read", CT::AVERAGE, 0.001, kDiskSecRead, src, 0}, {  \
    "Avg. Disk sec/Write", CT::AVERAGE, 0.001, kDiskSecWrite, src, 0       \
  }

// The two free-space rows need mounts alone, and SampleDisk answers them before it looks at
// diskstats.
constexpr CounterDef kLogicalDisk[] = {
    {"% Free Space", CT::RAW_FRACTION, 1, kDiskFreePct, kSrcMounts, 0},
    {"Free Megabytes", CT::RAW, 1, kDiskFreeMb, kSrcMounts, 0},
    VONDLE_DISK_IO(kLogIo),
};

constexpr CounterDef kPhysicalDisk[] = {VONDLE_DISK_IO(kPhysIo)};
#undef VONDLE_DISK_IO

// Errors and discards are RAW running totals, not rates, so a single sample is enough for them.
constexpr CounterDef kNetwork[] = {
    {"Bytes Received/sec", CT::RATE, 1, kNetRxBytes, kSrcNetDev, 0},
    {"Bytes Sent/sec", CT::RATE, 1, kNetTxBytes, kSrcNetDev, 0},
    {"Bytes Total/sec", CT::RATE, 1, kNetBytes, kSrcNetDev, 0},
    {"Packets Received/sec", CT::RATE, 1, kNetRxPackets, kSrcNetDev, 0},
    {"Packets Sent/sec", CT::RATE, 1, kNetTxPackets, kSrcNetDev, 0},
    {"Packets/sec", CT::RATE, 1, kNetPackets, kSrcNetDev, 0},
    {"Packets Received Errors", CT::RAW, 1, kNetRxErrors, kSrcNetDev, 0},
    {"Packets Outbound Errors", CT::RAW, 1, kNetTxErrors, kSrcNetDev, 0},
    {"Packets Received Discarded", CT::RAW, 1, kNetRxDiscards, kSrcNetDev, 0},
    {"Packets Outbound Discarded", CT::RAW, 1, kNetTxDiscards, kSrcNetDev, 0},
    {"Current Bandwidth", CT::RAW, 1, kNetBandwidth, kSrcNetDev | kSrcNetSpeed, 0},
};

// The time rows compare processor time with elapsed time, so 100 means one processor fully used. A
// process that keeps two busy reaches 200, which Calculate cuts to 100 unless PDH_FMT_NOCAP100 is
// given.
constexpr CounterDef kProcess[] = {
    {"% Processor Time", CT::TIMER_100NS, 1, kPrTime, kSrcProcs, kPidStat},
    {"% User Time", CT::TIMER_100NS, 1, kPrUser, kSrcProcs, kPidStat},
    {"% Privileged Time", CT::TIMER_100NS, 1, kPrPriv, kSrcProcs, kPidStat},
    {"Working Set", CT::RAW, 1, kPrWorkingSet, kSrcProcs, kPidStatus},
    {"Working Set Peak", CT::RAW, 1, kPrWorkingSetPeak, kSrcProcs, kPidStatus},
    {"Private Bytes", CT::RAW, 1, kPrPrivate, kSrcProcs, kPidStatus},
    {"Virtual Bytes", CT::RAW, 1, kPrVirtual, kSrcProcs, kPidStatus},
    {"Thread Count", CT::RAW, 1, kPrThreads, kSrcProcs, kPidStat},
    {"Handle Count", CT::RAW, 1, kPrHandles, kSrcProcs, kPidFdCount},
    {"ID Process", CT::RAW, 1, kPrId, kSrcProcs, kPidStat},
    {"Creating Process ID", CT::RAW, 1, kPrParent, kSrcProcs, kPidStat},
    {"Elapsed Time", CT::RAW, 0.001, kPrElapsed, kSrcProcs | kSrcUptime, kPidStat},
    {"IO Read Bytes/sec", CT::RATE, 1, kPrReadBytes, kSrcProcs, kPidIo},
    {"IO Write Bytes/sec", CT::RATE, 1, kPrWriteBytes, kSrcProcs, kPidIo},
    {"IO Read Operations/sec", CT::RATE, 1, kPrReadOps, kSrcProcs, kPidIo},
    {"IO Write Operations/sec", CT::RATE, 1, kPrWriteOps, kSrcProcs, kPidIo},
    {"Page Faults/sec", CT::RATE, 1, kPrFaults, kSrcProcs, kPidStat},
};

// The two flags tell whether the object has instances and whether its listing ends with _Total.
// Network Interface has instances but no total, and SampleNet accordingly treats "_Total" as an
// ordinary name.
constexpr ObjectDef kObjects[] = {
    {ObjectId::kProcessor, "Processor", true, true, kSrcStat, kProcessor},
    {ObjectId::kSystem, "System", false, false, 0, kSystem},
    {ObjectId::kMemory, "Memory", false, false, 0, kMemory},
    {ObjectId::kPagingFile, "Paging File", true, true, kSrcSwaps, kPaging},
    {ObjectId::kLogicalDisk, "LogicalDisk", true, true, kSrcMounts | kSrcDiskstats, kLogicalDisk},
    {ObjectId::kPhysicalDisk, "PhysicalDisk", true, true, kSrcBlock | kSrcDiskstats, kPhysicalDisk},
    {ObjectId::kNetworkInterface, "Network Interface", true, false, kSrcNetDev, kNetwork},
    {ObjectId::kProcess, "Process", true, true, kSrcProcs, kProcess},
};

// 1601-01-01 to 1970-01-01 in ms: stamps look like the FILETIMEs they
// stand for and are never 0 (0 marks a sample never taken).
constexpr int64_t kFileTimeBaseMs = 11644473600000LL;

// A count above the signed range keeps its bits and turns negative. Differences still come out
// right, because Calculate subtracts as unsigned.
int64_t I64(uint64_t v) { return static_cast<int64_t>(v); }

// Six characters cannot overflow an int. The end check refuses trailing text such as "1a", and the
// sign check is needed because from_chars accepts a minus. The output may be written even when the
// result is false.
bool ParseIndex(std::string_view s, int& out) {
  if (s.empty() || s.size() > 6) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

std::string_view Basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::span<const ObjectDef> Objects() { return kObjects; }

// The pointer leads into a static table, so it stays valid for the whole run.
const ObjectDef* FindObject(std::string_view name) {
  for (const ObjectDef& o : kObjects) {
    if (EqualsFold(o.name, name)) return &o;
  }
  return nullptr;
}

const CounterDef* FindCounter(const ObjectDef& object, std::string_view name) {
  for (const CounterDef& c : object.counters) {
    if (EqualsFold(c.name, name)) return &c;
  }
  return nullptr;
}

// The initialisers read options_ and not the moved-from parameter, so options_ must be declared
// before the other members that use it. The os and clock options must be set; mounts may be null,
// and then LogicalDisk has no data.
Snapshot::Snapshot(Options options)
    : options_(std::move(options)),
      ticks_per_second_(options_.os->ClockTicks()),
      stat_(options_.roots.proc_root),
      meminfo_(options_.roots.proc_root),
      vmstat_(options_.roots.proc_root),
      loadavg_(options_.roots.proc_root),
      uptime_(options_.roots.proc_root),
      diskstats_(options_.roots.proc_root),
      block_(options_.roots.sys_root),
      netdev_(options_.roots.proc_root),
      netspeed_(options_.roots.sys_root),
      swaps_(options_.roots.proc_root),
      pid_stat_(options_.roots.proc_root, "/stat"),
      pid_status_(options_.roots.proc_root, "/status"),
      pid_statm_(options_.roots.proc_root, "/statm"),
      pid_io_(options_.roots.proc_root, "/io"),
      pid_cmdline_(options_.roots.proc_root, "/cmdline", procfs::kMaxCmdlineBytes),
      pid_fds_(options_.roots.proc_root) {
  // SampleProcess divides by this value, so it must be positive.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
}

// The limit is exclusive: with reuse_ms 500, a reading 499 ms old is reused and one 500 ms old is
// not. A stamp later than now counts as stale. Success is not considered, so a failed read is also
// kept until it ages out.
bool Snapshot::Fresh(const Stamp& s, int64_t now) const {
  return s.have && now >= s.at && now - s.at < options_.reuse_ms;
}

// Turns milliseconds into 100 ns units, so readings one second apart differ by 10,000,000. The
// base is the clock's SteadyNow, so the differences matter and not the date.
FILETIME Snapshot::StampTime(const Stamp& s) {
  return MakeFileTime(static_cast<uint64_t>(s.at + kFileTimeBaseMs) * 10000u);
}

void Snapshot::Refresh(uint32_t sources, uint32_t pid_files,
                       std::span<const std::string_view> processes, bool all_processes) {
  // Taken once, so that sources read in the same call carry the same stamp and their samples cover
  // the same interval.
  const int64_t now = options_.clock->SteadyNow();
  // Returns true when the source was read again, even if that failed, so that the dependent
  // indexes never outlive the rows they point into.
  auto read = [&](Stamp& stamp, auto&& fn) {
    if (Fresh(stamp, now)) return false;
    ++reads_;
    stamp.ok = fn();
    stamp.have = true;
    stamp.at = now;
    return true;
  };
  using procfs::ReadStatus;
  if (sources & kSrcStat) read(stat_at_, [&] { return stat_.Read() == ReadStatus::kOk; });
  if (sources & kSrcMeminfo) {
    read(meminfo_at_, [&] { return meminfo_.Read() == ReadStatus::kOk; });
  }
  if (sources & kSrcVmstat) read(vmstat_at_, [&] { return vmstat_.Read() == ReadStatus::kOk; });
  if (sources & kSrcLoadavg) {
    read(loadavg_at_, [&] { return loadavg_.Read() == ReadStatus::kOk; });
  }
  if (sources & kSrcUptime) {
    read(uptime_at_, [&] { return uptime_.Read() == ReadStatus::kOk; });
  }
  // The disk indexes hold row numbers into diskstats, so a new reading of any of the three disk
  // sources means both must be rebuilt.
  bool disks = false;
  if (sources & kSrcDiskstats) {
    disks |= read(diskstats_at_, [&] { return diskstats_.Read() == ReadStatus::kOk; });
  }
  if (sources & kSrcMounts) {
    disks |= read(mounts_at_, [&] {
      // Without a mounts provider the source counts as read and failed, and LogicalDisk then
      // samples as invalid data.
      if (!options_.mounts) return false;
      return options_.mounts->Get(mounts_) == ReadStatus::kOk;
    });
  }
  if (sources & kSrcBlock) {
    disks |= read(block_at_, [&] { return block_.Read() == ReadStatus::kOk; });
  }
  if (disks) BuildDiskIndexes();
  bool net = false;
  // Speeds are looked up by interface name, so asking for them also brings in the interface list.
  if (sources & (kSrcNetDev | kSrcNetSpeed)) {
    net |= read(netdev_at_, [&] { return netdev_.Read() == ReadStatus::kOk; });
  }
  if (net) BuildNetIndex();
  // A new interface list has just reset the speeds to -1, so they are read along with it.
  // Otherwise they follow their own stamp. An interface whose speed cannot be read keeps the value
  // it had.
  if ((sources & kSrcNetSpeed) && (net || !Fresh(netspeed_at_, now))) {
    ++reads_;
    for (size_t i = 0; i < net_.size(); ++i) {
      int64_t mbits = -1;
      if (netspeed_.Read(netdev_.data()[net_[i].row].name, mbits) == ReadStatus::kOk) {
        net_speed_[i] = mbits;
      }
    }
    netspeed_at_ = Stamp{true, true, now};
  }
  if (sources & kSrcSwaps) {
    if (read(swaps_at_, [&] { return swaps_.Read() == ReadStatus::kOk; })) BuildSwapIndex();
  }
  if (sources & kSrcPids) {
    read(pids_at_, [&] {
      return procfs::ListPids(options_.roots.proc_root.c_str(), scratch_, pids_) == ReadStatus::kOk;
    });
  }
  if (sources & kSrcProcs) {
    // The stat file is included whatever was asked for, as it supplies the name and start time by
    // which a process is recognised.
    const uint32_t files = pid_files | kPidStat;
    // A fresh reading can be reused only if it covered all the files now wanted: one made with
    // stat alone cannot serve a counter that needs status.
    bool read = !Fresh(procs_at_, now) || (procs_files_ & files) != files;
    // After a partial reading, fresh data is enough only when the processes asked for have rows. A
    // wish for all of them forces a full read.
    if (!read && !procs_full_) read = all_processes || !HaveProcesses(processes);
    if (read) {
      // A pid list to compare with needs one full read first.
      if (all_processes || !procs_at_.ok || !ReadProcsOf(now, files, processes)) {
        ReadProcs(now, files);
      }
    }
  }
}

// A name unknown to the index does not count as missing. The index covers the processes found at
// the last listing, and SampleProcess answers such a name with PDH_CSTATUS_NO_INSTANCE.
bool Snapshot::HaveProcesses(std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    lower_.clear();
    AppendLowerAscii(name, lower_);
    const auto it = proc_by_name_.find(lower_);
    if (it != proc_by_name_.end() && !proc_[it->second].has_row) return false;
  }
  return true;
}

// Tells a process that ended from a file that the kernel does not offer: while the process lives,
// its pid folder is still there.
bool Snapshot::PidExists(int root_fd, int32_t pid) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  pid_path_.assign(num, r.ptr);
  return procfs::ExistsAt(root_fd, pid_path_.c_str());
}

// Kernel threads, and processes that end while read, are no processes.
bool Snapshot::ReadPid(int root_fd, int32_t pid, uint32_t files, procfs::ProcessRecord& rec) {
  using procfs::ReadStatus;
  // The record may still hold another process, as probe_ does from one call to the next, so it is
  // cleared before anything is filled in.
  rec.Reset();
  ++pid_reads_;
  if (pid_stat_.ReadAt(root_fd, pid) != ReadStatus::kOk) return false;
  if (pid_stat_.data().IsKernelThread()) return false;
  // Exchanges contents with the reader instead of copying them. The reader is left with the
  // record's cleared data, so the stat values must be taken from rec from here on.
  std::swap(rec.stat, pid_stat_.mutable_data());
  rec.read = kPidStat;
  bool gone = false;
  // Reads one optional file. A failure other than kGone, such as a denied access, only leaves the
  // bit out of rec.read and keeps the process. Once gone is set, the remaining files are skipped.
  auto take = [&](auto& reader, uint32_t bit, auto& field) {
    if (gone || (files & bit) == 0) return;
    const ReadStatus st = reader.ReadAt(root_fd, pid);
    if (st == ReadStatus::kGone) {
      // Every process has a status file; the others may be missing from a
      // kernel built without them, so the folder tells.
      gone = bit == kPidStatus || !PidExists(root_fd, pid);
      return;
    }
    if (st != ReadStatus::kOk) return;
    std::swap(field, reader.mutable_data());
    rec.read |= bit;
  };
  take(pid_status_, kPidStatus, rec.status);
  take(pid_statm_, procfs::kPidStatm, rec.statm);
  take(pid_io_, kPidIo, rec.io);
  take(pid_cmdline_, procfs::kPidCmdline, rec.cmdline);
  if (!gone && (files & kPidFdCount) != 0) {
    // The count and its bit are kept only on success; otherwise fd_count goes back to 0.
    const ReadStatus st = pid_fds_.ReadAt(root_fd, pid, rec.fd_count);
    if (st == ReadStatus::kGone) {
      gone = !PidExists(root_fd, pid);
      rec.fd_count = 0;
    } else if (st == ReadStatus::kOk) {
      rec.read |= kPidFdCount;
    } else {
      rec.fd_count = 0;
    }
  }
  return !gone;
}

// Reads every listed pid and replaces all entries and records. Pids that are kernel threads or
// have ended still get an entry, with process left unset, so that ReadProcsOf can compare the pid
// list one to one later. If the folder cannot be listed, ok stays false and the index is empty.
void Snapshot::ReadProcs(int64_t now, uint32_t files) {
  ++reads_;
  procs_at_.have = true;
  procs_at_.at = now;
  procs_at_.ok = false;
  procs_files_ = files;
  procs_full_ = true;
  records_.Clear();
  entries_.clear();
  const procfs::DirFd root(options_.roots.proc_root.c_str());
  if (root.get() >= 0 &&
      procfs::ListPidsFd(root.get(), scratch_, listed_) == procfs::ReadStatus::kOk) {
    procs_at_.ok = true;
    for (const int32_t pid : listed_) {
      ProcEntry& e = entries_.emplace_back();
      e.pid = pid;
      procfs::ProcessRecord& rec = records_.Next();
      if (!ReadPid(root.get(), pid, files, rec)) {
        // The row was taken before reading, so it is given back on failure. Otherwise _Total would
        // sum a row that belongs to no process.
        records_.DropLast();
        continue;
      }
      e.process = true;
      e.starttime = rec.stat.starttime;
      procfs::AppendInstanceName(rec.stat.comm, e.name);
      e.row = records_.size() - 1;
      e.has_row = true;
    }
  }
  BuildProcIndex();
}

// Reads files only for the named processes, yet keeps the names of all of them current, because
// the "#1" suffixes depend on the whole list. It returns false when the folder cannot be listed or
// the names do not settle, and Refresh then falls back to ReadProcs.
bool Snapshot::ReadProcsOf(int64_t now, uint32_t files, std::span<const std::string_view> names) {
  const procfs::DirFd root(options_.roots.proc_root.c_str());
  if (root.get() < 0) return false;
  const int fd = root.get();
  if (procfs::ListPidsFd(fd, scratch_, listed_) != procfs::ReadStatus::kOk) return false;
  ++reads_;
  procs_at_.have = true;
  procs_at_.at = now;
  procs_at_.ok = true;
  procs_files_ = files;
  procs_full_ = false;
  // Pids that came name themselves; pids that went take their names along.
  bool changed = listed_.size() != entries_.size();
  // Equal lengths are not enough: one process may have ended and another started since the last
  // listing.
  for (size_t i = 0; !changed && i < listed_.size(); ++i) changed = listed_[i] != entries_[i].pid;
  if (changed) {
    // Walks both lists once, which relies on ascending pids in each. With entries 1, 5, 9 and a
    // new list 1, 7, 9, the entries for 1 and 9 are moved over, 5 is dropped and 7 is probed.
    next_entries_.clear();
    size_t i = 0;
    for (const int32_t pid : listed_) {
      while (i < entries_.size() && entries_[i].pid < pid) ++i;
      if (i < entries_.size() && entries_[i].pid == pid) {
        next_entries_.push_back(std::move(entries_[i++]));
        continue;
      }
      ProcEntry& e = next_entries_.emplace_back();
      e.pid = pid;
      // A new pid needs only its stat file to get a name. If that fails, or it is a kernel thread,
      // the entry stays but is left out of the index.
      if (ReadPid(fd, pid, kPidStat, probe_)) {
        e.process = true;
        e.starttime = probe_.stat.starttime;
        procfs::AppendInstanceName(probe_.stat.comm, e.name);
      }
    }
    entries_.swap(next_entries_);
  }
  // A process asked for that ended, or whose pid or name changed hands,
  // renames others: read again under the new names.
  for (int pass = 0; pass < 3; ++pass) {
    // In the first pass changed reflects the pid list, later what ReadTargets found. An unchanged
    // list keeps the index it has.
    if (changed) BuildProcIndex();
    changed = false;
    if (ReadTargets(fd, files, names, changed)) return true;
  }
  return false;
}

// Reads the processes asked for and checks that each is still the one the index named. If one is
// not, its entry is corrected and changed is set: the suffixes may have moved, so the caller
// rebuilds the index and runs this again.
bool Snapshot::ReadTargets(int root_fd, uint32_t files, std::span<const std::string_view> names,
                           bool& changed) {
  records_.Clear();
  // Old row numbers point into the records just cleared, so they must be dropped before a name is
  // looked up.
  for (size_t i = 0; i < proc_.size(); ++i) proc_[i].has_row = false;
  for (const std::string_view name : names) {
    lower_.clear();
    AppendLowerAscii(name, lower_);
    const auto it = proc_by_name_.find(lower_);
    // Skips unknown names and names given twice, so a process gets one row only.
    if (it == proc_by_name_.end() || proc_[it->second].has_row) continue;
    ProcEntry& e = entries_[proc_entry_[it->second]];
    procfs::ProcessRecord& rec = records_.Next();
    if (!ReadPid(root_fd, e.pid, files, rec)) {
      records_.DropLast();
      // The entry is kept although the process is gone, so that entries_ still lines up with the
      // pid list it was made from.
      e.process = false;
      e.name.clear();
      changed = true;
      continue;
    }
    name_.clear();
    procfs::AppendInstanceName(rec.stat.comm, name_);
    // A pid can be reused, which shows in the start time, and a running process can change its
    // name, which leaves the start time as it was. Both are therefore compared.
    if (rec.stat.starttime != e.starttime || name_ != e.name) {
      e.starttime = rec.stat.starttime;
      e.name.swap(name_);
      changed = true;
    }
    proc_[it->second].row = records_.size() - 1;
    proc_[it->second].has_row = true;
  }
  return !changed;
}

// Joins disk names to diskstats row numbers. Both indexes keep the order of their source lists,
// which SampleDisk relies on when it uses a logical_ position in *mounts_. A disk without a
// matching row is still listed, with has_row false.
void Snapshot::BuildDiskIndexes() {
  const auto rows = diskstats_.data().rows();
  auto by_name = [&](std::string_view name, NamedIndex& e) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].name == name) {
        e.row = r;
        e.has_row = true;
        return;
      }
    }
    e.has_row = false;
  };
  physical_.Clear();
  for (const procfs::BlockDevice& d : block_.data()) {
    NamedIndex& e = physical_.Next();
    // The instance gets the cleaned name, while the row is searched by the kernel's own name.
    procfs::AppendInstanceName(d.name, e.name);
    by_name(d.name, e);
  }
  logical_.Clear();
  if (mounts_) {
    for (const procfs::DiskMount& m : *mounts_) {
      NamedIndex& e = logical_.Next();
      procfs::AppendMountInstanceName(m.mount_point, e.name);
      e.has_row = false;
      // Device numbers are the surest match. Major 0 belongs to file systems without a block
      // device number of their own, so those go straight to the search by name below.
      if (m.major != 0) {
        for (size_t r = 0; r < rows.size(); ++r) {
          if (rows[r].major == m.major && rows[r].minor == m.minor) {
            e.row = r;
            e.has_row = true;
            break;
          }
        }
      }
      // Falls back to the last part of the source path, so "/dev/sda1" looks for the row "sda1".
      // The size test leaves out a bare "/dev/".
      if (!e.has_row && m.source.size() > 5 && m.source.compare(0, 5, "/dev/") == 0) {
        by_name(Basename(m.source), e);
      }
    }
  }
}

// Keeps net_, net_speed_ and the netdev rows in the same order and of equal length, because
// SampleNet uses one position for names and speeds.
void Snapshot::BuildNetIndex() {
  net_.Clear();
  const auto rows = netdev_.data().rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    NamedIndex& e = net_.Next();
    procfs::AppendInstanceName(rows[r].name, e.name);
    e.row = r;
  }
  net_speed_.assign(net_.size(), -1);
  netspeed_at_.have = false;  // the speeds belong to the old rows
}

// The row numbers belong to one reading of the swap list, so this has to run after each new one.
void Snapshot::BuildSwapIndex() {
  swap_.Clear();
  const auto rows = swaps_.data().rows();
  for (size_t r = 0; r < rows.size(); ++r) {
    NamedIndex& e = swap_.Next();
    procfs::AppendInstanceName(rows[r].filename, e.name);
    e.row = r;
  }
}

// Builds proc_ with the visible names, proc_entry_ with the matching positions in entries_, and
// the look-up by lower-case name. The second is needed because entries that are no processes are
// skipped, so positions in the two lists drift apart.
void Snapshot::BuildProcIndex() {
  proc_.Clear();
  proc_entry_.clear();
  proc_by_name_.clear();
  // Repeats of a name get "#1", "#2", ... in pid order, as instance names of
  // one image do; letter case is ignored, as in look-ups.
  std::unordered_map<std::string, int> seen;
  std::string key;
  for (size_t r = 0; r < entries_.size(); ++r) {
    const ProcEntry& p = entries_[r];
    if (!p.process) continue;
    NamedIndex& e = proc_.Next();
    proc_entry_.push_back(r);
    e.name = p.name;
    e.row = p.row;
    e.has_row = p.has_row;
    key.clear();
    AppendLowerAscii(e.name, key);
    // Gives the number of earlier processes with this name: "bash", "Bash" and "bash" in pid order
    // become "bash", "Bash#1" and "bash#2".
    const int n = seen[key]++;
    if (n > 0) {
      e.name.push_back('#');
      char num[12];
      const auto res = std::to_chars(num, num + sizeof num, n);
      e.name.append(num, res.ptr);
    }
    key.clear();
    AppendLowerAscii(e.name, key);
    // The suffixed name is the key, and try_emplace keeps the first holder, so if two names still
    // clash the entry that comes first is found.
    proc_by_name_.try_emplace(key, proc_.size() - 1);
  }
}

// Compares without regard to letter case and takes the first match; index is left alone when there
// is none.
bool Snapshot::FindNamed(const procfs::RowBuffer<NamedIndex>& names, std::string_view instance,
                         size_t& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualsFold(names[i].name, instance)) {
      index = i;
      return true;
    }
  }
  return false;
}

// Lists from the last Refresh and reads nothing itself. Objects without instances give an empty
// list.
void Snapshot::Instances(const ObjectDef& object, std::vector<std::string>& out) {
  out.clear();
  auto add_all = [&](const procfs::RowBuffer<NamedIndex>& names) {
    for (const NamedIndex& n : names) out.push_back(n.name);
  };
  bool listed = false;  // a source that cannot be read lists nothing, not even _Total
  switch (object.id) {
    case ObjectId::kProcessor:
      // The assignment is meant: it tests whether the source was readable and also remembers it
      // for the _Total entry at the end.
      if ((listed = stat_at_.ok)) {
        for (const procfs::PerCpu& c : stat_.data().cpus) out.push_back(std::to_string(c.id));
      }
      break;
    case ObjectId::kPagingFile:
      if ((listed = swaps_at_.ok)) add_all(swap_);
      break;
    case ObjectId::kLogicalDisk:
      if ((listed = mounts_at_.ok)) add_all(logical_);
      break;
    case ObjectId::kPhysicalDisk:
      if ((listed = block_at_.ok)) add_all(physical_);
      break;
    case ObjectId::kNetworkInterface:
      if ((listed = netdev_at_.ok)) add_all(net_);
      break;
    case ObjectId::kProcess:
      if ((listed = procs_at_.ok)) add_all(proc_);
      break;
    default:
      return;
  }
  if (listed && object.has_total) out.emplace_back(kTotal);
}

// Refuses an instance for an object that has none, and a missing one for an object that needs it,
// then hands over to the object's sampler. The status is both returned and stored in out.
uint32_t Snapshot::Sample(const ObjectDef& object, const CounterDef& counter,
                          std::string_view instance, bool has_instance, PDH_RAW_COUNTER& out) {
  out = PDH_RAW_COUNTER{};
  if (object.has_instances != has_instance) {
    out.CStatus = PDH_CSTATUS_NO_INSTANCE;
    return out.CStatus;
  }
  uint32_t st = PDH_CSTATUS_INVALID_DATA;
  switch (object.id) {
    case ObjectId::kProcessor:
      st = SampleProcessor(counter, instance, out);
      break;
    case ObjectId::kSystem:
      st = SampleSystem(counter, out);
      break;
    case ObjectId::kMemory:
      st = SampleMemory(counter, out);
      break;
    case ObjectId::kPagingFile:
      st = SamplePaging(counter, instance, out);
      break;
    case ObjectId::kLogicalDisk:
      st = SampleDisk(true, counter, instance, out);
      break;
    case ObjectId::kPhysicalDisk:
      st = SampleDisk(false, counter, instance, out);
      break;
    case ObjectId::kNetworkInterface:
      st = SampleNet(counter, instance, out);
      break;
    case ObjectId::kProcess:
      st = SampleProcess(counter, instance, out);
      break;
  }
  if (st != PDH_CSTATUS_VALID_DATA) {
    // Samplers may have filled some fields before failing. Clearing them leaves TimeStamp at 0,
    // which Calculate takes as a sample never taken.
    out = PDH_RAW_COUNTER{};
  } else {
    out.MultiCount = 1;
  }
  out.CStatus = st;
  return st;
}

uint32_t Snapshot::SampleProcessor(const CounterDef& c, std::string_view instance,
                                   PDH_RAW_COUNTER& out) {
  if (!stat_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  const procfs::StatData& d = stat_.data();
  const procfs::CpuTimes* t = nullptr;
  const bool total = EqualsFold(instance, kTotal);
  if (total) {
    t = &d.cpu;
  } else {
    int id = 0;
    if (!ParseIndex(instance, id)) return PDH_CSTATUS_NO_INSTANCE;
    // The lines are in processor order, so the index is the usual place.
    if (static_cast<size_t>(id) < d.cpus.size() && d.cpus[static_cast<size_t>(id)].id == id) {
      t = &d.cpus[static_cast<size_t>(id)].times;
    } else {
      // Processors that are offline leave gaps in the ids, so position 2 may hold processor 3 and
      // the list has to be searched.
      for (const procfs::PerCpu& pc : d.cpus) {
        if (pc.id == id) t = &pc.times;
      }
    }
    if (t == nullptr) return PDH_CSTATUS_NO_INSTANCE;
  }
  out.TimeStamp = StampTime(stat_at_);
  // The base is the tick total of the same line, so the length of a tick cancels out: 30 busy
  // ticks out of 120 new ones give 25 percent.
  out.SecondValue = I64(t->Total());
  switch (c.id) {
    case kCpuBusy:
      // Waiting for I/O counts as idle here and in kCpuIdle, so busy and idle add up to the total.
      out.FirstValue = I64(t->Total() - (t->idle + t->iowait));
      break;
    case kCpuUser:
      out.FirstValue = I64(t->user + t->nice);
      break;
    case kCpuPriv:
      out.FirstValue = I64(t->system + t->irq + t->softirq);
      break;
    case kCpuIdle:
      out.FirstValue = I64(t->idle + t->iowait);
      break;
    case kCpuIntrTime:
      out.FirstValue = I64(t->irq + t->softirq);
      break;
    case kCpuIntrSec:
      // /proc/stat counts interrupts for the whole host only.
      if (!total) return PDH_CSTATUS_NO_INSTANCE;
      out.FirstValue = I64(d.intr);
      // A rate takes its base from the time stamp, so the tick total set above is not wanted here.
      out.SecondValue = 0;
      break;
    default:
      return PDH_CSTATUS_INVALID_DATA;
  }
  return PDH_CSTATUS_VALID_DATA;
}

// Each counter takes its stamp and its success flag from its own source, so one unreadable file
// does not affect the others.
uint32_t Snapshot::SampleSystem(const CounterDef& c, PDH_RAW_COUNTER& out) {
  switch (c.id) {
    case kSysQueue:
    case kSysCtxt: {
      if (!stat_at_.ok) return PDH_CSTATUS_INVALID_DATA;
      const procfs::StatData& d = stat_.data();
      out.TimeStamp = StampTime(stat_at_);
      if (c.id == kSysCtxt) {
        out.FirstValue = I64(d.ctxt);
      } else {
        // Runnable beyond one per online processor: the ones waiting.
        const uint64_t online = d.cpus.size();
        // Compared before subtracting, as the counts are unsigned: 6 runnable on 4 processors
        // gives 2, and 3 on 4 gives 0.
        out.FirstValue = d.procs_running > online ? I64(d.procs_running - online) : 0;
      }
      return PDH_CSTATUS_VALID_DATA;
    }
    case kSysProcs:
      if (!pids_at_.ok) return PDH_CSTATUS_INVALID_DATA;
      out.TimeStamp = StampTime(pids_at_);
      // Counts the pid list as it is, without the filter that keeps kernel threads out of the
      // Process object, so the two numbers can differ.
      out.FirstValue = static_cast<int64_t>(pids_.size());
      return PDH_CSTATUS_VALID_DATA;
    case kSysThreads:
      if (!loadavg_at_.ok) return PDH_CSTATUS_INVALID_DATA;
      out.TimeStamp = StampTime(loadavg_at_);
      out.FirstValue = I64(loadavg_.data().total);
      return PDH_CSTATUS_VALID_DATA;
    case kSysUptime:
      if (!uptime_at_.ok) return PDH_CSTATUS_INVALID_DATA;
      out.TimeStamp = StampTime(uptime_at_);
      out.FirstValue = static_cast<int64_t>(uptime_.data().uptime * 1000.0);
      return PDH_CSTATUS_VALID_DATA;
    default:
      return PDH_CSTATUS_INVALID_DATA;
  }
}

uint32_t Snapshot::SampleMemory(const CounterDef& c, PDH_RAW_COUNTER& out) {
  // The counter's source bit decides which file, stamp and success flag apply; the vmstat counters
  // are done within this branch.
  if (c.sources & kSrcVmstat) {
    if (!vmstat_at_.ok) return PDH_CSTATUS_INVALID_DATA;
    const procfs::VmstatData& v = vmstat_.data();
    out.TimeStamp = StampTime(vmstat_at_);
    switch (c.id) {
      case kMemFaults:
        out.FirstValue = I64(v.pgfault);
        break;
      case kMemPagesIn:
        // Pages in and out are swap traffic only, so ordinary file reads and writes do not show up
        // in these counters.
        out.FirstValue = I64(v.pswpin);
        break;
      case kMemPagesOut:
        out.FirstValue = I64(v.pswpout);
        break;
      default:
        out.FirstValue = I64(v.pswpin + v.pswpout);
        break;
    }
    return PDH_CSTATUS_VALID_DATA;
  }
  if (!meminfo_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  const procfs::MeminfoData& m = meminfo_.data();
  out.TimeStamp = StampTime(meminfo_at_);
  const uint64_t limit = m.mem_total + m.swap_total;  // what Windows calls the commit limit
  switch (c.id) {
    case kMemAvail:
      out.FirstValue = I64(m.mem_available);
      break;
    case kMemAvailK:
      out.FirstValue = I64(m.mem_available / 1024);
      break;
    case kMemAvailM:
      out.FirstValue = I64(m.mem_available / (1024 * 1024));
      break;
    case kMemCommitted:
      out.FirstValue = I64(m.committed_as);
      break;
    case kMemLimit:
      out.FirstValue = I64(limit);
      break;
    // Linux can commit more than memory and swap together, so the fraction may pass 100 before
    // Calculate caps it.
    case kMemCommitPct:
      out.FirstValue = I64(m.committed_as);
      out.SecondValue = I64(limit);
      break;
    case kMemCache:
      out.FirstValue = I64(m.cached + m.buffers);
      break;
    default:
      return PDH_CSTATUS_INVALID_DATA;
  }
  return PDH_CSTATUS_VALID_DATA;
}

// The total divides summed usage by summed size and does not average percentages: 50 of 100 used
// and 0 of 300 used give 12.5 percent. Without any swap the size is 0, for which Calculate returns
// 0.
uint32_t Snapshot::SamplePaging(const CounterDef&, std::string_view instance,
                                PDH_RAW_COUNTER& out) {
  if (!swaps_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  const auto rows = swaps_.data().rows();
  uint64_t used = 0, size = 0;
  if (EqualsFold(instance, kTotal)) {
    for (const procfs::SwapRow& r : rows) {
      used += r.used;
      size += r.size;
    }
  } else {
    size_t i = 0;
    if (!FindNamed(swap_, instance, i)) return PDH_CSTATUS_NO_INSTANCE;
    used = rows[swap_[i].row].used;
    size = rows[swap_[i].row].size;
  }
  out.TimeStamp = StampTime(swaps_at_);
  out.FirstValue = I64(used);
  out.SecondValue = I64(size);
  return PDH_CSTATUS_VALID_DATA;
}

// Serves both disk objects. A single instance is treated as a range of length one and _Total as
// the range of all names, so the loops below handle both.
uint32_t Snapshot::SampleDisk(bool logical, const CounterDef& c, std::string_view instance,
                              PDH_RAW_COUNTER& out) {
  const procfs::RowBuffer<NamedIndex>& names = logical ? logical_ : physical_;
  const Stamp& listing = logical ? mounts_at_ : block_at_;
  if (!listing.ok) return PDH_CSTATUS_INVALID_DATA;
  const bool total = EqualsFold(instance, kTotal);
  size_t one = 0;
  if (!total && !FindNamed(names, instance, one)) return PDH_CSTATUS_NO_INSTANCE;
  const size_t first = total ? 0 : one;
  const size_t last = total ? names.size() : one + 1;

  if (c.id == kDiskFreePct || c.id == kDiskFreeMb) {
    uint64_t free = 0, size = 0;
    for (size_t i = first; i < last; ++i) {
      // Uses the index position directly in the mount list, which holds because BuildDiskIndexes
      // adds one entry per mount in list order. Only the LogicalDisk table has these counters, so
      // i is not a physical disk position here.
      const procfs::DiskMount& m = (*mounts_)[i];
      free += m.Free();
      size += m.Size();
    }
    out.TimeStamp = StampTime(mounts_at_);
    if (c.id == kDiskFreePct) {
      out.FirstValue = I64(free);
      out.SecondValue = I64(size);
    } else {
      out.FirstValue = I64(free / (1024 * 1024));
    }
    return PDH_CSTATUS_VALID_DATA;
  }

  if (!diskstats_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  const auto rows = diskstats_.data().rows();
  procfs::DiskstatsRow sum;
  int64_t n = 0;
  for (size_t i = first; i < last; ++i) {
    // A disk without a diskstats row adds nothing and is not counted in n. Asked for alone, it
    // gives zero counts with a valid status.
    if (!names[i].has_row) continue;
    const procfs::DiskstatsRow& r = rows[names[i].row];
    sum.reads += r.reads;
    sum.writes += r.writes;
    sum.sectors_read += r.sectors_read;
    sum.sectors_written += r.sectors_written;
    sum.read_ms += r.read_ms;
    sum.write_ms += r.write_ms;
    sum.in_flight += r.in_flight;
    sum.io_ticks += r.io_ticks;
    sum.weighted_ms += r.weighted_ms;
    ++n;
  }
  // Time shares of _Total are the average over the disks.
  const int64_t disks = n > 0 ? n : 1;
  // The stamp is in milliseconds like the kernel's times, so its growth is the elapsed time. Two
  // disks with 500 ms each in a 1000 ms interval give 1000 of 2000, or 50 percent.
  const int64_t elapsed = diskstats_at_.at * disks;
  out.TimeStamp = StampTime(diskstats_at_);
  switch (c.id) {
    case kDiskTime:
      // The weighted time counts each waiting request, so it can grow faster than the clock;
      // Calculate caps the share at 100.
      out.FirstValue = I64(sum.weighted_ms);
      out.SecondValue = elapsed;
      break;
    case kDiskAvgQueue:
      out.FirstValue = I64(sum.weighted_ms);
      // The base is not multiplied by the number of disks, so _Total adds up the queues: 3000
      // weighted ms in 1000 ms mean 3 requests on average.
      out.SecondValue = diskstats_at_.at;
      break;
    case kDiskIdle:
      // Only the growth between samples matters: 1000 ms elapsed with 300 busy adds 700, or 70
      // percent idle. The unsigned subtraction may wrap without harm, as Calculate also subtracts
      // as unsigned.
      out.FirstValue = static_cast<int64_t>(static_cast<uint64_t>(elapsed) - sum.io_ticks);
      out.SecondValue = elapsed;
      break;
    case kDiskCurQueue:
      out.FirstValue = I64(sum.in_flight);
      break;
    case kDiskReads:
      out.FirstValue = I64(sum.reads);
      break;
    case kDiskWrites:
      out.FirstValue = I64(sum.writes);
      break;
    case kDiskTransfers:
      out.FirstValue = I64(sum.reads + sum.writes);
      break;
    case kDiskReadBytes:
      // The kernel counts 512-byte sectors here whatever the device's own sector size, so 8
      // sectors are 4096 bytes.
      out.FirstValue = I64(sum.sectors_read * 512);
      break;
    case kDiskWriteBytes:
      out.FirstValue = I64(sum.sectors_written * 512);
      break;
    case kDiskBytes:
      out.FirstValue = I64((sum.sectors_read + sum.sectors_written) * 512);
      break;
    case kDiskSecRead:
      out.FirstValue = I64(sum.read_ms);
      // The base is the number of reads, so the result is the time per read. An interval without
      // reads gives 0 in Calculate.
      out.SecondValue = I64(sum.reads);
      break;
    case kDiskSecWrite:
      out.FirstValue = I64(sum.write_ms);
      out.SecondValue = I64(sum.writes);
      break;
    default:
      return PDH_CSTATUS_INVALID_DATA;
  }
  return PDH_CSTATUS_VALID_DATA;
}

// The position i found in net_ serves two lists: its row leads to the counts, and i itself picks
// the speed.
uint32_t Snapshot::SampleNet(const CounterDef& c, std::string_view instance, PDH_RAW_COUNTER& out) {
  if (!netdev_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  size_t i = 0;
  if (!FindNamed(net_, instance, i)) return PDH_CSTATUS_NO_INSTANCE;
  const procfs::NetDevRow& r = netdev_.data()[net_[i].row];
  out.TimeStamp = StampTime(netdev_at_);
  switch (c.id) {
    case kNetRxBytes:
      out.FirstValue = I64(r.rx_bytes);
      break;
    case kNetTxBytes:
      out.FirstValue = I64(r.tx_bytes);
      break;
    case kNetBytes:
      out.FirstValue = I64(r.rx_bytes + r.tx_bytes);
      break;
    case kNetRxPackets:
      out.FirstValue = I64(r.rx_packets);
      break;
    case kNetTxPackets:
      out.FirstValue = I64(r.tx_packets);
      break;
    case kNetPackets:
      out.FirstValue = I64(r.rx_packets + r.tx_packets);
      break;
    case kNetRxErrors:
      out.FirstValue = I64(r.rx_errs);
      break;
    case kNetTxErrors:
      out.FirstValue = I64(r.tx_errs);
      break;
    case kNetRxDiscards:
      out.FirstValue = I64(r.rx_drop);
      break;
    case kNetTxDiscards:
      out.FirstValue = I64(r.tx_drop);
      break;
    case kNetBandwidth: {
      const int64_t mbits = i < net_speed_.size() ? net_speed_[i] : -1;
      // A speed that is unknown (-1) or zero is shown as 0; 1000 becomes 1,000,000,000.
      out.FirstValue = mbits > 0 ? mbits * 1000000 : 0;  // bits per second
      break;
    }
    default:
      return PDH_CSTATUS_INVALID_DATA;
  }
  return PDH_CSTATUS_VALID_DATA;
}

uint32_t Snapshot::SampleProcess(const CounterDef& c, std::string_view instance,
                                 PDH_RAW_COUNTER& out) {
  if (!procs_at_.ok) return PDH_CSTATUS_INVALID_DATA;
  const auto recs = records_.rows();
  const bool total = EqualsFold(instance, kTotal);
  // The total adds up all rows held, so it needs a Refresh with all_processes; after a partial
  // reading only the processes asked for are held. When processes end between two samples the sum
  // can fall, and Calculate then reports PDH_CALC_NEGATIVE_VALUE.
  size_t first = 0, last = recs.size();
  if (!total) {
    lower_.clear();
    AppendLowerAscii(instance, lower_);
    auto it = proc_by_name_.find(lower_);
    // A name in the index without a row was not read by the last Refresh and is answered like an
    // unknown one.
    if (it == proc_by_name_.end() || !proc_[it->second].has_row) return PDH_CSTATUS_NO_INSTANCE;
    first = proc_[it->second].row;
    last = first + 1;
  }
  const uint64_t ticks = static_cast<uint64_t>(ticks_per_second_);
  // Only Elapsed Time uses this, and its table row asks for the uptime source. If that could not
  // be read, the elapsed time comes out as 0.
  const double uptime_ms = uptime_at_.ok ? uptime_.data().uptime * 1000.0 : 0.0;
  uint64_t v = 0;
  int64_t elapsed_ms = 0;
  for (size_t i = first; i < last; ++i) {
    const procfs::ProcessRecord& p = recs[i];
    switch (c.id) {
      case kPrTime:
        // Converts ticks to the 100 ns units of the time stamps: 250 ticks at 100 per second are
        // 25,000,000 units, or 2.5 seconds. Multiplying first keeps the part that an early
        // division would lose.
        v += (p.stat.utime + p.stat.stime) * 10000000u / ticks;
        break;
      case kPrUser:
        v += p.stat.utime * 10000000u / ticks;
        break;
      case kPrPriv:
        v += p.stat.stime * 10000000u / ticks;
        break;
      case kPrWorkingSet:
        v += p.status.vm_rss;
        break;
      case kPrWorkingSetPeak:
        v += p.status.vm_hwm;
        break;
      case kPrPrivate:
        // Adds the swapped-out part, so the figure does not drop merely because the kernel moves
        // private pages to swap.
        v += p.status.rss_anon + p.status.vm_swap;
        break;
      case kPrVirtual:
        v += p.status.vm_size;
        break;
      case kPrThreads:
        v += p.stat.num_threads > 0 ? static_cast<uint64_t>(p.stat.num_threads) : 0;
        break;
      case kPrHandles:
        v += p.fd_count;
        break;
      case kPrId:
        // Process ids, parent ids and elapsed times have no useful sum, so _Total leaves them at
        // 0.
        if (!total) v = static_cast<uint64_t>(p.stat.pid);
        break;
      case kPrParent:
        if (!total) v = static_cast<uint64_t>(p.stat.ppid > 0 ? p.stat.ppid : 0);
        break;
      case kPrElapsed:
        if (!total) {
          // The start is in ticks after boot: 6000 ticks at 100 per second are 60,000 ms, and with
          // an uptime of 90,000 ms the process has run for 30,000 ms, shown as 30 seconds.
          const double started =
              static_cast<double>(p.stat.starttime) * 1000.0 / static_cast<double>(ticks);
          elapsed_ms = uptime_ms > started ? static_cast<int64_t>(uptime_ms - started) : 0;
        }
        break;
      case kPrReadBytes:
        // The kernel counts bytes passed through read calls here, including those served from the
        // page cache or a pipe, so this can exceed the disk traffic.
        v += p.io.rchar;
        break;
      case kPrWriteBytes:
        v += p.io.wchar;
        break;
      case kPrReadOps:
        v += p.io.syscr;
        break;
      case kPrWriteOps:
        v += p.io.syscw;
        break;
      case kPrFaults:
        v += p.stat.minflt + p.stat.majflt;
        break;
      default:
        return PDH_CSTATUS_INVALID_DATA;
    }
  }
  out.TimeStamp = StampTime(procs_at_);
  // Elapsed time is kept apart from v because it is computed for one process and not summed.
  out.FirstValue = c.id == kPrElapsed ? elapsed_ms : I64(v);
  return PDH_CSTATUS_VALID_DATA;
}

}  // namespace vondle::perfquery
