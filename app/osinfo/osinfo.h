// Host figures for the counters: processor shares (the host and each
// logical processor), logical disks (space and input/output rates), the
// performance-counter queries behind them, and the rate cache that turns
// two readings of a counter into a rate.
//
// The figures come from the platform layer's readers of /proc and /sys
// (platform/procfs), its performance-counter queries (platform/perfquery,
// the counterpart of the Windows Performance Data Helper, under the same
// wrapper names: PdhOpenQuery, PdhAddEnglishCounter, ...) and its WMI-like
// queries (platform/wmiquery: Win32_LogicalDisk rows).
//
// The package's state lives in a HostMetrics object. The free functions
// below work on the process-wide instance (never destroyed); tests make
// their own instances over fixture trees, with a manual clock.
//
// Start-up: the entry point calls Startup(argv) first, before anything
// else reads the configuration. Its memory step checks that /proc/stat
// reads (a failure is written to the error log as "MemoryWin.init" and the
// agent runs on without the native processor figures); its performance-
// counter step, when wmi.enabled, checks that /proc/stat and /proc/meminfo
// parse and reads the kernel version, and a failure there ends the process
// (the error on standard error, status 1). While that step has not run, or
// wmi.enabled is off, every Pdh* wrapper returns 0 at once and every
// counter reads 0. The entry point then calls InitializeWmi.
//
// The process list (GetProcessPerfList) rates two snapshots of every
// process: the one cached for its way in the rate cache and a new one. The
// native way reads the /proc root; the WMI way (processfallback) queries
// the Win32_Process class that InitializeWmi registers. Intervals are on the
// steady clock; the first call's one-second pause goes through the
// injected sleeper.
//
// Thread safety: every function may be called from any thread. Each single
// load from or save into the rate cache holds rateCacheLock; the previous
// processor times of the native way are guarded by their own lock; native
// snapshots serialise on one lock (they share the process scanner).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/osinfo/error_log.h"
#include "commonlib/lang/pack/cpu.h"
#include "commonlib/util/dateutil/clock.h"
#include "platform/perfquery/pdh_types.h"
#include "platform/perfquery/perf_data.h"
#include "platform/procfs/disk_mounts.h"
#include "platform/procfs/os.h"
#include "platform/procfs/readers.h"
#include "platform/procstat/procstat.h"
#include "platform/wmiquery/wmi_service.h"

