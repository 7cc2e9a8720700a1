// One tag-counter cycle with every task on but the performance counters
// (a stub in their place): metering (checked every cycle, due every 5
// minutes), the status meter with a full table of 107 codes, the gateway
// meter, and the log-collector task over a synthetic /proc of N processes,
// 4 of them the watched collector (arguments: N, log-collector task on).
// No info command: a shell would measure fork and exec, not the cycle.
// With the log-collector task on, the cycle is the facade's two walks of
// the process list (by name, then the figures).
//
// Reported: time per cycle, allocations per cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "app/agent/countertag/tag_tasks.h"
#include "app/agent/countertag/task_oss_log.h"
#include "app/agent/trace/tracer_config.h"
#include "app/osinfo/osinfo.h"
#include "app/util/sys/sys.h"
#include "null_sink.h"

namespace {

using namespace vondle;  // NOLINT

class ProcTree {
 public:
  explicit ProcTree(int n) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string t = (base / "vondle-bench-tag-XXXXXX").string();
    root_ = mkdtemp(t.data()) ? t : std::string();
    Write("proc/stat", "cpu  1000 10 500 90000 100 5 5 0 0 0\nbtime 1700000000\n");
    Write("proc/meminfo", "MemTotal: 65536000 kB\nMemFree: 1000000 kB\nMemAvailable: 3000000 kB\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    for (int pid = 2; pid < n + 2; ++pid) {
      const std::string comm = pid % (n / 4) == 0 ? "collector" : "sshd";
      const std::string dir = "proc/" + std::to_string(pid);
      Write(dir + "/stat", std::to_string(pid) + " (" + comm +
                               ") S 1 1 1 0 -1 4194560 1200 0 3 0 150 40 0 0 20 0 4 0 " +
                               std::to_string(5000 + pid) +
                               " 104857600 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 "
                               "17 1 0 0 0 0 0\n");
      Write(dir + "/status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" +
                                 std::to_string(pid) +
                                 "\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\nVmRSS:\t   10000 "
                                 "kB\nThreads:\t4\n");
      Write(dir + "/cmdline", comm + std::string(1, '\0'));
    }
  }
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }

 private:
  void Write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root_;
};

class NeverLauncher final : public countertag::Launcher {
 public:
  bool Start(const std::string&, std::string& error) override {
    error = "not in a benchmark";
    return false;
  }
  bool Running() const override { return false; }
};

void BM_TagCycle(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool oss = state.range(1) != 0;
  ProcTree tree(processes);
  dateutil::ManualClock clock{1767000000000};
  osinfo::HostMetrics::Options mo;
  mo.roots = tree.roots();
  mo.clock = &clock;
  mo.error_log = &osinfo::StderrErrorLog();
  mo.sleeper = [&clock](std::chrono::milliseconds d) { clock.Advance(d.count()); };
  osinfo::HostMetrics metrics(std::move(mo));
  metrics.Startup();
  metrics.InitializeWmi();
  procstat::Facility::Options fo;
  fo.roots = tree.roots();
  fo.clock = &clock;
  procstat::Facility facility(std::move(fo));
  sys::Facade::Options o;
  o.metrics = &metrics;
  o.facility = &facility;
  o.app_type = [] { return 7; };
  sys::Facade facade(std::move(o));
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
    for (int code = 100; code < 207; ++code) status.Add(code * 2 + 1, 10);
    gateway.Add(1, 10, 3, 7, 0);
    clock.Advance(5000);
    time += 5000;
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
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
