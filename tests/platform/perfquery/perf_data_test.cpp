#include "platform/perfquery/perf_data.h"

#include <gtest/gtest.h>

#include "platform/perfquery/counter_path.h"
#include "tests/support/app/perf_fixture.h"

namespace vondle::perfquery {
namespace {

struct Opened {
  QueryHandle query = 0;
  std::vector<CounterHandle> counters;
};

Opened Open(PerfData& pdh, const std::vector<std::string>& paths) {
  Opened o;
  EXPECT_EQ(pdh.OpenQuery(0, &o.query), PDH_CSTATUS_VALID_DATA);
  for (const auto& p : paths) {
    CounterHandle c = 0;
    EXPECT_EQ(pdh.AddEnglishCounter(o.query, p, 0, &c), PDH_CSTATUS_VALID_DATA) << p;
    o.counters.push_back(c);
  }
  return o;
}

TEST(PerfDataTest, TwoReadingsGiveEachCounterItsValue) {
  struct Case {
    std::string path;
    double want;
  } cases[] = {
      // Processor: field deltas over the summed fields (guest not counted).
      {"\\Processor(_Total)\\% User Time", 10},
      {"\\Processor(_Total)\\% Privileged Time", 15},
      {"\\Processor(_Total)\\% Idle Time", 75},
      {"\\Processor(_Total)\\% Interrupt Time", 10},
      {"\\Processor(_Total)\\% Processor Time", 25},
      {"\\Processor(_Total)\\Interrupts/sec", 2000},
      {"\\Processor(0)\\% User Time", 30},
      {"\\Processor(0)\\% Privileged Time", 10},
      {"\\Processor(0)\\% Idle Time", 60},
      {"\\processor(_total)\\% idle time", 75},  // letter case ignored
      {"\\\\localhost\\Processor(_Total)\\% Idle Time", 75},
      {"\\\\FIXTURE-HOST\\Processor(_Total)\\% Idle Time", 75},
      // System
      {"\\System\\Processor Queue Length", 3},  // 5 running - 2 processors
      {"\\System\\Context Switches/sec", 500},
      {"\\System\\Threads", 321},
      {"\\System\\System Up Time", 5000.5},
      {"\\System\\Processes", 5},
      // Memory
      {"\\Memory\\Available Bytes", 2147483648.0},
      {"\\Memory\\Available KBytes", 2097152},
      {"\\Memory\\Available MBytes", 2048},
      {"\\Memory\\Committed Bytes", 5368709120.0},
      {"\\Memory\\Commit Limit", 10737418240.0},
      {"\\Memory\\% Committed Bytes In Use", 50},
      {"\\Memory\\Cache Bytes", 1048576000.0},
      {"\\Memory\\Page Faults/sec", 2000},
      {"\\Memory\\Pages Input/sec", 4},
      {"\\Memory\\Pages Output/sec", 6},
      {"\\Memory\\Pages/sec", 10},
      // Paging File
      {"\\Paging File(_swapfile)\\% Usage", 25},
      {"\\Paging File(_Total)\\% Usage", 25},
      // PhysicalDisk
      {"\\PhysicalDisk(sda)\\Disk Reads/sec", 50},
      {"\\PhysicalDisk(sda)\\Disk Writes/sec", 20},
      {"\\PhysicalDisk(sda)\\Disk Transfers/sec", 70},
      {"\\PhysicalDisk(sda)\\Disk Read Bytes/sec", 1024000},
      {"\\PhysicalDisk(sda)\\Disk Write Bytes/sec", 512000},
      {"\\PhysicalDisk(sda)\\Disk Bytes/sec", 1536000},
      {"\\PhysicalDisk(sda)\\% Disk Time", 100},  // 250, capped
      {"\\PhysicalDisk(sda)\\Avg. Disk Queue Length", 2.5},
      {"\\PhysicalDisk(sda)\\Current Disk Queue Length", 4},
      {"\\PhysicalDisk(sda)\\% Idle Time", 60},
      {"\\PhysicalDisk(sda)\\Avg. Disk sec/Read", 0.002},
      {"\\PhysicalDisk(sda)\\Avg. Disk sec/Write", 0.02},
      {"\\PhysicalDisk(sdb)\\Avg. Disk sec/Read", 0},  // no reads: no time per read
      {"\\PhysicalDisk(_Total)\\Disk Reads/sec", 50},
      {"\\PhysicalDisk(_Total)\\% Idle Time", 80},  // (60 + 100) / 2
      // LogicalDisk: the mount's own device
      {"\\LogicalDisk(/)\\Disk Reads/sec", 20},
      {"\\LogicalDisk(/)\\% Free Space", 25},
      {"\\LogicalDisk(/)\\Free Megabytes", 25600},
      {"\\LogicalDisk(/data)\\% Free Space", 50},
      {"\\LogicalDisk(_Total)\\Free Megabytes", 30720},
      // Network Interface
      {"\\Network Interface(eth0)\\Bytes Received/sec", 10000},
      {"\\Network Interface(eth0)\\Bytes Sent/sec", 2000},
      {"\\Network Interface(eth0)\\Bytes Total/sec", 12000},
      {"\\Network Interface(eth0)\\Packets Received/sec", 30},
      {"\\Network Interface(eth0)\\Packets Sent/sec", 10},
      {"\\Network Interface(eth0)\\Packets/sec", 40},
      {"\\Network Interface(eth0)\\Packets Received Errors", 3},
      {"\\Network Interface(eth0)\\Packets Outbound Errors", 5},
      {"\\Network Interface(eth0)\\Packets Received Discarded", 4},
      {"\\Network Interface(eth0)\\Packets Outbound Discarded", 6},
      {"\\Network Interface(eth0)\\Current Bandwidth", 1e9},
      {"\\Network Interface(lo)\\Current Bandwidth", 0},
      // Process: instances by name, repeats "#1" in pid order
      {"\\Process(php-fpm)\\% Processor Time", 50},
      {"\\Process(php-fpm)\\% User Time", 30},
      {"\\Process(php-fpm)\\% Privileged Time", 20},
      {"\\Process(php-fpm)\\Working Set", 2097152},
      {"\\Process(php-fpm)\\Working Set Peak", 153600},
      {"\\Process(php-fpm)\\Private Bytes", 1048576},
      {"\\Process(php-fpm)\\Virtual Bytes", 1024000},
      {"\\Process(php-fpm)\\Thread Count", 1},
      {"\\Process(php-fpm)\\Handle Count", 5},
      {"\\Process(php-fpm)\\ID Process", 100},
      {"\\Process(php-fpm)\\Creating Process ID", 1},
      {"\\Process(php-fpm)\\Elapsed Time", 4000.5},
      {"\\Process(php-fpm)\\IO Read Bytes/sec", 4000},
      {"\\Process(php-fpm)\\IO Read Operations/sec", 20},
      {"\\Process(php-fpm)\\Page Faults/sec", 55},
      {"\\Process(php-fpm#1)\\ID Process", 200},
      {"\\Process(php-fpm#1)\\Creating Process ID", 100},
      {"\\Process(a_b_c)\\ID Process", 300},
      {"\\Process(_Total)\\Handle Count", 14},  // 3 + 5 + 3 + 3; the kernel thread is no process
      {"\\Process(_Total)\\IO Read Bytes/sec", 4000},
  };
  PerfFixture f;
  f.WriteA();
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  Opened o = Open(*f.pdh, paths);
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  f.WriteB();
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  for (size_t i = 0; i < std::size(cases); ++i) {
    PDH_FMT_COUNTERVALUE v;
    EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[i], PDH_FMT_DOUBLE, nullptr, &v),
              PDH_CSTATUS_VALID_DATA)
        << cases[i].path;
    EXPECT_EQ(v.CStatus, PDH_CSTATUS_VALID_DATA) << cases[i].path;
    EXPECT_NEAR(v.DoubleValue, cases[i].want, 1e-9 * std::max(1.0, cases[i].want)) << cases[i].path;
  }
  // Uncapped, the disk was busy 2.5 times over (several requests at once).
  PDH_FMT_COUNTERVALUE v;
  const size_t disk_time = 36;
  ASSERT_EQ(cases[disk_time].path, "\\PhysicalDisk(sda)\\% Disk Time");
  f.pdh->GetFormattedCounterValue(o.counters[disk_time], PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, nullptr,
                                  &v);
  EXPECT_DOUBLE_EQ(v.DoubleValue, 250);
  f.pdh->GetFormattedCounterValue(o.counters[disk_time], PDH_FMT_LONG, nullptr, &v);
  EXPECT_EQ(v.LongValue, 100);
  EXPECT_EQ(f.pdh->CloseQuery(o.query), PDH_CSTATUS_VALID_DATA);
}

