/*
 * Runs a HostMetrics instance over a tree of made-up host files and checks the figures it derives:
 * processor shares, disk space and rates, and the query wrappers beneath them. A rate needs two
 * samples, so the rate tests take a first reading that yields 0, then move the manual clock,
 * rewrite the files and read again. Both the clock and the files have to change before the second
 * reading. Tests that call Startup alone or flip the wmi and native switches cover failed starts
 * and the other ways of reading.
 */
#include "app/osinfo/osinfo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/app/osinfo/osinfo_fixture.h"

namespace vondle::osinfo {
namespace {

using testsupport::CpuFields;
using testsupport::StatText;

// The tree is left empty, so the first file that Startup opens is missing. The error must be both
// returned and logged.
TEST(StartupTest, EmptyRoot) {
  OsinfoFixture f;
  const auto err = f.m->Startup();
  ASSERT_TRUE(err);
  const std::string stat_path = f.tree.proc() + "/stat";
  EXPECT_EQ(err->text, "open " + stat_path + ": no such file or directory");
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"[Error] MemoryWin.init" + err->text}));
  // Nothing reads: the wrappers answer 0 without a query.
  PDH_HQUERY q = 12345;
  EXPECT_EQ(f.m->PdhOpenQuery(nullptr, 0, &q), 0u);
  // The wrapper reports 0 yet leaves the handle as it was, so a result of 0 does not prove that a
  // query was opened.
  EXPECT_EQ(q, 12345u);
  EXPECT_EQ(f.m->CollectQueryDouble("\\Memory\\Available Bytes"), 0);
  uint64_t idle = 0, kernel = 0, user = 0;
  EXPECT_FALSE(f.m->GetSystemTimes(&idle, &kernel, &user));
}

// The same missing file as above, but with counters off the failure is only logged and Startup
// reports no error.
TEST(StartupTest, EmptyRootWithoutCountersIsNotFatal) {
  OsinfoFixture f;
  f.wmi = false;
  EXPECT_FALSE(f.m->Startup());
  ASSERT_EQ(f.log.Lines().size(), 1u);
  EXPECT_EQ(f.log.Lines()[0].rfind("[Error] MemoryWin.init", 0), 0u);
}

TEST(StartupTest, MeminfoThatDoesNotParse) {
  OsinfoFixture f;
  // With proc/stat in place the memory step gets through, so the error comes from the later
  // reading of meminfo and is returned without a log line.
  f.tree.Write("proc/stat", StatText({.user = 1}, {}));
  f.tree.Write("proc/meminfo", "garbage\n");
  const auto err = f.m->Startup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "parse " + f.tree.proc() + "/meminfo: no MemTotal line");
  EXPECT_TRUE(f.log.Lines().empty());  // the memory step passed
}

TEST(StartupDeathTest, FatalStepEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child process, which is the dependable
  // way when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture is built inside the statement, so it belongs to the child that exits. The last
  // argument is matched against what the child writes to stderr.
  EXPECT_EXIT(
      {
        OsinfoFixture f;
        RunStartup(*f.m);
      },
      ::testing::ExitedWithCode(1), "proc/stat: no such file or directory");
}

TEST(StartupTest, VersionFromTheKernelRelease) {
  OsinfoFixture f;
  // Set before StartAll so that the start sees this release. Only the first two numbers are used.
  f.os->release = "5.15.0-91-generic";
  f.StartAll();
  EXPECT_EQ(f.m->majorosversion(), 5);
  EXPECT_EQ(f.m->minorosversion(), 15);
  // The major version sits in the low byte and the minor in the next: 5 + 15 * 256 = 3845.
  EXPECT_EQ(f.m->GetVersion(), 5u | (15u << 8));
  // Counters answer on this kernel too (every path reads 0 the first time,
  // plain figures included).
  EXPECT_EQ(f.m->CollectQueryDouble("\\Memory\\Available MBytes"), 0);
  f.clock.Advance(1000);
  // The fixture's meminfo gives 2097152 kB as available, and divided by 1024 that is 2048.
  EXPECT_EQ(f.m->CollectQueryDouble("\\Memory\\Available MBytes"), 2048);
}

