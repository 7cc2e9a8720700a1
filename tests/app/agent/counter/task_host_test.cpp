/*
 * Drives the host-side counter tasks tick by tick against fakes and checks what they report. A
 * test fills a task's seams or host queries, builds a config from option lines with Record, sets a
 * manual clock and passes a fresh CounterPack1 to process; it then reads the pack, the recording
 * sink or the captured log. The tasks keep state between ticks, such as armed send times, the last
 * CPU sample and the process cache, so the order of ticks and clock steps within a test matters.
 * The later tests cover the log lines for switching tasks off and on, and queries that throw.
 */
#include "app/agent/counter/task_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

// Every log line, repeats included, for the test's span.
struct EveryLine {
  // The destructor sets 10 rather than a saved value, so two of these must not be nested: the
  // inner one's end would bring the interval back while the outer test still counts lines.
  EveryLine() { logutil::SetLogInterval(0); }
  ~EveryLine() { logutil::SetLogInterval(10); }
};

using countertest::Record;

constexpr int64_t kHour = 3600000;
// 10:20:30 of some day (system clock).
constexpr int64_t kTen = (countertest::kBase / kHour) * kHour;
// Lies off both the hour and the five-minute marks, so a time counted from the start (10:25:30)
// cannot be mistaken for one on the wall clock (11:00:00).
constexpr int64_t kStart = kTen + 20 * 60000 + 30000;

// Id 1 and Time 5 differ on purpose from what the tests expect on the sent pack (2 and the tick's
// time), so a pack passed on unstamped would be noticed.
std::unique_ptr<pack::ParamPack> BootPack() {
  auto p = std::make_unique<pack::ParamPack>();
  p->Id = 1;
  p->Time = 5;
  p->PutString("os.name", "linux");
  return p;
}

// Fixture for TaskAgentInfo. The seams point at the members below or read them through this, so a
// test can change the clock or the container key after the task is made and the next tick sees it.
class AgentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskAgentInfo::Seams s;
    s.identity = &identity;
    s.sink = &sink;
    s.clock = &clock;
    s.start_time = kStart;
    s.boot_info_copy = [this]() -> std::unique_ptr<pack::ParamPack> {
      // Counts the requests for a copy, which lets a test compare them with the number of packs
      // sent.
      ++copies;
      return BootPack();
    };
    s.container_key = [this] { return container_key; };
    s.container_id = [] { return std::string("abc123"); };
    task = std::make_unique<TaskAgentInfo>(std::move(s));
  }
  // Sets an absolute time, so it can also move the clock backwards. The pack is new for each call,
  // which makes last_key the value of this tick alone: 0 means that this run wrote no key.
  void TickAt(int64_t t, const agentconfig::Config& cfg) {
    clock.Set(t);
    pack::CounterPack1 p = pack::NewCounterPack1();
    task->process(cfg, p);
    last_key = p.ContainerKey;
  }

  // Clock, identity and sink are declared before the task because it holds their plain addresses;
  // members are destroyed in reverse order, so the task goes first.
  dateutil::ManualClock clock{kStart};
  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  std::unique_ptr<TaskAgentInfo> task;
  int copies = 0;
  int32_t container_key = 0;
  int32_t last_key = 0;
};

// The first sending counts from the start, the later ones follow whole hours. The tick at 11:00:04
// sends late, yet 12:00:00 sends again: the next time is the hour mark, not one hour after the
// last sending, which would be 12:00:04.
TEST_F(AgentInfoTest, BootPackAtStartPlusFiveMinutesThenEveryWholeHour) {
  const std::shared_ptr<const agentconfig::Config> cfg = Record({});
  struct Tick {
    int64_t t;
    bool sends;
  } ticks[] = {
      {kStart, false},
      {kStart + 299999, false},
      {kStart + 300000, true},  // 10:25:30
      {kStart + 305000, false},
      {kTen + kHour - 1, false},
      {kTen + kHour + 4000, true},  // first tick at or after 11:00
      {kTen + 2 * kHour - 5000, false},
      {kTen + 2 * kHour, true},
  };
  for (const Tick& k : ticks) {
    SCOPED_TRACE(k.t - kTen);
    TickAt(k.t, *cfg);
    int sent = 0;
    // Taking the packs also empties the sink, so sent counts this tick's sendings only.
    for (fake::SentPack& s : sink.TakePacks()) {
      auto* b = dynamic_cast<pack::ParamPack*>(s.pack.get());
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(s.op, fake::SinkOp::SendSecureFlush);
      EXPECT_TRUE(s.flush);
      EXPECT_EQ(b->Id, 2);
      EXPECT_EQ(b->Time, k.t);
      EXPECT_EQ(b->GetString("os.name"), "linux");
      ++sent;
    }
    EXPECT_EQ(sent, k.sends ? 1 : 0);
  }
  // Three of the eight ticks send, and a copy is asked for only then; a copy made on each tick
  // would give 8.
  EXPECT_EQ(copies, 3);  // the kept pack is never handed out itself
}