TEST(PerfDataTest, PathStatuses) {
  PerfFixture f;
  f.WriteA();
  QueryHandle q = 0;
  ASSERT_EQ(f.pdh->OpenQuery(0, &q), PDH_CSTATUS_VALID_DATA);
  struct Case {
    std::string path;
    uint32_t want;
  } cases[] = {
      {"Memory\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Memory", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Memory\\", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Processor(_Total\\% Idle Time", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Processor()\\% Idle Time", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\\\\\Memory\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
      {"", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Nothing\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
      {"\\\\otherhost\\Memory\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
      {"\\Memory\\Nothing", PDH_CSTATUS_NO_COUNTER},
      {"\\Processor(_Total)\\Available Bytes", PDH_CSTATUS_NO_COUNTER},
      {"\\Process(nothing)\\ID Process", PDH_CSTATUS_VALID_DATA},  // may start later
      {"\\\\localhost\\Memory\\Available Bytes", PDH_CSTATUS_VALID_DATA},
  };
  for (const Case& c : cases) {
    CounterHandle h = 0;
    EXPECT_EQ(f.pdh->AddEnglishCounter(q, c.path, 0, &h), c.want) << c.path;
  }
  CounterHandle h = 0;
  EXPECT_EQ(f.pdh->AddEnglishCounter(q + 99, "\\Memory\\Available Bytes", 0, &h),
            PDH_INVALID_HANDLE);
  f.pdh->CloseQuery(q);
}

TEST(PerfDataTest, ValueStatuses) {
  PerfFixture f;
  f.WriteA();
  QueryHandle empty = 0;
  f.pdh->OpenQuery(0, &empty);
  EXPECT_EQ(f.pdh->CollectQueryData(empty), PDH_NO_DATA);

  Opened o = Open(*f.pdh, {"\\System\\Context Switches/sec", "\\Memory\\Available Bytes",
                           "\\Process(nothing)\\ID Process", "\\Processor\\% Idle Time",
                           "\\Memory(x)\\Available Bytes"});
  PDH_FMT_COUNTERVALUE v;
  // Before any collect.
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_INVALID_DATA);
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  // A rate after one collect has no value yet.
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_INVALID_DATA);
  EXPECT_EQ(v.CStatus, 0xC0000BBAu);
  // A plain figure has.
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[1], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_CSTATUS_VALID_DATA);
  EXPECT_DOUBLE_EQ(v.DoubleValue, 2147483648.0);
  // Instances that are not there (also for objects without instances, or a
  // path without one for an object with instances).
  for (size_t i : {2u, 3u, 4u}) {
    PDH_RAW_COUNTER raw;
    uint32_t type = 0;
    EXPECT_EQ(f.pdh->GetRawCounterValue(o.counters[i], &type, &raw), PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(raw.CStatus, PDH_CSTATUS_NO_INSTANCE) << i;
    EXPECT_EQ(raw.CStatus, 0x800007D1u);
    EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[i], PDH_FMT_DOUBLE, nullptr, &v),
              PDH_INVALID_DATA);
    EXPECT_EQ(v.CStatus, PDH_CSTATUS_NO_INSTANCE);
  }
  // A second collect with no time passed: no time base.
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_CALC_NEGATIVE_DENOMINATOR);
  EXPECT_EQ(v.CStatus, 0x800007D6u);
  // A counter that went back.
  f.clock.Advance(1000);
  f.tree.Write("proc/stat", testsupport::StatText({.user = 1, .idle = 1}, {}, 0, 10));
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_CALC_NEGATIVE_VALUE);
  EXPECT_EQ(v.CStatus, 0x800007D8u);
  // Handles after close.
  f.pdh->CloseQuery(o.query);
  EXPECT_EQ(f.pdh->CollectQueryData(o.query), PDH_INVALID_HANDLE);
  EXPECT_EQ(f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_DOUBLE, nullptr, &v),
            PDH_INVALID_HANDLE);
  EXPECT_EQ(f.pdh->CloseQuery(o.query), PDH_INVALID_HANDLE);
}