TEST(CollectQueryDoubleTest, ZeroFirstThenTheRate) {
  OsinfoFixture f;
  f.StartAll();
  f.tree.Write("proc/stat", StatText({.user = 1, .idle = 1}, {}, 0, 5000));
  const std::string path = "\\System\\Context Switches/sec";
  EXPECT_EQ(f.m->CollectQueryDouble(path), 0);
  f.clock.Advance(2000);
  f.tree.Write("proc/stat", StatText({.user = 2, .idle = 2}, {}, 0, 6000));
  // 1000 more switches over 2 seconds: 500 a second.
  EXPECT_DOUBLE_EQ(f.m->CollectQueryDouble(path), 500);
  // The same path a second later: the rate over that second.
  f.clock.Advance(1000);
  f.tree.Write("proc/stat", StatText({.user = 3, .idle = 3}, {}, 0, 6100));
  // 100 switches in 1 second. Measured from the first reading it would be 1100 over 3 seconds, so
  // each read must replace the stored sample.
  EXPECT_DOUBLE_EQ(f.m->CollectQueryDouble(path), 100);
  // Unread for an hour: a first read again.
  f.clock.Advance(HostMetrics::kCacheForgetMs);
  f.tree.Write("proc/stat", StatText({.user = 4, .idle = 4}, {}, 0, 9100));
  // The stored sample has been dropped. Had it been kept, the result would be 3000 switches over
  // 3600 seconds, about 0.83, and not 0.
  EXPECT_EQ(f.m->CollectQueryDouble(path), 0);
  // A path that does not resolve reads 0 every time.
  EXPECT_EQ(f.m->CollectQueryDouble("\\Nothing\\x"), 0);
  f.clock.Advance(1000);
  EXPECT_EQ(f.m->CollectQueryDouble("\\Nothing\\x"), 0);
}

TEST(CollectQueryDoubleTest, AnInstanceThatAppearsLaterStartsFromZero) {
  OsinfoFixture f;
  f.StartAll();
  const std::string path = "\\Process(late)\\IO Read Bytes/sec";
  // The process does not exist yet. This read must not leave behind a zero that later counts as a
  // valid starting value.
  EXPECT_EQ(f.m->CollectQueryDouble(path), 0);
  testsupport::HostTree::Process p{.pid = 50, .comm = "late"};
  p.rchar = 1000000;
  f.tree.WriteProcess(p);
  f.clock.Advance(1000);
  // The cached sample was no sample: this is a first reading, not the
  // process's whole history over one second.
  EXPECT_EQ(f.m->CollectQueryDouble(path), 0);
  p.rchar = 1002000;
  f.tree.WriteProcess(p);
  f.clock.Advance(1000);
  // 1002000 - 1000000 bytes over one second: only what was read since the first valid sample.
  EXPECT_DOUBLE_EQ(f.m->CollectQueryDouble(path), 2000);
}

TEST(RateCacheTest, ForgetsPathsUnreadForAnHour) {
  OsinfoFixture f;
  f.StartAll();
  for (int i = 0; i < 50; ++i) f.m->SaveCache("path" + std::to_string(i), PDH_RAW_COUNTER{});
  struct Snapshot {
    int n;
  };
  // The cache holds either a raw counter or a std::any. Here the any wraps a shared pointer, and
  // the reader has to name exactly the same type in any_cast or it throws.
  f.m->SaveCache("snapshot", std::any(std::make_shared<const Snapshot>(Snapshot{7})));
  auto v = f.m->LoadCache("snapshot");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<std::shared_ptr<const Snapshot>>(std::get<std::any>(*v))->n, 7);
  EXPECT_EQ(f.m->CacheSize(), 51u);
  // Stops 1 ms short of the hour, so path1 can still be read, and that read renews its age.
  f.clock.Advance(HostMetrics::kCacheForgetMs - 1);
  EXPECT_TRUE(f.m->LoadCache("path1"));  // read: kept
  f.clock.Advance(2);
  // By now the unread entries are an hour and 1 ms old, while path1 was read 2 ms ago. Of the 51
  // entries only path1 survives, next to the new one.
  f.m->SaveCache("new", PDH_RAW_COUNTER{});
  EXPECT_EQ(f.m->CacheSize(), 2u);  // path1 and new
  EXPECT_FALSE(f.m->LoadCache("path2"));
  EXPECT_FALSE(f.m->LoadCache("snapshot"));
}