// Steps through the five-minute period at its edges: sent at the first tick, silent at 299999 ms,
// sent again at 300000 ms. The config is copied so that single fields can be set directly between
// ticks.
TEST_F(AgentInfoTest, NameTextsEveryFiveMinutesByKind) {
  agentconfig::Config cfg = *Record({});
  cfg.OKIND = 77;
  cfg.OKIND_NAME = "kind-a";
  cfg.ONODE = 88;
  cfg.ONODE_NAME = "node-a";
  cfg.MtraceSpec = "mtrace-a";
  cfg.MtraceSpecHash = hash::HashStr("mtrace-a");
  TickAt(kStart, cfg);
  // With an id the count is limited to texts under that id; the calls further down leave it out
  // and count by kind alone.
  EXPECT_EQ(sink.TextCount(kTextObjectName, fake::FakeIdentity::kOid), 1);
  EXPECT_EQ(sink.TextCount(kTextObjectKind, 77), 1);
  EXPECT_EQ(sink.TextCount(kTextObjectNode, 88), 1);
  EXPECT_EQ(sink.TextCount(kTextTraceSpec, hash::HashStr("mtrace-a")), 1);
  TickAt(kStart + 299999, cfg);
  EXPECT_EQ(sink.TextCount(kTextObjectName), 1);
  TickAt(kStart + 300000, cfg);
  EXPECT_EQ(sink.TextCount(kTextObjectName), 2);
  EXPECT_EQ(sink.TextCount(kTextObjectKind), 2);
  for (const fake::SentText& t : sink.Texts()) EXPECT_EQ(t.op, fake::SinkOp::AddHashText);

  // Kind 0 and node 0: the name and the mtrace text only.
  sink.Clear();
  // Only the ids become 0 while the names stay set, so it is the zero id that holds these two
  // texts back.
  cfg.OKIND = 0;
  cfg.ONODE = 0;
  TickAt(kStart + 600000, cfg);
  EXPECT_EQ(sink.TextCount(kTextObjectName), 1);
  EXPECT_EQ(sink.TextCount(kTextTraceSpec), 1);
  EXPECT_EQ(sink.TextCount(kTextObjectKind), 0);
  EXPECT_EQ(sink.TextCount(kTextObjectNode), 0);
  sink.Clear();
  // The hash stays set, so the empty text alone must suppress the mtrace text. The one text left
  // is the object name.
  cfg.MtraceSpec.clear();
  TickAt(kStart + 900000, cfg);
  EXPECT_EQ(sink.Texts().size(), 1u);
}

// A system clock stepped back must neither silence the name texts nor the
// boot pack until it has caught up with the times armed before the step.
TEST_F(AgentInfoTest, ClockSteppedBackKeepsTheSchedules) {
  const std::shared_ptr<const agentconfig::Config> cfg = Record({});
  TickAt(kStart, *cfg);
  TickAt(kStart + 300000, *cfg);  // boot pack, names
  // Taking the pack here also clears it away, so the later checks see only what is sent after the
  // clock step.
  ASSERT_EQ(sink.TakePacks().size(), 1u);
  ASSERT_EQ(sink.TextCount(kTextObjectName), 2);
  const int64_t back = kStart - 24 * kHour;  // a day back
  // Names go out at once on the stepped clock. A task that only waited for its armed time, five
  // minutes after the last sending, would stay silent for more than a day.
  TickAt(back, *cfg);
  EXPECT_EQ(sink.TextCount(kTextObjectName), 3);
  // This is 10:25:30 of the day before. The names are due again, but the start-up boot pack is not
  // repeated; after the step only the hour mark counts.
  TickAt(back + 300000, *cfg);
  EXPECT_EQ(sink.TextCount(kTextObjectName), 4);
  EXPECT_TRUE(sink.TakePacks().empty());
  // The next whole hour of the stepped clock sends the boot pack.
  TickAt(kTen - 24 * kHour + kHour, *cfg);
  EXPECT_EQ(sink.TakePacks().size(), 1u);
}

