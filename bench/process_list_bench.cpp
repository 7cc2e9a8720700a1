// The process list over synthetic /proc trees of 1000 and 10 000
// processes: a native snapshot (with and without the owner and the
// open-file count, to price them), the rates of a warm list, the WMI-way
// snapshot, and a warm-cache process query of the system-metrics facade.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/osinfo/osinfo.h"
#include "app/util/sys/sys.h"
#include "platform/procfs/file_io.h"
#include "platform/procstat/procstat.h"

namespace {

namespace fs = std::filesystem;
using namespace vondle;

constexpr int kUids = 5;  // distinct owners in the synthetic tree
// WriteProcess puts one php-cgi at each pid that is a multiple of n / kMatched, so a tree needs n
// >= kMatched (a smaller n would divide by zero) and gets exactly ten matches when n is a multiple
// of it.
constexpr int kMatched = 10;

// A memory-backed folder is preferred, to keep disk speed out of the timings. The error_code
// overload turns a missing /dev/shm into false instead of an exception.
fs::path TempBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// Owns a temporary folder with n fake processes, written by the constructor and removed by the
// destructor. It must outlive whatever reads through roots(), so the benchmarks declare it first.
class Tree {
 public:
  explicit Tree(int n) {
    std::string t = (TempBase() / "vondle-bench-proc-XXXXXX").string();
    // mkdtemp replaces the X's in t itself, so t already holds the real name when it is copied.
    root_ = mkdtemp(t.data()) ? t : std::string();
    fs::create_directories(root_ + "/proc/self");
    Write("proc/stat", "cpu  1000 10 500 90000 100 5 5 0 0 0\nbtime 1700000000\n");
    Write("proc/meminfo", "MemTotal: 65536000 kB\nMemFree: 1000000 kB\nMemAvailable: 3000000 kB\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // Pids run from 2 to n + 1, for n = 1000 from 2 to 1001. Pid 1 is named as the parent but has
    // no folder, so a snapshot lists exactly n processes.
    for (int pid = 2; pid < n + 2; ++pid) WriteProcess(pid, n);
  }
  ~Tree() {
    std::error_code ec;
    // A destructor must not throw, so a failed removal is ignored.
    fs::remove_all(root_, ec);
  }
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }

 private:
  // rel must not start with a slash, since joining an absolute path would discard root_. The
  // stream is a temporary, so the file is closed before the call returns.
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void WriteProcess(int pid, int n) const {
    const std::string dir = "proc/" + std::to_string(pid);
    // A few application processes, some long names (the kernel's cut),
    // the rest ordinary services.
    std::string comm = "sshd";
    // The explicit length keeps the NULs that separate arguments: 14 characters, a NUL, 2
    // characters and a NUL make 18. Without it the string would end at the first NUL.
    std::string cmd = std::string("/usr/sbin/sshd\0-D\0", 18);
    // For n = 1000 the step is 100 and pids 100, 200 ... 1000 match; for n = 10000 it is 1000.
    // This test must come before the next one, which would otherwise take the same pids, as they
    // are multiples of 10 too.
    if (pid % (n / kMatched) == 0) {
      comm = "php-cgi";
      cmd = std::string("php-cgi\0-b\0127.0.0.1:9000\0", 26);
    } else if (pid % 10 == 0) {
      // The name is cut to 15 characters, the kernel's limit for comm; the full name stands only
      // in the command line.
      comm = "php-fpm-worker-";
      cmd = std::string("/usr/sbin/php-fpm-worker-pool\0", 30);
    }
    // Pid 2 gets uid 1002 and pid 5 gets 1000, so neighbouring pids differ in owner while the
    // whole tree has only kUids distinct ones.
    const int uid = 1000 + pid % kUids;
    // The figures agree with those in status: 2500 pages of 4 kB are its 10000 kB resident,
    // 104857600 bytes its 102400 kB virtual, and both give 4 threads. The start time is 5000 +
    // pid, different for each process; the CPU times are fixed, so they do not grow between
    // snapshots.
    Write(dir + "/stat", std::to_string(pid) + " (" + comm +
                             ") S 1 1 1 0 -1 4194560 1200 0 3 0 150 40 0 0 20 0 4 0 " +
                             std::to_string(5000 + pid) +
                             " 104857600 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 "
                             "0 0 0 0 0\n");
    // The Uid line carries four ids (real, effective, saved, file system), here all the same.
    Write(dir + "/status", "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                               std::to_string(pid) + "\nPPid:\t1\nUid:\t" + std::to_string(uid) +
                               "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                               std::to_string(uid) +
                               "\nVmRSS:\t   10000 kB\nVmSize:\t  102400 kB\nThreads:\t4\n");
    Write(dir + "/io",
          "rchar: 123456\nwchar: 654321\nsyscr: 100\nsyscw: 200\nread_bytes: 4096\n"
          "write_bytes: 8192\ncancelled_write_bytes: 0\n");
    Write(dir + "/cmdline", cmd);
    const std::string fd = root_ + "/" + dir + "/fd";
    fs::create_directories(fd);
    // Links named 0 to 3, as the kernel names descriptors, give each process four open files.
    for (int i = 0; i < 4; ++i) fs::create_symlink("/dev/null", fd + "/" + std::to_string(i));
  }
  std::string root_;
};

// The real account lookups (getpwuid_r), counted.
class CountingOs final : public procfs::Os {
 public:
  std::string UserName(uint32_t uid) const override {
    // Relaxed order is enough: the total is a plain count that guards no other data.
    lookups.fetch_add(1, std::memory_order_relaxed);
    return Os::UserName(uid);
  }
  int CpuCount() const override { return 16; }
  mutable std::atomic<uint64_t> lookups{0};
};

// The metrics hold pointers to the clock and the sleeper captures this, so a Setup must stay where
// it was built. m is declared last and therefore destroyed first, while the clock and os it uses
// still exist.
struct Setup {
  std::shared_ptr<CountingOs> os = std::make_shared<CountingOs>();
  dateutil::ManualClock clock{1700000000000};
  std::unique_ptr<osinfo::HostMetrics> m;
  Setup(const Tree& tree, bool owner, bool fds) {
    osinfo::HostMetrics::Options o;
    o.roots = tree.roots();
    o.os = os;
    o.clock = &clock;
    o.error_log = &osinfo::StderrErrorLog();
    o.process_owner = owner;
    o.process_fd_count = fds;
    // A requested wait moves the manual clock instead of blocking, so no real sleep enters the
    // timings.
    o.sleeper = [this](std::chrono::milliseconds d) { clock.Advance(d.count()); };
    m = std::make_unique<osinfo::HostMetrics>(std::move(o));
    m->Startup();
    m->InitializeWmi();
  }
};

void Snapshot(benchmark::State& state, bool owner, bool fds) {
  const int n = static_cast<int>(state.range(0));
  Tree tree(n);
  Setup s(tree, owner, fds);
  s.m->measureProcessPerformance();  // buffers grow once
  // Both counts start after the untimed first snapshot, so its own opens and lookups are left out.
  const uint64_t lookups = s.os->lookups.load();
  const uint64_t opens = procfs::OpenCount();
  size_t listed = 0;
  for (auto _ : state) {
    const osinfo::ProcessSnapshot snap = s.m->measureProcessPerformance();
    listed = snap.size();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["lookups/snapshot"] = static_cast<double>(s.os->lookups.load() - lookups) / iters;
  // Divided by iterations and by processes: 30000 opens over 10 snapshots of 1000 processes would
  // show as 3.
  state.counters["opens/process"] =
      static_cast<double>(procfs::OpenCount() - opens) / iters / static_cast<double>(n);
  // A snapshot that lost processes would look fast, so a count other than n fails the run.
  if (listed != static_cast<size_t>(n)) state.SkipWithError("short snapshot");
}

void BM_NativeSnapshot(benchmark::State& state) { Snapshot(state, true, true); }
BENCHMARK(BM_NativeSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NativeSnapshotNoOwner(benchmark::State& state) { Snapshot(state, false, true); }
BENCHMARK(BM_NativeSnapshotNoOwner)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NativeSnapshotNoOwnerNoFds(benchmark::State& state) { Snapshot(state, false, false); }
BENCHMARK(BM_NativeSnapshotNoOwnerNoFds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The host's own /proc, for comparison (the fd count is one stat call on
// kernels that report it as the folder's size).
void LiveSnapshot(benchmark::State& state, bool owner, bool fds) {
  // No roots are set, so the defaults apply. The number of processes can change between
  // iterations, so the last count is reported rather than checked.
  auto os = std::make_shared<CountingOs>();
  osinfo::HostMetrics::Options o;
  o.os = os;
  o.error_log = &osinfo::StderrErrorLog();
  o.process_owner = owner;
  o.process_fd_count = fds;
  osinfo::HostMetrics m(std::move(o));
  m.measureProcessPerformance();
  size_t listed = 0;
  for (auto _ : state) listed = m.measureProcessPerformance().size();
  state.counters["processes"] = static_cast<double>(listed);
}
void BM_NativeSnapshotLive(benchmark::State& state) { LiveSnapshot(state, true, true); }
BENCHMARK(BM_NativeSnapshotLive)->Unit(benchmark::kMillisecond);
void BM_NativeSnapshotLiveNoOwner(benchmark::State& state) { LiveSnapshot(state, false, true); }
BENCHMARK(BM_NativeSnapshotLiveNoOwner)->Unit(benchmark::kMillisecond);
void BM_NativeSnapshotLiveBare(benchmark::State& state) { LiveSnapshot(state, false, false); }
BENCHMARK(BM_NativeSnapshotLiveBare)->Unit(benchmark::kMillisecond);

// A warm list: one snapshot and the rates against the cached one.
void BM_ProcessPerfListWarm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tree tree(n);
  Setup s(tree, true, true);
  // The untimed first call leaves a snapshot in the cache for the first timed one to compare with.
  s.m->GetProcessPerfListByNativeApi();
  size_t listed = 0;
  for (auto _ : state) {
    // The manual clock moves only through Advance; this gives the rates 5000 ms to divide by.
    s.clock.Advance(5000);
    listed = s.m->GetProcessPerfListByNativeApi().size();
  }
  if (listed != static_cast<size_t>(n)) state.SkipWithError("short list");
}
BENCHMARK(BM_ProcessPerfListWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FallbackSnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tree tree(n);
  Setup s(tree, true, true);
  size_t listed = 0;
  // No untimed call comes before the loop, so the first pass, with any buffer growth, is part of
  // the average.
  for (auto _ : state) listed = s.m->measureProcessPerformanceFallback().size();
  if (listed != static_cast<size_t>(n)) state.SkipWithError("short snapshot");
}
BENCHMARK(BM_FallbackSnapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

// A warm cache: the listing plus the matching processes and the agent's own.
void BM_GetProcessInfoPsutilWarm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Tree tree(n);
  Setup s(tree, true, true);
  procstat::Facility::Options fo;
  // The facility shares the tree, the os and the clock with the host metrics, so one Advance moves
  // time for both.
  fo.roots = tree.roots();
  fo.os = s.os;
  fo.clock = &s.clock;
  procstat::Facility facility(std::move(fo));
  sys::Facade::Options o;
  o.metrics = s.m.get();
  o.facility = &facility;
  o.app_type = [] { return 4; };
  // Pid 3 exists in each tree and is one of the sshd processes, so the agent's own process is
  // found without adding a php-cgi match.
  o.self_pid = 3;
  sys::Facade facade(std::move(o));
  sys::ProcessCache cache(&facade);
  facade.GetProcessInfoPsutil("php-cgi", cache);
  // The first query fills the cache. Unless it holds exactly the ten php-cgi processes, the loop
  // would time something other than a warm query.
  if (cache.Size() != kMatched) return state.SkipWithError("matching processes not found");
  const uint64_t opens = procfs::OpenCount();
  for (auto _ : state) {
    s.clock.Advance(5000);
    auto q = facade.GetProcessInfoPsutil("php-cgi", cache);
    benchmark::DoNotOptimize(q.figures.size());
  }
  // Opens per whole query, not per process as in Snapshot, so the sizes 1000 and 10000 show
  // directly how the cost grows with the list.
  state.counters["opens/call"] =
      static_cast<double>(procfs::OpenCount() - opens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetProcessInfoPsutilWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
