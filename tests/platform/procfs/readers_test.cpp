#include "platform/procfs/readers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/app/host_fixture.h"

namespace vondle::procfs {
namespace {

using testsupport::HostTree;

TEST(FileReaderTest, ReadsRereadsAndReportsMissingFiles) {
  HostTree tree;
  StatReader stat(tree.proc());
  EXPECT_EQ(stat.Read(), ReadStatus::kGone);
  EXPECT_NE(stat.error(), 0);
  tree.Write("proc/stat", testsupport::StatText({.user = 5, .idle = 10}, {{}, {}}));
  ASSERT_EQ(stat.Read(), ReadStatus::kOk);
  EXPECT_EQ(stat.data().cpu.user, 5u);
  EXPECT_EQ(stat.data().cpus.size(), 2u);
  // A bigger file than the first read buffer grows it and reads it whole.
  std::vector<testsupport::CpuFields> many(512);
  many[511].user = 77;
  tree.Write("proc/stat", testsupport::StatText({.user = 6}, many));
  ASSERT_EQ(stat.Read(), ReadStatus::kOk);
  ASSERT_EQ(stat.data().cpus.size(), 512u);
  EXPECT_EQ(stat.data().cpus[511].times.user, 77u);
  // A file without what the record needs.
  tree.Write("proc/stat", "intr 5\n");
  EXPECT_EQ(stat.Read(), ReadStatus::kError);
  EXPECT_EQ(stat.error(), 0);
}

TEST(FileReaderTest, FilesThatNeverEndOrAreHugeAreCut) {
  HostTree tree;
  // A root whose stat is a link to an endless device: the read stops at the
  // bound instead of growing until memory runs out.
  std::filesystem::create_directories(tree.proc());
  std::filesystem::create_symlink("/dev/zero", std::string(tree.proc()) + "/stat");
  FileBuffer buf;
  const std::string path = std::string(tree.proc()) + "/stat";
  EXPECT_EQ(ReadWhole(path.c_str(), buf), ReadStatus::kOk);
  EXPECT_EQ(buf.text().size(), kMaxFileBytes);
  // A command line longer than the bound is kept to its first bytes.
  HostTree::Process p;
  p.pid = 42;
  tree.WriteProcess(p);
  tree.Write("proc/42/cmdline", std::string(100000, 'a'));
  PidCmdlineReader cmd(tree.proc());
  ASSERT_EQ(cmd.Read(42), ReadStatus::kOk);
  EXPECT_LE(cmd.data().size(), kMaxCmdlineBytes);
  EXPECT_GT(cmd.data().size(), 0u);
}

TEST(PidReadersTest, FixtureProcessToRecords) {
  HostTree tree;
  HostTree::Process p;
  p.pid = 321;
  p.comm = "worker) (x";
  p.ppid = 7;
  p.utime = 400;
  p.stime = 100;
  p.threads = 12;
  p.vm_rss_kb = 2048;
  p.rss_anon_kb = 1000;
  p.vm_swap_kb = 24;
  p.rchar = 5000;
  p.syscw = 9;
  p.fds = 5;
  tree.WriteProcess(p);
  PidStatReader stat(tree.proc());
  PidStatusReader status(tree.proc());
  PidIoReader io(tree.proc());
  PidCmdlineReader cmd(tree.proc());
  PidFdCounter fds(tree.proc());
  ASSERT_EQ(stat.Read(321), ReadStatus::kOk);
  EXPECT_EQ(stat.data().comm, "worker) (x");
  EXPECT_EQ(stat.data().utime, 400u);
  EXPECT_EQ(stat.data().num_threads, 12);
  ASSERT_EQ(status.Read(321), ReadStatus::kOk);
  EXPECT_EQ(status.data().vm_rss, 2048u * 1024);
  EXPECT_EQ(status.data().vm_swap, 24u * 1024);
  ASSERT_EQ(io.Read(321), ReadStatus::kOk);
  EXPECT_EQ(io.data().rchar, 5000u);
  EXPECT_EQ(io.data().syscw, 9u);
  ASSERT_EQ(cmd.Read(321), ReadStatus::kOk);
  EXPECT_EQ(cmd.data(), "/sbin/init --flag");
  uint64_t n = 0;
  ASSERT_EQ(fds.Read(321, n), ReadStatus::kOk);
  EXPECT_EQ(n, 5u);
  // A pid that is not there is gone, not an error.
  EXPECT_EQ(stat.Read(999), ReadStatus::kGone);
  EXPECT_EQ(fds.Read(999, n), ReadStatus::kGone);
}

TEST(ProcessScannerTest, ListsProcessesInPidOrderWithWhatCouldBeRead) {
  HostTree tree;
  struct Case {
    int32_t pid;
    std::string comm;
    bool kernel_thread;
  } cases[] = {
      {300, "php-fpm", false},
      {20, "kthreadd", true},
      {1, "init", false},
      {1000, "a\nb", false},
  };
  for (const Case& c : cases) {
    HostTree::Process p;
    p.pid = c.pid;
    p.comm = c.comm;
    p.kernel_thread = c.kernel_thread;
    tree.WriteProcess(p);
  }
  // Missing io (a kernel without I/O accounting): still listed, io fields
  // zero and its bit clear.
  tree.Remove("proc/300/io");
  // A pid folder whose stat is gone (ended between listing and reading).
  tree.Mkdir("proc/555");
  // Ended after its stat was read: status missing (every process has one).
  HostTree::Process vanishing;
  vanishing.pid = 777;
  tree.WriteProcess(vanishing);
  tree.Remove("proc/777/status");
  // Not a process.
  tree.Write("proc/self/stat", "x");
  tree.Write("proc/stat", "cpu 1 1 1 1\n");

  ProcessScanner scanner(tree.proc());
  const uint32_t all = kPidStat | kPidStatus | kPidIo | kPidCmdline | kPidFdCount;
  ASSERT_EQ(scanner.Scan(all, false), ReadStatus::kOk);
  auto procs = scanner.processes();
  ASSERT_EQ(procs.size(), 4u);
  EXPECT_EQ(procs[0].stat.pid, 1);
  EXPECT_EQ(procs[1].stat.pid, 20);
  EXPECT_TRUE(procs[1].stat.IsKernelThread());
  EXPECT_EQ(procs[1].cmdline, "");
  EXPECT_EQ(procs[2].stat.pid, 300);
  EXPECT_EQ(procs[2].read & kPidIo, 0u);
  EXPECT_EQ(procs[2].io.rchar, 0u);
  EXPECT_NE(procs[2].read & kPidStatus, 0u);
  EXPECT_EQ(procs[3].stat.comm, "a\nb");
  EXPECT_EQ(procs[3].fd_count, 3u);
  EXPECT_EQ(scanner.pids().size(), 6u);  // 1 20 300 555 777 1000

  ASSERT_EQ(scanner.Scan(kPidStat, true), ReadStatus::kOk);
  procs = scanner.processes();
  ASSERT_EQ(procs.size(), 4u);  // 777 has all it needs now; the kernel thread is left out
  EXPECT_EQ(procs[1].stat.pid, 300);
  EXPECT_EQ(procs[2].stat.pid, 777);
}

TEST(ProcessScannerTest, OpensAtMostFivePerProcess) {
  HostTree tree;
  for (int32_t pid = 1; pid <= 50; ++pid) {
    HostTree::Process p;
    p.pid = pid;
    tree.WriteProcess(p);
  }
  ProcessScanner scanner(tree.proc());
  const uint32_t all = kPidStat | kPidStatus | kPidIo | kPidCmdline | kPidFdCount;
  const uint64_t before = OpenCount();
  ASSERT_EQ(scanner.Scan(all, true), ReadStatus::kOk);
  EXPECT_EQ(scanner.processes().size(), 50u);
  EXPECT_LE(OpenCount() - before, 1u + 5u * 50u);
}

TEST(ProcessScannerTest, MissingRootIsAnError) {
  ProcessScanner scanner("/nonexistent/vondle/proc");
  EXPECT_EQ(scanner.Scan(kPidStat, false), ReadStatus::kError);
  EXPECT_TRUE(scanner.processes().empty());
}

TEST(SysReadersTest, BlockDevicesWithADeviceAndLinkSpeeds) {
  HostTree tree;
  tree.Symlink("../../devices/pci0000:00/0000:00:1f.2/ata1", "sys/block/sda/device");
  tree.Symlink("../../devices/nvme0", "sys/block/nvme0n1/device");
  tree.Mkdir("sys/block/loop0");
  tree.Mkdir("sys/block/dm-0");
  BlockDevicesReader block(tree.sys());
  ASSERT_EQ(block.Read(), ReadStatus::kOk);
  std::vector<std::string> names;
  for (const BlockDevice& d : block.data()) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nvme0n1", "sda"}));

  tree.Write("sys/class/net/eth0/speed", "1000\n");
  tree.Write("sys/class/net/veth1/speed", "-1\n");
  NetSpeedReader speed(tree.sys());
  int64_t mbits = 0;
  ASSERT_EQ(speed.Read("eth0", mbits), ReadStatus::kOk);
  EXPECT_EQ(mbits, 1000);
  ASSERT_EQ(speed.Read("veth1", mbits), ReadStatus::kOk);
  EXPECT_EQ(mbits, -1);
  EXPECT_EQ(speed.Read("wlan9", mbits), ReadStatus::kGone);
  EXPECT_EQ(speed.Read("../../etc", mbits), ReadStatus::kError);
  // Speeds no link has: the bandwidth counter multiplies by 10^6, which
  // would overflow a 64-bit count.
  for (const char* text : {"9223372036854775807\n", "10000000000000\n", "-5\n"}) {
    SCOPED_TRACE(text);
    tree.Write("sys/class/net/bad0/speed", text);
    EXPECT_EQ(speed.Read("bad0", mbits), ReadStatus::kError);
    EXPECT_EQ(mbits, -1);
  }
}

}  // namespace
}  // namespace vondle::procfs