namespace vondle::osinfo {

// An error value; its text is what the log lines show.
struct Error {
  std::string text;
  std::string ToString() const { return text; }
  std::string_view What() const noexcept { return text; }
};

// The configuration this package reads, at each use.
struct Settings {
  bool wmi_enabled = true;          // wmi.enabled
  bool native_api_enabled = false;  // native_api.enabled
  bool processfallback = false;     // processfallback: the WMI way for the process list
};
using SettingsSource = std::function<Settings()>;

using PDH_HQUERY = perfquery::QueryHandle;
using PDH_HCOUNTER = perfquery::CounterHandle;
using PDH_RAW_COUNTER = perfquery::PDH_RAW_COUNTER;
using PDH_FMT_COUNTERVALUE = perfquery::PDH_FMT_COUNTERVALUE;
using FILETIME = perfquery::FILETIME;

struct PDH_FMT_COUNTERVALUE_DOUBLE {
  uint32_t CStatus = 0;
  double DoubleValue = 0;
};

inline constexpr uint32_t PDH_MORE_DATA = perfquery::PDH_MORE_DATA;
inline constexpr uint32_t PDH_FMT_DOUBLE = perfquery::PDH_FMT_DOUBLE;
inline constexpr uint32_t PDH_FMT_NOCAP100 = perfquery::PDH_FMT_NOCAP100;

// At most this many logical disks are reported.
inline constexpr int MaxDisks = 30;

// One row of the disk query.
struct Win32_LogicalDisk {
  std::string DeviceID;
  uint64_t FreeSpace = 0;
  uint64_t Size = 0;
  std::optional<std::string> FileSystem;
  std::optional<uint64_t> BlockSize;
};

// One logical disk.
struct DiskPerf {
  std::string DeviceID;
  std::string MajorMinor;  // empty here
  std::string MountPoint;
  std::string FileSystem;
  uint64_t FreeSpace = 0;
  uint64_t UsedSpace = 0;
  float FreePercent = 0;
  float UsedPercent = 0;
  uint64_t TotalSpace = 0;
  int32_t Blksize = 0;
  double ReadIops = 0;
  double WriteIops = 0;
  double ReadBps = 0;
  double WriteBps = 0;
  float IOPercent = 0;
  float QueueLength = 0;
  int64_t InodeTotal = 0;      // 0 here
  int64_t InodeUsed = 0;       // 0 here
  float InodeUsedPercent = 0;  // 0 here
  std::string MountOption;     // empty here
};

// What the rate cache holds: the raw sample of a counter path, or (for the
// process lists) a snapshot of the caller's own type.
using CacheValue = std::variant<PDH_RAW_COUNTER, std::any>;

// One process in a snapshot. Native way: Cpu is utime + stime in 100 ns,
// MemoryBytes the resident set, ReadBytes/WriteBytes rchar/wchar of the io
// file (0 when it may not be read), HandleCount the entries of the fd
// table (0 when it may not be read), Cmd1 the process name (comm, or the
// full name when comm is the kernel's cut: procstat::ProcessName), Cmd2
// empty. WMI way: the Win32_Process row, Cmd2 the command line.
//
// Timestamp is the steady clock in milliseconds when the entry was taken
// (rates divide by the fractional seconds between two entries; a step of
// the wall clock does not move it). StartTicks is the kernel's start time
// in clock ticks after boot: two entries of one pid are one process only
// when it agrees (CreateTime, computed from the boot time, moves with the
// wall clock).
struct ProcessInfo {
  int32_t Pid = 0;
  int32_t PPid = 0;
  uint64_t Cpu = 0;
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  int64_t Timestamp = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  std::string Cmd1;
  std::string Cmd2;  // may hold secrets of a command line: for matching only, never logged or sent
  std::string User;
  std::string State = "R";
  int64_t CreateTime = 0;  // Unix seconds
  int64_t HandleCount = 0;
  uint64_t ReadOctets = 0;   // not filled
  uint64_t WriteOctets = 0;  // not filled
  uint64_t StartTicks = 0;
};

// Process id (decimal text) -> its entry.
using ProcessSnapshot = std::unordered_map<std::string, ProcessInfo>;
using ProcessSnapshotPtr = std::shared_ptr<const ProcessSnapshot>;

struct ProcNetPerf {
  int32_t LocalIP = 0;
  int16_t LocalPort = 0;
  int32_t Conn = 0;
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

// One process in a process list: rates between two snapshots.
struct ProcessPerfInfo {
  int32_t PPid = 0;
  int32_t Pid = 0;
  float Cpu = 0;  // percent of the whole host's processor time
  int64_t MemoryBytes = 0;
  float MemoryPercent = 0;
  float ReadBps = 0;
  float WriteBps = 0;
  std::string Cmd1;
  std::string Cmd2;  // see ProcessInfo
  float ReadIops = 0;
  float WriteIops = 0;
  std::string User;
  std::string State;
  int64_t CreateTime = 0;
  std::vector<ProcNetPerf> Net;
  std::vector<FileInfo> File;
  int64_t MemoryShared = 0;
  int64_t OpenFileDescriptors = 0;  // native way only
};

// One row of the process query (the WMI way).
struct Win32_Process {
  int32_t ProcessId = 0;
  int32_t ParentProcessId = 0;
  std::optional<std::string> CreationDate;  // WMI datetime, UTC ("yyyymmddHHMMSS.ffffff+000")
  uint64_t UserModeTime = 0;                // 100 ns
  uint64_t KernelModeTime = 0;              // 100 ns
  uint64_t WorkingSetSize = 0;
  uint64_t ReadTransferCount = 0;
  uint64_t WriteTransferCount = 0;
  std::string Name;
  std::optional<std::string> CommandLine;
  uint64_t StartTicks = 0;  // this host's addition: see ProcessInfo
};

// A FILETIME's two halves as one count of 100 ns. The other record readers
// of the Windows way have no records to read here: the /proc readers fill
// the snapshots themselves.
inline uint64_t FileTimeToInt64(const FILETIME& t) noexcept { return perfquery::FileTimeValue(t); }

// Rate-cache keys of the two snapshot ways.
inline constexpr std::string_view kNativeSnapshotKey = "process.snapshot.native";
inline constexpr std::string_view kFallbackSnapshotKey = "process.snapshot.wmi";

// WMI datetime text of a Unix time, and back (nullopt for a text that is none).
std::string WmiDateTime(int64_t unix_seconds);
std::optional<int64_t> ParseWmiDateTime(std::string_view text);

// The WMI class of a record type: its name, its fields (the properties
// asked for) and how a row fills it. Specialised per record type.
template <class T>
struct WmiClass;

template <>
struct WmiClass<Win32_LogicalDisk> {
  static constexpr std::string_view kName = "Win32_LogicalDisk";
  static constexpr std::string_view kFields[] = {"DeviceID", "FreeSpace", "Size", "FileSystem",
                                                 "BlockSize"};
  static void Fill(const wmiquery::Row& row, Win32_LogicalDisk& out);
};

template <>
struct WmiClass<Win32_Process> {
  static constexpr std::string_view kName = "Win32_Process";
  static constexpr std::string_view kFields[] = {
      "ProcessId",      "ParentProcessId", "CreationDate",      "UserModeTime",
      "KernelModeTime", "WorkingSetSize",  "ReadTransferCount", "WriteTransferCount",
      "Name",           "CommandLine",     "StartTicks"};
  static void Fill(const wmiquery::Row& row, Win32_Process& out);
};

// The Win32_Process class of the WMI-like service: one row per process of
// the /proc root that has a command line (kernel threads and zombies have
// none: the agent's condition "CommandLine IS NOT NULL" leaves them out).
wmiquery::Service::Provider NewProcessClassProvider(procfs::Roots roots,
                                                    std::shared_ptr<const procfs::Os> os);

// Helpers for WmiClass::Fill: the property of that name (letter case
// ignored), or null; and its value as a text or a number when it has one.
const wmiquery::Value* FindProperty(const wmiquery::Row& row, std::string_view name);
std::optional<std::string> PropertyText(const wmiquery::Row& row, std::string_view name);
std::optional<uint64_t> PropertyUint(const wmiquery::Row& row, std::string_view name);

class HostMetrics {
 public:
  struct Options {
    procfs::Roots roots;
    std::shared_ptr<const procfs::Os> os = procfs::SystemOs();
    const dateutil::Clock* clock = &dateutil::DefaultClock();
    SettingsSource settings;        // empty: Settings{} (the configuration's defaults)
    ErrorLog* error_log = nullptr;  // null: the package-wide log
    std::chrono::milliseconds statvfs_limit{1000};
    int64_t reuse_ms = 10;
    // The pause before the second snapshot of a first process list; empty:
    // the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleeper;
    // What a native process snapshot reads besides stat and io: the owner
    // (status and the account database) and the open-file count (the fd
    // table). Nothing downstream reads either; they can be priced off.
    bool process_owner = true;
    bool process_fd_count = true;
  };

