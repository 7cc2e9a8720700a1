// The performance objects, their counters, and the host readings behind
// them. Anything not in these tables is not found.
//
//   Processor (_Total, 0..n-1)   time shares of the "cpu" lines of /proc/stat
//   System                       queue length, context switches, processes, threads, up time
//   Memory                       /proc/meminfo and /proc/vmstat
//   Paging File (_Total, swaps)  /proc/swaps
//   LogicalDisk (mounts, _Total) space (statvfs) and the I/O of the mount's device
//   PhysicalDisk (disks, _Total) /proc/diskstats rows of /sys/block disks with a device
//   Network Interface            /proc/net/dev, link speeds from /sys/class/net
//   Process (names, _Total)      /proc/<pid>/{stat,status,io,fd}; kernel threads left out
//
// A Snapshot holds the last reading of each source; a source read within
// the reuse window (10 ms) serves again, so that the many one-counter
// queries of one reading (3 + 4n for the processors) read each file once.
// Each sample is stamped with the time its source was read (the steady
// clock, as a FILETIME count of 100 ns), so that two queries of one reading
// see the same sample.
//
// Thread safety: none; the owner (PerfData) locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "platform/perfquery/pdh_types.h"
#include "platform/procfs/disk_mounts.h"
#include "platform/procfs/os.h"
#include "platform/procfs/readers.h"

namespace vondle::perfquery {

// The sources a counter reads.
enum Source : uint32_t {
  kSrcStat = 1u << 0,
  kSrcMeminfo = 1u << 1,
  kSrcVmstat = 1u << 2,
  kSrcLoadavg = 1u << 3,
  kSrcUptime = 1u << 4,
  kSrcDiskstats = 1u << 5,
  kSrcMounts = 1u << 6,
  kSrcBlock = 1u << 7,
  kSrcNetDev = 1u << 8,
  kSrcNetSpeed = 1u << 9,
  kSrcSwaps = 1u << 10,
  kSrcPids = 1u << 11,
  kSrcProcs = 1u << 12,
};

enum class ObjectId : uint8_t {
  kProcessor,
  kSystem,
  kMemory,
  kPagingFile,
  kLogicalDisk,
  kPhysicalDisk,
  kNetworkInterface,
  kProcess,
};

struct CounterDef {
  std::string_view name;
  CounterType type;
  double scale;
  uint16_t id;
  uint32_t sources;    // Source bits
  uint32_t pid_files;  // procfs::PidFile bits (Process counters)
};

struct ObjectDef {
  ObjectId id;
  std::string_view name;
  bool has_instances;
  bool has_total;         // a "_Total" instance
  uint32_t instance_src;  // the sources that list the instances
  std::span<const CounterDef> counters;
};

// Every object, in a fixed order.
std::span<const ObjectDef> Objects();
const ObjectDef* FindObject(std::string_view name);
const CounterDef* FindCounter(const ObjectDef& object, std::string_view name);

inline constexpr std::string_view kTotal = "_Total";

class Snapshot {
 public:
  struct Options {
    procfs::Roots roots;
    std::shared_ptr<const procfs::Os> os;
    const dateutil::Clock* clock = nullptr;
    std::shared_ptr<procfs::DiskMounts> mounts;
    int64_t reuse_ms = 10;
  };
  explicit Snapshot(Options options);

  // Re-reads each source in `sources` that was not read within the reuse
  // window (the process scan also when it lacks some of `pid_files`).
  //
  // With `processes` (instance names other than "_Total"), the process
  // source reads the files of those instances only: the pid list is read
  // again, the stat files of new pids name them, and the names ("#1"...)
  // follow from the pids known. Without it, every process is read. The
  // names of processes that neither started, ended nor were asked for are
  // the ones of the last full read: a process that renames itself keeps its
  // name until the next (a rebuild's wildcard expansion makes one).
  void Refresh(uint32_t sources, uint32_t pid_files,
               std::span<const std::string_view> processes = {}, bool all_processes = true);

  // The raw sample of a counter of an object for an instance (ignored by
  // objects without instances). Returns the sample's CStatus.
  uint32_t Sample(const ObjectDef& object, const CounterDef& counter, std::string_view instance,
                  bool has_instance, PDH_RAW_COUNTER& out);

  // The instance names of an object, "_Total" last.
  void Instances(const ObjectDef& object, std::vector<std::string>& out);

  // Opens made by source reads, for tests.
  uint64_t reads() const noexcept { return reads_; }
  // /proc/<pid>/stat reads so far (each process read starts with one), for
  // tests.
  uint64_t pid_reads() const noexcept { return pid_reads_; }

 private:
  struct Stamp {
    bool have = false;
    bool ok = false;
    int64_t at = 0;  // steady ms of the read
  };
  struct NamedIndex {
    std::string name;  // the instance name
    size_t row = 0;    // its row in the source
    bool has_row = true;
    void Reset() {
      name.clear();
      row = 0;
      has_row = true;
    }
  };

