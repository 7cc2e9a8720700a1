/*
 * Checks the process, disk and host figures that Facade reads from a made-up /proc tree.
 * SysFixture gets the tree, the clock and the metrics sources from ProcessFixture and gives Facade
 * callbacks for the application type and for the device of a path. Tests write process files,
 * query, then change files or move the clock and query again, as CPU shares come from the
 * difference between two samples. Start comes before the queries, except where a failing query is
 * wanted without it. ProcessCache carries matched and known pids from call to call, which the
 * tests check by counting opened files.
 */
#include "app/util/sys/sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/procfs/file_io.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::sys {
namespace {

using ::testing::HasSubstr;
using testsupport::HostTree;
using testsupport::ProcessFixture;

// The pid passed to Facade as its own; WriteApp writes a process under it, from which the self_
// figures are read.
constexpr int32_t kSelf = 99;

// The kernel's view of paths for the disk lookup: symbolic links and the
// mounts with their devices (a bind mount shows its source's device).
struct FakeNamespace {
  std::map<std::string, std::string> links;
  std::map<std::string, uint64_t> mounts;

  // Rewrites the path through the links, then takes the device of the longest mount point above
  // it. With the disk test's data, /home/me/app becomes /data/home/me/app and gets the device of
  // /data rather than that of /. Empty and relative paths have no device.
  std::optional<uint64_t> Device(std::string path) const {
    if (path.empty() || path[0] != '/') return std::nullopt;
    for (const auto& [from, to] : links) {
      // The added slash limits a match to whole path parts, so a link /home/me leaves /home/me2
      // alone. Links are applied in map order, each to the result of the one before.
      if (path == from || path.rfind(from + "/", 0) == 0) path = to + path.substr(from.size());
    }
    std::optional<uint64_t> dev;
    size_t best = 0;
    for (const auto& [mp, d] : mounts) {
      const bool under = mp == "/" || path == mp || path.rfind(mp + "/", 0) == 0;
      if (under && mp.size() >= best) {
        best = mp.size();
        dev = d;
      }
    }
    return dev;
  }
};

struct SysFixture : ProcessFixture {
  std::atomic<int32_t> app_type{7};
  FakeNamespace ns;
  // Declared last so that it is destroyed first: its callbacks read app_type and ns, and it holds
  // plain pointers to the metrics and the facility.
  std::unique_ptr<Facade> facade;

  SysFixture() {
    Facade::Options o;
    o.metrics = m.get();
    o.facility = facility.get();
    // Read at each call, so a test can change app_type after the facade is built. The callbacks
    // capture this, so the fixture must stay at its address.
    o.app_type = [this] { return app_type.load(); };
    o.self_pid = kSelf;
    o.path_device = [this](const std::string& p) { return ns.Device(p); };
    facade = std::make_unique<Facade>(std::move(o));
  }