  explicit HostMetrics(Options options);
  HostMetrics(const HostMetrics&) = delete;
  HostMetrics& operator=(const HostMetrics&) = delete;

  // Start-up (see the file comment). Returns the fatal error of the
  // performance-counter step, if any; the caller ends the process.
  std::optional<Error> Startup();
  void InitializeWmi();
  // Replaces the settings source (the entry point wires the configuration).
  void SetSettingsSource(SettingsSource source);
  Settings CurrentSettings() const;

  // The query text for the record type's class, followed by the condition;
  // empty without a connection or with wmi.enabled off.
  template <class T>
  std::string CreateQuery(std::string_view condition) const;
  // Runs a query and fills dst with one record per row.
  template <class T>
  std::optional<Error> Query(std::string_view query, std::vector<T>& dst) const;

  uint32_t PdhOpenQuery(const char* data_source, uint64_t user_data, PDH_HQUERY* query);
  uint32_t PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path, uint64_t user_data,
                                PDH_HCOUNTER* counter);
  uint32_t PdhCollectQueryData(PDH_HQUERY query);
  uint32_t PdhGetFormattedCounterValueDouble(PDH_HCOUNTER counter, uint32_t* type,
                                             PDH_FMT_COUNTERVALUE_DOUBLE* value);
  uint32_t PdhGetRawCounterValue(PDH_HCOUNTER counter, uint32_t* type, PDH_RAW_COUNTER* value);
  uint32_t PdhCalculateCounterFromRawValue(PDH_HCOUNTER counter, uint32_t format,
                                           const PDH_RAW_COUNTER* older,
                                           const PDH_RAW_COUNTER* newer,
                                           PDH_FMT_COUNTERVALUE* value);
  uint32_t PdhCloseQuery(PDH_HQUERY query);
  uint32_t PdhExpandWildCardPath(std::string_view path, char16_t* buffer, uint32_t* length);

  // The full counter paths a wildcard path stands for; the error
  // "ExpandWildCardPath Failed <status>" when it cannot be expanded.
  std::optional<Error> ExpandWildCardPath(std::string_view path, std::vector<std::string>& out);

  // One counter over the time since the previous call for the same path
  // text; 0 the first time (and after an hour without a call).
  double CollectQueryDouble(std::string_view path);

