// The process-statistics facility: processor information and cumulative
// times, virtual and swap memory, and the process list with each process's
// name, resident memory, processor times and processor percent, read from a
// /proc root (injectable, so that tests point it at fixture trees).
//
// Units: processor times in seconds, memory in bytes, percentages as
// 0..100 (a process's percent is of one processor, as the kernel counts its
// ticks, so a busy process on several processors may exceed 100).
//
// A process's name is its comm (the kernel's copy of the executable's name,
// cut at 15 bytes). When comm has the full 15 bytes and the base name of
// argv[0] starts with it, that base name is the name: a 20-character
// program name is found under its full name, not the kernel's cut
// (ProcessName). The osinfo process list names its entries by the same
// rule, so every way of finding a process agrees.
//
// A process's percent is its tick delta over the steady-clock interval
// since the facility's previous sample of that pid (0 at the first, and
// for a pid reused by a new process: the start time tells). Samples of
// pids that no longer appear in a listing (Pids, Processes) are forgotten.
//
// Thread safety: every operation may be called from any thread; one mutex
// serialises them (the readers and the samples are shared).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "platform/procfs/file_io.h"
#include "platform/procfs/os.h"
#include "platform/procfs/readers.h"

namespace vondle::procstat {

// A failed query; its text names the operation and the file.
struct Error {
  std::string text;
  std::string ToString() const { return text; }
};

// One processor of the processor information.
struct InfoStat {
  int32_t CPU = 0;
  std::string VendorID;
  std::string ModelName;
  double Mhz = 0;
  int32_t Cores = 0;
};

// Cumulative processor times, in seconds.
struct TimesStat {
  std::string CPU;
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
};

struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;  // Total - Available
  uint64_t Free = 0;  // MemFree
  double UsedPercent = 0;
};

struct SwapMemoryStat {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double UsedPercent = 0;
};

// One process.
struct ProcessStat {
  int32_t Pid = 0;
  std::string Name;
  uint64_t RSS = 0;       // resident memory, bytes
  double User = 0;        // seconds
  double System = 0;      // seconds
  double CPUPercent = 0;  // see the file comment
  uint64_t StartTicks = 0;
  char State = '?';  // the kernel's state letter ('Z': a zombie)
};

// The name rule of the file comment. `argv0` is the first argument of the
// command line (empty when unread); the result views one of the two.
std::string_view ProcessName(std::string_view comm, std::string_view argv0) noexcept;
// Whether ProcessName needs argv[0] for this comm (it has the kernel's cut).
inline bool NameMayBeCut(std::string_view comm) noexcept { return comm.size() == 15; }
// The last element of a path ("/usr/bin/node" -> "node").
std::string_view BaseName(std::string_view path) noexcept;

// Reads argv[0] of a process (<proc>/<pid>/cmdline up to its first NUL).
class Argv0Reader {
 public:
  explicit Argv0Reader(std::string_view proc_root) : root_(proc_root) {}
  // Empty when the file cannot be read (ended, kernel thread).
  std::string_view Read(int32_t pid);

 private:
  std::string root_;
  std::string path_;
  procfs::FileBuffer buf_;
};

// realpath(3) of `path`, then the st_dev of what it names: the device
// whose file system holds it. nullopt when the path does not resolve.
// Blocks for ever on a hard network mount whose server is gone: callers on
// a periodic thread run it under a limit (procfs::TimedStatvfs).
std::optional<uint64_t> PathDevice(const std::string& path);

class Facility {
 public:
  struct Options {
    procfs::Roots roots;
    std::shared_ptr<const procfs::Os> os = procfs::SystemOs();
    const dateutil::Clock* clock = &dateutil::DefaultClock();
  };

  explicit Facility(Options options);
  Facility(const Facility&) = delete;
  Facility& operator=(const Facility&) = delete;

  // One entry per processor block of the processor information.
  std::optional<Error> Info(std::vector<InfoStat>& out);
  // One aggregate entry ("cpu-total") for the whole machine: the summed
  // lines would count every processor twice.
  std::optional<Error> Times(std::vector<TimesStat>& out);
  std::optional<Error> VirtualMemory(VirtualMemoryStat& out);
  std::optional<Error> SwapMemory(SwapMemoryStat& out);

  // Every process id, ascending; forgets the samples of the others.
  std::optional<Error> Pids(std::vector<int32_t>& out);
  // One process (and a new sample of it). nullopt on success; the error
  // also when the process has ended (gone() then tells).
  std::optional<Error> Process(int32_t pid, ProcessStat& out);
  // Every process that can be read, in pid order (new samples of each);
  // forgets the samples of the others.
  std::optional<Error> Processes(std::vector<ProcessStat>& out);

  // Pids with a kept sample (tests: ended pids are forgotten).
  size_t SampleCount() const;
  const Options& options() const noexcept { return options_; }

 private:
  struct Sample {
    uint64_t start_ticks = 0;
    uint64_t ticks = 0;
    int64_t at_ms = 0;
  };
  procfs::ReadStatus ReadLocked(int32_t pid, ProcessStat& out);
  void ForgetLocked(const std::vector<int32_t>& pids);

  Options options_;
  mutable std::mutex mu_;
  procfs::CpuinfoReader cpuinfo_;                // guarded by mu_
  procfs::StatReader stat_;                      // guarded by mu_
  procfs::MeminfoReader meminfo_;                // guarded by mu_
  procfs::PidStatReader pid_stat_;               // guarded by mu_
  Argv0Reader argv0_;                            // guarded by mu_
  std::vector<char> scratch_;                    // guarded by mu_
  std::vector<int32_t> pids_;                    // guarded by mu_
  std::unordered_map<int32_t, Sample> samples_;  // guarded by mu_
};

// The process-wide facility over the real /proc (never destroyed).
Facility& Default();

}  // namespace vondle::procstat
