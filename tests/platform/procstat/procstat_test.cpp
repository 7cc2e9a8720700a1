/*
 * Checks the process and host figures computed from a fake proc tree and a manual clock. Each test
 * writes the files, asks the facility and compares the result with numbers worked out from those
 * files. CPU percentages need two readings of the same process, so the facility keeps a sample per
 * pid between calls, and the order of the clock steps, file writes and queries decides what is
 * measured. Errors come back as an optional-like value: ASSERT_FALSE on a call means that it
 * succeeded.
 */
#include "platform/procstat/procstat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/app/process_fixture.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::procstat {
namespace {

using testsupport::HostTree;
using testsupport::ProcessFixture;

TEST(ProcessNameTest, Table) {
  struct Case {
    std::string_view comm, argv0, want;
  };
  const Case cases[] = {
      {"nginx", "/usr/sbin/nginx", "nginx"},
      {"nginx", "nginx: worker process", "nginx"},
      // The kernel's cut: argv[0]'s base name carries the rest.
      {"abcdefghijklmno", "/opt/app/abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
      {"abcdefghijklmno", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
      // An interpreter, or argv[0] rewritten: comm stays.
      {"abcdefghijklmno", "/usr/bin/python3", "abcdefghijklmno"},
      {"abcdefghijklmno", "/opt/abcdefghijklmnopqrst/run", "abcdefghijklmno"},
      {"abcdefghijklmno", "", "abcdefghijklmno"},
      {"abcdefghijklmno", "/opt/abcdefghijklmno", "abcdefghijklmno"},
      // 14 bytes is no cut.
      {"abcdefghijklmn", "/opt/abcdefghijklmnopq", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    // Linux keeps at most 15 bytes of a name in comm. The longer name is taken only if comm has
    // that full length and the base name of argv[0] begins with it, so
    // "/opt/abcdefghijklmnopqrst/run" does not count: its base name is "run".
    EXPECT_EQ(ProcessName(c.comm, c.argv0), c.want) << c.comm << " / " << c.argv0;
  }
  EXPECT_EQ(BaseName("/usr/bin/node"), "node");
  EXPECT_EQ(BaseName("node"), "node");
  // A trailing slash does not lead to an empty name.
  EXPECT_EQ(BaseName("/opt/dir/"), "dir");
}

TEST(FacilityTest, HostFigures) {
  ProcessFixture f;
  f.tree.Write("proc/stat", testsupport::StatText({.user = 300,
                                                   .nice = 10,
                                                   .system = 200,
                                                   .idle = 5000,
                                                   .iowait = 40,
                                                   .irq = 5,
                                                   .softirq = 7,
                                                   .steal = 3,
                                                   .guest = 20,
                                                   .guest_nice = 2},
                                                  {{.user = 150}, {.user = 150}}));
  std::vector<TimesStat> times;
  ASSERT_FALSE(f.facility->Times(times));
  // One aggregate entry, in seconds (100 ticks a second).
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].CPU, "cpu-total");
  // 300 ticks / 100 = 3.0 s. The 20 guest ticks are part of user time on Linux and are not taken
  // off here; they show up once more as Guest.
  EXPECT_DOUBLE_EQ(times[0].User, 3.0);
  EXPECT_DOUBLE_EQ(times[0].Nice, 0.1);
  EXPECT_DOUBLE_EQ(times[0].System, 2.0);
  EXPECT_DOUBLE_EQ(times[0].Idle, 50.0);
  EXPECT_DOUBLE_EQ(times[0].Iowait, 0.4);
  EXPECT_DOUBLE_EQ(times[0].Irq, 0.05);
  EXPECT_DOUBLE_EQ(times[0].Softirq, 0.07);
  EXPECT_DOUBLE_EQ(times[0].Steal, 0.03);
  EXPECT_DOUBLE_EQ(times[0].Guest, 0.2);
  EXPECT_DOUBLE_EQ(times[0].GuestNice, 0.02);

  f.tree.Write("proc/meminfo", testsupport::MeminfoText(8388608, 1048576, 2097152, 102400, 921600,
                                                        2097152, 524288, 5242880));
  VirtualMemoryStat v;
  ASSERT_FALSE(f.facility->VirtualMemory(v));
  EXPECT_EQ(v.Total, 8388608ull * 1024);
  // Used is total minus available, not total minus free: 8388608 - 2097152 = 6291456 kB, which is
  // 75 % of the total. With the free figure it would come to 87.5 %.
  EXPECT_EQ(v.Used, (8388608ull - 2097152) * 1024);
  EXPECT_EQ(v.Free, 1048576ull * 1024);
  EXPECT_DOUBLE_EQ(v.UsedPercent, 75.0);
  SwapMemoryStat s;
  ASSERT_FALSE(f.facility->SwapMemory(s));
  EXPECT_EQ(s.Total, 2097152ull * 1024);
  EXPECT_EQ(s.Free, 524288ull * 1024);
  // Swap has no available figure, so used is total minus free: 1572864 of 2097152 kB, again 75 %.
  EXPECT_EQ(s.Used, (2097152ull - 524288) * 1024);
  EXPECT_DOUBLE_EQ(s.UsedPercent, 75.0);

  f.tree.Write("proc/cpuinfo",
               "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold "
               "6338\ncpu MHz\t\t: 2000.000\ncpu cores\t: 2\n\nprocessor\t: 1\nvendor_id\t: "
               "GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6338\n\n");
  std::vector<InfoStat> info;
  ASSERT_FALSE(f.facility->Info(info));
  // The second block lacks the MHz and cores lines but still counts as a processor.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].ModelName, "Intel(R) Xeon(R) Gold 6338");
  EXPECT_EQ(info[0].VendorID, "GenuineIntel");
  EXPECT_EQ(info[0].Cores, 2);
  EXPECT_DOUBLE_EQ(info[0].Mhz, 2000.0);
  EXPECT_EQ(info[1].CPU, 1);
}

TEST(FacilityTest, Errors) {
  ProcessFixture f;
  // Removing the whole tree makes every later open fail, so each query has to return an error
  // rather than zeros.
  f.tree.Remove("proc");
  std::vector<TimesStat> times;
  const auto err = f.facility->Times(times);
  ASSERT_TRUE(err);
  // The message names the operation, the full path and the system's reason.
  EXPECT_EQ(err->text, "open " + f.tree.proc() + "/stat: no such file or directory");
  EXPECT_TRUE(times.empty());
  std::vector<int32_t> pids;
  const auto perr = f.facility->Pids(pids);
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr->text, "open " + f.tree.proc() + ": no such file or directory");
  VirtualMemoryStat v;
  EXPECT_TRUE(f.facility->VirtualMemory(v));
  ProcessStat p;
  EXPECT_TRUE(f.facility->Process(1, p));
}

TEST(FacilityTest, ProcessesAndTheirPercent) {
  ProcessFixture f;
  // The length of 29 keeps the NUL between the arguments: 25 bytes of path, a NUL, "-x" and a
  // final NUL. The comm is the first 15 letters of the 20-letter program name, so the listing
  // below has to show the long one.
  HostTree::Process a = ProcessFixture::Proc(7, "abcdefghijklmno",
                                             std::string("/opt/abcdefghijklmnopqrst\0-x\0", 29));
  a.utime = 100;
  a.stime = 50;
  a.vm_rss_kb = 4096;
  HostTree::Process b = ProcessFixture::Proc(9, "php-fpm", std::string("php-fpm\0", 8));
  f.tree.WriteProcess(a);
  f.tree.WriteProcess(b);
  std::vector<ProcessStat> procs;
  ASSERT_FALSE(f.facility->Processes(procs));
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].Pid, 7);
  EXPECT_EQ(procs[0].Name, "abcdefghijklmnopqrst");
  EXPECT_EQ(procs[0].RSS, 4096ull * 1024);
  EXPECT_DOUBLE_EQ(procs[0].User, 1.0);
  EXPECT_DOUBLE_EQ(procs[0].System, 0.5);
  // A percentage is the CPU time gained between two samples divided by the time between them, and
  // the first sample has nothing to compare with.
  EXPECT_DOUBLE_EQ(procs[0].CPUPercent, 0);  // the first sample
  EXPECT_EQ(procs[1].Name, "php-fpm");
  EXPECT_EQ(f.facility->SampleCount(), 2u);

  // 2 s later, 150 ticks more: 75 % of one processor.
  f.clock.Advance(2000);
  a.utime += 150;
  // Changing a alone has no effect, as the facility reads the files; the process must be written
  // again before each query.
  f.tree.WriteProcess(a);
  ProcessStat p;
  ASSERT_FALSE(f.facility->Process(7, p));
  EXPECT_DOUBLE_EQ(p.CPUPercent, 75.0);
  // A wall-clock step does not count.
  f.clock.Set(f.clock.SystemNow() + 3600 * 1000);
  f.clock.Advance(1000);
  a.utime += 10;
  f.tree.WriteProcess(a);
  ASSERT_FALSE(f.facility->Process(7, p));
  EXPECT_DOUBLE_EQ(p.CPUPercent, 10.0);

  // Pid 7 reused by a new process: a first sample again.
  f.clock.Advance(1000);
  a.starttime += 100;
  f.tree.WriteProcess(a);
  ASSERT_FALSE(f.facility->Process(7, p));
  EXPECT_DOUBLE_EQ(p.CPUPercent, 0);

  // Pid 9 ends: its sample is forgotten at the next listing.
  f.tree.Remove("proc/9");
  // A pid whose folder is gone gives its own "process not found" text, unlike the "open" error for
  // a missing tree.
  const auto gone = f.facility->Process(9, p);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text, "process not found: " + f.tree.proc() + "/9/stat");
  f.tree.WriteProcess(ProcessFixture::Proc(11, "x", std::string("x\0", 2)));
  std::vector<int32_t> pids;
  // The listing returns pids in ascending order and leaves samples only for those still present.
  ASSERT_FALSE(f.facility->Pids(pids));
  EXPECT_EQ(pids, (std::vector<int32_t>{7, 11}));
  EXPECT_EQ(f.facility->SampleCount(), 1u);  // 7 only: 11 was never sampled
}

TEST(PathDeviceTest, ResolvesLinks) {
  testing::ScratchDir dir;
  dir.Write("data/home/me/file", "x");
  std::filesystem::create_directory_symlink(dir / "data/home", dir / "home");
  struct stat st {};
  // The expected device comes from the scratch directory itself, which holds both the link and its
  // target, so the paths through "home" must give the same number.
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(PathDevice(dir / "home/me/file"), static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(PathDevice(dir / "home/me"), static_cast<uint64_t>(st.st_dev));
  // A path that does not resolve gives no value, which keeps it apart from a real device number.
  EXPECT_EQ(PathDevice(dir / "missing/path"), std::nullopt);
  EXPECT_EQ(PathDevice(""), std::nullopt);
}

}  // namespace
}  // namespace vondle::procstat