  // The host's processor shares and one entry per logical processor.
  std::pair<pack::CpuWindow, std::vector<pack::CpuWindow>> GetCPUUtil();

  // The logical disks (at most MaxDisks) with their rates.
  std::optional<Error> GetDisk(std::vector<DiskPerf>& out);

  std::optional<CacheValue> LoadCache(std::string_view key);
  void SaveCache(std::string_view key, CacheValue value);
  size_t CacheSize() const;

  // ---- The process list ----

  // GetProcessPerfListFallBack with processfallback, else
  // GetProcessPerfListByNativeApi.
  std::vector<ProcessPerfInfo> GetProcessPerfList();
  // Rates between the snapshot cached for the way and a new one (which
  // replaces it); when they give none (the first call), the rates between
  // the new one and a further one taken after a pause of 1 s (not cached).
  std::vector<ProcessPerfInfo> GetProcessPerfListByNativeApi();
  std::vector<ProcessPerfInfo> GetProcessPerfListFallBack();
  // One snapshot of every process; empty when the root cannot be listed.
  ProcessSnapshot measureProcessPerformance();
  ProcessSnapshot measureProcessPerformanceFallback();
  // Rates of the processes in both snapshots (same pid, Cmd1, Cmd2 and
  // StartTicks), over the steady-clock interval between their entries; a
  // process whose interval is not positive, or whose counts went down, is
  // left out. Empty without an old snapshot.
  std::vector<ProcessPerfInfo> getProcessPerfList(const ProcessSnapshot* old,
                                                  const ProcessSnapshot& now) const;
  std::vector<ProcessPerfInfo> getProcessPerfListFallback(const ProcessSnapshot* old,
                                                          const ProcessSnapshot& now) const;
  // "<short host name>\<user>" of the process's effective user id; empty
  // when the process or its account cannot be read.
  std::string getProcessOwner(int32_t pid);
  // Physical memory in bytes (MemTotal); 0 when unreadable.
  uint64_t getTotalMemory();

  // The idle, kernel (idle included) and user processor times of the host
  // in 100 ns, from the "cpu" line of /proc/stat; false when they cannot be
  // read or start-up's memory step failed.
  bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
  // The kernel version as major (bits 0-7) and minor (bits 8-15).
  uint32_t GetVersion() const;

  int majorosversion() const noexcept { return major_.load(std::memory_order_relaxed); }
  int minorosversion() const noexcept { return minor_.load(std::memory_order_relaxed); }
  // Logical processors usable by the process.
  int CpuCount() const { return options_.os->CpuCount(); }
  perfquery::PerfData& perf() noexcept { return perf_; }
  const std::shared_ptr<procfs::DiskMounts>& mounts() const noexcept { return perf_.mounts(); }
  const Options& options() const noexcept { return options_; }

  // A path unread for this long is forgotten by the rate cache.
  static constexpr int64_t kCacheForgetMs = 3600 * 1000;

 private:
  struct CacheEntry {
    CacheValue value;
    int64_t used_at = 0;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  bool PdhReady() const;
  ErrorLog& Log() const;
  std::shared_ptr<wmiquery::Service> Wmi() const;
  std::optional<Error> RunQuery(std::string_view query, std::vector<wmiquery::Row>& rows) const;
  void ForgetOldLocked(int64_t now);

  Options options_;
  perfquery::PerfData perf_;
  std::atomic<bool> pdh_loaded_{false};
  std::atomic<bool> system_times_ok_{false};
  std::atomic<int> major_{0};
  std::atomic<int> minor_{0};

  mutable std::mutex settings_mu_;
  std::shared_ptr<const SettingsSource> settings_;  // guarded by settings_mu_

  mutable std::mutex wmi_mu_;
  std::shared_ptr<wmiquery::Service> wbemService;  // guarded by wmi_mu_

  mutable std::mutex rateCacheLock;
  std::unordered_map<std::string, CacheEntry, StringHash, std::equal_to<>>
      cacheMap;           // guarded by rateCacheLock
  int64_t swept_at_ = 0;  // guarded by rateCacheLock

  // Owners by effective uid for one snapshot: one account lookup per uid.
  class OwnerNames;
  std::vector<ProcessPerfInfo> Rates(const ProcessSnapshot* old, const ProcessSnapshot& now,
                                     bool native) const;
  std::vector<ProcessPerfInfo> PerfListOfWay(std::string_view key, bool native);
  void Pause(std::chrono::milliseconds d) const;
  std::string ShortHostName() const;

