/*
 * Runs the procfs text parsers on short literal texts and compares the records they fill with
 * values worked out by hand. No file is opened: a text goes in, the parser returns whether it was
 * usable, and the test then reads the out parameter. Several tests pass one record to a second
 * parse, which shows that values from the earlier text do not linger. Table cases differ in one
 * oddity of the format at a time, such as a bracket in a name or an escape cut short.
 */
#include "platform/procfs/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vondle::procfs {
namespace {

// A stat line with the given comm and otherwise fixed fields.
std::string StatLine(std::string_view comm, uint64_t flags = 4194560) {
  // The numbers are mostly distinct so that a parser off by one field fails. After the state come
  // ppid 17, then past the flags minflt 11 and majflt 3, utime 250 and stime 70, num_threads 9,
  // starttime 123456, vsize 8192000 and rss 300. The tests below repeat these values, so change
  // both together.
  return "4242 (" + std::string(comm) + ") R 17 4242 4242 0 -1 " + std::to_string(flags) +
         " 11 0 3 0 250 70 0 0 20 0 9 0 123456 8192000 300 18446744073709551615 1 1 0 0 0 0 0 "
         "0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ParsePidStatTest, NameIsBetweenFirstOpenAndLastClose) {
  struct Case {
    std::string comm;
  } cases[] = {
      {"bash"},       {") ("},  // would end a naive parse at the first ")"
      {"a) (b) S 1"},           // looks like following fields
      {"web#1"},      {"php/fpm"}, {"line\nbreak"}, {""}, {"(((("},
  };
  // A comm may hold blanks, brackets and newlines, so the line cannot simply be split at blanks.
  // With "a) (b) S 1" the text reads "4242 (a) (b) S 1) R 17": cutting at the first ")" would give
  // the name "a", while the last ")" gives the whole name and the state R. No field after the name
  // contains a bracket, so the last one is unambiguous.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm);
    // Declared inside the loop, so a field the parser forgot cannot pass with the value of the
    // case before.
    PidStat st;
    // The line is a temporary that is destroyed at the end of this statement, so st.comm has to
    // own its bytes by the time it is compared below.
    ASSERT_TRUE(ParsePidStat(StatLine(c.comm), st));
    EXPECT_EQ(st.pid, 4242);
    EXPECT_EQ(st.comm, c.comm);
    EXPECT_EQ(st.state, 'R');
    EXPECT_EQ(st.ppid, 17);
    EXPECT_EQ(st.minflt, 11u);
    EXPECT_EQ(st.majflt, 3u);
    EXPECT_EQ(st.utime, 250u);
    EXPECT_EQ(st.stime, 70u);
    EXPECT_EQ(st.num_threads, 9);
    EXPECT_EQ(st.starttime, 123456u);
    EXPECT_EQ(st.vsize, 8192000u);
    EXPECT_EQ(st.rss, 300u);
    EXPECT_FALSE(st.IsKernelThread());
  }
}

TEST(ParsePidStatTest, KernelThreadFlag) {
  PidStat st;
  ASSERT_TRUE(ParsePidStat(StatLine("kworker/0:1", 0x04208040), st));
  EXPECT_TRUE(st.IsKernelThread());
}

TEST(ParsePidStatTest, TruncatedTextsAreRejected) {
  const std::string full = StatLine("x");
  PidStat st;
  // Every prefix that ends before the rss field fails cleanly.
  const size_t rss_end = full.find(" 18446744073709551615");
  // rss_end is the index just after "300", so the longest prefix tried ends with the vsize digits.
  // The loop stops there because a text cut inside the rss digits, such as "30", still reads as a
  // valid number and cannot be told from a whole field.
  for (size_t n = 0; n < rss_end - 3; ++n) {
    EXPECT_FALSE(ParsePidStat(std::string_view(full).substr(0, n), st)) << n;
  }
  // The uncut line must pass, which ties the failures above to the cut and not to some other fault
  // in the text.
  EXPECT_TRUE(ParsePidStat(full, st));
}

