// One tag-counter cycle over a synthetic /proc of N processes, 4 of them
// the watched collector. No info command: a shell would measure fork and
// exec, not the cycle.
//
// BM_TagCycle (arguments: N, log-collector task 0 off / 1 one walk of the
// process list / 2 the two walks, by name and then the figures): every
// task on but the performance counters (a stub in their place), into a
// sink that drops the packs.
//
// BM_TagCycleAll (arguments: N, log-collector task on): every task on, the performance counters
// with two sets of 200 instances and 5 counters (199 processors and
// "_Total"; the first 200 processes), through the real data layer over
// lanes whose link is stalled: lane 1 counts its entries against the
// configured capacity and refuses the rest, and is emptied between cycles
// (the link has 5 s to drain it). The peak covers the two cycles before
// the measured ones: metering is due at the first (then every 60th).
//
// Reported: CPU time per cycle, allocations per cycle, the lane's peak
// entries against its capacity and the entries it refused.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/agent/config/key_reader.h"
#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/perf_counter.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "app/agent/countertag/tag_tasks.h"
#include "app/agent/countertag/task_oss_log.h"
#include "app/agent/data/data_layer.h"
#include "app/agent/trace/tracer_config.h"
#include "app/osinfo/osinfo.h"
#include "app/util/sys/sys.h"
#include "host_rig.h"
#include "null_sink.h"

namespace {

using namespace vondle;  // NOLINT

// 199 processors and "_Total": the 200 instances of the processor set.
constexpr int kProcessors = 199;
// This has to stay equal to kProcessors + 1, and kPerfCounters to the number of counters per set
// in the JSON of BM_TagCycleAll; the check after the warm-up multiplies the two.
constexpr int kPerfInstances = 200;
constexpr int kPerfCounters = 5;

// Pins the processor count to the cpu lines that ProcTree::WriteStat writes, so the result does
// not depend on the machine that runs the benchmark.
class BenchOs final : public procfs::Os {
 public:
  int CpuCount() const override { return kProcessors; }
};

// Owns a temporary directory laid out like /proc and /sys. The constructor writes the files,
// WriteStat moves the processor times forward, and the destructor removes the tree, so it has to
// outlive everything that reads through roots().
class ProcTree {
 public:
  // n has to be at least 4, because n / 4 is used as a divisor when the process names are chosen.
  explicit ProcTree(int n) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // /dev/shm is preferred because it is normally held in memory, which keeps disk latency out of
    // the cycle. The error_code overload makes a missing directory a plain false instead of an
    // exception.
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer
    // and why t holds the real path afterwards.
    std::string t = (base / "vondle-bench-tag-XXXXXX").string();
    root_ = mkdtemp(t.data()) ? t : std::string();
    // Step 0 is the baseline that the first snapshot reads; later steps are compared with it.
    WriteStat(0);
    Write("proc/meminfo",
          "MemTotal:       8388608 kB\nMemFree:        1048576 kB\nMemAvailable:   2097152 kB\n"
          "Buffers:         102400 kB\nCached:          921600 kB\nSwapTotal:      2097152 kB\n"
          "SwapFree:       1048576 kB\nCommitted_AS:   5242880 kB\n");
    Write("proc/uptime", "5000.50 100.00\n");
    Write("proc/loadavg", "0.10 0.20 0.30 5/321 999\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // Pids run from 2 to n + 1. Pid 1 is only named as the parent and has no directory of its own.
    for (int pid = 2; pid < n + 2; ++pid) {
      // Exactly four pids match for the sizes used here: with n = 300 the divisor is 75 and the
      // pids are 75, 150, 225 and 300; with n = 2000 they are 500, 1000, 1500 and 2000.
      const std::string comm = pid % (n / 4) == 0 ? "collector" : "sshd";
      const std::string dir = "proc/" + std::to_string(pid);
      // The start time, 5000 + pid, differs for each process. The other figures agree with the
      // status file: 4 threads, and 2500 resident pages, which at 4 KiB a page are the 10000 kB of
      // VmRSS.
      Write(dir + "/stat", std::to_string(pid) + " (" + comm +
                               ") S 1 1 1 0 -1 4194560 1200 0 3 0 150 40 0 0 20 0 4 0 " +
                               std::to_string(5000 + pid) +
                               " 104857600 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 "
                               "17 1 0 0 0 0 0\n");
      Write(dir + "/status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" +
                                 std::to_string(pid) +
                                 "\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\nVmRSS:\t   10000 "
                                 "kB\nThreads:\t4\n");
      Write(dir + "/io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\n");
      // Arguments in cmdline end with a NUL byte. It is appended as a one-character string because
      // a "\0" literal would be taken as empty.
      Write(dir + "/cmdline", comm + std::string(1, '\0'));
    }
    // Left empty: the directory can be listed, but it shows no block devices.
    std::filesystem::create_directories(root_ + "/sys/block");
  }
  // /proc/stat after `step` cycles: kProcessors processors, every one busy
  // a tenth of the time.
  void WriteStat(uint64_t step) const {
    auto line = [&](const std::string& name, uint64_t scale) {
      // Each step adds 50 busy and 450 idle ticks per processor, so busy is 50 of the 500 added.
      // At step 1 a single processor has 150 busy ticks, written as 75 user and 75 system, and
      // 9450 idle. The remaining columns never change, so they cancel out between two samples.
      const uint64_t busy = (100 + 50 * step) * scale;
      const uint64_t idle = (9000 + 450 * step) * scale;
      return name + " " + std::to_string(busy / 2) + " 1 " + std::to_string(busy / 2) + " " +
             std::to_string(idle) + " 10 1 1 0 0 0\n";
    };
    // The total line is scaled by the processor count so that its busy and idle times equal the
    // sum of the lines below. The extra blank in the name gives the two spaces the kernel prints
    // after cpu.
    std::string stat = line("cpu ", kProcessors);
    for (int i = 0; i < kProcessors; ++i) stat += line("cpu" + std::to_string(i), 1);
    // The interrupt total grows by 1000 a step; with the clock moving 5 s per step, that is 200 a
    // second.
    stat += "intr " + std::to_string(123456 + step * 1000) +
            " 0 0\nctxt 999999\nbtime 1700000000\nprocesses 5000\nprocs_running 70\n"
            "procs_blocked 0\n";
    Write("proc/stat", stat);
  }
  const std::string& root() const { return root_; }
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the program.
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }
  // Creates missing parent directories and replaces an existing file. The stream is a temporary,
  // so it is flushed and closed at the end of the statement and a reader that follows sees the
  // whole text.
  void Write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string root_;
};