// Key 0 stands for no container: nothing is put in the pack and no id text is sent. Once the key
// appears, the text goes out on the next tick, 5 s later, without waiting for the names'
// five-minute period.
TEST_F(AgentInfoTest, ContainerKeyAndIdText) {
  const std::shared_ptr<const agentconfig::Config> cfg = Record({});
  TickAt(kStart, *cfg);
  EXPECT_EQ(last_key, 0);
  EXPECT_EQ(sink.TextCount(kTextContainerId), 0);
  container_key = 4242;
  TickAt(kStart + 5000, *cfg);
  EXPECT_EQ(last_key, 4242);
  EXPECT_EQ(sink.TextCount(kTextContainerId, hash::HashStr("abc123")), 1);

  sink.Clear();
  // The key source still answers 4242, so a 0 in the fresh pack shows that the disabled task did
  // not write to it.
  TickAt(kStart + 10000, *Record({"_counter_enabled_agentinfo=false"}));
  EXPECT_EQ(last_key, 0);
  EXPECT_TRUE(sink.Texts().empty());
}

// ---- Memory and version

HostQueries MemQueries(uint64_t total, uint64_t used, uint64_t swap_total, uint64_t swap_used) {
  HostQueries q;
  // Captures by value because the query is called after MemQueries has returned and its parameters
  // are gone.
  q.mem_info = [=]() -> std::optional<sys::SysMemInfo> {
    sys::SysMemInfo m;
    m.VirtualTotal = total;
    m.VirtualUsed = used;
    m.SwapTotal = swap_total;
    m.SwapUsed = swap_used;
    return m;
  };
  return q;
}