// Two readings of the processors, one second apart, on a host of 2.
void WriteCpuA(OsinfoFixture& f) {
  // The starting point: the host line adds up to 1000 ticks and each processor line to 500. The
  // final 5 is the number of running tasks.
  f.tree.Write("proc/stat", StatText({.user = 100, .system = 50, .idle = 800, .iowait = 50},
                                     {{.user = 50, .system = 25, .idle = 400, .iowait = 25},
                                      {.user = 50, .system = 25, .idle = 400, .iowait = 25}},
                                     0, 0, 5));
}
// Moves the clock itself, so callers must not do it as well. The host line now adds up to 2000,
// which makes 1000 ticks since the first reading, and each processor line gains 100. Steal is
// taken out of idle, so the total stays the same whatever is passed.
void WriteCpuB(OsinfoFixture& f, uint64_t steal = 0) {
  f.clock.Advance(1000);
  f.tree.Write("proc/stat", StatText({.user = 200,
                                      .system = 100,
                                      .idle = 1500 - steal,
                                      .iowait = 100,
                                      .irq = 60,
                                      .softirq = 40,
                                      .steal = steal},
                                     {{.user = 80, .system = 35, .idle = 460, .iowait = 25},
                                      {.user = 60, .system = 45, .idle = 470, .iowait = 25}},
                                     0, 0, 5));
}

TEST(GetCPUUtilTest, CounterWay) {
  OsinfoFixture f;
  f.StartAll();
  WriteCpuA(f);
  auto [host0, cpus0] = f.m->GetCPUUtil();
  // First reading: every counter 0, so Idle is set to make up 100.
  EXPECT_EQ(host0.User, 0);
  EXPECT_EQ(host0.System, 0);
  EXPECT_EQ(host0.Idle, 100);
  ASSERT_EQ(cpus0.size(), 2u);
  // The make-up rule applies to the host figure only; a processor's own Idle stays 0 on the first
  // reading.
  EXPECT_EQ(cpus0[0].Idle, 0);
  EXPECT_EQ(cpus0[0].ProcessorQueueLength, 0);
  WriteCpuB(f);
  auto [host, cpus] = f.m->GetCPUUtil();
  // Out of 1000 ticks, user took 100. System counts irq and softirq too: 50 + 60 + 40 = 150. Idle
  // includes iowait: 700 + 50 = 750.
  EXPECT_FLOAT_EQ(host.User, 10);
  EXPECT_FLOAT_EQ(host.System, 15);
  EXPECT_FLOAT_EQ(host.Idle, 75);
  // The host entry leaves the queue length at 0; it is reported on the processor entries.
  EXPECT_EQ(host.ProcessorQueueLength, 0);
  ASSERT_EQ(cpus.size(), 2u);
  // Each processor is measured against its own 100 ticks: 30 user, 10 system and 60 idle here.
  EXPECT_FLOAT_EQ(cpus[0].User, 30);
  EXPECT_FLOAT_EQ(cpus[0].System, 10);
  EXPECT_FLOAT_EQ(cpus[0].Idle, 60);
  EXPECT_FLOAT_EQ(cpus[0].ProcessorQueueLength, 3);  // 5 running on 2 processors
  EXPECT_FLOAT_EQ(cpus[1].User, 10);
  EXPECT_FLOAT_EQ(cpus[1].System, 20);
  EXPECT_FLOAT_EQ(cpus[1].Idle, 70);
  EXPECT_FLOAT_EQ(cpus[1].ProcessorQueueLength, 3);
}