  // Writes five processes: two that match php-cgi, the agent itself and two nginx that are known
  // but never match. Times are in ticks of 10 ms, so pid 10 has 200 + 100 ticks, or 3000 ms, and
  // pid 11 has 500 ms.
  void WriteApp() {
    // The explicit length keeps the closing NUL, which ends each argument in /proc's cmdline; a
    // bare literal would lose it.
    HostTree::Process a = Proc(10, "php-cgi", std::string("php-cgi\0", 8));
    a.utime = 200;
    a.stime = 100;
    a.vm_rss_kb = 1024;
    HostTree::Process b = Proc(11, "php-cgi", std::string("php-cgi\0", 8));
    b.utime = 50;
    b.vm_rss_kb = 2048;
    HostTree::Process self = Proc(kSelf, "vondle", std::string("/opt/vondle/vondle\0", 19));
    self.utime = 1000;
    self.vm_rss_kb = 512;
    for (const auto* p : {&a, &b, &self}) tree.WriteProcess(*p);
    tree.WriteProcess(Proc(12, "nginx", std::string("nginx\0", 6)));
    tree.WriteProcess(Proc(13, "nginx", std::string("nginx\0", 6)));
  }
};

// A missing key reads as 0, so tests that must tell a missing figure from a zero one look at
// count() or empty() instead.
double Get(const ProcessFigures& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : it->second;
}

// cmd1 is trimmed and compared with the name as given, case included. For type 2 and a cmd1 of
// exactly MainThread, the first space-separated word of cmd2 is taken and its last path part
// compared, with either slash as separator: "/usr/bin/node app.js" gives node.
TEST(IsMatchProcessTest, Table) {
  struct Case {
    std::string_view cmd1, cmd2, name;
    int32_t app_type;
    bool want;
  };
  const Case cases[] = {
      {"w3wp.exe", "", "w3wp.exe", 7, true},
      {"  w3wp.exe \t", "", "w3wp.exe", 7, true},
      {"w3wp.exe", "", "W3WP.EXE", 7, false},  // case counts on this side
      {"w3wp.exe", "", " w3wp.exe", 7, false},
      {"w3wp", "", "w3wp.exe", 7, false},
      {"MainThread", "/usr/bin/node app.js", "node", 2, true},
      {"MainThread", "/usr/bin/node app.js", "node", 7, false},  // type 2 only
      {"MainThread", "node app.js --port 80", "node", 2, true},
      {"MainThread", "C:\\nodejs\\node app.js", "node", 2, true},
      {"MainThread", "/usr/bin/nodejs app.js", "node", 2, false},
      {"MainThread", " /usr/bin/node app.js", "node", 2, false},  // first part empty
      {" MainThread", "/usr/bin/node app.js", "node", 2, false},  // exactly MainThread
      {"MainThread", "/usr/bin/node", "node", 2, true},
      {"MainThread", "", "node", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMatchProcess(c.cmd1, c.cmd2, c.name, c.app_type), c.want)
        << "'" << c.cmd1 << "' '" << c.cmd2 << "' '" << c.name << "' type " << c.app_type;
  }
}

// The same process found, or not, by each side: exact on the osinfo side,
// trimmed and case-insensitive on the facility side.
TEST(MatchSidesTest, Table) {
  struct Case {
    std::string comm, name;
    // osinfo is the result of InitFromOsinfo, which trims the process name but heeds case.
    // facility is that of InitFromPsutil and GetProcessInfoPsutil, and exact that of
    // FindPIDsByName, which does not trim. " w3wp.exe " is therefore found by the first two and
    // not by the third.
    bool osinfo, facility, exact;
  };
  const Case cases[] = {
      {"w3wp.exe", "w3wp.exe", true, true, true},   {" w3wp.exe ", "w3wp.exe", true, true, false},
      {"w3wp.exe", "W3WP.EXE", false, true, false}, {" W3wp.exe", "w3wp.EXE", false, true, false},
      {"w3wp.exe", "w3wp", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm + " / " + c.name);
    SysFixture f;
    f.Start();
    f.tree.WriteProcess(ProcessFixture::Proc(20, c.comm, std::string("w3wp.exe\0", 9)));
    // A second process that never matches shows that SizeAll counts the whole listing, whether or
    // not pid 20 matched.
    f.tree.WriteProcess(ProcessFixture::Proc(21, "other", std::string("other\0", 6)));
    ProcessCache by_osinfo(f.facade.get());
    ASSERT_TRUE(by_osinfo.InitFromOsinfo(c.name));
    EXPECT_EQ(by_osinfo.IsMatched(20), c.osinfo);
    EXPECT_EQ(by_osinfo.SizeAll(), 2);
    ProcessCache by_facility(f.facade.get());
    ASSERT_TRUE(by_facility.InitFromPsutil(c.name));
    EXPECT_EQ(by_facility.IsMatched(20), c.facility);
    EXPECT_EQ(by_facility.Size(), c.facility ? 1 : 0);
    // Starts empty, so the match below has to come from GetProcessInfoPsutil itself and not from
    // an earlier Init call.
    ProcessCache fresh(f.facade.get());
    EXPECT_EQ(f.facade->GetProcessInfoPsutil(c.name, fresh).cpu->count(20), c.facility ? 1u : 0u);
    EXPECT_EQ(f.facade->FindPIDsByName(c.name).first.size(), c.exact ? 1u : 0u);
  }
}

TEST(MatchSidesTest, MainThreadWithItsCommandLine) {
  SysFixture f;
  f.app_type = 2;
  f.Start();
  HostTree::Process node =
      ProcessFixture::Proc(30, "MainThread", std::string("/usr/bin/node\0app.js\0", 21));
  f.tree.WriteProcess(node);
  // The native way has no command lines: no match.
  ProcessCache native(f.facade.get());
  ASSERT_TRUE(native.InitFromOsinfo("node"));
  EXPECT_FALSE(native.IsMatched(30));
  // The WMI way has them.
  f.fallback = true;
  ProcessCache wmi(f.facade.get());
  ASSERT_TRUE(wmi.InitFromOsinfo("node"));
  EXPECT_TRUE(wmi.IsMatched(30));
  // GetProcessInfo follows the same switch: with fallback still on, it finds the process through
  // its command line as well.
  EXPECT_EQ(f.facade->GetProcessInfo("node").cpu->count(30), 1u);
}

TEST(ProcessCacheTest, InitFromBothSourcesAndTheirFailures) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  ProcessCache a(f.facade.get());
  EXPECT_TRUE(a.InitFromOsinfo("php-cgi"));
  EXPECT_EQ(a.Size(), 2);
  // All five processes of WriteApp are known, though only two of them match.
  EXPECT_EQ(a.SizeAll(), 5);
  EXPECT_TRUE(a.IsMatched(10));
  EXPECT_TRUE(a.IsMatched(11));
  EXPECT_TRUE(a.IsKnown(12));
  EXPECT_FALSE(a.IsMatched(12));
  ProcessCache b(f.facade.get());
  EXPECT_TRUE(b.InitFromPsutil("PHP-CGI"));
  EXPECT_EQ(b.Size(), 2);
  EXPECT_EQ(b.SizeAll(), 5);