// Runs the heap task before the version task, since the latter rescales what the former wrote. For
// version 0, 8589934592 / 1024 = 8388608, and 5000 / 1024 = 4.88 is cut to 4. Versions 1 and 2
// keep bytes.
TEST(HeapAndVersion, VersionZeroCarriesKiB) {
  const uint64_t gib8 = uint64_t{8} << 30;
  TaskHeapMem heap(MemQueries(gib8, 0, 0, 0));
  TaskPackVersion ver;
  struct Case {
    std::vector<std::string> lines;
    uint8_t version;
    int64_t tot;
    int64_t use;
  } cases[] = {
      {{}, 2, 8589934592, 5000},
      {{"counter_version=1"}, 1, 8589934592, 5000},
      {{"counter_version=0"}, 0, 8388608, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto cfg = Record(c.lines);
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.HeapUse = 5000;
    // Preset to a nonzero value so that the 0 expected below must have been written by one of the
    // two tasks.
    p.HeapPerm = 77;
    heap.process(*cfg, p);
    ver.process(*cfg, p);
    EXPECT_EQ(p.Version, c.version);
    EXPECT_EQ(p.HeapTot, c.tot);
    EXPECT_EQ(p.HeapUse, c.use);
    EXPECT_EQ(p.HeapPerm, 0);
  }
  pack::CounterPack1 p = pack::NewCounterPack1();
  heap.process(*Record({"_counter_enabled_heap=false"}), p);
  EXPECT_EQ(p.HeapTot, 0);
}

// ---- System figures

sys::SysCpuInfo Times(double user, double system, double idle, double iowait, double steal = 0,
                      double irq = 0, double guest = 0) {
  // Guest time goes into both Guest and GuestNice, so a test can tell whether either is wrongly
  // added to the total.
  sys::SysCpuInfo c;
  c.User = user;
  c.System = system;
  c.Idle = idle;
  c.Iowait = iowait;
  c.Steal = steal;
  c.Irq = irq;
  c.Guest = guest;
  c.GuestNice = guest;
  return c;
}

// Fixture for TaskSystemPerf. A test puts the next CPU reading in next and calls Tick; the first
// reading only serves as the reference, so figures appear from the second tick on.
class SystemPerfTest : public ::testing::Test {
 protected:
  std::unique_ptr<TaskSystemPerf> Make(int16_t app_type, std::string meter_ip = "") {
    TaskSystemPerf::Seams s;
    // 250 of 1000 and 100 of 400 both come to the 25 percent expected for memory and swap.
    s.queries = MemQueries(1000, 250, 400, 100);
    s.queries.cpu_num = [] { return 6; };
    // Both CPU queries return the same field, so a test steers either way of measuring through
    // next; an empty next stands for a failed reading.
    s.queries.cpu_times = [this]() -> std::optional<sys::SysCpuInfo> { return next; };
    s.queries.cpu_util = [this]() -> std::optional<sys::SysCpuInfo> { return next; };
    s.queries.disk_used_percent = [this](const std::string& path) {
      disk_paths.push_back(path);
      return 42.5;
    };
    s.identity = &identity;
    s.clock = &clock;
    s.app_type = app_type;
    s.agent_home = [] { return std::string("/opt/agent"); };
    s.metering_ip = [meter_ip] { return meter_ip; };
    return std::make_unique<TaskSystemPerf>(std::move(s));
  }
  pack::CounterPack1 Tick(TaskSystemPerf& t, const std::vector<std::string>& lines = {}) {
    // Moves the clock before the run, so two ticks through this helper never share a steady time.
    // A test that needs no time to pass must call process itself.
    clock.Advance(5000);
    pack::CounterPack1 p = pack::NewCounterPack1();
    t.process(*Record(lines), p);
    return p;
  }

  dateutil::ManualClock clock{countertest::kBase};
  fake::FakeIdentity identity;
  std::optional<sys::SysCpuInfo> next;
  std::vector<std::string> disk_paths;
};

TEST_F(SystemPerfTest, FirstTickZerosSecondAgainstTheSample) {
  auto t = Make(7);
  next = Times(100, 50, 800, 10, 5, 5);
  pack::CounterPack1 p = Tick(*t);
  EXPECT_EQ(p.Cpu, 0);
  EXPECT_EQ(p.Disk, 0);
  EXPECT_EQ(p.Mem, 0);
  EXPECT_EQ(p.Swap, 0);
  EXPECT_EQ(p.CpuCores, 0);
  EXPECT_EQ(p.HostIp, 0);
  // Deltas user 30, system 10, idle 50, iowait 5, steal 3, irq 2: total
  // 100; the guest times (inside user already) are not added again.
  next = Times(130, 60, 850, 15, 8, 7, 40);
  p = Tick(*t);
  // Everything but idle is busy: 30 + 10 + 5 + 3 + 2 = 50 of 100. If the guest deltas of 40 and 40
  // were added, the total would be 180 and the shares would shrink.
  EXPECT_FLOAT_EQ(p.Cpu, 50);
  EXPECT_FLOAT_EQ(p.CpuUsr, 30);
  EXPECT_FLOAT_EQ(p.CpuSys, 10);
  EXPECT_FLOAT_EQ(p.CpuWait, 5);
  EXPECT_FLOAT_EQ(p.CpuSteal, 3);
  EXPECT_FLOAT_EQ(p.CpuIrq, 2);
  EXPECT_FLOAT_EQ(p.Disk, 42.5f);
  EXPECT_EQ(disk_paths, (std::vector<std::string>{"/opt/agent"}));
  EXPECT_FLOAT_EQ(p.Mem, 25);
  EXPECT_FLOAT_EQ(p.Swap, 25);
  EXPECT_EQ(p.CpuCores, 6);
  EXPECT_EQ(p.HostIp, 0x7F000001);
  EXPECT_FALSE(p.Netstat.has_value());
}

TEST_F(SystemPerfTest, IowaitGoingBackCountsZero) {
  auto t = Make(7);
  next = Times(100, 50, 800, 10);
  Tick(*t);
  // User and idle each grow by 50 while iowait falls by 6. Counted as 0 it leaves a total of 100
  // and Cpu at 50; taken as -6 it would make the total 94 and distort the other shares too.
  next = Times(150, 50, 850, 4);
  const pack::CounterPack1 p = Tick(*t);
  EXPECT_FLOAT_EQ(p.CpuWait, 0);
  EXPECT_FLOAT_EQ(p.Cpu, 50);
  EXPECT_GE(p.CpuWait, 0);
}

TEST_F(SystemPerfTest, FailedOrEmptySamplesEndTheRun) {
  // CpuCores serves as the sign of a completed run: the query would give 6, so 0 means the task
  // stopped before writing its figures.
  auto t = Make(7);
  next = Times(100, 50, 800, 10);
  Tick(*t);
  next.reset();  // a failed reading is no sample
  pack::CounterPack1 p = Tick(*t);
  EXPECT_EQ(p.CpuCores, 0);
  next = Times(100, 50, 800, 10);  // nothing moved: total 0
  p = Tick(*t);
  EXPECT_EQ(p.CpuCores, 0);
  next = Times(110, 50, 890, 10);  // against the first sample still
  p = Tick(*t);
  EXPECT_FLOAT_EQ(p.Cpu, 10);
  EXPECT_EQ(p.CpuCores, 6);

  // Same steady time: no rate.
  next = Times(120, 50, 980, 10);
  // Calls process directly because Tick would advance the clock. The reading itself has moved by
  // 100, so only the missing time can stop the run.
  p = pack::NewCounterPack1();
  t->process(*Record({}), p);
  EXPECT_EQ(p.CpuCores, 0);
}

TEST_F(SystemPerfTest, SharesWayAndAnAllZeroReading) {
  auto t = Make(7);
  // The total is 0 here, and dividing by it would give NaN; the run has to end with zeros instead.
  // The next reading then yields 20 + 10 = 30 of 100.
  next = sys::SysCpuInfo{};  // the native way's first reading
  pack::CounterPack1 p = Tick(*t, {"cpu_psutil_enabled=false"});
  EXPECT_EQ(p.CpuCores, 0);
  EXPECT_FALSE(std::isnan(p.Cpu));
  next = Times(20, 10, 70, 0);
  p = Tick(*t, {"cpu_psutil_enabled=false"});
  EXPECT_FLOAT_EQ(p.Cpu, 30);
  EXPECT_FLOAT_EQ(p.CpuUsr, 20);
  EXPECT_EQ(p.CpuCores, 6);
}

// The app type decides two things: type 10 reports no cores, and types 4 and 21 have the disk
// measured at the root instead of the agent's home. The metering address replaces the identity's
// address, as a hash, only when its option is on; having the address alone changes nothing.
TEST_F(SystemPerfTest, TypesSwitchesAndMeteringAddress) {
  struct Case {
    int16_t type;
    std::string meter_ip;
    std::vector<std::string> lines;
    int32_t cores;
    std::string disk;
    int32_t host_ip;
    bool netstat;
  } cases[] = {
      {10, "", {}, 0, "/opt/agent", 0x7F000001, false},
      {4, "", {}, 6, "/", 0x7F000001, false},
      {21, "", {}, 6, "/", 0x7F000001, false},
      {7, "10.1.2.3", {}, 6, "/opt/agent", 0x7F000001, false},
      {7,
       "10.1.2.3",
       {"metering_use_linux_uuid_enabled=true", "counter_netstat_enabled=true"},
       6,
       "/opt/agent",
       hash::HashStr("10.1.2.3"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The cases share the fixture, so paths of the case before must go. One path is then expected
    // after two ticks, as the first tick ends before the disk is measured.
    disk_paths.clear();
    auto t = Make(c.type, c.meter_ip);
    next = Times(100, 50, 800, 10);
    Tick(*t, c.lines);
    next = Times(110, 50, 890, 10);
    const pack::CounterPack1 p = Tick(*t, c.lines);
    EXPECT_EQ(p.CpuCores, c.cores);
    ASSERT_EQ(disk_paths.size(), 1u);
    EXPECT_EQ(disk_paths[0], c.disk);
    EXPECT_EQ(p.HostIp, c.host_ip);
    EXPECT_EQ(p.Netstat.has_value(), c.netstat);
    if (c.netstat) {
      EXPECT_EQ(p.Netstat->Est, 0);
    }
  }
}

TEST_F(SystemPerfTest, ContainerModeCoresAndAddressOnly) {
  // Half of the memory is in use, so a task that did report memory would show 50 and not the
  // expected 0.
  HostQueries q = MemQueries(1000, 500, 0, 0);
  q.cpu_num = [] { return 3; };
  TaskSystemPerfKube t(q, identity);
  // Both rounds expect the same values: this task compares no samples and reports from its first
  // tick.
  for (int i = 0; i < 2; ++i) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    t.process(*Record({}), p);
    EXPECT_EQ(p.CpuCores, 3);
    EXPECT_EQ(p.HostIp, 0x7F000001);
    EXPECT_EQ(p.Cpu, 0);
    EXPECT_EQ(p.Mem, 0);
    EXPECT_EQ(p.Disk, 0);
  }
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*Record({"_counter_enabled_sys_perf_kube=false"}), p);
  EXPECT_EQ(p.CpuCores, 0);
}

// ---- Processes

sys::ProcessQuery Query(double cpu_proc, double heap, std::map<int32_t, double> cpu,
                        double self_cpu_time = 0) {
  // Builds one answer of the process queries. The cpu map holds CPU milliseconds by pid, from
  // which the task works out rates between two answers; figures holds values measured directly.
  sys::ProcessQuery q;
  q.figures["cpu_proc"] = cpu_proc;
  q.figures["heap_proc"] = heap;
  q.figures["self_cpu_proc"] = 1.5;
  q.figures["self_heap_proc"] = 4096;
  q.figures["self_cpu_time"] = self_cpu_time;
  q.cpu = std::move(cpu);
  return q;
}

TEST(Proc, ByPid) {
  const EveryLine every;
  dateutil::ManualClock clock{countertest::kBase};
  HostQueries q;
  q.resident_memory = [](int32_t pid, std::string& err) -> std::optional<uint64_t> {
    // Only pid 321 exists. The other branch shows the contract of the query: a failure returns no
    // value and puts the reason in err.
    if (pid == 321) return 777;
    err = "no such process";
    return std::nullopt;
  };
  TaskProc t(q, clock, nullptr);
  agentconfig::Config cfg = *Record({}, 2);
  cfg.AgentPerInstanceEnabled = true;
  cfg.ParentAppPid = 321;
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(cfg, p);
  EXPECT_EQ(p.HeapUse, 777);
  EXPECT_EQ(p.CpuProc, 0);
  // An unknown pid must leave HeapUse at 0 and give a single log line, not end the tick.
  cfg.ParentAppPid = 5;
  std::string out;
  p = pack::NewCounterPack1();
  {
    vondle::testsupport::StdoutCapture cap;
    t.process(cfg, p);
    out = cap.Text();
  }
  EXPECT_EQ(p.HeapUse, 0);
  EXPECT_EQ(countertest::CountLines(out, "KX351-10"), 1);
}

// A rate is the sum of growth by pid, over pids present in both samples: 600 + 200 = 800 ms. Pid 3
// is new and its 50 ms are left out; with them the result would be 173. The time is kept in
// fractions, as whole seconds (4) would give 200.
TEST(Proc, OldWayRatesOverFractionalSeconds) {
  dateutil::ManualClock clock{countertest::kBase};
  std::vector<sys::ProcessQuery> answers = {
      Query(12.5, 2048, {{1, 1000}, {2, 500}}),
      Query(13, 4096, {{1, 1600}, {2, 700}, {3, 50}}),  // 800 ms over 4.9 s
      Query(0, 0, {}),                                  // nothing found: kept
  };
  // Query always fills in its figures, so they are cleared by hand to get a truly empty answer.
  answers[2].figures.clear();
  size_t at = 0;
  HostQueries q;
  q.process_info = [&](std::string_view name) {
    EXPECT_EQ(name, "app");
    // Stays on the last answer once the list is used up, so extra calls do not read past its end.
    return answers[std::min(at++, answers.size() - 1)];
  };
  TaskProc t(q, clock, nullptr);
  const auto cfg = Record({"app_process_name=app"});
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*cfg, p);
  EXPECT_FLOAT_EQ(p.CpuProc, 12.5f);
  EXPECT_EQ(p.HeapUse, 2048);
  EXPECT_EQ(p.Cputime, 0);
  clock.Advance(4900);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);
  EXPECT_EQ(p.Cputime, static_cast<int64_t>(800 / 4.9));  // 163, not 200
  // The third answer is empty: the second sample stays.
  clock.Advance(5000);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);
  EXPECT_EQ(p.Cputime, 0);
  // The query sees this addition because it captures answers by reference. Three calls have been
  // made, so at is 3 and picks this entry. Pid 1 went from 1600 to 2600 since the second sample,
  // 10 s ago.
  answers.push_back(Query(1, 1, {{1, 2600}}));
  clock.Advance(5000);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);
  EXPECT_EQ(p.Cputime, 100);  // 1000 ms over 10 s
}