  std::mutex process_mu_;
  procfs::ProcessScanner scanner_;         // guarded by process_mu_
  procstat::Argv0Reader argv0_;            // guarded by process_mu_
  procfs::MeminfoReader process_meminfo_;  // guarded by process_mu_
  procfs::StatReader process_stat_;        // guarded by process_mu_
  procfs::PidStatusReader owner_status_;   // guarded by process_mu_

  std::mutex times_mu_;
  procfs::StatReader times_stat_;  // guarded by times_mu_
  uint64_t lastIdleTicks = 0;      // guarded by times_mu_
  uint64_t lastKernelTicks = 0;    // guarded by times_mu_
  uint64_t lastUserTicks = 0;      // guarded by times_mu_
};

// Splits a buffer of NUL-terminated UTF-16 texts; the list ends at the
// first empty text or at the end of the buffer.
std::vector<std::string> UTF16ToStringArray(std::span<const char16_t> buffer);

// The process-wide instance.
HostMetrics& Default();

// The configuration's first use: given the raw process arguments, it reads
// the configuration and returns the source this package reads it by.
using FirstConfigUse = std::function<SettingsSource(std::span<char* const> argv)>;

// Start-up of the process-wide instance (see the file comment); ends the
// process with status 1 when the performance-counter step fails. Without
// first_use the configuration's defaults apply until SetSettingsSource.
void Startup(std::span<char* const> argv, const FirstConfigUse& first_use = {});
// The same start-up on any instance; on the fatal failure writes the error
// to standard error and ends the process with status 1.
void RunStartup(HostMetrics& metrics);
void SetSettingsSource(SettingsSource source);
void InitializeWmi();

template <class T>
std::string CreateQuery(std::string_view condition) {
  return Default().CreateQuery<T>(condition);
}
template <class T>
std::optional<Error> Query(std::string_view query, std::vector<T>& dst) {
  return Default().Query<T>(query, dst);
}

uint32_t PdhOpenQuery(const char* data_source, uint64_t user_data, PDH_HQUERY* query);
uint32_t PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path, uint64_t user_data,
                              PDH_HCOUNTER* counter);
uint32_t PdhCollectQueryData(PDH_HQUERY query);
uint32_t PdhGetFormattedCounterValueDouble(PDH_HCOUNTER counter, uint32_t* type,
                                           PDH_FMT_COUNTERVALUE_DOUBLE* value);
uint32_t PdhGetRawCounterValue(PDH_HCOUNTER counter, uint32_t* type, PDH_RAW_COUNTER* value);
uint32_t PdhCalculateCounterFromRawValue(PDH_HCOUNTER counter, uint32_t format,
                                         const PDH_RAW_COUNTER* older, const PDH_RAW_COUNTER* newer,
                                         PDH_FMT_COUNTERVALUE* value);
uint32_t PdhCloseQuery(PDH_HQUERY query);
uint32_t PdhExpandWildCardPath(std::string_view path, char16_t* buffer, uint32_t* length);
std::optional<Error> ExpandWildCardPath(std::string_view path, std::vector<std::string>& out);
double CollectQueryDouble(std::string_view path);
std::pair<pack::CpuWindow, std::vector<pack::CpuWindow>> GetCPUUtil();
std::optional<Error> GetDisk(std::vector<DiskPerf>& out);
std::optional<CacheValue> LoadCache(std::string_view key);
void SaveCache(std::string_view key, CacheValue value);

std::vector<ProcessPerfInfo> GetProcessPerfList();
std::vector<ProcessPerfInfo> GetProcessPerfListByNativeApi();
std::vector<ProcessPerfInfo> GetProcessPerfListFallBack();
std::string getProcessOwner(int32_t pid);
uint64_t getTotalMemory();

// ---- templates ----

template <class T>
std::string HostMetrics::CreateQuery(std::string_view condition) const {
  if (!Wmi() || !CurrentSettings().wmi_enabled) return std::string();
  std::string q = "SELECT ";
  bool first = true;
  for (const std::string_view f : WmiClass<T>::kFields) {
    if (!first) q += ", ";
    q += f;
    first = false;
  }
  q += " FROM ";
  q += WmiClass<T>::kName;
  q += condition;
  return q;
}

template <class T>
std::optional<Error> HostMetrics::Query(std::string_view query, std::vector<T>& dst) const {
  std::vector<wmiquery::Row> rows;
  if (auto err = RunQuery(query, rows)) return err;
  dst.reserve(dst.size() + rows.size());
  for (const wmiquery::Row& row : rows) WmiClass<T>::Fill(row, dst.emplace_back());
  return std::nullopt;
}

}  // namespace vondle::osinfo