  // With the listing gone both ways of filling report failure, and the cache stays empty rather
  // than half filled.
  f.tree.Remove("proc");
  ProcessCache c(f.facade.get());
  EXPECT_FALSE(c.InitFromOsinfo("php-cgi"));
  EXPECT_FALSE(c.InitFromPsutil("php-cgi"));
  EXPECT_EQ(c.SizeAll(), 0);
}

TEST(ProcessCacheTest, RefreshForgetsEndedPids) {
  // No facade is needed here, since only the bookkeeping of pids is used and nothing is read from
  // /proc.
  ProcessCache c(nullptr);
  c.AddMatched(5);
  c.AddMatched(6);
  const int32_t all[] = {5, 7, 8};
  // The list is the full set of live pids. 5 is in it and stays matched, 6 is not and is dropped
  // from both sets, and 7 and 8 become known without being matched: one matched, three known.
  c.RefreshAllPids(all);
  EXPECT_TRUE(c.IsMatched(5));
  EXPECT_FALSE(c.IsMatched(6));
  EXPECT_EQ(c.Size(), 1);
  EXPECT_EQ(c.SizeAll(), 3);
  EXPECT_FALSE(c.IsKnown(6));
  // An empty list means that nothing is running, so both sets end up empty.
  c.RefreshAllPids({});
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.SizeAll(), 0);
}

