// The host and process queries of the counter tasks, the tag-counter tasks
// and the boot-information pack, over two sources: the osinfo host metrics
// (processor shares, logical disks, the process list with rates) and the
// platform's process-statistics facility (processor information and times,
// memory, the process list with names, resident memory and CPU times).
//
// Each operation catches its own faults, logs them under its code and
// returns an empty, zero or missing result. Matching of the application's
// processes is exact and case-sensitive on the osinfo side (isMatchProcess)
// and case-insensitive on the facility side.
//
// Command lines (Cmd2 of the osinfo list) serve matching only: nothing
// here logs or returns them.
//
// Thread safety: every operation may be called from any thread; they share
// nothing but the sources (which lock themselves) and the cache passed in,
// whose two sets lock each operation (a refresh and a query may interleave
// between operations).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/osinfo/osinfo.h"
#include "commonlib/util/hmap/int_set.h"
#include "platform/procfs/timed_statvfs.h"
#include "platform/procstat/procstat.h"

namespace vondle::sys {

struct Error {
  std::string text;
  std::string ToString() const { return text; }
};

// Cumulative processor times (seconds) or shares (percent).
struct SysCpuInfo {
  double Total = 0;
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
  double Stolen = 0;
  double Percent = 0;
};

struct SysMemInfo {
  uint64_t VirtualTotal = 0;
  uint64_t VirtualUsed = 0;
  uint64_t VirtualFree = 0;
  double VirtualUsedPercent = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
  double SwapUsedPercent = 0;
};

// "cpu_proc", "heap_proc", "self_cpu_proc", "self_heap_proc",
// "self_cpu_time" -> value; an absent key reads as 0.
using ProcessFigures = std::map<std::string, double>;
// Process id -> cumulative CPU milliseconds.
using CpuTimeMap = std::map<int32_t, double>;
struct ProcessQuery {
  ProcessFigures figures;
  std::optional<CpuTimeMap> cpu;  // none for an empty name
};
// FindPIDsByName and GetProcessInfo of one name, from one walk.
struct NamedProcessQuery {
  bool running = false;  // FindPIDsByName finds the name
  ProcessQuery info;     // no times when the list cannot be read
};

// Trims blanks, tabs and line ends at both ends.
std::string_view TrimSpace(std::string_view s) noexcept;

// True when cmd1, trimmed, equals name; for application type 2 also when
// cmd1 is "MainThread" and the file name of the first blank-separated part
// of cmd2 equals name.
bool isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name,
                    int32_t app_type);

class Facade;

// The ids known to match the application's process name and every id seen
// at the last refresh. Both sets lock each operation themselves.
class ProcessCache {
 public:
  // The facade the Init operations ask (null: the process-wide one).
  explicit ProcessCache(Facade* facade = nullptr) : facade_(facade) {}
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  bool IsMatched(int32_t pid) const { return MatchedPids.Contains(pid); }
  void AddMatched(int32_t pid) { MatchedPids.Put(pid); }
  bool IsKnown(int32_t pid) const { return AllPids.Contains(pid); }
  int64_t Size() const { return MatchedPids.Size(); }
  int64_t SizeAll() const { return AllPids.Size(); }
  // AllPids becomes pids; matching ids not among them are forgotten.
  void RefreshAllPids(std::span<const int32_t> pids);
  // Fills the cache from the osinfo process list; false when it is empty.
  bool InitFromOsinfo(std::string_view name);
  // Fills the cache from the facility's process list; false when it fails.
  bool InitFromPsutil(std::string_view name);

  hmap::IntSet MatchedPids;
  hmap::IntSet AllPids;

 private:
  Facade& facade();
  Facade* facade_;
};

