// The performance-counter tag task over a synthetic /proc tree: one tag
// cycle of two sets of 200 instances with five counters each (processors
// and processes), 2000 sampled counters into 400 hidden packs. The figures:
// CPU time per cycle, and allocations per cycle set against those of
// building the same 400 packs by hand and of one collect of the query layer
// (what is left is the task's own cost).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app/agent/config/config.h"
#include "app/agent/config/key_reader.h"
#include "app/agent/countertag/perf_counter.h"
#include "app/osinfo/osinfo.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/dateutil/clock.h"
#include "null_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace vondle;

// Both figures are tied to the data below: the processor lines, the process directories and the
// counter lists must yield exactly these numbers, or the benchmark stops with an error.
constexpr int kInstances = 200;
constexpr int kCounters = 5;

// A temporary directory holding the fake proc and sys trees, removed with the object. It must
// therefore outlive whatever reads from it.
class Tree {
 public:
  Tree() {
    std::error_code ec;
    // Shared memory is preferred, to keep disk speed out of the file reads; where it is absent the
    // usual temporary directory serves.
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string t = (base / "vondle-bench-perf-XXXXXX").string();
    root_ = mkdtemp(t.data()) ? t : std::string();
    fs::create_directories(root_ + "/proc");
    fs::create_directories(root_ + "/sys/block");
  }
  ~Tree() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which in a destructor would end
    // the process.
    fs::remove_all(root_, ec);
  }
  // The path must be relative, since joining an absolute one would discard the root. An existing
  // file is truncated, which is how proc/stat is replaced between cycles.
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  const std::string& root() const { return root_; }
  procfs::Roots roots() const { return {root_ + "/proc", root_ + "/sys"}; }

 private:
  std::string root_;
};

class BenchOs final : public procfs::Os {
 public:
  // One less than the instances, to agree with the processor lines of StatText; the total row
  // makes up the 200th.
  int CpuCount() const override { return kInstances - 1; }
};

// /proc/stat after `step` cycles: every processor busy a tenth of the time.
std::string StatText(uint64_t step) {
  // Busy time is split evenly between the user and system columns. From step 0 to 1 a single
  // processor goes from 100 to 150 busy and from 9000 to 9450 idle, so 50 of 500 ticks are busy.
  // The other columns are constant and vanish in a difference. The scale makes the total row the
  // sum of the 199 processors in the busy and idle columns.
  auto line = [&](const std::string& name, uint64_t scale) {
    const uint64_t busy = (100 + 50 * step) * scale;
    const uint64_t idle = (9000 + 450 * step) * scale;
    return name + " " + std::to_string(busy / 2) + " 1 " + std::to_string(busy / 2) + " " +
           std::to_string(idle) + " 10 1 1 0 0 0\n";
  };
  std::string stat = line("cpu ", kInstances - 1);
  for (int i = 0; i < kInstances - 1; ++i) stat += line("cpu" + std::to_string(i), 1);
  // The interrupt total rises by 1000 a step, so its rate is not zero.
  stat += "intr " + std::to_string(123456 + step * 1000) +
          " 0 0\nctxt 999999\nbtime 1700000000\nprocesses 5000\nprocs_running 70\n"
          "procs_blocked 0\n";
  return stat;
}

void WriteHost(const Tree& tree) {
  // 199 processors and "_Total": 200 instances.
  tree.Write("proc/stat", StatText(0));
  // From here on the files are written once and stay the same for the whole run; only proc/stat
  // moves between cycles.
  tree.Write("proc/meminfo",
             "MemTotal:       8388608 kB\nMemFree:        1048576 kB\nMemAvailable:   2097152 kB\n"
             "Buffers:         102400 kB\nCached:          921600 kB\nSwapTotal:      2097152 kB\n"
             "SwapFree:       1048576 kB\nCommitted_AS:   5242880 kB\n");
  tree.Write("proc/uptime", "5000.50 100.00\n");
  tree.Write("proc/loadavg", "0.10 0.20 0.30 5/321 999\n");
  // 200 processes (the 201st instance, "_Total", is cut).
  for (int pid = 1; pid <= kInstances; ++pid) {
    const std::string dir = "proc/" + std::to_string(pid);
    // The figures agree with the status file below: 104857600 bytes are its 102400 kB of VmSize,
    // 2500 pages of 4 KiB its 10000 kB of VmRSS, and both give 4 threads. Keep them in step when
    // changing either.
    tree.Write(dir + "/stat", std::to_string(pid) + " (app" + std::to_string(pid) +
                                  ") S 1 1 1 0 -1 4194560 1200 0 3 0 150 40 0 0 20 0 4 0 5000 "
                                  "104857600 2500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 "
                                  "17 1 0 0 0 0 0\n");
    tree.Write(dir + "/status", "Name:\tapp" + std::to_string(pid) +
                                    "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                    std::to_string(pid) +
                                    "\nPPid:\t1\nUid:\t33\t33\t33\t33\nVmPeak:\t  110000 kB\n"
                                    "VmSize:\t  102400 kB\nVmHWM:\t   12000 kB\nVmRSS:\t   10000 "
                                    "kB\nRssAnon:\t    6000 kB\nThreads:\t4\n");
    tree.Write(dir + "/io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\n");
    // The explicit length keeps the closing NUL, which ends each argument in a real cmdline file;
    // without it the string would stop after three bytes.
    tree.Write(dir + "/cmdline", std::string("app\0", 4));
  }
}

