// Host readers and counters over synthetic /proc trees in a temporary
// folder: the process scan (1000 and 10 000 processes), the processor
// figures of a 64-processor host, one counter read, and the steady-state
// allocations of the readers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "app/osinfo/osinfo.h"
#include "platform/procfs/readers.h"

namespace {

namespace fs = std::filesystem;
using namespace vondle;

// /proc lives in memory; so does the synthetic tree when /dev/shm exists.
fs::path BenchTempBase() {
  // With an error code the check does not throw; a failed lookup just counts as no directory and
  // the system's temporary folder is used.
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// Owns one temporary folder with a proc and a sys tree, removed again by the destructor. Readers
// get only paths into it, so declare the tree before them and keep it alive while they read.
class TempTree {
 public:
  TempTree() {
    std::string t = (BenchTempBase() / "vondle-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in t's own buffer, so t holds the finished folder name once the
    // call succeeds.
    root_ = mkdtemp(t.data()) ? t : std::string();
    fs::create_directories(root_ + "/proc");
    fs::create_directories(root_ + "/sys/block");
  }
  ~TempTree() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  // Creates missing parent folders, so callers can name a path such as "proc/12/stat" directly. An
  // existing file is replaced, and the temporary stream closes at the end of the statement, so the
  // text can be read on return.
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string proc() const { return root_ + "/proc"; }
  // Both roots lie inside the temporary folder, so readers given them see the written text and not
  // the host's figures.
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }

 private:
  std::string root_;
};

// Creates pids 1 to n without gaps, each with the files that BM_ProcessScan asks for.
// BM_ProcessScan relies on the count being exactly n for its per-process figure and its final
// check.
void WriteProcesses(const TempTree& tree, int n) {
  for (int pid = 1; pid <= n; ++pid) {
    const std::string dir = "proc/" + std::to_string(pid);
    tree.Write(dir + "/stat", std::to_string(pid) + " (php-cgi) S 1 1 1 0 -1 4194560 1200 0 3 0 " +
                                  "150 40 0 0 20 0 4 0 5000 104857600 2500 18446744073709551615 "
                                  "1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    tree.Write(
        dir + "/status",
        "Name:\tphp-cgi\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
            "\nNgid:\t0\nPid:\t1\nPPid:\t1\nTracerPid:\t0\nUid:\t33\t33\t33\t33\nGid:\t33\t33"
            "\t33\t33\nFDSize:\t64\nGroups:\t33\nVmPeak:\t  110000 kB\nVmSize:\t  102400 kB\n"
            "VmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t   12000 kB\nVmRSS:\t   10000 "
            "kB\nRssAnon:\t    6000 kB\nRssFile:\t    4000 kB\nRssShmem:\t       0 kB\n"
            "VmData:\t   20000 kB\nVmStk:\t     132 kB\nVmExe:\t    4000 kB\nVmLib:\t    8000 "
            "kB\nVmPTE:\t     200 kB\nVmSwap:\t       0 kB\nThreads:\t4\nSigQ:\t0/63000\n"
            "voluntary_ctxt_switches:\t100\nnonvoluntary_ctxt_switches:\t5\n");
    tree.Write(dir + "/io",
               "rchar: 123456\nwchar: 654321\nsyscr: 100\nsyscw: 200\nread_bytes: 4096\n"
               "write_bytes: 8192\ncancelled_write_bytes: 0\n");
    tree.Write(dir + "/cmdline", std::string("php-cgi\0-b\0127.0.0.1:9000\0", 26));
    fs::create_directories(tree.proc() + "/" + std::to_string(pid) + "/fd");
    // Descriptors are symbolic links, as in a real fd folder; four of them, 0 to 3, give each
    // process a descriptor count of 4.
    for (int fd = 0; fd < 4; ++fd) {
      fs::create_symlink("/dev/null",
                         tree.proc() + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    }
  }
}

// Every file of every process: stat, status, io, cmdline and the fd table.
void BM_ProcessScan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempTree tree;
  WriteProcesses(tree, n);
  procfs::ProcessScanner scanner(tree.proc());
  const uint32_t all = procfs::kPidStat | procfs::kPidStatus | procfs::kPidIo |
                       procfs::kPidCmdline | procfs::kPidFdCount;
  scanner.Scan(all, true);  // buffers grow once
  // Both counters are read after the warm-up scan, so its opens and buffer growth stay out of the
  // reported figures.
  const uint64_t opens = procfs::OpenCount();
  const uint64_t allocs = bench::AllocCount();
  for (auto _ : state) {
    scanner.Scan(all, true);
    benchmark::DoNotOptimize(scanner.processes().size());
  }
  const double iters = static_cast<double>(state.iterations());
  // Divided by scans and then by processes: 10 scans of 1000 processes with 50000 opens in total
  // would report 5.
  state.counters["opens/process"] =
      static_cast<double>(procfs::OpenCount() - opens) / iters / static_cast<double>(n);
  state.counters["allocs/scan"] = static_cast<double>(bench::AllocCount() - allocs) / iters;
  // A scan that lost or invented processes would make the timing meaningless, so the row is marked
  // as an error instead.
  if (scanner.processes().size() != static_cast<size_t>(n)) state.SkipWithError("short scan");
}
BENCHMARK(BM_ProcessScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The host's own /proc, for comparison: the kernel writes each file on
// read, and the fd count comes from one stat call on kernels that give it.
void BM_ProcessScanLive(benchmark::State& state) {
  procfs::ProcessScanner scanner("/proc");
  const uint32_t all = procfs::kPidStat | procfs::kPidStatus | procfs::kPidIo |
                       procfs::kPidCmdline | procfs::kPidFdCount;
  scanner.Scan(all, true);
  const uint64_t opens = procfs::OpenCount();
  size_t n = 0;
  for (auto _ : state) {
    scanner.Scan(all, true);
    // Live processes come and go between scans, so the count is taken anew each time and the last
    // one serves as the divisor below, with 1 in place of 0.
    n = scanner.processes().size();
  }
  state.counters["processes"] = static_cast<double>(n);
  state.counters["opens/process"] = static_cast<double>(procfs::OpenCount() - opens) /
                                    static_cast<double>(state.iterations()) /
                                    static_cast<double>(n ? n : 1);
}
BENCHMARK(BM_ProcessScanLive)->Unit(benchmark::kMillisecond);

// Fixes the processor count at 64 whatever machine runs the benchmark, to agree with the 64
// processor lines that Stat64 writes.
class BenchOs final : public procfs::Os {
 public:
  int CpuCount() const override { return 64; }
};

std::string Stat64() {
  std::string s = "cpu  1000 10 500 90000 100 5 5 0 0 0\n";
  // Adds the lines cpu0 to cpu63 after the total line, the order the kernel uses.
  for (int i = 0; i < 64; ++i) {
    s += "cpu" + std::to_string(i) + " 100 1 50 9000 10 1 1 0 0 0\n";
  }
  s += "intr 123456 0 0\nctxt 999999\nbtime 1700000000\nprocesses 5000\nprocs_running 70\n"
       "procs_blocked 0\n";
  return s;
}

// Writes the two proc files before start-up, then returns the started metrics, or null when
// Startup reports an error, which callers must check. The clock is passed as a bare pointer and
// stays the caller's: it has to outlive the result, which is why BM_GetCPUUtil64 declares it
// first.
std::unique_ptr<osinfo::HostMetrics> Metrics(const TempTree& tree, const dateutil::Clock* clock) {
  tree.Write("proc/stat", Stat64());
  tree.Write("proc/meminfo",
             "MemTotal: 65536000 kB\nMemFree: 1000000 kB\nMemAvailable: "
             "30000000 kB\nBuffers: 1000 kB\nCached: 2000000 kB\n");
  osinfo::HostMetrics::Options o;
  o.roots = tree.roots();
  o.os = std::make_shared<BenchOs>();
  o.clock = clock;
  o.error_log = &osinfo::StderrErrorLog();
  auto m = std::make_unique<osinfo::HostMetrics>(std::move(o));
  if (m->Startup()) return nullptr;
  return m;
}

// 3 + 4 x 64 one-counter queries; each reading 5 s after the previous, so
// /proc/stat is read once per call.
void BM_GetCPUUtil64(benchmark::State& state) {
  TempTree tree;
  dateutil::ManualClock clock(1700000000000);
  auto m = Metrics(tree, &clock);
  if (!m) return state.SkipWithError("start-up failed");
  // An untimed first reading, so that every timed one has a predecessor to be compared with.
  m->GetCPUUtil();
  for (auto _ : state) {
    // Moves the manual clock 5000 ms ahead without sleeping, so the interval costs no real time.
    clock.Advance(5000);
    auto r = m->GetCPUUtil();
    benchmark::DoNotOptimize(r.first.Idle);
  }
}
BENCHMARK(BM_GetCPUUtil64)->Unit(benchmark::kMicrosecond);

void BM_CollectQueryDouble(benchmark::State& state) {
  TempTree tree;
  // This clock is not advanced by the loop: the queries follow one another as fast as they return.
  auto m = Metrics(tree, &dateutil::DefaultClock());
  if (!m) return state.SkipWithError("start-up failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->CollectQueryDouble("\\Memory\\Available Bytes"));
  }
}
BENCHMARK(BM_CollectQueryDouble);

// Allocations per read once the buffers have grown (expected 0).
template <class Read>
void SteadyReads(benchmark::State& state, Read read) {
  // The first call lets the buffers grow before the allocation count is taken.
  read();
  const uint64_t allocs = bench::AllocCount();
  for (auto _ : state) read();
  // A read here is one call of the passed function. BM_ReadersSteady passes seven reader calls as
  // one, so a single allocation in one of them on every pass shows as 1, not 1/7.
  state.counters["allocs/read"] =
      static_cast<double>(bench::AllocCount() - allocs) / static_cast<double>(state.iterations());
}

void BM_ReadersSteady(benchmark::State& state) {
  TempTree tree;
  tree.Write("proc/stat", Stat64());
  tree.Write("proc/meminfo", "MemTotal: 65536000 kB\nMemAvailable: 30000000 kB\n");
  // The doubled backslash puts \040 into the file, the kernel's escape for a space in a mount
  // point. The long mount and device names exceed what common string implementations store inline,
  // so a fresh string per read would show up as an allocation.
  tree.Write("proc/self/mountinfo",
             "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "30 22 0:27 / /var/lib/a\\040very\\040long\\040mount\\040point\\040name rw - xfs "
             "/dev/mapper/volume-group-logical-volume rw\n");
  tree.Write("proc/diskstats",
             "   8       0 sda 100 0 1000 500 50 0 800 300 0 1000 2000\n"
             " 253       0 dm-0-with-a-long-name 1 2 3 4 5 6 7 8 9 10 11\n");
  tree.Write("proc/net/dev", "Inter-|\n face |\n  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  // One process is enough: the two pid readers below ask for pid 1.
  WriteProcesses(tree, 1);
  procfs::StatReader stat(tree.proc());
  procfs::MeminfoReader meminfo(tree.proc());
  procfs::MountinfoReader mountinfo(tree.proc());
  procfs::DiskstatsReader diskstats(tree.proc());
  procfs::NetDevReader netdev(tree.proc());
  procfs::PidStatReader pid_stat(tree.proc());
  procfs::PidStatusReader pid_status(tree.proc());
  // The readers live outside the function and are captured by reference, so their buffers persist
  // from one iteration to the next; building them inside would count their set-up on every pass.
  SteadyReads(state, [&] {
    stat.Read();
    meminfo.Read();
    mountinfo.Read();
    diskstats.Read();
    netdev.Read();
    pid_stat.Read(1);
    pid_status.Read(1);
  });
}
BENCHMARK(BM_ReadersSteady);

}  // namespace