// Ticks twice with time in between, so that a rate would be possible if an empty answer were taken
// as a sample.
TEST(Proc, EmptyNameGivesZeros) {
  dateutil::ManualClock clock{countertest::kBase};
  HostQueries q;
  q.process_info = [](std::string_view) { return sys::ProcessQuery{}; };
  TaskProc t(q, clock, nullptr);
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*Record({}), p);
  clock.Advance(5000);
  t.process(*Record({}), p);
  EXPECT_EQ(p.CpuProc, 0);
  EXPECT_EQ(p.HeapUse, 0);
  EXPECT_EQ(p.Cputime, 0);
}

// The old way keeps no agent CPU time: switching to the psutil way must
// start from a sample of its own, not rate the agent's whole CPU time.
TEST(Proc, SwitchToPsutilStartsAFreshSample) {
  dateutil::ManualClock clock{countertest::kBase};
  HostQueries q;
  q.cpu_num = [] { return 4; };
  q.process_info = [](std::string_view) {
    sys::ProcessQuery r = Query(10, 1000, {{7, 100}});
    // Leaves the agent's CPU time out, as the old way does; this is the gap that the switch must
    // not read as a previous value of 0.
    r.figures.erase("self_cpu_time");
    return r;
  };
  q.process_info_psutil = [](std::string_view, sys::ProcessCache&) {
    return Query(0, 1000, {{7, 1100}}, 3600000);  // an hour of agent CPU
  };
  TaskProc t(q, clock, nullptr);
  const int32_t pids[] = {7};
  // Gives the cache its pid by hand, since this test sets no query that could fill it.
  t.cache().RefreshAllPids(pids);
  const auto cfg = Record({"app_process_name=app", "process_psutil_enabled=true"});
  (void)t.processInfoOld("app");
  clock.Advance(5000);
  sys::ProcessFigures f = t.processInfoPsutil("app", *cfg);
  // No rate may be formed across the switch. With 0 as the earlier agent time it would be 3600000
  // / (4 x 5000) x 100 = 18000 percent.
  EXPECT_EQ(f.count("cpu_time"), 0u);
  EXPECT_DOUBLE_EQ(f["self_cpu_proc"], 1.5);  // as measured, not 18000 %
}