class Facade {
 public:
  struct Options {
    osinfo::HostMetrics* metrics = nullptr;  // null: osinfo::Default()
    procstat::Facility* facility = nullptr;  // null: procstat::Default()
    // The running application type; empty: the configuration's.
    std::function<int32_t()> app_type;
    int32_t self_pid = 0;  // 0: this process
    // The device of the file system holding a path; empty:
    // procstat::PathDevice (realpath, then stat).
    std::function<std::optional<uint64_t>(const std::string&)> path_device;
    // How long a device lookup may take: it stats the path, which never
    // returns on a hard network mount whose server is gone. The same
    // limit as the disk figures' statvfs.
    std::chrono::milliseconds path_device_limit = procfs::TimedStatvfs::kDefaultLimit;
  };

  explicit Facade(Options options);
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  int GetCPUNum();
  double GetCPUNumFloat();
  // The first processor's model name; empty when there is none.
  std::pair<std::string, std::optional<Error>> GetCPUType();
  // The facility's cumulative times of the whole machine; no record on a
  // facility error or a fault (a zero sample would make the next interval
  // the average since boot).
  std::optional<SysCpuInfo> GetCPUTimes();
  // The host shares of the osinfo processor figures (User, System, Idle).
  std::optional<SysCpuInfo> GetCPUUtil();
  // The used percent of the logical disk that holds the path (the one
  // whose device is the resolved path's st_dev); 0 when no listed disk
  // does, and when the device lookup does not answer within the limit
  // (logged once per lookup left hanging; until it returns the path is
  // not looked up again).
  double GetSysDiskUsedPercent(const std::string& path);
  std::optional<SysMemInfo> GetSysMemInfo();
  // Physical memory in bytes; the error is always none.
  std::pair<uint64_t, std::optional<Error>> GetMemorySize();
  // The processes of that exact name; a zombie (ended, not yet reaped)
  // is not one of them.
  std::pair<std::vector<int32_t>, std::optional<Error>> FindPIDsByName(std::string_view name);
  ProcessQuery GetProcessInfo(std::string_view name);
  // Both of the above in one walk of the facility's list, which reads one
  // file per process where the two walk the list twice (the osinfo list
  // also reads io, status and the descriptors). The native osinfo list
  // matches on the same name with an empty command line, so the matching
  // is GetProcessInfo's; the processor share is the facility's per-process
  // rate over the host's processors, and a process first seen now counts
  // with its memory and no share (the osinfo list leaves it out until its
  // second snapshot). The osinfo list's rate snapshot is left to its other
  // callers. Under processfallback (command lines matter) it makes the two
  // calls.
  // A fault inside the walk is logged and raised again.
  NamedProcessQuery FindProcessInfoByName(std::string_view name);
  ProcessQuery GetProcessInfoPsutil(std::string_view name, ProcessCache& cache);
  bool isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name);

  osinfo::HostMetrics& metrics() const noexcept { return *metrics_; }
  procstat::Facility& facility() const noexcept { return *facility_; }
  int32_t AppType() const;
  int32_t SelfPid() const noexcept { return self_pid_; }

 private:
  Options options_;
  osinfo::HostMetrics* metrics_;
  procstat::Facility* facility_;
  int32_t self_pid_;
  std::unique_ptr<procfs::TimedStatvfs> path_device_;  // runs options_.path_device
};

// The process-wide facade over the process-wide sources (never destroyed).
Facade& Default();

int GetCPUNum();
double GetCPUNumFloat();
std::pair<std::string, std::optional<Error>> GetCPUType();
std::optional<SysCpuInfo> GetCPUTimes();
std::optional<SysCpuInfo> GetCPUUtil();
double GetSysDiskUsedPercent(const std::string& path);
std::optional<SysMemInfo> GetSysMemInfo();
std::pair<uint64_t, std::optional<Error>> GetMemorySize();
std::pair<std::vector<int32_t>, std::optional<Error>> FindPIDsByName(std::string_view name);
ProcessQuery GetProcessInfo(std::string_view name);
NamedProcessQuery FindProcessInfoByName(std::string_view name);
ProcessQuery GetProcessInfoPsutil(std::string_view name, ProcessCache& cache);
bool isMatchProcess(std::string_view cmd1, std::string_view cmd2, std::string_view name);

}  // namespace vondle::sys