// Steal is part of the total but of none of the three shares, so raising it pulls their sum below
// 100. The three amounts lie on both sides of the point where Idle is recomputed.
TEST(GetCPUUtilTest, IdleMakesUpTheRestWhenTheSharesAreFarFrom100) {
  struct Case {
    uint64_t steal;
    float want_idle;
  } cases[] = {
      {0, 75},    // 10 + 15 + 75 = 100: as read
      {100, 65},  // 10 + 15 + 65 = 90: within 10 of 100, as read
      {300, 75},  // 10 + 15 + 45 = 70: Idle = 100 - 25
  };
  for (const Case& c : cases) {
    OsinfoFixture f;
    f.StartAll();
    WriteCpuA(f);
    // Only sets the starting point; the result is of no interest.
    f.m->GetCPUUtil();
    WriteCpuB(f, c.steal);
    auto [host, cpus] = f.m->GetCPUUtil();
    EXPECT_FLOAT_EQ(host.User, 10) << c.steal;
    EXPECT_FLOAT_EQ(host.System, 15) << c.steal;
    EXPECT_FLOAT_EQ(host.Idle, c.want_idle) << c.steal;
  }
}

TEST(GetCPUUtilTest, CountersOff) {
  for (bool off_at_start : {true, false}) {
    OsinfoFixture f;
    // Covers counters that were off from the start and counters switched off after a start with
    // them on. Both must give the same figures.
    f.wmi = !off_at_start;
    f.WriteBasics();
    ASSERT_FALSE(f.m->Startup());
    f.wmi = false;
    WriteCpuA(f);
    f.m->GetCPUUtil();
    WriteCpuB(f);
    auto [host, cpus] = f.m->GetCPUUtil();
    EXPECT_EQ(host.User, 0);
    EXPECT_EQ(host.System, 0);
    // The shares add up to 0, so the make-up rule sets the host's Idle to 100 here as well.
    EXPECT_EQ(host.Idle, 100);
    ASSERT_EQ(cpus.size(), 2u);
    for (const auto& c : cpus) {
      EXPECT_EQ(c.User, 0);
      EXPECT_EQ(c.Idle, 0);
      EXPECT_EQ(c.ProcessorQueueLength, 0);
    }
  }
}

TEST(GetCPUUtilTest, NativeWay) {
  OsinfoFixture f;
  f.wmi = false;
  f.native = true;
  f.WriteBasics();
  ASSERT_FALSE(f.m->Startup());
  WriteCpuA(f);
  auto [first, first_cpus] = f.m->GetCPUUtil();
  EXPECT_EQ(first.User, 0);
  // Unlike the counter way, the native way does not raise Idle to 100 on the first reading.
  EXPECT_EQ(first.Idle, 0);
  EXPECT_EQ(first_cpus.size(), 2u);
  WriteCpuB(f);
  auto [host, cpus] = f.m->GetCPUUtil();
  // kernel = system + irq + softirq + idle + iowait; user = user + nice;
  // deltas: user 100, kernel 150 + 750, idle 750: total 1000.
  EXPECT_FLOAT_EQ(host.User, 10);
  EXPECT_FLOAT_EQ(host.System, 15);
  EXPECT_FLOAT_EQ(host.Idle, 75);
  ASSERT_EQ(cpus.size(), 2u);
  // The native way fills in the host only. The processor entries exist, so their number is right,
  // but they hold zeros.
  EXPECT_EQ(cpus[0].User, 0);
  // No time passed: 0, not a division by zero.
  auto [same, same_cpus] = f.m->GetCPUUtil();
  EXPECT_EQ(same.User, 0);
  EXPECT_EQ(same.System, 0);
  EXPECT_EQ(same.Idle, 0);
  EXPECT_EQ(same_cpus.size(), 2u);
  // Unreadable times: no per-processor entries.
  f.tree.Remove("proc/stat");
  auto [none, none_cpus] = f.m->GetCPUUtil();
  EXPECT_TRUE(none_cpus.empty());
}