// Fills the launcher seam of the log task without ever starting a process: each start is refused
// with an error text, and nothing is reported as running.
class NeverLauncher final : public countertag::Launcher {
 public:
  bool Start(const std::string&, std::string& error) override {
    error = "not in a benchmark";
    return false;
  }
  bool Running() const override { return false; }
};

// Builds the rig, the task factories and the manager once, then times only Cycle. The tasks keep
// pointers and references to the locals above the manager, so those have to be declared before it
// and thereby destroyed after it.
void BM_TagCycle(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const int64_t oss_mode = state.range(1);
  const bool oss = oss_mode != 0;
  ProcTree tree(processes);
  // The rig's clock starts at the same millisecond as the variable time below, and both move by
  // 5000 per cycle, so the tasks see one consistent time.
  benchsupport::HostRig rig(tree.roots(), 1767000000000);
  dateutil::ManualClock& clock = rig.clock();
  sys::Facade& facade = rig.facade();
  facade.GetProcessInfo("collector");  // the first snapshot and its one-time pause

  benchsupport::NullSink sink;
  trace::IdentityStore identity;
  trace::AgentIdentity id;
  id.PCODE = 1;
  id.OID = 2;
  id.ONAME = "bench-agent";
  id.IP = 0x0A000001;
  identity.SetIdentity(id);
  trace::TracerConfigStore tconf;
  meter::MeterStatus status(tconf);
  meter::MeterGateway gateway;
  NeverLauncher launcher;

  countertag::TagTaskListOptions lo;
  lo.make_metering = [&]() -> countertag::TaskPtr {
    countertag::TagTaskMetering::Seams s;
    s.sink = &sink;
    s.identity = &identity;
    s.clock = &clock;
    s.cpu_num = [&facade] { return facade.GetCPUNum(); };
    s.meter_ip = [] { return std::string("0000abcd"); };
    // Answers every variable with an empty string, which keeps the environment of the host out of
    // the packs.
    s.env = [](std::string_view) { return std::string(); };
    return std::make_unique<countertag::TagTaskMetering>(std::move(s));
  };
  lo.make_tx_status = [&]() -> countertag::TaskPtr {
    return std::make_unique<countertag::TagTaskTxStatus>(status, sink);
  };
  lo.make_tx_gateway = [&]() -> countertag::TaskPtr {
    return std::make_unique<countertag::TagTaskTxGateway>(gateway, sink);
  };
  lo.make_oss_log = [&]() -> countertag::TaskPtr {
    countertag::TagTaskOSSLog::Seams s;
    s.sink = &sink;
    s.identity = &identity;
    s.clock = &clock;
    s.queries = countertag::FacadeOssQueries(facade);
    // Dropping this one query is the sole difference between modes 1 and 2; without it the task
    // has to find the processes by name and then fetch their figures.
    if (oss_mode == 2) s.queries.process_watch = nullptr;
    s.meter_ip = [] { return std::string("0000abcd"); };
    s.launcher = &launcher;
    return std::make_unique<countertag::TagTaskOSSLog>(std::move(s));
  };
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(
      std::string("tx_gw_meter_enabled=true\noss_enabled=true\noss_log_process=collector\n") +
          (oss ? "oss_log_enabled=true\n" : "oss_log_enabled=false\n"),
      7));
  // The pauses of the loop are not the cycle's: Cycle is driven directly.
  counter::WakeableSleeper sleeper;
  countertag::TagCounterManagerSeams ms;
  ms.config = &source;
  ms.identity = &identity;
  ms.clock = &clock;
  ms.sleeper = &sleeper;
  countertag::TagCounterManager m(ms, countertag::BuildTagTaskList(lo));

  int64_t time = 1767000000000;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Gives the status meter 107 entries, with the odd values from 201 to 413. It is refilled
    // before each cycle, in the paused part, so that feeding is neither timed nor counted.
    for (int code = 100; code < 207; ++code) status.Add(code * 2 + 1, 10);
    gateway.Add(1, 10, 3, 7, 0);
    clock.Advance(5000);
    time += 5000;
    // Read after the feeding and before the timer resumes, so the difference below holds just the
    // allocations made during Cycle.
    const uint64_t before = bench::AllocCount();
    state.ResumeTiming();
    m.Cycle(time);
    allocs += bench::AllocCount() - before;
  }
  state.counters["allocs/cycle"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TagCycle)
    ->Args({2000, 0})
    ->Args({300, 1})
    ->Args({300, 2})
    ->Args({2000, 1})
    ->Args({2000, 2})
    ->Unit(benchmark::kMillisecond);