  // A listed pid: a process (and its name before any "#n") or not one (a
  // kernel thread, or a folder whose stat file could not be read).
  struct ProcEntry {
    int32_t pid = 0;
    bool process = false;
    uint64_t starttime = 0;
    std::string name;
    size_t row = 0;  // its record, while has_row
    bool has_row = false;
  };

  bool Fresh(const Stamp& s, int64_t now) const;
  void ReadStat(int64_t now);
  bool HaveProcesses(std::span<const std::string_view> names);
  void ReadProcs(int64_t now, uint32_t files);
  bool ReadProcsOf(int64_t now, uint32_t files, std::span<const std::string_view> names);
  bool ReadTargets(int root_fd, uint32_t files, std::span<const std::string_view> names,
                   bool& changed);
  bool ReadPid(int root_fd, int32_t pid, uint32_t files, procfs::ProcessRecord& rec);
  bool PidExists(int root_fd, int32_t pid);
  void BuildDiskIndexes();
  void BuildNetIndex();
  void BuildSwapIndex();
  void BuildProcIndex();
  static FILETIME StampTime(const Stamp& s);
  static bool FindNamed(const procfs::RowBuffer<NamedIndex>& names, std::string_view instance,
                        size_t& index);

  uint32_t SampleProcessor(const CounterDef& c, std::string_view instance, PDH_RAW_COUNTER& out);
  uint32_t SampleSystem(const CounterDef& c, PDH_RAW_COUNTER& out);
  uint32_t SampleMemory(const CounterDef& c, PDH_RAW_COUNTER& out);
  uint32_t SamplePaging(const CounterDef& c, std::string_view instance, PDH_RAW_COUNTER& out);
  uint32_t SampleDisk(bool logical, const CounterDef& c, std::string_view instance,
                      PDH_RAW_COUNTER& out);
  uint32_t SampleNet(const CounterDef& c, std::string_view instance, PDH_RAW_COUNTER& out);
  uint32_t SampleProcess(const CounterDef& c, std::string_view instance, PDH_RAW_COUNTER& out);

  Options options_;
  long ticks_per_second_;
  procfs::StatReader stat_;
  procfs::MeminfoReader meminfo_;
  procfs::VmstatReader vmstat_;
  procfs::LoadavgReader loadavg_;
  procfs::UptimeReader uptime_;
  procfs::DiskstatsReader diskstats_;
  procfs::BlockDevicesReader block_;
  procfs::NetDevReader netdev_;
  procfs::NetSpeedReader netspeed_;
  procfs::SwapsReader swaps_;
  procfs::PidFileReader<procfs::PidStat, &procfs::ParsePidStat> pid_stat_;
  procfs::PidFileReader<procfs::PidStatus, &procfs::ParsePidStatus> pid_status_;
  procfs::PidFileReader<procfs::PidStatm, &procfs::ParsePidStatm> pid_statm_;
  procfs::PidFileReader<procfs::PidIo, &procfs::ParsePidIo> pid_io_;
  procfs::PidFileReader<std::string, &procfs::ParseCmdline> pid_cmdline_;
  procfs::PidFdCounter pid_fds_;
  procfs::RowBuffer<procfs::ProcessRecord> records_;  // the processes read
  procfs::ProcessRecord probe_;                       // a new pid's stat
  std::vector<ProcEntry> entries_;                    // every listed pid, in pid order
  std::vector<ProcEntry> next_entries_;               // scratch of a merge
  std::vector<int32_t> listed_;
  std::vector<size_t> proc_entry_;  // proc_ index -> entries_ index
  bool procs_full_ = false;         // the last process read read every process
  std::string pid_path_;
  std::string name_;  // scratch
  std::vector<char> scratch_;
  std::vector<int32_t> pids_;
  procfs::DiskMounts::List mounts_;

  Stamp stat_at_, meminfo_at_, vmstat_at_, loadavg_at_, uptime_at_, diskstats_at_, mounts_at_,
      block_at_, netdev_at_, netspeed_at_, swaps_at_, pids_at_, procs_at_;
  uint32_t procs_files_ = 0;
  // Instance tables, rebuilt when their sources are read.
  procfs::RowBuffer<NamedIndex> logical_;   // mount -> diskstats row
  procfs::RowBuffer<NamedIndex> physical_;  // block device -> diskstats row
  procfs::RowBuffer<NamedIndex> net_;
  std::vector<int64_t> net_speed_;  // Mbit/s per net_ entry, -1 unknown
  procfs::RowBuffer<NamedIndex> swap_;
  procfs::RowBuffer<NamedIndex> proc_;
  std::unordered_map<std::string, size_t> proc_by_name_;  // lower-case name -> proc_ index
  std::string lower_;                                     // scratch for look-ups
  uint64_t reads_ = 0;
  uint64_t pid_reads_ = 0;
};

}  // namespace vondle::perfquery