TEST(GetProcessInfoPsutilTest, OpensOnlyMatchingNewAndOwnProcesses) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  ProcessCache cache(f.facade.get());
  // The cache is empty, so this call has to look at every process and sort it into matched or
  // merely known; later calls build on that.
  ProcessQuery q = f.facade->GetProcessInfoPsutil("php-cgi", cache);
  EXPECT_EQ(cache.Size(), 2);
  EXPECT_EQ(cache.SizeAll(), 5);
  EXPECT_DOUBLE_EQ(Get(q.figures, "heap_proc"), (1024.0 + 2048.0) * 1024);
  ASSERT_TRUE(q.cpu);
  // The map holds user and system time together in milliseconds for each matching pid; the agent's
  // own time is a separate figure.
  EXPECT_EQ(*q.cpu, (CpuTimeMap{{10, 3000.0}, {11, 500.0}}));
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_heap_proc"), 512.0 * 1024);
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_cpu_time"), 10000.0);
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_cpu_proc"), 0);  // the facility's first sample

  // Warm: the listing, the two matching processes and the agent's own.
  f.clock.Advance(2000);
  HostTree::Process self = ProcessFixture::Proc(kSelf, "vondle", std::string("vondle\0", 7));
  // 100 ticks more than before, which is 1 s of processor time.
  self.utime = 1100;
  self.vm_rss_kb = 512;
  f.tree.WriteProcess(self);
  // The counter only grows, so it is read right before the call and the difference taken right
  // after; file access in between would be counted too.
  uint64_t before = procfs::OpenCount();
  q = f.facade->GetProcessInfoPsutil("php-cgi", cache);
  // The two nginx processes are known not to match and are not opened again. That saving is the
  // purpose of the cache, and a further read for each process would break this count.
  EXPECT_EQ(procfs::OpenCount() - before, 1u + 2u + 1u);
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_cpu_proc"), 50.0);  // 1 s in 2 s
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_cpu_time"), 11000.0);

  // Pid 11 ends; pid 14 is new (opened once, not again).
  f.tree.Remove("proc/11");
  f.tree.WriteProcess(ProcessFixture::Proc(14, "nginx", std::string("nginx\0", 6)));
  before = procfs::OpenCount();
  q = f.facade->GetProcessInfoPsutil("php-cgi", cache);
  // The listing, pid 10, the new pid 14 and the agent itself. Pid 11 is gone from the listing and
  // costs nothing.
  EXPECT_EQ(procfs::OpenCount() - before, 1u + 1u + 1u + 1u);
  EXPECT_EQ(*q.cpu, (CpuTimeMap{{10, 3000.0}}));
  EXPECT_EQ(cache.Size(), 1);
  EXPECT_FALSE(cache.IsKnown(11));
  EXPECT_TRUE(cache.IsKnown(14));
  before = procfs::OpenCount();
  f.facade->GetProcessInfoPsutil("php-cgi", cache);
  // Pid 14 is now known as not matching, so the count falls by one.
  EXPECT_EQ(procfs::OpenCount() - before, 1u + 1u + 1u);

  // An empty name gives neither figures nor a CPU map, whereas a failed listing gives an empty
  // map.
  EXPECT_TRUE(f.facade->GetProcessInfoPsutil("", cache).figures.empty());
  EXPECT_FALSE(f.facade->GetProcessInfoPsutil("", cache).cpu);
}

TEST(GetProcessInfoPsutilTest, ListingFailure) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  ProcessCache cache(f.facade.get());
  f.facade->GetProcessInfoPsutil("php-cgi", cache);
  f.tree.Remove("proc");
  // Capturing starts after the first, successful call, so the text checked below comes from the
  // failing one.
  testsupport::StdoutCapture out;
  const ProcessQuery q = f.facade->GetProcessInfoPsutil("php-cgi", cache);
  EXPECT_TRUE(q.figures.empty());
  // The map is there but empty, so a caller has to look at its content and not just at its
  // presence.
  ASSERT_TRUE(q.cpu);
  EXPECT_TRUE(q.cpu->empty());
  EXPECT_EQ(cache.Size(), 2);  // the cache is left as it was
  EXPECT_THAT(out.Text(), HasSubstr("GetProcessInfoPsutil error open " + f.tree.proc() +
                                    ": no such file or directory"));
}