// Lane 1 of a link that sends nothing: counts what the data layer queues.
class StalledLanes final : public data::Lanes {
 public:
  explicit StalledLanes(int64_t capacity) : capacity_(capacity) {}
  // Accepts packs until the queue holds capacity_ entries, then counts a refusal and lets the pack
  // go. With a capacity of 3 and no Drain between, the fourth pack is refused and the peak stays
  // at 3. A capacity of zero or less means no limit.
  bool Send(uint8_t, pack::PackPtr, bool) override {
    if (capacity_ > 0 && queued_ >= capacity_) {
      ++refused_;
      return false;
    }
    // The increment comes first, so the peak includes the pack just accepted.
    peak_ = std::max(peak_, ++queued_);
    return true;
  }
  bool SendProfile(uint8_t, pack::PackPtr, bool) override {
    ++lane2_;
    return true;
  }
  int64_t LastConnectedTime() const noexcept override { return 1; }
  // The link's sender empties the lane between cycles.
  void Drain() noexcept { queued_ = 0; }
  int64_t capacity() const noexcept { return capacity_; }
  int64_t peak() const noexcept { return peak_; }
  int64_t refused() const noexcept { return refused_; }
  int64_t lane2() const noexcept { return lane2_; }

 private:
  const int64_t capacity_;
  // The only tally that Drain resets. The peak, the refusals and the lane 2 count run on over all
  // cycles, the two warm-up cycles included, so they are totals and not figures per cycle.
  int64_t queued_ = 0;
  int64_t peak_ = 0;
  int64_t refused_ = 0;
  int64_t lane2_ = 0;
};