// Five counters per set, as kCounters says, with "*" asking for every instance. Adding or removing
// a counter means changing that constant too.
const char* kDefinitions = R"([
  {"CounterSetName": "Processor", "Category": "win_cpu", "Instances": ["*"],
   "Counters": ["% Processor Time", "% User Time", "% Privileged Time", "% Idle Time",
                "Interrupts/sec"]},
  {"CounterSetName": "Process", "Category": "win_proc", "Instances": ["*"],
   "Counters": ["% Processor Time", "ID Process", "Thread Count", "Elapsed Time",
                "Page Faults/sec"]}
])";

class FixedIdentity final : public trace::IdentitySource {
 public:
  FixedIdentity() {
    trace::AgentIdentity id;
    id.PCODE = 1001;
    id.OID = 2002;
    id.OKIND = 3003;
    id.ONODE = 4004;
    id.ONAME = "bench-agent";
    id.OKIND_NAME = "bench-kind";
    id.ONODE_NAME = "bench-node";
    // The loopback address as a number; PackOnlyAllocs writes the same one as text.
    id.IP = 0x7F000001;
    store_.SetIdentity(std::move(id));
  }
  trace::AgentIdentityPtr GetIdentity() const override { return store_.GetIdentity(); }
  trace::ParamKeyPtr GetParamKey() const override { return store_.GetParamKey(); }

 private:
  trace::IdentityStore store_;
};