TEST(GetSystemTimesTest, HundredNanosecondUnits) {
  OsinfoFixture f;
  f.StartAll();
  f.tree.Write("proc/stat", StatText({.user = 10,
                                      .nice = 2,
                                      .system = 3,
                                      .idle = 40,
                                      .iowait = 5,
                                      .irq = 1,
                                      .softirq = 1,
                                      .steal = 7},
                                     {}));
  uint64_t idle = 0, kernel = 0, user = 0;
  ASSERT_TRUE(f.m->GetSystemTimes(&idle, &kernel, &user));
  const uint64_t tick = 100000;  // 10 ms at 100 ticks a second
  // Idle is 40 + 5 ticks, as iowait counts as idle. The 7 steal ticks appear in none of the three
  // results.
  EXPECT_EQ(idle, 45 * tick);
  // Kernel time contains idle time, in the manner of the Windows call, so callers must subtract
  // idle to get the busy part.
  EXPECT_EQ(kernel, (3 + 1 + 1 + 45) * tick);
  EXPECT_EQ(user, 12 * tick);
}

constexpr uint64_t kGiB = 1ull << 30;

// The one count serves for reads and for writes, with 8 sectors to a read. The sectors written
// stay at 16, so write operations rise between two calls while written bytes do not.
void WriteDiskstats(OsinfoFixture& f, uint64_t reads, uint64_t weighted) {
  f.tree.Write("proc/diskstats", "   8       1 sda1 " + std::to_string(reads) + " 0 " +
                                     std::to_string(reads * 8) + " 10 " + std::to_string(reads) +
                                     " 0 16 5 2 100 " + std::to_string(weighted) + "\n");
}

TEST(GetDiskTest, SpaceAndRates) {
  OsinfoFixture f;
  f.StartAll();
  f.tree.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "23 22 0:40 / /mnt/nfs rw - nfs4 srv:/x rw\n");
  // The last number is the block size, expected back in Blksize.
  f.os->SetSpace("/", 100 * kGiB, 25 * kGiB, 4096);
  f.os->SetSpace("/mnt/nfs", 10 * kGiB, 10 * kGiB, 1048576);
  WriteDiskstats(f, 100, 1000);
  std::vector<DiskPerf> disks;
  ASSERT_FALSE(f.m->GetDisk(disks));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].DeviceID, "/");
  EXPECT_EQ(disks[0].MountPoint, "/");
  EXPECT_EQ(disks[0].FileSystem, "ext4");
  EXPECT_EQ(disks[0].TotalSpace, 100 * kGiB);
  EXPECT_EQ(disks[0].FreeSpace, 25 * kGiB);
  EXPECT_EQ(disks[0].UsedSpace, 75 * kGiB);
  EXPECT_FLOAT_EQ(disks[0].FreePercent, 25);
  EXPECT_FLOAT_EQ(disks[0].UsedPercent, 75);
  EXPECT_EQ(disks[0].Blksize, 4096);
  EXPECT_EQ(disks[0].ReadIops, 0);  // first reading
  EXPECT_EQ(disks[1].FileSystem, "nfs4");
  EXPECT_EQ(disks[1].Blksize, 1048576);
  EXPECT_FLOAT_EQ(disks[1].UsedPercent, 0);
  // One second later: 50 reads of 8 sectors each, 2500 ms of weighted time.
  f.clock.Advance(1000);
  WriteDiskstats(f, 150, 3500);
  ASSERT_FALSE(f.m->GetDisk(disks));
  EXPECT_DOUBLE_EQ(disks[0].ReadIops, 50);
  EXPECT_DOUBLE_EQ(disks[0].WriteIops, 50);
  // 50 reads of 8 sectors of 512 bytes in one second: 204800 bytes.
  EXPECT_DOUBLE_EQ(disks[0].ReadBps, 50 * 8 * 512);
  EXPECT_DOUBLE_EQ(disks[0].WriteBps, 0);
  EXPECT_FLOAT_EQ(disks[0].IOPercent, 100);  // 250 % of one disk's time: capped
  // 2500 ms of weighted time over 1000 ms. The queue length keeps the part that the percentage
  // above cuts off.
  EXPECT_FLOAT_EQ(disks[0].QueueLength, 2.5);
  EXPECT_EQ(disks[1].ReadIops, 0);  // no device statistics for a network disk
  // The debug line is written on success too, with <nil> in place of an error.
  EXPECT_EQ(f.log.Lines().back(), "[DEBUG] DiskWin err:<nil>");
}