TEST(Proc, PsutilSequenceAndCacheReset) {
  const EveryLine every;
  dateutil::ManualClock clock{countertest::kBase};
  // Atomic because the fill may run on another thread than the test that reads it.
  std::atomic<int> fills{0};
  std::vector<sys::ProcessQuery> answers = {
      Query(0, 1000, {{7, 100}}, 40),
      Query(0, 1000, {{7, 1100}}, 440),  // 1000 ms of 4 cpus over 5 s
  };
  size_t at = 0;
  HostQueries q;
  q.cpu_num = [] { return 4; };
  q.init_from_osinfo = [&](sys::ProcessCache& c, std::string_view name) {
    EXPECT_EQ(name, "app");
    ++fills;
    const int32_t pids[] = {7, 8};
    c.RefreshAllPids(pids);
    c.AddMatched(7);
    return true;
  };
  q.process_info_psutil = [&](std::string_view, sys::ProcessCache&) {
    return answers[std::min(at++, answers.size() - 1)];
  };
  // The queries refer to fills, answers and at, so the task is made after them and is destroyed
  // before them.
  TaskProc t(q, clock, nullptr);
  const auto cfg = Record({"app_process_name=app", "process_psutil_enabled=true"});
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*cfg, p);  // starts the fill, reports 0
  EXPECT_EQ(p.HeapUse, 0);
  // Waits for the fill, so that the next tick finds a full cache and the count can be checked
  // without a race.
  t.JoinFill();
  EXPECT_EQ(fills.load(), 1);
  clock.Advance(5000);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);  // first sample
  EXPECT_EQ(p.HeapUse, 1000);
  EXPECT_EQ(p.Cputime, 0);
  clock.Advance(5000);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);
  EXPECT_EQ(p.Cputime, 200);
  // The answers carry cpu_proc 0, so this value can only come from the growth in CPU time.
  EXPECT_FLOAT_EQ(p.CpuProc, 5);  // 1000 / (4 x 5000) x 100

  // A changed reset value refills and reports nothing this tick.
  const auto reset =
      Record({"app_process_name=app", "process_psutil_enabled=true", "process_cache_reset=3"});
  std::string out;
  p = pack::NewCounterPack1();
  {
    vondle::testsupport::StdoutCapture cap;
    t.process(*reset, p);
    // Joined inside the capture, so that lines written by the fill are caught as well.
    t.JoinFill();
    out = cap.Text();
  }
  EXPECT_EQ(p.HeapUse, 0);
  EXPECT_EQ(fills.load(), 2);
  EXPECT_EQ(countertest::CountLines(out, "KX351-05"), 1);
  p = pack::NewCounterPack1();
  // The reset value is the same as in the tick before, so it no longer counts as a change and the
  // task measures again.
  t.process(*reset, p);
  EXPECT_EQ(p.HeapUse, 1000);
}