TEST(ParseStatTest, CpuLinesAndCounters) {
  const std::string text =
      "cpu  10 2 30 400 5 6 7 8 9 1\n"
      "cpu0 5 1 15 200 2 3 3 4 4 0\n"
      "cpu2 5 1 15 200 3 3 4 4 5 1\n"
      "cpufreq 1 2\n"
      "intr 9999 1 2 3\n"
      "ctxt 777\n"
      "btime 1700000000\n"
      "processes 321\n"
      "procs_running 6\n"
      "procs_blocked 1\n";
  StatData d;
  // The text has no cpu1, as when a processor is offline, so the id has to come from the digits in
  // the name and not from the row's position. The "cpufreq" line starts with the same letters but
  // must not add a row.
  ASSERT_TRUE(ParseStat(text, d));
  EXPECT_EQ(d.cpu.user, 10u);
  EXPECT_EQ(d.cpu.guest_nice, 1u);
  // The sum is 468. Linux already counts guest time in user and guest_nice in nice, so adding the
  // last two columns (9 and 1) would count them twice.
  EXPECT_EQ(d.cpu.Total(), 10u + 2 + 30 + 400 + 5 + 6 + 7 + 8);  // guest excluded
  ASSERT_EQ(d.cpus.size(), 2u);
  EXPECT_EQ(d.cpus[0].id, 0);
  EXPECT_EQ(d.cpus[1].id, 2);
  EXPECT_EQ(d.cpus[1].times.iowait, 3u);
  EXPECT_EQ(d.intr, 9999u);
  EXPECT_EQ(d.ctxt, 777u);
  EXPECT_EQ(d.procs_running, 6u);
  EXPECT_EQ(d.processes, 321u);
  // Counters alone are not enough: without a cpu line the parse fails, even though d still holds
  // good data from the call before.
  EXPECT_FALSE(ParseStat("intr 1\nctxt 2\n", d));
  EXPECT_FALSE(ParseStat("", d));
}