TEST(GetDiskTest, AtMostThirtyDisks) {
  OsinfoFixture f;
  f.StartAll();
  std::string mountinfo;
  for (int i = 1; i <= 31; ++i) {
    const std::string point = "/d" + std::to_string(i);
    // Each mount gets its own device number, so none of them can be dropped as a repeat of
    // another.
    mountinfo += std::to_string(100 + i) + " 1 8:" + std::to_string(i) + " / " + point +
                 " rw - ext4 /dev/sd" + std::to_string(i) + " rw\n";
    f.os->SetSpace(point, kGiB, kGiB / 2);
  }
  f.tree.Write("proc/self/mountinfo", mountinfo);
  std::vector<DiskPerf> disks;
  ASSERT_FALSE(f.m->GetDisk(disks));
  ASSERT_EQ(disks.size(), 30u);
  EXPECT_EQ(disks.front().DeviceID, "/d1");
  // The cut follows the order of mountinfo: the 31st mount is the one left out.
  EXPECT_EQ(disks.back().DeviceID, "/d30");
}

TEST(GetDiskTest, ContainerAndBindMounts) {
  OsinfoFixture f;
  f.StartAll();
  // A container's view: an overlay root, a proc mount, two single files bound from the host, and
  // two directories bound from the same device 8:1.
  f.tree.Write("proc/self/mountinfo",
               "500 400 0:52 / / rw - overlay overlay rw,lowerdir=/l\n"
               "501 500 0:55 / /proc rw - proc proc rw\n"
               "510 500 8:1 /c/resolv.conf /etc/resolv.conf rw - ext4 /dev/sda1 rw\n"
               "512 500 8:1 /c/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
               "513 500 8:1 /srv/v/data /app/data rw - ext4 /dev/sda1 rw\n"
               "514 500 8:1 /srv/v /app rw - ext4 /dev/sda1 rw\n");
  f.os->SetSpace("/", 50 * kGiB, 10 * kGiB);
  f.os->SetSpace("/etc/resolv.conf", 100 * kGiB, 40 * kGiB, 4096, false);
  f.os->SetSpace("/etc/hosts", 100 * kGiB, 40 * kGiB, 4096, false);
  f.os->SetSpace("/app/data", 100 * kGiB, 40 * kGiB);
  f.os->SetSpace("/app", 100 * kGiB, 40 * kGiB);
  std::vector<DiskPerf> disks;
  ASSERT_FALSE(f.m->GetDisk(disks));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].DeviceID, "/");
  EXPECT_EQ(disks[0].FileSystem, "overlay");
  // /app/data and /app share a device, so one entry stands for both. It is /app, although its line
  // comes second.
  EXPECT_EQ(disks[1].DeviceID, "/app");
}

TEST(GetDiskTest, AMountWhoseStatvfsNeverReturns) {
  // A shorter limit than the default 500 ms, because the first round really has to wait for it.
  OsinfoFixture f(std::chrono::milliseconds(100));
  f.StartAll();
  f.tree.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "23 22 0:40 / /mnt/hard rw - nfs srv:/gone rw\n");
  f.os->Block("/mnt/hard");
  std::vector<DiskPerf> disks;
  for (int tick = 0; tick < 4; ++tick) {
    f.clock.Advance(5000);
    const auto start = std::chrono::steady_clock::now();
    // A hanging mount is left out of the list and is not an error; the other disk is still
    // reported.
    ASSERT_FALSE(f.m->GetDisk(disks));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].DeviceID, "/");
    if (tick > 0) {
      // Skipped at once: no wait for the limit again.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    }
  }
  // One call over four rounds: while the first is still stuck, no further call is made for that
  // mount.
  EXPECT_EQ(f.os->CallsFor("/mnt/hard"), 1);
  // Lets the stuck call return before the fixture is torn down.
  f.os->Release();
}