TEST(Proc, BothFillsFailingAreLogged) {
  const EveryLine every;
  dateutil::ManualClock clock{countertest::kBase};
  HostQueries q;
  // The first source failing leads on to the second; with both failing, two different codes are
  // expected, one line each.
  q.init_from_osinfo = [](sys::ProcessCache&, std::string_view) { return false; };
  q.init_from_psutil = [](sys::ProcessCache&, std::string_view) { return false; };
  TaskProc t(q, clock, nullptr);
  std::string out;
  {
    vondle::testsupport::StdoutCapture cap;
    // Called directly rather than through process, so the work is done on return and the log can
    // be read without JoinFill.
    t.initCacheFullAsync("app");
    out = cap.Text();
  }
  EXPECT_EQ(countertest::CountLines(out, "KX351-07"), 1);
  EXPECT_EQ(countertest::CountLines(out, "KX351-04"), 1);
}

}  // namespace
}  // namespace vondle::counter

namespace vondle::counter {
namespace {

// No time between two samples gives no rate, and the first sample stays the
// reference for the next tick.
TEST(Proc, OldWayNoRateOverNoTime) {
  dateutil::ManualClock clock{countertest::kBase};
  int n = 0;
  HostQueries q;
  q.process_info = [&](std::string_view) {
    ++n;
    // Grows by 1000 ms with each call, so the result tells which sample was the reference: (3000 -
    // 1000) / 2 s = 1000, but 500 had the second sample replaced the first.
    return Query(1, 1, {{1, 1000.0 * n}});
  };
  TaskProc t(q, clock, nullptr);
  const auto cfg = Record({"app_process_name=app"});
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*cfg, p);  // 1000
  p = pack::NewCounterPack1();
  t.process(*cfg, p);  // 2000, same steady time
  EXPECT_EQ(p.Cputime, 0);
  clock.Advance(2000);
  p = pack::NewCounterPack1();
  t.process(*cfg, p);  // 3000 against 1000 over 2 s
  EXPECT_EQ(p.Cputime, 1000);
}

}  // namespace
}  // namespace vondle::counter

