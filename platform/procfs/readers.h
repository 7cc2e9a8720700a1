// Readers of the kernel's text files under a /proc or /sys root: one reader
// per file, each keeping its path, its read buffer and its record from one
// read to the next, so that a reader used on every tick allocates nothing
// once its buffers have grown.
//
//   procfs::StatReader stat(roots.proc_root);
//   if (stat.Read() == procfs::ReadStatus::kOk) use(stat.data().cpu);
//
// Read() gives kOk, kGone (the file does not exist; for a per-process file:
// the process has ended, which is no error) or kError (unreadable, or a text
// without what the record needs; error() then holds the errno, 0 for a text
// that did not parse). After a failed read data() holds defaults.
//
// Thread safety: none; a reader belongs to one thread at a time (or to the
// owner's lock).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procfs/file_io.h"
#include "platform/procfs/parse.h"
#include "platform/procfs/records.h"

namespace vondle::procfs {

template <class Data, bool (*Parse)(std::string_view, Data&)>
class FileReader {
 public:
  FileReader(std::string_view root, std::string_view relative) { JoinPath(path_, root, relative); }

  ReadStatus Read() {
    err_ = 0;
    const ReadStatus st = ReadWhole(path_.c_str(), buf_, &err_);
    if (st != ReadStatus::kOk) {
      Parse(std::string_view(), data_);
      return st;
    }
    return Parse(buf_.text(), data_) ? ReadStatus::kOk : ReadStatus::kError;
  }
  const Data& data() const noexcept { return data_; }
  const std::string& path() const noexcept { return path_; }
  int error() const noexcept { return err_; }
  // The text of the last read.
  std::string_view text() const noexcept { return buf_.text(); }

 private:
  std::string path_;
  FileBuffer buf_;
  Data data_{};
  int err_ = 0;
};

// <proc>/stat
class StatReader : public FileReader<StatData, &ParseStat> {
 public:
  explicit StatReader(std::string_view proc_root) : FileReader(proc_root, "/stat") {}
};
// <proc>/meminfo
class MeminfoReader : public FileReader<MeminfoData, &ParseMeminfo> {
 public:
  explicit MeminfoReader(std::string_view proc_root) : FileReader(proc_root, "/meminfo") {}
};
// <proc>/vmstat
class VmstatReader : public FileReader<VmstatData, &ParseVmstat> {
 public:
  explicit VmstatReader(std::string_view proc_root) : FileReader(proc_root, "/vmstat") {}
};
// <proc>/loadavg
class LoadavgReader : public FileReader<LoadavgData, &ParseLoadavg> {
 public:
  explicit LoadavgReader(std::string_view proc_root) : FileReader(proc_root, "/loadavg") {}
};
// <proc>/uptime
class UptimeReader : public FileReader<UptimeData, &ParseUptime> {
 public:
  explicit UptimeReader(std::string_view proc_root) : FileReader(proc_root, "/uptime") {}
};
// <proc>/cpuinfo
class CpuinfoReader : public FileReader<RowBuffer<CpuinfoEntry>, &ParseCpuinfo> {
 public:
  explicit CpuinfoReader(std::string_view proc_root) : FileReader(proc_root, "/cpuinfo") {}
};
// <proc>/self/mountinfo: the mounts this process sees (its mount namespace).
class MountinfoReader : public FileReader<RowBuffer<MountRow>, &ParseMountinfo> {
 public:
  explicit MountinfoReader(std::string_view proc_root) : FileReader(proc_root, "/self/mountinfo") {}
};
// <proc>/diskstats
class DiskstatsReader : public FileReader<RowBuffer<DiskstatsRow>, &ParseDiskstats> {
 public:
  explicit DiskstatsReader(std::string_view proc_root) : FileReader(proc_root, "/diskstats") {}
};
// <proc>/net/dev
class NetDevReader : public FileReader<RowBuffer<NetDevRow>, &ParseNetDev> {
 public:
  explicit NetDevReader(std::string_view proc_root) : FileReader(proc_root, "/net/dev") {}
};
// <proc>/swaps
class SwapsReader : public FileReader<RowBuffer<SwapRow>, &ParseSwaps> {
 public:
  explicit SwapsReader(std::string_view proc_root) : FileReader(proc_root, "/swaps") {}
};

// A file of one process: <proc>/<pid>/<name>. kGone when the process has
// ended (also between listing and reading it).
template <class Data, bool (*Parse)(std::string_view, Data&)>
class PidFileReader {
 public:
  PidFileReader(std::string_view proc_root, std::string_view name, size_t max_bytes = kMaxFileBytes)
      : root_(proc_root), name_(name), max_bytes_(max_bytes) {}

  ReadStatus Read(int32_t pid) { return ReadAt(AT_FDCWD, pid); }
  // Relative to the open /proc root (ProcessScanner), which saves the walk
  // down the root's path on every open.
  ReadStatus ReadAt(int root_fd, int32_t pid) {
    BuildPath(root_fd == AT_FDCWD, pid);
    err_ = 0;
    const ReadStatus st = ReadWholeAt(root_fd, path_.c_str(), buf_, &err_, true, max_bytes_);
    if (st != ReadStatus::kOk) {
      Parse(std::string_view(), data_);
      return st;
    }
    // An empty file of a live process: it is exiting (a zombie's files).
    if (buf_.text().empty()) {
      Parse(std::string_view(), data_);
      return ReadStatus::kGone;
    }
    return Parse(buf_.text(), data_) ? ReadStatus::kOk : ReadStatus::kError;
  }
  const Data& data() const noexcept { return data_; }
  Data& mutable_data() noexcept { return data_; }
  int error() const noexcept { return err_; }