TEST(GetDiskTest, WithoutWmi) {
  OsinfoFixture f;
  f.WriteBasics();
  ASSERT_FALSE(f.m->Startup());  // InitializeWmi not called: no connection
  std::vector<DiskPerf> disks;
  auto err = f.m->GetDisk(disks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "configration wmi.enabled=false");
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(f.log.Lines().back(), "[DEBUG] DiskWin err:configration wmi.enabled=false");
  // Connected, then switched off.
  f.m->InitializeWmi();
  // The same call now works, so the connection was what the first one lacked.
  ASSERT_FALSE(f.m->GetDisk(disks));
  EXPECT_EQ(disks.size(), 1u);
  f.wmi = false;
  // The switch is looked at on each call: an existing connection does not help once wmi is off.
  EXPECT_TRUE(f.m->GetDisk(disks));
  EXPECT_EQ(f.m->CreateQuery<Win32_LogicalDisk>(" Where Size > 0"), "");
}

TEST(WmiTest, CreateQueryAndQuery) {
  OsinfoFixture f;
  f.StartAll();
  // The condition is appended as given, so it must bring its own leading space.
  EXPECT_EQ(f.m->CreateQuery<Win32_LogicalDisk>(" Where (DriveType=3 or DriveType=4) and Size > 0"),
            "SELECT DeviceID, FreeSpace, Size, FileSystem, BlockSize FROM Win32_LogicalDisk Where "
            "(DriveType=3 or DriveType=4) and Size > 0");
  std::vector<Win32_LogicalDisk> rows;
  // An empty condition selects every row, here the single root disk from WriteBasics.
  ASSERT_FALSE(f.m->Query(f.m->CreateQuery<Win32_LogicalDisk>(""), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "/");
  EXPECT_EQ(rows[0].Size, 1ull << 36);
  EXPECT_EQ(rows[0].FreeSpace, 1ull << 34);
  EXPECT_EQ(rows[0].FileSystem, "ext4");
  EXPECT_EQ(rows[0].BlockSize, 4096u);
  auto err = f.m->Query("SELECT Name FROM Win32_Nothing", rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Invalid class");
  // A row without FileSystem or BlockSize leaves them none.
  wmiquery::Row row{{"DeviceID", std::string("/x")},
                    {"Size", uint64_t{10}},
                    {"FreeSpace", std::string("4")},
                    {"FileSystem", wmiquery::Value()}};
  Win32_LogicalDisk d;
  // Free space given as text is converted to a number. A column with an empty value and a column
  // that is absent both leave the optional field unset.
  WmiClass<Win32_LogicalDisk>::Fill(row, d);
  EXPECT_EQ(d.DeviceID, "/x");
  EXPECT_EQ(d.FreeSpace, 4u);
  EXPECT_FALSE(d.FileSystem);
  EXPECT_FALSE(d.BlockSize);
}

TEST(ExpandWildCardPathTest, ListsAndFailures) {
  OsinfoFixture f;
  f.StartAll();
  std::vector<std::string> paths;
  ASSERT_FALSE(f.m->ExpandWildCardPath("\\Processor(*)\\% User Time", paths));
  // One path for each of the two processors, then the total.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"\\Processor(0)\\% User Time", "\\Processor(1)\\% User Time",
                                      "\\Processor(_Total)\\% User Time"}));
  auto err = f.m->ExpandWildCardPath("\\Nothing(*)\\Counter", paths);
  ASSERT_TRUE(err);
  // This code is for an object that is not known. The next case, a known object with no matching
  // instance, must give a different one.
  EXPECT_EQ(err->text, "ExpandWildCardPath Failed 3221228472");
  // The list still held the three paths from the call before, so a failure has to empty it.
  EXPECT_TRUE(paths.empty());
  err = f.m->ExpandWildCardPath("\\Process(no-such*)\\ID Process", paths);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "ExpandWildCardPath Failed 2147485649");
  f.wmi = false;
  err = f.m->ExpandWildCardPath("\\Processor(*)\\% User Time", paths);
  ASSERT_TRUE(err);
  // With counters off the wrappers answer 0 without a query, yet the caller must still get an
  // error.
  EXPECT_EQ(err->text, "ExpandWildCardPath Failed 0");
}