namespace vondle::counter {
namespace {

// The tasks get empty queries or only a few seams, so an enabled run must still reach its start
// line without any host figures.
TEST(HostTaskLines, DisableAndStartByTask) {
  const EveryLine every;
  dateutil::ManualClock clock{kStart};
  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  TaskAgentInfo::Seams a;
  a.identity = &identity;
  a.sink = &sink;
  a.clock = &clock;
  TaskAgentInfo info(a);
  TaskProc proc(HostQueries{}, clock, nullptr);
  TaskHeapMem heap(HostQueries{});
  TaskSystemPerf::Seams ps;
  ps.identity = &identity;
  ps.clock = &clock;
  TaskSystemPerf perf(ps);
  TaskSystemPerfKube kube(HostQueries{}, identity);
  struct Case {
    // Each task is used through its base class, so one loop serves the five of them; the objects
    // live on the stack and outlast the table.
    Task* task;
    const char* off;
    const char* disable;
    const char* start;
  } cases[] = {
      {&info, "_counter_enabled_agentinfo=false", "KX321-01", "KX321-02"},
      {&proc, "_counter_enabled_proc=false", "KX351-01", "KX351-02"},
      {&heap, "_counter_enabled_heap=false", "KX331-01", "KX331-02"},
      {&perf, "_counter_enabled_sys_perf=false", "KX381-01", "KX381-02"},
      {&kube, "_counter_enabled_sys_perf_kube=false", "KX382-01", "KX382-02"},
  };
  // The capture takes gtest's own failure lines too: read it, then check.
  const auto run = [](Task& t, const std::vector<std::string>& lines) {
    vondle::testsupport::StdoutCapture cap;
    pack::CounterPack1 p = pack::NewCounterPack1();
    t.process(*Record(lines), p);
    return cap.Text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    // The three runs share one task and their order matters: the first switches it off, the second
    // on again, and the third off without the log option. The last is the same change of state as
    // a logged one, so only the option can silence it.
    const std::string off = run(*c.task, {c.off, "_counter_log_enabled=true"});
    EXPECT_EQ(countertest::CountLines(off, c.disable), 1);
    EXPECT_EQ(countertest::CountLines(off, c.start), 0);
    const std::string on = run(*c.task, {"_counter_log_enabled=true"});
    EXPECT_EQ(countertest::CountLines(on, c.start), 1);
    EXPECT_EQ(countertest::CountLines(run(*c.task, {c.off}), c.disable), 0);
  }
}

}  // namespace
}  // namespace vondle::counter

namespace vondle::counter {
namespace {

// A query that raises costs the task its run, logged under its code; the
// caller never sees the fault. (The log joins a text and a text with no
// blank, as every coded line does.)
TEST(HostTaskFaults, CaughtAndLoggedUnderTheTasksCode) {
  const EveryLine every;
  dateutil::ManualClock clock{kStart};
  fake::FakeIdentity identity;
  HostQueries bad;
  // The return type is written out because a lambda that only throws is deduced as void, which
  // does not convert to a function returning a value.
  bad.cpu_num = []() -> int { throw std::runtime_error("cpu count broke"); };
  bad.mem_info = []() -> std::optional<sys::SysMemInfo> {
    throw std::runtime_error("meminfo broke");
  };
  bad.cpu_times = []() -> std::optional<sys::SysCpuInfo> {
    throw std::runtime_error("stat broke");
  };
  bad.process_info = [](std::string_view) -> sys::ProcessQuery {
    throw std::runtime_error("list broke");
  };
  // The process task asks for the CPU count too. With that query emptied, the fault it meets is
  // the one from the process list, as the table expects.
  HostQueries no_cpu = bad;
  no_cpu.cpu_num = {};
  TaskProc proc(no_cpu, clock, nullptr);
  TaskHeapMem heap(bad);
  TaskSystemPerf::Seams ps;
  ps.queries = bad;
  ps.identity = &identity;
  ps.clock = &clock;
  TaskSystemPerf perf(ps);
  TaskSystemPerfKube kube(bad, identity);
  struct Case {
    Task* task;
    const char* code;
    const char* text;
  } cases[] = {
      {&proc, "KX351", "TaskProc Recoverlist broke"},
      {&heap, "KX331", "process Recovermeminfo broke"},
      {&perf, "KX381", "process Recoverstat broke"},
      {&kube, "KX382", "process Recovercpu count broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string out;
    {
      vondle::testsupport::StdoutCapture cap;
      pack::CounterPack1 p = pack::NewCounterPack1();
      // There is no try block here: a fault that left process would end the test as a failure.
      c.task->process(*Record({}), p);
      out = cap.Text();
    }
    // The code has no number after it, so this counts every line of the task: the fault must give
    // one line and nothing else under that code.
    EXPECT_EQ(countertest::CountLines(out, c.code), 1) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vondle::counter