TEST(GetProcessInfoTest, FiguresOfTheOsinfoList) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  f.m->GetProcessPerfList();  // the first list (over the pause)
  f.clock.Advance(4000);
  // Rewrites pid 10 only. Pid 11 keeps its old times, so it adds memory to the sum but nothing to
  // the CPU share.
  HostTree::Process a = ProcessFixture::Proc(10, "php-cgi", std::string("php-cgi\0", 8));
  a.utime = 200 + 100;  // 1 s more in 5 s on 2 processors: 10 %
  a.stime = 100;
  a.vm_rss_kb = 1024;
  f.tree.WriteProcess(a);
  const ProcessQuery q = f.facade->GetProcessInfo("php-cgi");
  EXPECT_NEAR(Get(q.figures, "cpu_proc"), 10.0, 1e-4);
  EXPECT_DOUBLE_EQ(Get(q.figures, "heap_proc"), (1024.0 + 2048.0) * 1024);
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_heap_proc"), 512.0 * 1024);
  // The agent's own times are the same in both samples, which makes its share 0.
  EXPECT_DOUBLE_EQ(Get(q.figures, "self_cpu_proc"), 0);
  ASSERT_TRUE(q.cpu);
  EXPECT_EQ(*q.cpu, (CpuTimeMap{{10, 4000.0}, {11, 500.0}}));
  const ProcessQuery none = f.facade->GetProcessInfo("");
  EXPECT_TRUE(none.figures.empty());
  EXPECT_FALSE(none.cpu);
}

// The one-walk query against the two calls it stands for: the name check
// of FindPIDsByName (exact), the figures of GetProcessInfo (trimmed), the
// share over the host's processors, a process first seen counted with its
// memory and no share, and the failures.
TEST(FindProcessInfoByNameTest, OneWalkGivesBothAnswers) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  // The spaces are part of the process name. They set the exact check apart from the trimmed one
  // in the table below.
  f.tree.WriteProcess(ProcessFixture::Proc(40, " trimmed ", std::string("trimmed\0", 8)));
  NamedProcessQuery q = f.facade->FindProcessInfoByName("php-cgi");
  EXPECT_TRUE(q.running);
  EXPECT_DOUBLE_EQ(Get(q.info.figures, "cpu_proc"), 0);  // the facility's first sample
  EXPECT_DOUBLE_EQ(Get(q.info.figures, "heap_proc"), (1024.0 + 2048.0) * 1024);
  EXPECT_DOUBLE_EQ(Get(q.info.figures, "self_heap_proc"), 512.0 * 1024);
  ASSERT_TRUE(q.info.cpu);
  EXPECT_EQ(*q.info.cpu, (CpuTimeMap{{10, 3000.0}, {11, 500.0}}));

  // 1 s more in 5 s on 2 processors: 10 %; pid 14 is new.
  f.clock.Advance(5000);
  HostTree::Process a = ProcessFixture::Proc(10, "php-cgi", std::string("php-cgi\0", 8));
  a.utime = 200 + 100;
  a.stime = 100;
  a.vm_rss_kb = 1024;
  f.tree.WriteProcess(a);
  // Without an earlier sample there is no difference to take, so its 70 ticks appear in the CPU
  // map as 700 ms but leave the share at 10 %.
  HostTree::Process fresh = ProcessFixture::Proc(14, "php-cgi", std::string("php-cgi\0", 8));
  fresh.utime = 70;
  fresh.vm_rss_kb = 4096;
  f.tree.WriteProcess(fresh);
  q = f.facade->FindProcessInfoByName("php-cgi");
  EXPECT_TRUE(q.running);
  EXPECT_NEAR(Get(q.info.figures, "cpu_proc"), 10.0, 1e-9);
  EXPECT_DOUBLE_EQ(Get(q.info.figures, "heap_proc"), (1024.0 + 2048.0 + 4096.0) * 1024);
  ASSERT_TRUE(q.info.cpu);
  EXPECT_EQ(*q.info.cpu, (CpuTimeMap{{10, 4000.0}, {11, 500.0}, {14, 700.0}}));

  struct Case {
    std::string name;
    bool running;
    // Also the expected count of the heap_proc key. This works because each case matches at most
    // one process and a key is there once or not at all.
    size_t matched;
  };
  const Case cases[] = {
      {"trimmed", false, 1},   // figures on the trimmed name, the check exact
      {" trimmed ", true, 0},  // and the other way round
      {"PHP-CGI", false, 0},   // case counts on both
      {"ghost", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q = f.facade->FindProcessInfoByName(c.name);
    EXPECT_EQ(q.running, c.running);
    // running must agree with FindPIDsByName, which reports an error when no process has the name.
    EXPECT_EQ(q.running, !f.facade->FindPIDsByName(c.name).second);
    ASSERT_TRUE(q.info.cpu);
    EXPECT_EQ(q.info.cpu->size(), c.matched);
    EXPECT_EQ(q.info.figures.count("heap_proc"), c.matched);
  }
  q = f.facade->FindProcessInfoByName("");
  EXPECT_FALSE(q.running);
  EXPECT_TRUE(q.info.figures.empty());
  EXPECT_FALSE(q.info.cpu);

  f.tree.Remove("proc");
  // A failed listing leaves cpu unset, while a name that matches nothing gives an empty map, so a
  // caller can tell the two apart.
  q = f.facade->FindProcessInfoByName("php-cgi");
  EXPECT_FALSE(q.running);
  EXPECT_TRUE(q.info.figures.empty());
  EXPECT_FALSE(q.info.cpu);  // no sample, not an empty one
}