TEST(UTF16ToStringArrayTest, SplitsAtNuls) {
  // Most rows pass an explicit length, since a string built from a bare literal would stop at its
  // first NUL.
  struct Case {
    std::u16string buf;
    std::vector<std::string> want;
  } cases[] = {
      {u"", {}},
      {std::u16string(u"a\0b\0\0", 5), {"a", "b"}},
      {std::u16string(u"a\0\0b\0", 5), {"a"}},  // ends at the first empty text
      {u"no terminator", {"no terminator"}},
      {std::u16string(u"caf\u00e9\0", 5), {"caf\xc3\xa9"}},
      {std::u16string(u"\0x", 2), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UTF16ToStringArray(c.buf), c.want);
}

TEST(PdhWrapperTest, FormattedValueIsUncappedAndLeftAloneWhenInvalid) {
  OsinfoFixture f;
  f.StartAll();
  WriteDiskstats(f, 100, 1000);
  f.tree.Symlink("../devices/x", "sys/block/sda1/device");
  PDH_HQUERY q = 0;
  ASSERT_EQ(f.m->PdhOpenQuery(nullptr, 0, &q), 0u);
  PDH_HCOUNTER c = 0, missing = 0;
  ASSERT_EQ(f.m->PdhAddEnglishCounter(q, "\\PhysicalDisk(sda1)\\% Disk Time", 0, &c), 0u);
  // Adding a counter for a process that does not exist succeeds; its absence shows only in the
  // samples.
  ASSERT_EQ(f.m->PdhAddEnglishCounter(q, "\\Process(none)\\ID Process", 0, &missing), 0u);
  ASSERT_EQ(f.m->PdhCollectQueryData(q), 0u);
  // Arbitrary values that let the test see whether a failed call wrote anything.
  PDH_FMT_COUNTERVALUE_DOUBLE v{77, 7.5};
  // A rate cannot be formed from a single collection, so the first attempt must report invalid
  // data.
  EXPECT_EQ(f.m->PdhGetFormattedCounterValueDouble(c, nullptr, &v), perfquery::PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, 77u);  // untouched
  EXPECT_EQ(v.DoubleValue, 7.5);
  f.clock.Advance(1000);
  WriteDiskstats(f, 150, 3500);
  ASSERT_EQ(f.m->PdhCollectQueryData(q), 0u);
  EXPECT_EQ(f.m->PdhGetFormattedCounterValueDouble(c, nullptr, &v), 0u);
  EXPECT_EQ(v.CStatus, 0u);
  // 2500 ms of weighted time in 1000 ms gives 250. GetDisk caps the same figure at 100, the
  // wrapper does not.
  EXPECT_DOUBLE_EQ(v.DoubleValue, 250);
  PDH_RAW_COUNTER raw;
  raw.FirstValue = 99;
  // The call itself succeeds, so a caller cannot tell from the result that nothing was copied.
  EXPECT_EQ(f.m->PdhGetRawCounterValue(missing, nullptr, &raw), 0u);
  EXPECT_EQ(raw.FirstValue, 99);  // a sample that is not valid is not copied
  EXPECT_EQ(f.m->PdhCloseQuery(q), 0u);
}

}  // namespace
}  // namespace vondle::osinfo
