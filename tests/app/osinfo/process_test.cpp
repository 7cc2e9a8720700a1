// The process list: snapshots of a fixture /proc tree and the rates
// between two of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/osinfo/osinfo.h"
#include "tests/support/app/process_fixture.h"

namespace vondle::osinfo {
namespace {

using testsupport::HostTree;
using testsupport::ProcessFixture;

// The pointer goes into the caller's list, so it lasts only as long as that list stays alive and
// unchanged; nullptr when the pid is not there.
const ProcessPerfInfo* Find(const std::vector<ProcessPerfInfo>& list, int32_t pid) {
  for (const ProcessPerfInfo& p : list) {
    if (p.Pid == pid) return &p;
  }
  return nullptr;
}

// Sorted, so that the tests do not depend on the order in which the list comes back.
std::vector<int32_t> Pids(const std::vector<ProcessPerfInfo>& list) {
  std::vector<int32_t> out;
  for (const ProcessPerfInfo& p : list) out.push_back(p.Pid);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProcessListTest, FirstCallGivesTheRatesOverOneSecond) {
  ProcessFixture f;
  f.Start();
  // The explicit length keeps the NUL bytes that separate the arguments in a /proc cmdline: 7 + 1
  // + 2 + 1 = 11. Without it the string would end at the first NUL.
  HostTree::Process web = ProcessFixture::Proc(40, "php-cgi", std::string("php-cgi\0-b\0", 11));
  web.utime = 100;
  web.stime = 20;
  web.rchar = 1000;
  web.wchar = 500;
  f.tree.WriteProcess(web);
  // In the pause the process runs 50 ticks (0.5 s) and reads 4096 bytes.
  f.during_pause = [&] {
    web.utime += 30;
    web.stime += 20;
    web.rchar += 4096;
    f.tree.WriteProcess(web);
  };
  const std::vector<ProcessPerfInfo> list = f.m->GetProcessPerfList();
  // With no earlier snapshot to rate against, the call takes one, waits 1000 ms while during_pause
  // changes the tree, and takes a second.
  EXPECT_EQ(f.pauses, std::vector<int64_t>{1000});
  ASSERT_EQ(list.size(), 1u);
  const ProcessPerfInfo& p = list[0];
  EXPECT_EQ(p.Pid, 40);
  EXPECT_EQ(p.PPid, 1);
  // 0.5 s of processor time in 1 s on 2 processors: 25 % of the host.
  EXPECT_FLOAT_EQ(p.Cpu, 25.0f);
  EXPECT_FLOAT_EQ(p.ReadBps, 4096.0f);
  EXPECT_FLOAT_EQ(p.WriteBps, 0.0f);
  EXPECT_EQ(p.Cmd1, "php-cgi");
  EXPECT_EQ(p.Cmd2, "");
  EXPECT_EQ(p.State, "R");
  EXPECT_EQ(p.User, "web01\\app");
  EXPECT_EQ(p.MemoryBytes, 25 * 4096);
  // 102400 bytes of 8 GiB, about 0.0012 %.
  EXPECT_FLOAT_EQ(p.MemoryPercent, static_cast<float>(25.0 * 4096 / (8388608.0 * 1024) * 100));
  // Boot time plus start ticks at 100 per second, in whole seconds: 1040 / 100 gives 10, so
  // 1700000010.
  EXPECT_EQ(p.CreateTime, 1700000000 + (1000 + 40) / 100);
  EXPECT_EQ(p.OpenFileDescriptors, 2);

  // The next call rates against the snapshot the first one cached (the one
  // before its pause): 4.5 s later, no pause.
  f.during_pause = nullptr;
  // Together with the 1 s pause this makes 5.5 s since the cached snapshot.
  f.clock.Advance(4500);
  web.utime += 90;  // 0.9 s of processor time over 5.5 s
  f.tree.WriteProcess(web);
  const std::vector<ProcessPerfInfo> next = f.m->GetProcessPerfList();
  EXPECT_EQ(f.pauses.size(), 1u);
  ASSERT_EQ(next.size(), 1u);
  // The 50 ticks of the pause count again, as the base lies before it: 1.4 s over 2 processors and
  // 5.5 s is about 12.73 %.
  EXPECT_NEAR(next[0].Cpu, (0.5 + 0.9) / 2 / 5.5 * 100, 1e-4);
  EXPECT_NEAR(next[0].ReadBps, 4096 / 5.5, 1e-3);
}

TEST(ProcessListTest, RatesNeedTheSameProcess) {
  ProcessFixture f;
  f.Start();
  HostTree::Process same = ProcessFixture::Proc(10, "nginx", std::string("nginx\0", 6));
  HostTree::Process reused = ProcessFixture::Proc(11, "php-fpm", std::string("php-fpm\0", 8));
  HostTree::Process renamed = ProcessFixture::Proc(12, "java", std::string("java\0", 5));
  HostTree::Process vanished = ProcessFixture::Proc(13, "sleep", std::string("sleep\0", 6));
  for (const auto* p : {&same, &reused, &renamed, &vanished}) f.tree.WriteProcess(*p);
  EXPECT_EQ(Pids(f.m->GetProcessPerfListByNativeApi()), (std::vector<int32_t>{10, 11, 12, 13}));

  // Pid 11 reused by the same program (a new start time, lower counts),
  // pid 12 by another program, pid 13 gone.
  reused.starttime += 5000;
  reused.utime = 0;
  // The start time stays the same here, so the name alone must be enough to tell the two programs
  // apart.
  renamed.comm = "perl";
  f.tree.WriteProcess(reused);
  f.tree.WriteProcess(renamed);
  f.tree.Remove("proc/13");
  same.utime += 100;
  f.tree.WriteProcess(same);
  f.clock.Advance(5000);
  const std::vector<ProcessPerfInfo> list = f.m->GetProcessPerfListByNativeApi();
  // A process without a matching earlier entry is left out rather than listed with zero rates.
  EXPECT_EQ(Pids(list), std::vector<int32_t>{10});
  // 1 s against the snapshot before the first call's pause: 6 s, 2 processors.
  EXPECT_NEAR(list[0].Cpu, 1.0 / 2 / 6 * 100, 1e-4);
}

TEST(ProcessListTest, WallClockStepKeepsTheRates) {
  ProcessFixture f;
  f.Start();
  HostTree::Process p = ProcessFixture::Proc(20, "w3wp", std::string("w3wp\0", 5));
  f.tree.WriteProcess(p);
  f.m->GetProcessPerfListByNativeApi();
  // The wall clock goes back an hour (the boot time the kernel reports
  // moves with it); 5 s pass on the steady clock.
  f.clock.Set(f.clock.SystemNow() - 3600 * 1000);
  f.clock.Advance(5000);
  // Two processor entries again, as the load is divided by the processor count.
  std::string stat = testsupport::StatText({.user = 1, .idle = 1}, {{}, {}});
  // Old and new text are both 16 characters. Should the btime line be missing, find gives npos and
  // replace throws, so the test cannot go on with the old boot time.
  stat.replace(stat.find("btime 1700000000"), 16, "btime 1699996400");
  f.tree.Write("proc/stat", stat);
  p.utime += 200;
  f.tree.WriteProcess(p);
  const std::vector<ProcessPerfInfo> list = f.m->GetProcessPerfListByNativeApi();
  // The creation time differs between the two snapshots by the hour, yet the process is still
  // matched, so the match must not rest on it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(list[0].Cpu, 2.0 / 2 / 6 * 100, 1e-4);  // 2 s over 6 s of the steady clock
  EXPECT_EQ(list[0].CreateTime, 1699996400 + (1000 + 20) / 100);
}

// Feeds hand-made snapshots straight to the rate calculation, which needs neither Start() nor a
// process tree.
TEST(ProcessListTest, RatesOfCraftedSnapshots) {
  ProcessFixture f;
  // cpu is in units of 100 ns and ts in milliseconds: 49000000 is 4.9 s, as is 5900 - 1000.
  auto entry = [](uint64_t cpu, uint64_t rd, int64_t ts) {
    ProcessInfo i;
    i.Pid = 5;
    i.Cmd1 = "a";
    i.Cpu = cpu;
    i.ReadBytes = rd;
    i.Timestamp = ts;
    // Pid, name and start ticks are equal in each entry, so only times and counts decide whether a
    // case is listed.
    i.StartTicks = 7;
    return i;
  };
  struct Case {
    const char* what;
    ProcessInfo old_entry, new_entry;
    bool listed;
    float cpu;
  };
  // The first case guards against cutting the interval to whole seconds: 4.9 s over 2 processors
  // and 4.9 s is 50 %, but over 4 s it would be 61.25 %. The others would divide by zero or, the
  // counts being unsigned, wrap to huge differences, so the entry is dropped.
  const Case cases[] = {
      {"4.9 s count as 4.9 s", entry(0, 0, 1000), entry(49000000, 0, 5900), true, 50.0f},
      {"same millisecond", entry(0, 0, 1000), entry(100, 0, 1000), false, 0},
      {"steady clock behind", entry(0, 0, 2000), entry(100, 0, 1000), false, 0},
      {"processor time went down", entry(500, 0, 0), entry(100, 0, 1000), false, 0},
      {"bytes went down", entry(0, 900, 0), entry(100, 10, 1000), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSnapshot old_snap{{"5", c.old_entry}};
    ProcessSnapshot new_snap{{"5", c.new_entry}};
    const auto list = f.m->getProcessPerfList(&old_snap, new_snap);
    // Must be an ASSERT, since list[0] is read below.
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_FLOAT_EQ(list[0].Cpu, c.cpu);
    }
  }
  ProcessSnapshot one{{"5", entry(0, 0, 0)}};
  // No old snapshot means no rates, hence no rows, even though the new one has an entry.
  EXPECT_TRUE(f.m->getProcessPerfList(nullptr, one).empty());
}

TEST(ProcessSnapshotTest, OneAccountLookupPerUid) {
  ProcessFixture f;
  f.Start();
  // Seven processes but four distinct uids; process 100 + i gets uids[i], so 102 belongs to 1001
  // and 105 to 4242.
  const uint32_t uids[] = {1000, 1000, 1001, 0, 1001, 4242, 1000};
  for (int i = 0; i < 7; ++i) {
    f.tree.WriteProcess(ProcessFixture::Proc(100 + i, "p", std::string("p\0", 2), uids[i]));
  }
  std::map<uint32_t, int> per_uid;
  const ProcessSnapshot snap = f.m->measureProcessPerformance();
  // Taking the count also resets it, which is why the second snapshot below gives 4 again and not
  // 8.
  EXPECT_EQ(f.os->TakeLookups(&per_uid), 4);
  EXPECT_EQ(per_uid, (std::map<uint32_t, int>{{0, 1}, {1000, 1}, {1001, 1}, {4242, 1}}));
  ASSERT_EQ(snap.size(), 7u);
  EXPECT_EQ(snap.at("100").User, "web01\\app");
  EXPECT_EQ(snap.at("102").User, "web01\\www");
  EXPECT_EQ(snap.at("103").User, "web01\\root");
  EXPECT_EQ(snap.at("105").User, "");  // no passwd entry: listed, no owner
  // The next snapshot looks them up again (an account may change).
  f.m->measureProcessPerformance();
  EXPECT_EQ(f.os->TakeLookups(), 4);
  EXPECT_EQ(f.m->getProcessOwner(102), "web01\\www");
  // No such process: an empty owner, not an error.
  EXPECT_EQ(f.m->getProcessOwner(999), "");
}

TEST(ProcessSnapshotTest, Fields) {
  ProcessFixture f;
  f.Start();
  // A 20-character program name, cut by the kernel to 15 in comm.
  HostTree::Process longname = ProcessFixture::Proc(
      30, "abcdefghijklmno", std::string("/opt/app/abcdefghijklmnopqrst\0--x\0", 34));
  // A 15-character comm whose argv[0] is something else (an interpreter).
  HostTree::Process script =
      ProcessFixture::Proc(31, "worker-pool-abc", std::string("python3\0worker.py\0", 18));
  // More than 4 GiB resident.
  HostTree::Process big = ProcessFixture::Proc(32, "java", std::string("java\0", 5));
  // 5 << 20 KiB is 5 GiB, which a 32-bit byte count could not hold.
  big.vm_rss_kb = 5ull << 20;
  big.fds = 7;
  // A kernel thread has an empty command line, so its name can come only from comm.
  HostTree::Process kthread = ProcessFixture::Proc(2, "kthreadd", "");
  kthread.kernel_thread = true;
  for (const auto* p : {&longname, &script, &big, &kthread}) f.tree.WriteProcess(*p);
  const ProcessSnapshot snap = f.m->measureProcessPerformance();
  ASSERT_EQ(snap.size(), 4u);
  // The full name is taken from the last path part of argv[0] because comm is its first 15
  // characters; for pid 31 argv[0] does not continue comm, so comm stands.
  EXPECT_EQ(snap.at("30").Cmd1, "abcdefghijklmnopqrst");
  EXPECT_EQ(snap.at("31").Cmd1, "worker-pool-abc");
  EXPECT_EQ(snap.at("32").MemoryBytes, int64_t{5} << 30);
  EXPECT_EQ(snap.at("32").HandleCount, 7);
  EXPECT_EQ(snap.at("2").Cmd1, "kthreadd");  // the native way lists kernel threads
  for (const auto& [key, info] : snap) {
    EXPECT_EQ(key, std::to_string(info.Pid));
    // Empty even for pids 30 and 31, which do have arguments: this snapshot does not carry the
    // command line.
    EXPECT_EQ(info.Cmd2, "");
    EXPECT_EQ(info.State, "R");
  }
  EXPECT_EQ(f.m->getTotalMemory(), 8388608ull * 1024);
}

TEST(ProcessSnapshotTest, OwnerAndOpenFilesOff) {
  ProcessFixture f(ProcessFixture::Setup{.owner = false, .fd_count = false});
  f.Start();
  f.tree.WriteProcess(ProcessFixture::Proc(50, "p", std::string("p\0", 2)));
  const ProcessSnapshot snap = f.m->measureProcessPerformance();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.at("50").User, "");
  EXPECT_EQ(snap.at("50").HandleCount, 0);
  // Turning the owner off skips the lookup itself, not just the field.
  EXPECT_EQ(f.os->TakeLookups(), 0);
}

TEST(ProcessSnapshotTest, RootThatCannotBeListed) {
  ProcessFixture f;
  f.Start();
  f.tree.Remove("proc");
  EXPECT_TRUE(f.m->measureProcessPerformance().empty());
  // Empty, then after the pause empty again.
  EXPECT_TRUE(f.m->GetProcessPerfListByNativeApi().empty());
  // An empty first snapshot does not cut the call short: it still pauses once.
  EXPECT_EQ(f.pauses, std::vector<int64_t>{1000});
}

TEST(ProcessFallbackTest, WmiRowsWithCommandLines) {
  ProcessFixture f;
  f.fallback = true;
  f.Start();
  HostTree::Process web =
      ProcessFixture::Proc(60, "node", std::string("/usr/bin/node\0app.js\0--port=80\0", 31));
  web.utime = 10;
  HostTree::Process longname = ProcessFixture::Proc(
      61, "abcdefghijklmno", std::string("/opt/app/abcdefghijklmnopqrst\0", 30));
  HostTree::Process kthread = ProcessFixture::Proc(2, "kworker/0:1", "");
  kthread.kernel_thread = true;
  HostTree::Process zombie = ProcessFixture::Proc(62, "defunct", "");
  for (const auto* p : {&web, &longname, &kthread, &zombie}) f.tree.WriteProcess(*p);
  const ProcessSnapshot snap = f.m->measureProcessPerformanceFallback();
  // The kernel thread and the zombie, both with an empty command line, are not listed.
  ASSERT_EQ(snap.size(), 2u);
  const ProcessInfo& n = snap.at("60");
  EXPECT_EQ(n.Cmd1, "node");
  // The NULs between arguments become spaces and the last one leaves no trailing space.
  EXPECT_EQ(n.Cmd2, "/usr/bin/node app.js --port=80");
  // One tick is 10 ms, or 100000 units of 100 ns, so 10 ticks are 1000000.
  EXPECT_EQ(n.Cpu, 10u * 100000);
  EXPECT_EQ(n.CreateTime, 1700000000 + (1000 + 60) / 100);
  EXPECT_EQ(n.User, "web01\\app");
  EXPECT_EQ(n.HandleCount, 0);
  EXPECT_EQ(snap.at("61").Cmd1, "abcdefghijklmnopqrst");

  f.during_pause = [&] {
    web.utime += 100;
    f.tree.WriteProcess(web);
  };
  const std::vector<ProcessPerfInfo> list = f.m->GetProcessPerfList();
  // The direct call above left no snapshot for this one to rate against, so it pauses.
  EXPECT_EQ(f.pauses, std::vector<int64_t>{1000});
  const ProcessPerfInfo* p = Find(list, 60);
  ASSERT_NE(p, nullptr);
  // 100 ticks are 1 s of processor time, in 1 s on 2 processors.
  EXPECT_FLOAT_EQ(p->Cpu, 50.0f);
  EXPECT_EQ(p->OpenFileDescriptors, 0);
  EXPECT_EQ(p->Cmd2, "/usr/bin/node app.js --port=80");
}

// Start() is not called, so the result is empty although the tree holds a process with a command
// line.
TEST(ProcessFallbackTest, NoServiceGivesAnEmptySnapshot) {
  ProcessFixture f;
  f.fallback = true;
  f.tree.WriteProcess(ProcessFixture::Proc(60, "node", std::string("node\0", 5)));
  EXPECT_TRUE(f.m->measureProcessPerformanceFallback().empty());
}

TEST(FileTimeTest, TwoHalves) {
  FILETIME t;
  // The top bit of the low half is set, so widening it as a signed value would spoil the high
  // half.
  t.LowDateTime = 0x89abcdefu;
  t.HighDateTime = 0x01234567u;
  EXPECT_EQ(FileTimeToInt64(t), 0x0123456789abcdefull);
}

TEST(WmiDateTimeTest, RoundTrip) {
  EXPECT_EQ(WmiDateTime(1700000000), "20231114221320.000000+000");
  EXPECT_EQ(ParseWmiDateTime("20231114221320.000000+000"), 1700000000);
  // The suffix is the offset from UTC in minutes: 23:13:20 at +060 is 22:13:20 UTC, the same
  // instant as above.
  EXPECT_EQ(ParseWmiDateTime("20231114231320.000000+060"), 1700000000);
  // Text that is too short, or has a letter among the digits, gives nullopt rather than a partly
  // read time.
  EXPECT_EQ(ParseWmiDateTime("2023111422"), std::nullopt);
  EXPECT_EQ(ParseWmiDateTime("2023x114221320.000000+000"), std::nullopt);
}

}  // namespace
}  // namespace vondle::osinfo
