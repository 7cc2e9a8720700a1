// Fixture trees for the host readers: a temporary folder holding "proc"
// and "sys" trees that tests fill with the kernel's text files, and a fake
// of the operating-system calls (statvfs answers per path, calls that
// never return until released, a chosen processor count and host name).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procfs/os.h"

namespace vondle::testsupport {

class HostTree {
 public:
  HostTree();
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  const std::string& root() const { return root_; }
  std::string proc() const { return root_ + "/proc"; }
  std::string sys() const { return root_ + "/sys"; }
  procfs::Roots roots() const { return procfs::Roots{proc(), sys()}; }

  // Writes a file below the root (parents made), replacing it.
  void Write(std::string_view rel, std::string_view content) const;
  void Mkdir(std::string_view rel) const;
  void Symlink(std::string_view target, std::string_view rel) const;
  void Remove(std::string_view rel) const;

  // A process folder: proc/<pid>/{stat,status,io,cmdline} and fd entries.
  struct Process {
    int32_t pid = 1;
    std::string comm = "init";
    int32_t ppid = 0;
    uint64_t flags = 0x00400100;
    uint64_t minflt = 0, majflt = 0;
    uint64_t utime = 0, stime = 0;  // ticks
    int64_t threads = 1;
    uint64_t starttime = 0;  // ticks after boot
    uint64_t vm_size_kb = 1000, vm_rss_kb = 100, vm_hwm_kb = 150, rss_anon_kb = 60, vm_swap_kb = 4;
    uint32_t uid = 1000;
    uint64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0;
    std::string cmdline = std::string("/sbin/init\0--flag\0", 18);
    int fds = 3;
    bool kernel_thread = false;  // no Vm lines, empty cmdline, PF_KTHREAD
    char state = 'S';            // 'Z': a zombie left unreaped by its parent
  };
  void WriteProcess(const Process& p) const;
  static std::string PidStatText(const Process& p);

 private:
  std::string root_;
};

// /proc/stat with the given "cpu" line fields (user nice system idle iowait
// irq softirq steal guest guest_nice) and per-processor lines.
struct CpuFields {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
           guest = 0, guest_nice = 0;
};
std::string StatText(const CpuFields& total, const std::vector<CpuFields>& cpus, uint64_t intr = 0,
                     uint64_t ctxt = 0, uint64_t running = 1);
std::string MeminfoText(uint64_t total_kb, uint64_t free_kb, uint64_t avail_kb, uint64_t buffers_kb,
                        uint64_t cached_kb, uint64_t swap_total_kb, uint64_t swap_free_kb,
                        uint64_t committed_kb);

class FakeOs final : public procfs::Os {
 public:
  int Statvfs(const std::string& path, procfs::FsStat& out) const override;
  int CpuCount() const override { return cpus; }
  bool Uname(procfs::UnameInfo& out) const override;
  std::string UserName(uint32_t uid) const override;
  long ClockTicks() const override { return 100; }
  long PageSize() const override { return 4096; }

  // statvfs answers: per mount point; a path not listed fails with ENOENT.
  void SetSpace(const std::string& path, uint64_t size, uint64_t free, uint64_t bsize = 4096,
                bool directory = true);
  void SetError(const std::string& path, int err);
  // Calls for this path block until Release (a hard mount without server).
  void Block(const std::string& path);
  void Release();
  int CallsFor(const std::string& path) const;

  int cpus = 4;
  std::string nodename = "fixture-host";
  std::string release = "6.1.0-13-amd64";

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, procfs::FsStat> space_;
  std::map<std::string, int> errors_;
  std::set<std::string> blocked_;
  bool released_ = false;
  mutable std::map<std::string, int> calls_;
};

}  // namespace vondle::testsupport
