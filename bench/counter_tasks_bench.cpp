// The counter tasks over the open-transaction table and the host:
//   - the active-transaction walk (ctxLock is held for it) at 1000 and 5000
//     open transactions;
//   - one tick of the task list over 0, 1000 and 5000 open transactions
//     and a synthetic /proc of 200, 2000 and 10000 processes (the process
//     task takes its native snapshot of that /proc; the other host queries
//     are answered from memory), reported as mean and p99 CPU ms per tick;
//   - the default process path alone (processInfoOld: a full native
//     snapshot every tick) at 2000 and 10000 processes, the bound the
//     tick at 10000 is compared with.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_llm.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/counter/task_active.h"
#include "app/agent/counter/task_host.h"
#include "app/agent/data/sink.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "app/osinfo/osinfo.h"
#include "app/util/sys/sys.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "host_rig.h"

namespace {

using namespace vondle;  // NOLINT

// Drops everything it is given, so the figures leave out encoding and sending. AddHashText still
// answers true, as an accepting sink would.
class NullSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override {}
  void SendFlush(pack::PackPtr, bool) override {}
  void SendProfile(pack::PackPtr) override {}
  void SendTagCount(pack::PackPtr, bool) override {}
  void Sent(pack::PackPtr) override {}
  void SendEvent(pack::PackPtr) override {}
  void SendSecureFlush(pack::PackPtr, bool) override {}
  void SendHide(pack::PackPtr) override {}
  void SendHideFlush(pack::PackPtr, bool) override {}
  void SendProfilePlain(pack::PackPtr) override {}
  void AddBatch(pack::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
};

// CPU time of the whole process (the host metrics may read on threads of
// their own), in milliseconds.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are joined into milliseconds: 2 s and 500,000,000 ns give 2500.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Mean and p99 of per-tick CPU ms, as counters.
void ReportCpu(benchmark::State& state, std::vector<double>& ms) {
  // Without samples no counter is set, which also keeps the mean from dividing by zero.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  state.counters["mean_cpu_ms"] = sum / static_cast<double>(ms.size());
  // The index is 99 percent of the count, rounded down: 30 samples give index 29 and 100 samples
  // give index 99, in both cases the slowest one.
  state.counters["p99_cpu_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The open-transaction table with `open` running transactions (started
// within the last few seconds, so none is lost while the case runs).
struct Table {
  // Builds the peers first and the manager last, because the manager receives plain pointers to
  // them. Then it opens the transactions by feeding start packs to the manager.
  explicit Table(int open) {
    trace::TracerConfig c;
    // The limit is set ten above the number to be opened, and published before the pool and the
    // manager are built from this configuration.
    c.TxMaxCount = open + 10;
    conf.Publish(c);
    normalizer = std::make_unique<trace::ServiceURLPatternDetector>(conf, clock);
    alerts = std::make_unique<alert::HitMapAlert>(conf, clock);
    service = std::make_unique<meter::MeterService>(conf, identity, clock, *alerts);
    users = std::make_unique<meter::MeterUsers>(conf, clock);
    status = std::make_unique<meter::MeterStatus>(conf);
    tables = std::make_unique<stat::Tables>(sink, conf, clock);
    appCtx = std::make_unique<appctx::AppCtxStatCollector>(sink, conf, identity, clock);
    pool = std::make_unique<trace::TraceContextPool>(conf, trace::CollectorPeers{});
    trace::TxPeers p;
    p.clock = &clock;
    p.sink = &sink;
    p.config = &conf;
    p.identity = &identity;
    p.pool = pool.get();
    p.normalizer = normalizer.get();
    p.service = service.get();
    p.users = users.get();
    p.status = status.get();
    p.connPool = &connPool;
    p.statStatus = &tables->Status;
    p.appCtx = appCtx.get();
    // No profile queue exists in this setup, so the seam answers null.
    p.profileQueue = [] { return nullptr; };
    mgr = std::make_unique<trace::TraceContextManager>(p);
    const int64_t now = clock.SystemNow();
    for (int i = 0; i < open; ++i) {
      udp::UdpPackPtr s = udp::CreatePack(udp::TX_START, udp::UDP_PACK_VERSION);
      auto* st = udp::PackAs<udp::UdpTxStartPack>(s);
      // Ids run from 1 to open, because the loop counts from 0; the loop below looks contexts up
      // with the same i + 1.
      st->Txid = i + 1;
      // Start times are spread over the last ten seconds: transaction i = 12345 would start 2345
      // ms before now.
      st->Time = now - (i % 10000);
      st->Host = "www.example.com";
      // The values repeat, as on a real server: 5000 transactions share 50 URIs, 100 each, and 700
      // client ids.
      st->Uri = "/svc/" + std::to_string(i % 50);
      st->Ipaddr = "10.1.2.3";
      st->WClientId = "client-" + std::to_string(i % 700);
      st->HttpMethod = "GET";
      st->Process();
      mgr->TxPut(s);
    }
    for (int i = 0; i < open; i += 3) {
      // Every third transaction gets a nonzero ActiveDbc between 100 and 139, so the walk meets
      // contexts with and without one: i = 3 sets 103 on id 4.
      if (auto c = mgr->GetContext(i + 1)) c->ActiveDbc = 100 + i % 40;
    }
  }
  // The manager goes first, while everything its peers point to is still alive.
  ~Table() { mgr.reset(); }

  // This is the default clock, not the rig's manual one. The clock, sink and stores are declared
  // before the objects that refer to them, so they are built earlier and destroyed later.
  const dateutil::Clock& clock = dateutil::DefaultClock();
  NullSink sink;
  trace::TracerConfigStore conf;
  trace::IdentityStore identity;
  meter::MeterConnPool connPool;
  std::unique_ptr<trace::ServiceURLPatternDetector> normalizer;
  std::unique_ptr<alert::HitMapAlert> alerts;
  std::unique_ptr<meter::MeterService> service;
  std::unique_ptr<meter::MeterUsers> users;
  std::unique_ptr<meter::MeterStatus> status;
  std::unique_ptr<stat::Tables> tables;
  std::unique_ptr<appctx::AppCtxStatCollector> appCtx;
  std::unique_ptr<trace::TraceContextPool> pool;
  std::unique_ptr<trace::TraceContextManager> mgr;
};

// The table is built once, outside the timing; each iteration makes a fresh counter pack and walks
// the whole table into it.
void BM_ActiveTranWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Table t(n);
  meter::MeterActiveX activex{t.identity};
  counter::TaskActiveTranCount task(*t.mgr, activex, *t.users, t.clock, 7);
  const std::shared_ptr<const agentconfig::Config> cfg = agentconfig::ConfigFromText("", 7);
  int32_t seen = 0;
  for (auto _ : state) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    task.process(*cfg, p);
    seen = p.ActSvcCount;
  }
  // Checks the last walk's count, so that a table that failed to fill does not pass for a fast
  // one.
  if (seen != n) state.SkipWithError("transactions missing");
  // An inverted rate: seconds per 1000 transactions. 200 iterations over 5000 make 1000 thousands;
  // done in 0.1 s, that gives 0.0001 s per thousand.
  state.counters["per_1000_ctx"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActiveTranWalk)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Host answers without any system access. The changing state sits behind shared pointers, so
// copies of one result advance together, while each call of this function starts its own state.
counter::HostQueries MemoryQueries(int processes) {
  counter::HostQueries q;
  q.cpu_num = [] { return 16; };
  auto times = std::make_shared<sys::SysCpuInfo>();
  q.cpu_times = [times]() -> std::optional<sys::SysCpuInfo> {
    // The times grow on every call, as real counters do: 95 units are added, 15 of them busy, so
    // two successive readings differ by about 16 percent use.
    times->User += 10;
    times->System += 5;
    times->Idle += 80;
    return *times;
  };
  q.disk_used_percent = [](const std::string&) { return 40.0; };
  q.mem_info = []() -> std::optional<sys::SysMemInfo> {
    sys::SysMemInfo m;
    m.VirtualTotal = uint64_t{64} << 30;
    m.VirtualUsed = uint64_t{20} << 30;
    return m;
  };
  auto answer = std::make_shared<sys::ProcessQuery>();
  answer->figures = {{"cpu_proc", 3}, {"heap_proc", 1e9}, {"self_cpu_proc", 1}};
  // The map is created even for zero processes, because the query below dereferences it without a
  // check.
  answer->cpu.emplace();
  for (int pid = 2; pid < processes + 2; ++pid) (*answer->cpu)[pid] = pid * 10.0;
  q.process_info = [answer](std::string_view) {
    // Each query first adds 5 to every process's figure, then returns a copy, so two answers in a
    // row always differ for a listed process.
    for (auto& [pid, ms] : *answer->cpu) ms += 5;
    return *answer;
  };
  return q;
}

// A synthetic /proc of n processes, ten of them the application.
class ProcTree {
 public:
  // Writes the few host-wide files, then stat, status and cmdline for pids 2 to n + 1. n must be
  // at least 10, since n / 10 is used as a divisor.
  explicit ProcTree(int n) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // /dev/shm is normally held in memory, so reading the tree there keeps disk speed out of the
    // figures; the temporary directory is the fallback.
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string t = (base / "vondle-bench-tasks-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so t holds the real path once
    // the call has returned.
    root_ = mkdtemp(t.data()) ? t : std::string();
    Write("proc/stat", "cpu  1000 10 500 90000 100 5 5 0 0 0\nbtime 1700000000\n");
    Write("proc/meminfo", "MemTotal: 65536000 kB\nMemFree: 1000000 kB\nMemAvailable: 3000000 kB\n");
    Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    for (int pid = 2; pid < n + 2; ++pid) {
      // Picks ten pids at even steps: with n = 200 the step is 20, and pids 20, 40 and so on up to
      // 200 are the application.
      const std::string comm = pid % (n / 10) == 0 ? "app" : "sshd";
      const std::string dir = "proc/" + std::to_string(pid);
      // The start time differs per process, 5002 for pid 2. The resident size of 2500 pages agrees
      // with the 10000 kB written to status, at 4 KiB a page.
      Write(dir + "/stat", std::to_string(pid) + " (" + comm +
                               ") S 1 1 1 0 -1 4194560 1200 0 3 0 150 40 0 0 20 0 4 0 " +
                               std::to_string(5000 + pid) +
                               " 104857600 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 "
                               "17 1 0 0 0 0 0\n");
      Write(dir + "/status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" +
                                 std::to_string(pid) +
                                 "\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\nVmRSS:\t   10000 "
                                 "kB\nThreads:\t4\n");
      // Arguments in cmdline end with a NUL. It is added by count, because a "\0" literal would be
      // appended as an empty string.
      Write(dir + "/cmdline", comm + std::string(1, '\0'));
    }
  }
  ~ProcTree() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, as a destructor requires.
    std::filesystem::remove_all(root_, ec);
  }
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }

 private:
  void Write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root_;
};

// Runs the task list against the open-transaction table and the synthetic /proc. The rig is
// declared after the tree and so is destroyed before the files are removed.
void BM_CounterTasksTick(benchmark::State& state) {
  const int open = static_cast<int>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  Table t(open);
  ProcTree tree(processes);
  benchsupport::HostRig rig(tree.roots(), t.clock.SystemNow());
  if (!rig.Started()) {
    state.SkipWithError("host metrics did not start");
    return;
  }
  meter::MeterActiveX activex{t.identity};
  meter::MeterHTTPC httpc{t.conf};
  meter::MeterSQL sql{t.conf};
  meter::MeterLLM llm;
  // The tick advances this manual clock. The active-transaction task is given t.clock instead, the
  // clock from which the table took its start times.
  dateutil::ManualClock& clock = rig.clock();
  counter::TaskList tasks;
  tasks.push_back(
      std::make_unique<counter::TaskActiveTranCount>(*t.mgr, activex, *t.users, t.clock, 7));
  tasks.push_back(std::make_unique<counter::TaskRealtimeUser>(*t.users, t.sink));
  tasks.push_back(std::make_unique<counter::TaskHttpc>(httpc, activex, clock));
  tasks.push_back(std::make_unique<counter::TaskSql>(sql, activex, clock));
  counter::TaskAgentInfo::Seams a;
  a.identity = &t.identity;
  a.sink = &t.sink;
  a.clock = &clock;
  tasks.push_back(std::make_unique<counter::TaskAgentInfo>(a));
  // Of the host tasks, this one is given the rig's facade and so reads the synthetic /proc; the
  // heap and system tasks get MemoryQueries.
  tasks.push_back(std::make_unique<counter::TaskProc>(counter::FacadeHostQueries(rig.facade()),
                                                      clock, nullptr));
  tasks.push_back(std::make_unique<counter::TaskHeapMem>(MemoryQueries(0)));
  tasks.push_back(std::make_unique<counter::TaskPackVersion>());
  counter::TaskSystemPerf::Seams ps;
  ps.queries = MemoryQueries(0);
  ps.identity = &t.identity;
  ps.clock = &clock;
  ps.app_type = 7;
  tasks.push_back(std::make_unique<counter::TaskSystemPerf>(ps));
  tasks.push_back(std::make_unique<counter::TaskAppCtxStat>(*t.appCtx));
  tasks.push_back(std::make_unique<counter::TaskLLM>(llm, t.sink));
  const std::shared_ptr<const agentconfig::Config> cfg =
      agentconfig::ConfigFromText("app_process_name=app\n", 7);
  // One tick: move the clock by five seconds, load the meters, then run the tasks in list order on
  // one shared counter pack. Returns the CPU time of the last part alone.
  auto tick = [&] {
    clock.Advance(5000);
    // 150 HTTP keys and 40 SQL keys are added before the CPU clock is read, so the adding stays
    // out of the returned figure, though not out of the framework's loop time.
    for (int h = 0; h < 150; ++h) httpc.Add(h, 10, false);
    for (int d = 0; d < 40; ++d) sql.Add(d, 10, false);
    const double start = ProcessCpuMs();
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Time = clock.Now();
    for (const counter::TaskPtr& task : tasks) task->process(*cfg, p);
    benchmark::DoNotOptimize(p.ActSvcCount);
    return ProcessCpuMs() - start;
  };
  tick();  // the first snapshot and its one-time pause
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(tick());
  ReportCpu(state, ms);
}
// Fixed iterations keep the 10000-process cases to seconds; with 100 ticks
// the p99 reported is the slowest one.
BENCHMARK(BM_CounterTasksTick)
    ->ArgNames({"open", "processes"})
    ->ArgsProduct({{0, 1000, 5000}, {200, 2000, 10000}})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// Times processInfoOld alone on the synthetic /proc, with the same five-second clock steps as the
// full tick, so that the two results can be compared.
void BM_ProcessInfoOldNative(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ProcTree tree(n);
  // The start time in milliseconds equals the btime of 1700000000 seconds in the synthetic
  // proc/stat.
  benchsupport::HostRig rig(tree.roots(), 1700000000000);
  dateutil::ManualClock& clock = rig.clock();
  sys::Facade& facade = rig.facade();
  counter::TaskProc task(counter::FacadeHostQueries(facade), clock, nullptr);
  task.processInfoOld("app");  // the first snapshot and its one-time pause
  double heap = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    clock.Advance(5000);
    const double start = ProcessCpuMs();
    const sys::ProcessFigures f = task.processInfoOld("app");
    ms.push_back(ProcessCpuMs() - start);
    auto it = f.find("heap_proc");
    // A missing figure becomes 0, which the check after the loop reports as an error; only the
    // last iteration's value is kept.
    heap = it == f.end() ? 0 : it->second;
  }
  if (heap <= 0) state.SkipWithError("no application process matched");
  ReportCpu(state, ms);
}
// With 30 iterations the reported p99 is the slowest sample.
BENCHMARK(BM_ProcessInfoOldNative)
    ->Arg(2000)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