TEST(PerfDataTest, AMissingSourceReadsInvalidData) {
  PerfFixture f;  // no /proc/stat written
  Opened o = Open(*f.pdh, {"\\Processor(_Total)\\% Idle Time", "\\Memory\\Available Bytes"});
  ASSERT_EQ(f.pdh->CollectQueryData(o.query), PDH_CSTATUS_VALID_DATA);
  PDH_RAW_COUNTER raw;
  f.pdh->GetRawCounterValue(o.counters[0], nullptr, &raw);
  EXPECT_EQ(raw.CStatus, PDH_CSTATUS_INVALID_DATA);
  f.pdh->GetRawCounterValue(o.counters[1], nullptr, &raw);
  EXPECT_EQ(raw.CStatus, PDH_CSTATUS_VALID_DATA);
}

TEST(PerfDataTest, OneReadServesEveryCollectWithinTenMs) {
  PerfFixture f;
  f.WriteA();
  std::vector<Opened> queries;
  for (int i = 0; i < 20; ++i) {
    queries.push_back(Open(*f.pdh, {"\\Processor(" + std::to_string(i % 2) + ")\\% Idle Time"}));
  }
  const uint64_t before = f.pdh->SourceReads();
  for (auto& q : queries) f.pdh->CollectQueryData(q.query);
  EXPECT_EQ(f.pdh->SourceReads() - before, 1u);
  f.clock.Advance(9);
  for (auto& q : queries) f.pdh->CollectQueryData(q.query);
  EXPECT_EQ(f.pdh->SourceReads() - before, 1u);
  f.clock.Advance(1);
  for (auto& q : queries) f.pdh->CollectQueryData(q.query);
  EXPECT_EQ(f.pdh->SourceReads() - before, 2u);
  for (auto& q : queries) f.pdh->CloseQuery(q.query);
}