 private:
  void BuildPath(bool absolute, int32_t pid);

  std::string root_;
  std::string name_;
  size_t max_bytes_;
  std::string path_;
  FileBuffer buf_;
  Data data_{};
  int err_ = 0;
};

class PidStatReader : public PidFileReader<PidStat, &ParsePidStat> {
 public:
  explicit PidStatReader(std::string_view proc_root) : PidFileReader(proc_root, "/stat") {}
};
class PidStatusReader : public PidFileReader<PidStatus, &ParsePidStatus> {
 public:
  explicit PidStatusReader(std::string_view proc_root) : PidFileReader(proc_root, "/status") {}
};
class PidStatmReader : public PidFileReader<PidStatm, &ParsePidStatm> {
 public:
  explicit PidStatmReader(std::string_view proc_root) : PidFileReader(proc_root, "/statm") {}
};
class PidIoReader : public PidFileReader<PidIo, &ParsePidIo> {
 public:
  explicit PidIoReader(std::string_view proc_root) : PidFileReader(proc_root, "/io") {}
};
// The command line, arguments joined by blanks; empty for a kernel thread
// (whose cmdline file is empty: that reads as kGone, see PidFileReader).
class PidCmdlineReader : public PidFileReader<std::string, &ParseCmdline> {
 public:
  explicit PidCmdlineReader(std::string_view proc_root)
      : PidFileReader(proc_root, "/cmdline", kMaxCmdlineBytes) {}
};

// The number of open files of a process: the entries of <proc>/<pid>/fd.
// Other users' tables are not readable without privileges (kError). On a
// real /proc of a kernel that reports the count as the folder's size (6.2
// and later), one stat call answers instead of opening and listing it.
class PidFdCounter {
 public:
  explicit PidFdCounter(std::string_view proc_root);
  ReadStatus Read(int32_t pid, uint64_t& count) { return ReadAt(AT_FDCWD, pid, count); }
  ReadStatus ReadAt(int root_fd, int32_t pid, uint64_t& count);

 private:
  std::string root_;
  std::string path_;
  std::vector<char> scratch_;
  // Whether the folder's size is the count: unknown (-1) until a process
  // with open files shows it, then yes (1) or no (0).
  int size_is_count_ = 0;
};

// <sys>/class/net/<name>/speed: the link speed in Mbit/s; -1 (or kError)
// for a link without one (down, virtual).
class NetSpeedReader {
 public:
  explicit NetSpeedReader(std::string_view sys_root) : root_(sys_root) {}
  // kError also for a name that is not a plain interface name.
  ReadStatus Read(std::string_view name, int64_t& mbits);

 private:
  std::string root_;
  std::string path_;
  FileBuffer buf_;
};

struct BlockDevice {
  std::string name;
  void Reset() { name.clear(); }
};

// <sys>/block: the whole disks that have a device behind them (a "device"
// link); virtual devices (loop, ram, dm-N without one) are left out.
class BlockDevicesReader {
 public:
  explicit BlockDevicesReader(std::string_view sys_root);
  ReadStatus Read();
  const RowBuffer<BlockDevice>& data() const noexcept { return devices_; }

 private:
  std::string root_;
  std::string path_;
  std::vector<char> scratch_;
  RowBuffer<BlockDevice> all_;
  RowBuffer<BlockDevice> devices_;
};

// Which per-process files a scan reads.
enum PidFile : uint32_t {
  kPidStat = 1u << 0,  // always read: names the process and tells a kernel thread
  kPidStatus = 1u << 1,
  kPidStatm = 1u << 2,
  kPidIo = 1u << 3,
  kPidCmdline = 1u << 4,
  kPidFdCount = 1u << 5,
};

struct ProcessRecord {
  PidStat stat;
  PidStatus status;
  PidStatm statm;
  PidIo io;
  std::string cmdline;
  uint64_t fd_count = 0;
  uint32_t read = 0;  // the PidFile bits whose files were read (others hold zeros)
  void Reset() {
    stat.Reset();
    status.Reset();
    statm.Reset();
    io.Reset();
    cmdline.clear();
    fd_count = 0;
    read = 0;
  }
};

// Every process of a /proc root in pid order, with the files asked for. A
// process that ends while it is read is left out (its stat or status file
// is gone, or another file is gone with its folder); a file that cannot be
// read for another reason (another user's io or fd table, a kernel without
// I/O accounting) leaves its fields at 0 and its bit clear. A scan opens the root once and, per
// process, each file asked for once (the fd table counts as one open).
class ProcessScanner {
 public:
  explicit ProcessScanner(std::string_view proc_root);
  // kError only when the root cannot be listed. With skip_kernel_threads,
  // kernel threads are read no further than their stat file and not listed.
  ReadStatus Scan(uint32_t files, bool skip_kernel_threads);
  std::span<const ProcessRecord> processes() const noexcept { return records_.rows(); }
  // Every pid listed by the last scan, those left out included.
  std::span<const int32_t> pids() const noexcept { return pids_; }

 private:
  bool PidExists(int root_fd, int32_t pid);

  std::string root_;
  std::string path_;
  std::vector<char> scratch_;
  std::vector<int32_t> pids_;
  PidFileReader<PidStat, &ParsePidStat> stat_;
  PidFileReader<PidStatus, &ParsePidStatus> status_;
  PidFileReader<PidStatm, &ParsePidStatm> statm_;
  PidFileReader<PidIo, &ParsePidIo> io_;
  PidFileReader<std::string, &ParseCmdline> cmdline_;
  PidFdCounter fds_;
  RowBuffer<ProcessRecord> records_;
};

}  // namespace vondle::procfs

#include "platform/procfs/readers_inl.h"