// Drops the packs, counting their fields.
class FieldCountingSink final : public data::Sink {
 public:
  void Send(pack::PackPtr) override {}
  void SendFlush(pack::PackPtr, bool) override {}
  void SendProfile(pack::PackPtr) override {}
  void SendTagCount(pack::PackPtr, bool) override {}
  void Sent(pack::PackPtr) override {}
  void SendEvent(pack::PackPtr) override {}
  void SendSecureFlush(pack::PackPtr, bool) override {}
  void SendHide(pack::PackPtr p) override {
    // The cast is unchecked, so only tag count packs may come through this method.
    auto& tp = static_cast<pack::TagCountPack&>(*p);
    fields += static_cast<uint64_t>(tp.Size());
    if (record) {
      // Names are copied because the sink does not keep the pack. The copies allocate, hence the
      // flag stays off while cycles are counted.
      Held s{tp.Category, tp.GetTag("instance"), {}};
      tp.Data->ForEach(
          [&](const std::string& k, const value::ValuePtr&) { s.fields.push_back(k); });
      sent.push_back(std::move(s));
    }
  }
  void SendHideFlush(pack::PackPtr, bool) override {}
  void SendProfilePlain(pack::PackPtr) override {}
  void AddBatch(pack::PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
  // Adds up over cycles until the benchmark resets it.
  uint64_t fields = 0;
  // With `record`, what each pack held (outside the measured cycles).
  struct Held {
    std::string category, instance;
    std::vector<std::string> fields;
  };
  bool record = false;
  std::vector<Held> sent;
};

// The packs of a cycle built by hand, with the tags and fields the task's
// packs held: the pack's own allocations.
uint64_t PackOnlyAllocs(const std::vector<FieldCountingSink::Held>& sent,
                        const trace::AgentIdentity& id) {
  // This sink does nothing, so the count holds the packs' construction alone.
  benchsupport::NullSink sink;
  const uint64_t before = bench::AllocCount();
  for (const auto& s : sent) {
    auto p = pack::NewTagCountPack();
    // These tags have to mirror the ones the task sets. One missing or extra here would shift its
    // cost, 400 times a cycle, into or out of the task's own figure.
    p->PutTag("oname", id.ONAME);
    p->PutTag("onodename", id.ONODE_NAME);
    p->Tags->Put("onode", std::make_shared<value::DecimalValue>(id.ONODE));
    p->PutTag("okindname", id.OKIND_NAME);
    p->Tags->Put("okind", std::make_shared<value::DecimalValue>(id.OKIND));
    p->PutTag("ip", "127.0.0.1");
    p->PutTag("public_ip", "0.0.0.0");
    p->Tags->Put("oid", std::make_shared<value::DecimalValue>(id.OID));
    p->PutTag("instance", s.instance);
    // A constant will do, as the allocations of a field are being counted and not its reading.
    for (const std::string& f : s.fields) p->Put(f, 1.5f);
    p->Category = s.category;
    sink.SendHide(std::move(p));
  }
  return bench::AllocCount() - before;
}

void BM_PerfCounterCycle(benchmark::State& state) {
  Tree tree;
  WriteHost(tree);
  const std::string json_path = tree.root() + "/perfcounter.json";
  // The definitions and the host files are in place before the metrics start and before the first
  // cycle looks for them.
  tree.Write("perfcounter.json", kDefinitions);

  osinfo::HostMetrics::Options o;
  o.roots = tree.roots();
  o.os = std::make_shared<BenchOs>();
  // Tag cycles are 5 s apart: each collect reads the sources anew (a read
  // within 10 ms would serve again) and every rate has its interval.
  dateutil::ManualClock clock(1700000000000);
  o.clock = &clock;
  osinfo::HostMetrics metrics(std::move(o));
  // Startup returns an error or nothing, so a value here means failure.
  if (metrics.Startup()) {
    state.SkipWithError("host metrics start-up failed");
    return;
  }
  // The identity, sink and guard are passed as pointers; declared before the task, they are
  // destroyed after it.
  FixedIdentity identity;
  FieldCountingSink sink;
  panicutil::TaskGuard guard;
  auto task = countertag::NewTagTaskPerformanceCounter(
      {.identity = &identity,
       .sink = &sink,
       .queries = countertag::HostMetricsPerfQueries(metrics),
       .guard = &guard});
  const auto cfg = agentconfig::ConfigFromText(
      agentconfig::FileKey("perfcounter.enabled=true", 7) + "\n" +
          agentconfig::FileKey("perfcounter_jason_path=" + json_path, 7) + "\n",
      7);
  // The clock moves first, so each cycle samples at a new time. The pack is moved into the task,
  // so each cycle needs another, and building it falls within the counted allocations.
  auto cycle = [&] {
    clock.Advance(5000);
    auto p = pack::NewTagCountPack();
    p->Time = 1700000000000;
    task->process(*cfg, std::move(p));
  };
  // The file is applied and both samples of the rate counters are taken.
  cycle();
  cycle();
  size_t counters = 0;
  for (const auto& set : task->perfCounters()) {
    for (const auto& [name, list] : set.Instances) counters += list.size();
  }
  // 2 sets of 200 instances with 5 counters make 2000. Any other number would mean a different
  // load, and per-counter figures that cannot be compared.
  if (counters != 2 * kInstances * kCounters) {
    state.SkipWithError(("sampled counters: " + std::to_string(counters)).c_str());
    return;
  }
  // Drops the fields counted during the two warm-up cycles.
  sink.fields = 0;
  uint64_t allocs = 0;
  // The file still holds step 0 and the first write below is step 3, so the first interval spans
  // three steps: 150 busy of 1500 ticks, the same tenth as 50 of 500 later on.
  uint64_t step = 2;
  for (auto _ : state) {
    // The kernel's figures move between cycles (not part of the cycle).
    state.PauseTiming();
    tree.Write("proc/stat", StatText(++step));
    state.ResumeTiming();
    // Counted around the cycle alone, since rewriting the file allocates too.
    const uint64_t before = bench::AllocCount();
    cycle();
    allocs += bench::AllocCount() - before;
  }
  const double iters = static_cast<double>(state.iterations());
  const double per_cycle = static_cast<double>(allocs) / iters;
  // Taken before the recording cycle below, which adds to the same sum.
  const double fields_per_cycle = static_cast<double>(sink.fields) / iters;
  // One more cycle, outside the measurement, records what the packs hold so that they can be
  // rebuilt by hand.
  tree.Write("proc/stat", StatText(++step));
  sink.record = true;
  cycle();
  const double packs_alone =
      static_cast<double>(PackOnlyAllocs(sink.sent, *identity.GetIdentity()));
  // The query layer's share: one collect of the task's query.
  clock.Advance(5000);
  // Both the clock and the file move again, so this collect does the same reading as one inside a
  // cycle.
  tree.Write("proc/stat", StatText(++step));
  const uint64_t collect_before = bench::AllocCount();
  metrics.PdhCollectQueryData(task->query());
  const double collect = static_cast<double>(bench::AllocCount() - collect_before);
  state.counters["collect_allocs"] = collect;
  state.counters["allocs/cycle"] = per_cycle;
  state.counters["pack_allocs/cycle"] = packs_alone;
  // What the task adds beyond the packs and the query layer.
  state.counters["task_allocs/cycle"] = per_cycle - packs_alone - collect;
  state.counters["task_allocs/counter"] =
      (per_cycle - packs_alone - collect) / static_cast<double>(counters);
  state.counters["counters"] = static_cast<double>(counters);
  state.counters["fields/cycle"] = fields_per_cycle;
}
BENCHMARK(BM_PerfCounterCycle)->Unit(benchmark::kMillisecond);

}  // namespace