TEST(ParseMeminfoTest, BytesAndFallback) {
  MeminfoData m;
  ASSERT_TRUE(
      ParseMeminfo("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
                   "Buffers:          10 kB\nCached:          200 kB\nSwapTotal:       500 kB\n"
                   "SwapFree:        400 kB\nCommitted_AS:    700 kB\nHugePages_Total:   0\n",
                   m));
  // The kB of these lines means 1024 bytes, and the record holds bytes, so 1000 kB becomes
  // 1024000.
  EXPECT_EQ(m.mem_total, 1000u * 1024);
  EXPECT_EQ(m.mem_available, 600u * 1024);
  EXPECT_EQ(m.committed_as, 700u * 1024);
  EXPECT_TRUE(m.has_mem_available);
  // Kernels without MemAvailable: free + cached + buffers.
  ASSERT_TRUE(
      ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\n", m));
  // m still had the flag set from the first text, so the parser has to clear it itself.
  EXPECT_FALSE(m.has_mem_available);
  // 100 free + 200 cached + 10 buffers = 310 kB.
  EXPECT_EQ(m.mem_available, 310u * 1024);
  // MemFree without MemTotal is refused.
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n", m));
}

TEST(ParseSmallFilesTest, LoadavgUptimeVmstatStatmIo) {
  LoadavgData l;
  // The fourth field packs two counts around a slash: "3/812" is 3 running out of 812 in total.
  ASSERT_TRUE(ParseLoadavg("0.50 1.25 2.00 3/812 99999\n", l));
  EXPECT_DOUBLE_EQ(l.load5, 1.25);
  EXPECT_EQ(l.running, 3u);
  EXPECT_EQ(l.total, 812u);
  EXPECT_EQ(l.last_pid, 99999u);
  EXPECT_FALSE(ParseLoadavg("0.5 1.0\n", l));

  UptimeData u;
  ASSERT_TRUE(ParseUptime("12345.67 9999.01\n", u));
  EXPECT_DOUBLE_EQ(u.uptime, 12345.67);

  VmstatData v;
  ASSERT_TRUE(ParseVmstat("nr_free_pages 5\npgfault 100\npgmajfault 7\npswpin 3\npswpout 4\n", v));
  EXPECT_EQ(v.pgfault, 100u);
  EXPECT_EQ(v.pswpout, 4u);

  PidStatm sm;
  // The fields go by position: resident is the second and data the sixth. They are page counts and
  // come back as they stand, unlike the kB values of the status and meminfo texts.
  ASSERT_TRUE(ParsePidStatm("100 50 10 5 0 40 0\n", sm));
  EXPECT_EQ(sm.resident, 50u);
  EXPECT_EQ(sm.data, 40u);

  PidIo io;
  // The text stops at read_bytes, so lines missing at the end do not fail the parse.
  ASSERT_TRUE(ParsePidIo("rchar: 10\nwchar: 20\nsyscr: 3\nsyscw: 4\nread_bytes: 5\n", io));
  EXPECT_EQ(io.wchar, 20u);
  EXPECT_EQ(io.syscw, 4u);
}

TEST(ParsePidStatusTest, MemoryLinesAndKernelThreads) {
  PidStatus s;
  ASSERT_TRUE(ParsePidStatus(
      "Name:\tnginx\nPPid:\t1\nUid:\t33\t34\t33\t33\nVmSize:\t  2000 kB\nVmHWM:\t 300 kB\n"
      "VmRSS:\t 250 kB\nRssAnon:\t 100 kB\nVmSwap:\t 8 kB\nThreads:\t4\n",
      s));
  EXPECT_EQ(s.name, "nginx");
  // The Uid line lists the real, effective, saved and filesystem ids in that order; 33 is the real
  // one and 34 the effective one.
  EXPECT_EQ(s.uid, 33u);
  EXPECT_EQ(s.euid, 34u);
  EXPECT_EQ(s.vm_rss, 250u * 1024);
  EXPECT_EQ(s.rss_anon + s.vm_swap, 108u * 1024);
  EXPECT_EQ(s.threads, 4);
  // A kernel thread has no Vm lines. As s is reused, vm_rss must drop from 250 kB to 0 here, or a
  // reader that keeps one record would report the memory of the process it read before.
  ASSERT_TRUE(ParsePidStatus("Name:\tkthreadd\nPPid:\t0\nThreads:\t1\n", s));
  EXPECT_EQ(s.vm_rss, 0u);
}

TEST(ParseCmdlineTest, NulsBecomeBlanks) {
  std::string out;
  // The explicit length is needed because a view built from the bare literal would end at the
  // first NUL. 23 also covers the literal's own terminator, so the view ends in two NULs: both are
  // dropped, while those between arguments become one blank each.
  ParseCmdline(std::string_view("/usr/bin/php\0-f\0x.php\0", 23), out);
  EXPECT_EQ(out, "/usr/bin/php -f x.php");
  // out still holds the previous command line, so an empty input has to clear it.
  ParseCmdline("", out);
  EXPECT_EQ(out, "");
}

TEST(ParseMountinfoTest, FieldsEscapesAndOptionalFields) {
  RowBuffer<MountRow> rows;
  // The number of optional fields before the lone "-" varies: one, two and none in the first three
  // lines. The type and source can therefore only be found from that separator, not from a fixed
  // column. The last two lines have no separator and are skipped without failing the whole text.
  ASSERT_TRUE(ParseMountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "30 22 0:27 / /mnt/my\\040disk rw master:3 shared:9 - nfs4 srv:/export\\040a rw\n"
      "31 22 0:5 / /proc rw - proc proc rw\n"
      "broken line\n"
      "32 22 8:2 / /no/separator rw ext4 /dev/sda2\n",
      rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].major, 8u);
  EXPECT_EQ(rows[0].minor, 1u);
  EXPECT_EQ(rows[0].fstype, "ext4");
  EXPECT_EQ(rows[0].source, "/dev/sda1");
  EXPECT_EQ(rows[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(rows[1].source, "srv:/export a");
  EXPECT_EQ(rows[1].fstype, "nfs4");
  EXPECT_EQ(rows[2].mount_point, "/proc");
}

TEST(ParseUnescapeTest, OctalEscapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\\040b", "a b"},
      {"tab\\011", "tab\t"},
      {"back\\134slash", "back\\slash"},
      {"short\\04", "short\\04"},  // incomplete escape kept
      {"\\", "\\"},
      {"\\999", "\\999"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Three octal digits make one byte: \040 is 4 * 8 = 32, a blank, and \134 is 64 + 24 + 4 = 92,
    // the backslash itself. Too few digits, or digits above 7, leave the text untouched.
    AppendUnescaped(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(ParseDiskstatsTest, RowsWithEnoughFields) {
  RowBuffer<DiskstatsRow> rows;
  // Eleven counters after the name make a row. sda1 has exactly that many, sda has four more that
  // are ignored, and loop0 with two is left out.
  ASSERT_TRUE(
      ParseDiskstats("   8       0 sda 100 1 2000 50 200 2 4000 80 3 120 140 0 0 0 0\n"
                     "   8       1 sda1 10 0 20 5 20 0 40 8 0 12 14\n"
                     "   7       0 loop0 1 2\n",
                     rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "sda");
  EXPECT_EQ(rows[0].sectors_written, 4000u);
  EXPECT_EQ(rows[0].in_flight, 3u);
  EXPECT_EQ(rows[0].io_ticks, 120u);
  EXPECT_EQ(rows[0].weighted_ms, 140u);
  EXPECT_EQ(rows[1].minor, 1u);
}

TEST(ParseNetDevTest, HeadingsSkippedAndNamesTrimmed) {
  RowBuffer<NetDevRow> rows;
  // The name ends at the colon, which may touch the first number as in "eth0:9000". Eight receive
  // columns come first, so the transmit side starts at the ninth: tx_errs is the eleventh number
  // and tx_drop the twelfth.
  ASSERT_TRUE(ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 100 2 0 0 0 0 0 0 100 2 0 0 0 0 0 0\n"
      "  eth0:9000 90 1 2 0 0 0 5 8000 80 3 4 0 0 0 0\n",
      rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, "eth0");
  EXPECT_EQ(rows[1].rx_bytes, 9000u);
  EXPECT_EQ(rows[1].rx_drop, 2u);
  EXPECT_EQ(rows[1].tx_errs, 3u);
  EXPECT_EQ(rows[1].tx_drop, 4u);
}

TEST(ParseSwapsTest, SizesInBytes) {
  RowBuffer<SwapRow> rows;
  // Size and Used are in units of 1024 bytes, and the file name carries the same octal escapes as
  // a mount path. The heading line yields no row.
  ASSERT_TRUE(
      ParseSwaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                 "/swap\\040file\tfile\t\t1024\t\t256\t\t-2\n",
                 rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filename, "/swap file");
  EXPECT_EQ(rows[0].size, 1024u * 1024);
  EXPECT_EQ(rows[0].used, 256u * 1024);
  EXPECT_EQ(rows[0].priority, -2);
}

TEST(ParseCpuinfoTest, ModelNamePerProcessor) {
  RowBuffer<CpuinfoEntry> rows;
  // An empty line parts the processors, but the last block ends with the text and must still give
  // a row. That block also has no MHz line.
  ASSERT_TRUE(ParseCpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.00GHz\n"
      "cpu MHz\t\t: 2000.000\ncpu cores\t: 2\n\nprocessor\t: 1\nmodel name\t: Test CPU @ "
      "2.00GHz\n",
      rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].model_name, "Test CPU @ 2.00GHz");
  EXPECT_DOUBLE_EQ(rows[0].mhz, 2000.0);
  EXPECT_EQ(rows[1].processor, 1);
}

TEST(InstanceNameTest, KernelTextsBecomeSafeInstanceNames) {
  struct Case {
    std::string_view in, want, mount_want;
  } cases[] = {
      {"bash", "bash", "bash"},
      {"a) (b", "a] [b", "a] [b"},
      {"web#1", "web_1", "web_1"},
      {"php/fpm", "php_fpm", "php/fpm"},
      {"back\\slash", "back_slash", "back_slash"},
      {"new\nline\x7f\x01", "newline", "newline"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Round brackets turn into square ones, while "#", "/" and the backslash become "_"; the mount
  // form differs only in keeping "/". Control bytes, 0x7f among them, vanish, and bytes from 0x80
  // up stay so that UTF-8 names survive.
  for (const Case& c : cases) {
    std::string a, b;
    AppendInstanceName(c.in, a);
    AppendMountInstanceName(c.in, b);
    EXPECT_EQ(a, c.want) << c.in;
    EXPECT_EQ(b, c.mount_want) << c.in;
  }
}

}  // namespace
}  // namespace vondle::procfs