std::vector<std::string> Expand(PerfData& pdh, std::string_view path, uint32_t* status) {
  uint32_t length = 0;
  *status = pdh.ExpandWildCardPath(path, nullptr, &length, 0);
  if (*status != PDH_MORE_DATA) return {};
  std::u16string buf(length, u'x');
  uint32_t short_length = length - 1;
  EXPECT_EQ(pdh.ExpandWildCardPath(path, buf.data(), &short_length, 0), PDH_MORE_DATA);
  EXPECT_EQ(short_length, length);
  *status = pdh.ExpandWildCardPath(path, buf.data(), &length, 0);
  EXPECT_EQ(length, buf.size());
  EXPECT_EQ(buf.back(), u'\0');
  std::vector<std::string> out;
  std::u16string_view rest(buf);
  while (!rest.empty() && rest.front() != u'\0') {
    const size_t end = rest.find(u'\0');
    std::string s;
    AppendUtf8(rest.substr(0, end), s);
    out.push_back(s);
    rest.remove_prefix(end + 1);
  }
  return out;
}

TEST(PerfDataTest, Expansion) {
  PerfFixture f;
  f.WriteA();
  uint32_t st = 0;
  EXPECT_EQ(Expand(*f.pdh, "\\Process(php*)\\ID Process", &st),
            (std::vector<std::string>{"\\Process(php-fpm)\\ID Process",
                                      "\\Process(php-fpm#1)\\ID Process"}));
  EXPECT_EQ(st, PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(Expand(*f.pdh, "\\processor(*)\\% idle*", &st),
            (std::vector<std::string>{"\\Processor(0)\\% Idle Time", "\\Processor(1)\\% Idle Time",
                                      "\\Processor(_Total)\\% Idle Time"}));
  EXPECT_EQ(Expand(*f.pdh, "\\\\localhost\\Memory\\Available*", &st),
            (std::vector<std::string>{"\\\\localhost\\Memory\\Available Bytes",
                                      "\\\\localhost\\Memory\\Available KBytes",
                                      "\\\\localhost\\Memory\\Available MBytes"}));
  EXPECT_EQ(Expand(*f.pdh, "\\LogicalDisk(*)\\% Free Space", &st),
            (std::vector<std::string>{"\\LogicalDisk(/)\\% Free Space",
                                      "\\LogicalDisk(/data)\\% Free Space",
                                      "\\LogicalDisk(_Total)\\% Free Space"}));
  EXPECT_EQ(Expand(*f.pdh, "\\PhysicalDisk(*)\\Disk Reads/sec", &st).size(), 3u);
  EXPECT_EQ(Expand(*f.pdh, "\\Process(*)\\ID Process", &st).size(), 5u);  // 4 processes, _Total

  struct Case {
    std::string path;
    uint32_t want;
  } fails[] = {
      {"\\Nothing(*)\\Counter", PDH_CSTATUS_NO_OBJECT},
      {"\\\\elsewhere\\Process(*)\\ID Process", PDH_CSTATUS_NO_OBJECT},
      {"\\Process(*)\\Nothing*", PDH_CSTATUS_NO_COUNTER},
      {"\\Process(zzz*)\\ID Process", PDH_CSTATUS_NO_INSTANCE},
      {"\\Memory(*)\\Available Bytes", PDH_CSTATUS_NO_INSTANCE},
      {"no path", PDH_CSTATUS_BAD_COUNTERNAME},
  };
  for (const Case& c : fails) {
    uint32_t length = 0;
    EXPECT_EQ(f.pdh->ExpandWildCardPath(c.path, nullptr, &length, 0), c.want) << c.path;
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(PDH_CSTATUS_NO_OBJECT, 3221228472u);
}

TEST(PerfDataTest, ValidatePath) {
  PerfFixture f;
  f.WriteA();
  EXPECT_EQ(f.pdh->ValidatePath("\\Process(php-fpm#1)\\ID Process"), PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(f.pdh->ValidatePath("\\Process(kthreadd)\\ID Process"), PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(f.pdh->ValidatePath("\\Memory\\Commit Limit"), PDH_CSTATUS_VALID_DATA);
  EXPECT_EQ(f.pdh->ValidatePath("\\Memory\\Commit"), PDH_CSTATUS_NO_COUNTER);
}

TEST(PerfDataTest, ProcessInstancesFollowTheProcesses) {
  PerfFixture f;
  f.WriteA();
  Opened o = Open(*f.pdh, {"\\Process(php-fpm#1)\\ID Process"});
  f.pdh->CollectQueryData(o.query);
  PDH_FMT_COUNTERVALUE v;
  f.pdh->GetFormattedCounterValue(o.counters[0], PDH_FMT_LARGE, nullptr, &v);
  EXPECT_EQ(v.LargeValue, 200);
  // The first one ends: the second becomes "php-fpm", and "#1" is gone.
  f.tree.Remove("proc/100");
  f.clock.Advance(1000);
  f.pdh->CollectQueryData(o.query);
  PDH_RAW_COUNTER raw;
  f.pdh->GetRawCounterValue(o.counters[0], nullptr, &raw);
  EXPECT_EQ(raw.CStatus, PDH_CSTATUS_NO_INSTANCE);
  f.pdh->CloseQuery(o.query);
}

// A host of 1000 processes named w0..w9 in turn (pids 1000..1999, so that
// "wX#k" is pid 1000 + 10k + X) and 400 kernel threads.
class ManyProcesses {
 public:
  ManyProcesses() {
    PerfData::Options o;
    o.roots = tree.roots();
    o.os = std::make_shared<testsupport::FakeOs>();
    o.clock = &clock;
    pdh = std::make_unique<PerfData>(std::move(o));
    tree.Write("proc/uptime", "5000.00 100.00\n");
    for (int i = 0; i < 400; ++i) {
      testsupport::HostTree::Process k{.pid = 2 + i, .comm = "kworker/" + std::to_string(i)};
      k.kernel_thread = true;
      tree.WriteProcess(k);
    }
    for (int i = 0; i < 1000; ++i) Start(1000 + i, "w" + std::to_string(i % 10), 2);
  }
  void Start(int32_t pid, const std::string& comm, int64_t threads) {
    testsupport::HostTree::Process p{.pid = pid, .comm = comm, .ppid = 1};
    p.threads = threads;
    p.starttime = static_cast<uint64_t>(pid);
    tree.WriteProcess(p);
  }
  // Collects one second after the last collect; returns the process reads.
  uint64_t Collect(QueryHandle q) {
    clock.Advance(1000);
    const uint64_t before = pdh->ProcessReads();
    EXPECT_EQ(pdh->CollectQueryData(q), PDH_CSTATUS_VALID_DATA);
    return pdh->ProcessReads() - before;
  }
  int64_t Raw(CounterHandle c, uint32_t* status = nullptr) {
    PDH_RAW_COUNTER raw;
    EXPECT_EQ(pdh->GetRawCounterValue(c, nullptr, &raw), PDH_CSTATUS_VALID_DATA);
    if (status != nullptr) *status = raw.CStatus;
    return raw.FirstValue;
  }

  testsupport::HostTree tree;
  dateutil::ManualClock clock{1700000000000};
  std::unique_ptr<PerfData> pdh;
};

TEST(PerfDataTest, ACollectReadsOnlyTheProcessesItNames) {
  ManyProcesses h;
  uint32_t st = 0;
  std::vector<std::string> paths = Expand(*h.pdh, "\\Process(*)\\ID Process", &st);
  ASSERT_EQ(st, PDH_CSTATUS_VALID_DATA);
  ASSERT_EQ(paths.size(), 1001u);  // every process and _Total; no kernel thread
  paths.resize(200);               // pids 1000..1199, as a cut set has them
  std::vector<std::string> all;
  for (const std::string& p : paths) {
    all.push_back(p);
    all.push_back(p.substr(0, p.rfind('\\')) + "\\Thread Count");
  }
  Opened o = Open(*h.pdh, all);
  // Every counter is read, and only the 200 processes (no kernel thread,
  // no other process) are opened at each collect.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(h.Collect(o.query), 200u) << round;
    for (size_t i = 0; i < all.size(); i += 2) {
      EXPECT_EQ(h.Raw(o.counters[i]), static_cast<int64_t>(1000 + i / 2)) << all[i];
      EXPECT_EQ(h.Raw(o.counters[i + 1]), 2) << all[i + 1];
    }
  }
  // A process that starts reads its stat file once to take its name: a
  // lower pid named w0 becomes "w0", and every other w0 moves up by one.
  h.Start(500, "w0", 7);
  EXPECT_EQ(h.Collect(o.query), 201u);
  EXPECT_EQ(h.Raw(o.counters[0]), 500);     // "w0"
  EXPECT_EQ(h.Raw(o.counters[1]), 7);       // its threads
  EXPECT_EQ(h.Raw(o.counters[20]), 1000);   // "w0#1"
  EXPECT_EQ(h.Raw(o.counters[2]), 1001);    // "w1" stays
  EXPECT_EQ(h.Raw(o.counters[380]), 1180);  // "w0#19"
  // One that ends reads nothing more; the names fall back.
  h.tree.Remove("proc/500");
  EXPECT_EQ(h.Collect(o.query), 200u);
  EXPECT_EQ(h.Raw(o.counters[0]), 1000);
  EXPECT_EQ(h.Raw(o.counters[20]), 1010);
  // A named process that renames itself gives its name to the next one.
  h.Start(1001, "zz", 2);
  h.Collect(o.query);
  EXPECT_EQ(h.Raw(o.counters[2]), 1011);   // "w1"
  EXPECT_EQ(h.Raw(o.counters[22]), 1021);  // "w1#1"
  // A pid taken again by a process of the same name keeps its place and
  // reads the new process.
  h.tree.Remove("proc/1002");
  h.Start(1002, "w2", 9);
  h.Collect(o.query);
  EXPECT_EQ(h.Raw(o.counters[4]), 1002);
  EXPECT_EQ(h.Raw(o.counters[5]), 9);
  // A named process that ends gives its name to the next of that name.
  h.tree.Remove("proc/1199");
  EXPECT_EQ(h.Collect(o.query), 200u);
  EXPECT_EQ(h.Raw(o.counters[398]), 1209);  // "w9#19"
  h.pdh->CloseQuery(o.query);

  // "_Total" needs every process: each listed pid is read, kernel threads
  // among them (999 processes are left).
  Opened total = Open(*h.pdh, {"\\Process(_Total)\\Thread Count"});
  EXPECT_EQ(h.Collect(total.query), 400u + 999u);
  EXPECT_EQ(h.Raw(total.counters[0]), 998 * 2 + 9);
  h.pdh->CloseQuery(total.query);
}

}  // namespace
}  // namespace vondle::perfquery