// Passes an IdentityStore on through the IdentitySource interface that the performance-counter
// task asks for. It holds a reference, so the store has to outlive it.
class PerfIdentity final : public trace::IdentitySource {
 public:
  explicit PerfIdentity(const trace::IdentityStore& store) : store_(store) {}
  trace::AgentIdentityPtr GetIdentity() const override { return store_.GetIdentity(); }
  trace::ParamKeyPtr GetParamKey() const override { return store_.GetParamKey(); }

 private:
  const trace::IdentityStore& store_;
};

// Runs in a fixed order: build the tree and the rig, run two warm-up cycles, check that all the
// expected counters were sampled, and only then measure. A failed start or check skips the
// benchmark instead of reporting a cheaper cycle.
void BM_TagCycleAll(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool oss = state.range(1) != 0;
  ProcTree tree(processes);
  const std::string json_path = tree.root() + "/perfcounter.json";
  // Two sets of five counters, each asking for all instances. The file lies inside the tree, so it
  // is removed along with it.
  tree.Write("perfcounter.json", R"([
  {"CounterSetName": "Processor", "Category": "win_cpu", "Instances": ["*"],
   "Counters": ["% Processor Time", "% User Time", "% Privileged Time", "% Idle Time",
                "Interrupts/sec"]},
  {"CounterSetName": "Process", "Category": "win_proc", "Instances": ["*"],
   "Counters": ["% Processor Time", "ID Process", "Thread Count", "Elapsed Time",
                "Page Faults/sec"]}
])");
  // The tree has to be complete at this point because the rig starts on its files; BenchOs
  // supplies the matching processor count.
  benchsupport::HostRig rig(tree.roots(), 1767000000000, std::make_shared<BenchOs>());
  if (!rig.Started()) {
    state.SkipWithError("host metrics start-up failed");
    return;
  }
  dateutil::ManualClock& clock = rig.clock();
  sys::Facade& facade = rig.facade();
  osinfo::HostMetrics& metrics = rig.metrics();

  trace::IdentityStore identity;
  trace::AgentIdentity id;
  id.PCODE = 1;
  id.OID = 2;
  id.OKIND = 3003;
  id.ONODE = 4004;
  id.ONAME = "bench-agent";
  id.OKIND_NAME = "bench-kind";
  id.ONODE_NAME = "bench-node";
  id.IP = 0x0A000001;
  identity.SetIdentity(id);
  PerfIdentity perf_identity(identity);

  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(
      std::string("tx_gw_meter_enabled=true\noss_enabled=true\noss_log_process=collector\n") +
          (oss ? "oss_log_enabled=true\n" : "oss_log_enabled=false\n") +
          agentconfig::FileKey("perfcounter.enabled=true", 7) + "\n" +
          agentconfig::FileKey("perfcounter_jason_path=" + json_path, 7) + "\n",
      7));
  // The limit comes from the same configuration that the data layer gets. The lanes are declared
  // before the layer, which holds their address, and so are destroyed after it.
  StalledLanes lanes(source.Get()->NetSendQueue1Size);
  data::DataLayerOptions dl;
  dl.lanes = &lanes;
  dl.config = &source;
  dl.identity = [] { return std::make_shared<secure::Identity>(); };
  dl.clock = &clock;
  // The layer starts no threads of its own.
  dl.start_threads = false;
  data::DataLayer layer(std::move(dl));

  trace::TracerConfigStore tconf;
  meter::MeterStatus status(tconf);
  meter::MeterGateway gateway;
  NeverLauncher launcher;
  panicutil::TaskGuard guard;
  // A view of the task for the check after the warm-up. The task itself belongs to the list handed
  // to the manager, so the pointer is good only while the manager lives.
  const countertag::TagTaskPerformanceCounter* perf = nullptr;

  countertag::TagTaskListOptions lo;
  lo.make_metering = [&]() -> countertag::TaskPtr {
    countertag::TagTaskMetering::Seams s;
    s.sink = &layer;
    s.identity = &identity;
    s.clock = &clock;
    s.cpu_num = [&facade] { return facade.GetCPUNum(); };
    s.meter_ip = [] { return std::string("0000abcd"); };
    s.env = [](std::string_view) { return std::string(); };
    return std::make_unique<countertag::TagTaskMetering>(std::move(s));
  };
  lo.make_tx_status = [&]() -> countertag::TaskPtr {
    return std::make_unique<countertag::TagTaskTxStatus>(status, layer);
  };
  lo.make_tx_gateway = [&]() -> countertag::TaskPtr {
    return std::make_unique<countertag::TagTaskTxGateway>(gateway, layer);
  };
  lo.make_performance_counter = [&]() -> countertag::TaskPtr {
    auto t = countertag::NewTagTaskPerformanceCounter(
        {.identity = &perf_identity,
         .sink = &layer,
         .queries = countertag::HostMetricsPerfQueries(metrics),
         .guard = &guard});
    // Taken before the return, because the unique_ptr gives up the task there.
    perf = t.get();
    return t;
  };
  lo.make_oss_log = [&]() -> countertag::TaskPtr {
    countertag::TagTaskOSSLog::Seams s;
    s.sink = &layer;
    s.identity = &identity;
    s.clock = &clock;
    s.queries = countertag::FacadeOssQueries(facade);
    s.meter_ip = [] { return std::string("0000abcd"); };
    s.launcher = &launcher;
    return std::make_unique<countertag::TagTaskOSSLog>(std::move(s));
  };
  counter::WakeableSleeper sleeper;
  countertag::TagCounterManagerSeams ms;
  ms.config = &source;
  ms.identity = &identity;
  ms.clock = &clock;
  ms.sleeper = &sleeper;
  countertag::TagCounterManager m(ms, countertag::BuildTagTaskList(lo));
  // Still null when building the list did not call the factory; the check below would then have
  // nothing to look at.
  if (perf == nullptr) {
    state.SkipWithError("no performance-counter task in the list");
    return;
  }

  int64_t time = 1767000000000;
  uint64_t step = 0;
  // Prepares one interval: fills both meters, writes the next processor times, moves the clock and
  // the cycle time by 5 s, and empties the lane. It has to run before each Cycle, or the rates
  // would compare two equal samples and the lane would keep the entries of the cycle before.
  auto feed = [&] {
    for (int code = 100; code < 207; ++code) status.Add(code * 2 + 1, 10);
    gateway.Add(1, 10, 3, 7, 0);
    tree.WriteStat(++step);
    clock.Advance(5000);
    time += 5000;
    lanes.Drain();
  };
  // The file is applied and both samples of the rate counters are taken.
  for (int i = 0; i < 2; ++i) {
    feed();
    m.Cycle(time);
  }
  size_t counters = 0;
  for (const auto& set : perf->perfCounters()) {
    for (const auto& [name, list] : set.Instances) counters += list.size();
  }
  // The expected number is 2 sets x 200 instances x 5 counters = 2000. It is the same for 300 and
  // for 2000 processes, since both exceed the 200 instances.
  if (counters != 2 * kPerfInstances * kPerfCounters) {
    state.SkipWithError(("sampled counters: " + std::to_string(counters)).c_str());
    return;
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Runs while the timer is paused and before the allocation count is read, so rewriting the
    // stat file costs the result nothing.
    feed();
    const uint64_t before = bench::AllocCount();
    state.ResumeTiming();
    m.Cycle(time);
    allocs += bench::AllocCount() - before;
  }
  layer.Stop();
  state.counters["allocs/cycle"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["counters"] = static_cast<double>(counters);
  state.counters["lane_peak"] = static_cast<double>(lanes.peak());
  state.counters["lane_capacity"] = static_cast<double>(lanes.capacity());
  state.counters["lane_refused"] = static_cast<double>(lanes.refused());
  state.counters["lane2"] = static_cast<double>(lanes.lane2());
}
BENCHMARK(BM_TagCycleAll)
    ->Args({300, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
