/*
 * Lays out the /proc and /sys text of one small host and points a PerfData at it. The constructor
 * sets up the fake system calls, builds the PerfData and writes the files both readings share.
 * WriteA then fills in the counters and the process folders, and WriteB moves the clock and
 * replaces the counter files. A test takes a reading after each, in that order, since rates come
 * from the difference between them.
 */
#include "tests/support/app/perf_fixture.h"

namespace vondle::perfquery {

using testsupport::CpuFields;
using testsupport::HostTree;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

PerfFixture::PerfFixture() {
  os->cpus = 2;
  // The paths match the mount points in mountinfo below; an unlisted path would fail with ENOENT.
  // This gives 25% free on the root and 50% on /data.
  os->SetSpace("/", 100 * kGiB, 25 * kGiB);
  os->SetSpace("/data", 10 * kGiB, 5 * kGiB);
  PerfData::Options o;
  o.roots = tree.roots();
  o.os = os;
  // A borrowed pointer: clock is declared before pdh, so it is destroyed after it.
  o.clock = &clock;
  o.statvfs_limit = std::chrono::milliseconds(500);
  pdh = std::make_unique<PerfData>(std::move(o));
  WriteCommon();
}

void PerfFixture::WriteCommon() {
  // Device numbers 8:1 and 8:17 tie the two disk mounts to the sda1 and sdb1 rows of diskstats.
  tree.Write("proc/self/mountinfo",
             "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "23 22 0:5 / /proc rw - proc proc rw\n"
             "24 22 8:17 / /data rw - xfs /dev/sdb1 rw\n");
  // In sysfs a device link marks a disk backed by hardware; loop0 gets a bare folder instead. The
  // link target is not created here.
  tree.Symlink("../../devices/pci/ata1", "sys/block/sda/device");
  tree.Symlink("../../devices/pci/ata2", "sys/block/sdb/device");
  tree.Mkdir("sys/block/loop0");
  tree.Write("sys/class/net/eth0/speed", "1000\n");
  tree.Write("sys/class/net/lo/speed", "-1\n");
  tree.Write("proc/loadavg", "0.10 0.20 0.30 5/321 999\n");
  tree.Write("proc/uptime", "5000.50 100.00\n");
  // Swap is 25% used here (524288 of 2097152) but 50% used in meminfo below, so a result shows
  // which file it came from.
  tree.Write("proc/swaps",
             "Filename\tType\tSize\tUsed\tPriority\n/swapfile\tfile\t2097152\t524288\t-2\n");
  tree.Write("proc/meminfo", testsupport::MeminfoText(8388608, 1048576, 2097152, 102400, 921600,
                                                      2097152, 1048576, 5242880));
}

void PerfFixture::WriteA() {
  tree.Write("proc/stat",
             testsupport::StatText({.user = 100, .system = 50, .idle = 800, .iowait = 50},
                                   {{.user = 50, .system = 25, .idle = 400, .iowait = 25},
                                    {.user = 50, .system = 25, .idle = 400, .iowait = 25}},
                                   1000, 5000, 3));
  tree.Write("proc/vmstat", "pgfault 1000\npgmajfault 1\npswpin 10\npswpout 20\n");
  tree.Write("proc/diskstats",
             "   8       0 sda 100 0 1000 500 50 0 800 300 0 1000 2000\n"
             "   8       1 sda1 10 0 100 50 5 0 80 30 0 100 200\n"
             "   8      16 sdb 0 0 0 0 0 0 0 0 0 0 0\n"
             "   8      17 sdb1 0 0 0 0 0 0 0 0 0 0 0\n"
             "   7       0 loop0 1 0 2 0 0 0 0 0 0 0 0\n");
  tree.Write("proc/net/dev",
             "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
             "    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
             "  eth0: 1000 10 1 2 0 0 0 0 500 5 0 0 0 0 0 0\n");
  HostTree::Process init{.pid = 1, .comm = "systemd"};
  tree.WriteProcess(init);
  HostTree::Process kthread{.pid = 2, .comm = "kthreadd"};
  kthread.kernel_thread = true;
  tree.WriteProcess(kthread);
  HostTree::Process php{.pid = 100, .comm = "php-fpm", .ppid = 1};
  php.utime = 100;
  php.stime = 50;
  php.minflt = 10;
  php.majflt = 1;
  // At 100 ticks a second this is 1000 s after boot; with an uptime of 5000.50 s the process is
  // 4000.5 s old.
  php.starttime = 100000;
  php.vm_rss_kb = 2048;
  php.rss_anon_kb = 1000;
  php.vm_swap_kb = 24;
  php.rchar = 1000;
  php.syscr = 10;
  php.fds = 5;
  tree.WriteProcess(php);
  HostTree::Process php2{.pid = 200, .comm = "php-fpm", .ppid = 100};
  tree.WriteProcess(php2);
  HostTree::Process odd{.pid = 300, .comm = "a/b#c"};
  tree.WriteProcess(odd);
}

void PerfFixture::WriteB() {
  clock.Advance(1000);
  // The total line gains 1000 ticks without guest, 100 of them user, hence 10%. The first
  // processor gains 100 ticks and the second none, which exercises a zero interval.
  tree.Write("proc/stat",
             testsupport::StatText({.user = 200,
                                    .system = 100,
                                    .idle = 1500,
                                    .iowait = 100,
                                    .irq = 60,
                                    .softirq = 40,
                                    .guest = 500},
                                   {{.user = 80, .system = 35, .idle = 460, .iowait = 25},
                                    {.user = 50, .system = 25, .idle = 400, .iowait = 25}},
                                   3000, 5500, 5));
  tree.Write("proc/vmstat", "pgfault 3000\npgmajfault 2\npswpin 14\npswpout 26\n");
  // For sda, 50 more reads took 100 ms, so 2 ms each; 20 more writes took 400 ms, so 20 ms each.
  // Busy time grows by 400 ms, or 40% of the second.
  tree.Write("proc/diskstats",
             "   8       0 sda 150 0 3000 600 70 0 1800 700 4 1400 4500\n"
             "   8       1 sda1 30 0 300 60 5 0 80 30 1 150 300\n"
             "   8      16 sdb 0 0 0 0 0 0 0 0 0 0 0\n"
             "   8      17 sdb1 0 0 0 0 0 0 0 0 0 0 0\n"
             "   7       0 loop0 1 0 2 0 0 0 0 0 0 0 0\n");
  tree.Write("proc/net/dev",
             "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
             "    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
             "  eth0: 11000 40 3 4 0 0 0 0 2500 15 5 6 0 0 0 0\n");
  // Just pid 100 is rewritten, so the other processes show no change. Its CPU time goes from 150
  // to 200 ticks, half of one processor; the start time stays the same, marking it as the same
  // process.
  HostTree::Process php{.pid = 100, .comm = "php-fpm", .ppid = 1};
  php.utime = 130;
  php.stime = 70;
  php.minflt = 60;
  php.majflt = 6;
  php.starttime = 100000;
  php.vm_rss_kb = 2048;
  php.rss_anon_kb = 1000;
  php.vm_swap_kb = 24;
  php.rchar = 5000;
  php.syscr = 30;
  php.fds = 5;
  tree.WriteProcess(php);
}

}  // namespace vondle::perfquery