// A collector that died under a parent that does not reap it (the agent
// as a container's first process inherits it) stays in the list as a
// zombie: it is not running, so the watch starts it again.
TEST(FindProcessInfoByNameTest, ZombieIsNotRunning) {
  struct Case {
    const char* name;
    bool fallback;
  };
  const Case cases[] = {{"native", false}, {"processfallback", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysFixture f;
    f.Start();
    // An ended process has no command line left, so the text is empty, but its name is still
    // listed.
    HostTree::Process z = ProcessFixture::Proc(50, "collector", std::string());
    z.state = 'Z';
    f.tree.WriteProcess(z);
    f.fallback = c.fallback;
    EXPECT_FALSE(f.facade->FindProcessInfoByName("collector").running);
    EXPECT_TRUE(f.facade->FindPIDsByName("collector").second);
    // The same pid and name, now with a live state and a command line: both checks have to turn
    // round.
    z.state = 'S';
    z.cmdline = std::string("collector\0", 10);
    f.tree.WriteProcess(z);
    EXPECT_TRUE(f.facade->FindProcessInfoByName("collector").running);
    EXPECT_FALSE(f.facade->FindPIDsByName("collector").second);
  }
}

// Under processfallback the command lines match too: the two calls.
TEST(FindProcessInfoByNameTest, FallbackMatchesByCommandLine) {
  SysFixture f;
  f.app_type = 2;
  f.Start();
  f.tree.WriteProcess(
      ProcessFixture::Proc(30, "MainThread", std::string("/usr/bin/node\0app.js\0", 21)));
  // Without the fallback the map exists but lacks pid 30, as only the name MainThread is compared.
  EXPECT_FALSE(f.facade->FindProcessInfoByName("node").info.cpu->count(30));
  f.fallback = true;
  const NamedProcessQuery q = f.facade->FindProcessInfoByName("node");
  // The two answers may differ: running goes by the process name, the figures also by the command
  // line.
  EXPECT_FALSE(q.running);  // by name it is "MainThread"
  ASSERT_TRUE(q.info.cpu);
  EXPECT_EQ(q.info.cpu->count(30), 1u);
}

TEST(FindPIDsByNameTest, ErrorsAndALongName) {
  SysFixture f;
  f.Start();
  f.WriteApp();
  // Linux keeps only 15 characters of a process name, so the 20-character one appears cut. The
  // full name has to come from the last path part of the first argument.
  f.tree.WriteProcess(ProcessFixture::Proc(
      30, "abcdefghijklmno", std::string("/opt/app/abcdefghijklmnopqrst\0--x\0", 34)));
  auto [pids, err] = f.facade->FindPIDsByName("php-cgi");
  EXPECT_EQ(pids, (std::vector<int32_t>{10, 11}));
  EXPECT_FALSE(err);
  std::tie(pids, err) = f.facade->FindPIDsByName("ghost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no processes found with the name 'ghost'");
  EXPECT_TRUE(pids.empty());
  // Expects an error: the comparison with nullopt is true only when there is none. Case counts in
  // this lookup.
  EXPECT_FALSE(f.facade->FindPIDsByName("PHP-CGI").second == std::nullopt);

  // A 20-character name: found by all three, under its full name.
  const std::string name = "abcdefghijklmnopqrst";
  std::tie(pids, err) = f.facade->FindPIDsByName(name);
  EXPECT_EQ(pids, std::vector<int32_t>{30});
  EXPECT_EQ(f.facade->GetProcessInfo(name).cpu->count(30), 1u);
  ProcessCache cache(f.facade.get());
  EXPECT_EQ(f.facade->GetProcessInfoPsutil(name, cache).cpu->count(30), 1u);
  const auto list = f.m->GetProcessPerfList();
  // Looks the process up by pid, so that a wrong name shows as a difference in Cmd1 and not as a
  // missing entry.
  const auto it = std::find_if(list.begin(), list.end(), [](auto& p) { return p.Pid == 30; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->Cmd1, name);
  // The cut name is no longer a match once the full one is known, so this lookup has to end in an
  // error.
  EXPECT_FALSE(f.facade->FindPIDsByName("abcdefghijklmno").second == std::nullopt);

  f.tree.Remove("proc");
  std::tie(pids, err) = f.facade->FindPIDsByName("php-cgi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "failed to get processes: open " + f.tree.proc() + ": no such file or directory");
}

TEST(GetSysDiskUsedPercentTest, ByTheDeviceOfThePath) {
  SysFixture f;
  f.Start();
  // Gives the devices 8:1 for / and 8:17 for /data, the link between a path's device and a disk's
  // usage. 8:33, used for /mnt/usb below, is absent here on purpose, so that path finds no disk.
  f.tree.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "23 22 8:17 / /data rw - xfs /dev/sdb1 rw\n");
  f.os->base.SetSpace("/data", 4ull << 30, 3ull << 30);  // 25 % used
  f.clock.Advance(1000);
  // /opt has the device of /data, so /opt/vondle must give 25 %. Choosing by the longest path in
  // mountinfo would end at / and give 75 %.
  f.ns.mounts = {{"/", makedev(8, 1)},
                 {"/data", makedev(8, 17)},
                 {"/opt", makedev(8, 17)},  // a bind mount of a folder of /data
                 {"/mnt/usb", makedev(8, 33)}};
  f.ns.links = {{"/home/me", "/data/home/me"}};
  struct Case {
    std::string path;
    double want;
  };
  const Case cases[] = {
      {"/", 75.0},
      {"/var/log", 75.0},
      {"/data", 25.0},
      {"/opt/vondle", 25.0},
      {"/home/me/app", 25.0},
      {"/mnt/usb/x", 0.0},
      {"relative", 0.0},
      {"", 0.0},
  };
  for (const Case& c : cases) {
    // Paths without a device and devices without a listed disk both give 0 rather than an error.
    EXPECT_NEAR(f.facade->GetSysDiskUsedPercent(c.path), c.want, 1e-4) << c.path;
  }
}

TEST(GetSysDiskUsedPercentTest, QueryError) {
  SysFixture f;  // no WMI-like service: the disk query fails
  testsupport::StdoutCapture out;
  // A failed query returns 0, the same value as an unknown path; the printed message is what tells
  // them apart.
  EXPECT_EQ(f.facade->GetSysDiskUsedPercent("/x"), 0);
  EXPECT_THAT(out.Text(), HasSubstr("KX851"));
  EXPECT_THAT(out.Text(), HasSubstr(" Usage Error path=/x,Error=configration wmi.enabled=false"));
}

TEST(HostFiguresTest, ProcessorAndMemory) {
  SysFixture f;
  f.Start();
  // Counted in ticks of 10 ms, while the results are in seconds: user 300 becomes 3.0 and
  // guest_nice 2 becomes 0.02.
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
  const auto t = f.facade->GetCPUTimes();
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->User, 3.0);
  EXPECT_DOUBLE_EQ(t->Guest, 0.2);
  EXPECT_DOUBLE_EQ(t->GuestNice, 0.02);
  // Guest times are in user and nice already: not in the total.
  EXPECT_NEAR(t->Total, 3.0 + 0.1 + 2.0 + 50.0 + 0.4 + 0.05 + 0.07 + 0.03, 1e-9);
  EXPECT_EQ(t->Stolen, 0);
  EXPECT_EQ(t->Percent, 0);

  const auto u = f.facade->GetCPUUtil();
  ASSERT_TRUE(u);
  // With no earlier reading there is no difference to work from, so the result is fully idle
  // rather than a share since boot.
  EXPECT_EQ(u->User, 0);  // the first reading of every counter
  EXPECT_EQ(u->Idle, 100);

  const auto mem = f.facade->GetSysMemInfo();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->VirtualTotal, 8388608ull * 1024);
  // Used is the total less 2097152 kB, not less the free 1048576 kB, so used and free do not add
  // up to the total. 6291456 of 8388608 kB is 75 %.
  EXPECT_EQ(mem->VirtualUsed, (8388608ull - 2097152) * 1024);
  EXPECT_EQ(mem->VirtualFree, 1048576ull * 1024);
  EXPECT_DOUBLE_EQ(mem->VirtualUsedPercent, 75.0);
  EXPECT_EQ(mem->SwapTotal, 2097152ull * 1024);
  EXPECT_EQ(mem->SwapUsed, 1048576ull * 1024);
  EXPECT_DOUBLE_EQ(mem->SwapUsedPercent, 50.0);
  // 8388608 kB is 8 GiB, the same total as above but returned with an error value beside it.
  EXPECT_EQ(f.facade->GetMemorySize().first, 8ull << 30);
  EXPECT_FALSE(f.facade->GetMemorySize().second);
  EXPECT_EQ(f.facade->GetCPUNum(), 2);
  EXPECT_EQ(f.facade->GetCPUNumFloat(), 2.0);

  // The first processor has no model name, so the search has to go on to the second entry.
  f.tree.Write("proc/cpuinfo",
               "processor\t: 0\nvendor_id\t: ARM\n\nprocessor\t: 1\nmodel name\t: Neoverse-N1\n");
  EXPECT_EQ(f.facade->GetCPUType().first, "Neoverse-N1");
  f.tree.Write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  // A readable file without a model name gives an empty text and no error; only a failed read is
  // an error, as the next test shows.
  const auto [none, none_err] = f.facade->GetCPUType();
  EXPECT_EQ(none, "");
  EXPECT_FALSE(none_err);
}

TEST(HostFiguresTest, FailuresGiveNoRecord) {
  SysFixture f;
  f.Start();
  // The files are removed after Start, so each query meets the failure when it reads and has to
  // deal with it itself.
  f.tree.Remove("proc/stat");
  f.tree.Remove("proc/meminfo");
  f.tree.Remove("proc/cpuinfo");
  testsupport::StdoutCapture out;
  EXPECT_FALSE(f.facade->GetCPUTimes());
  EXPECT_FALSE(f.facade->GetSysMemInfo());
  // Zero stands for an unknown size, where the two calls above return no record at all.
  EXPECT_EQ(f.facade->GetMemorySize().first, 0u);
  const auto [type, err] = f.facade->GetCPUType();
  EXPECT_EQ(type, "");
  // This failure is handed to the caller as an error, with the path that could not be opened,
  // while the memory queries print theirs.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + f.tree.proc() + "/cpuinfo: no such file or directory");
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr(" GetSysMemInfo Recover"));
  EXPECT_THAT(text, HasSubstr(" GetMemorySize Recover"));
}

}  // namespace
}  // namespace vondle::sys
