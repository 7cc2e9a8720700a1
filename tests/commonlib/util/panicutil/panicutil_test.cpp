/*
 * Tests three layers of error handling. RotatingFile appends lines to a file, renames it to a
 * dated backup before a write would pass the size limit, and purges old backups. ErrorLog puts
 * time, level and caller name in front of a message and writes it to such a file, or to standard
 * error when that cannot be done. TaskGuard runs named tasks, times them and skips those switched
 * off. Manual clocks and scratch folders make names and durations exact. The debug flag and task
 * switches are process-wide, so the tests that change them set them back.
 */
#include "commonlib/util/panicutil/panicutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "tests/support/app/fake_self_process.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::osinfo {
// A caller in another package, as the host-metric start-up is.
struct MemoryWin {
  // The log line has to name this function although the call passes no name, which is why the
  // caller sits in a namespace other than the log's.
  void init(panicutil::ErrorLog& log) { log.Error("MemoryWin.init", std::runtime_error("boom")); }
};
}  // namespace vondle::osinfo

namespace vondle::panicutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vondle::testing::ScratchDir;

// 2024-03-10 12:00:00.005 UTC.
constexpr int64_t kT0 = 1710072000005;
// In milliseconds, like kT0.
constexpr int64_t kDay = 86400000;

// The line without its local date and time, which it must start with.
std::string Body(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  // The marker makes the comparison in the calling test fail with a readable reason.
  if (!std::regex_search(line, m, prefix)) return "<no time>" + line;
  return line.substr(m.length(0));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CallerNameTest, QualifiedNameWithoutTheRootNamespace) {
  struct Row {
    // fn has the form of a compiler's full function signature. The return type, parameters,
    // template notes, lambda suffix and leading vondle:: are dropped: "const char* vondle::a::H()"
    // becomes "a::H".
    std::string fn, want;
  } rows[] = {
      {"void vondle::osinfo::MemoryWin::init()", "osinfo::MemoryWin::init"},
      {"static void vondle::osinfo::MemoryWin::make(int)", "osinfo::MemoryWin::make"},
      {"int main()", "main"},
      {"std::map<int, int> vondle::a::F(const std::map<int, int>&)", "a::F"},
      {"void vondle::a::B<T>::c(T) [with T = int]", "a::B<T>::c"},
      {"vondle::x::F()::<lambda()>", "x::F"},
      {"bool vondle::X::operator()(int) const", "X::operator()"},
      {"void vondle::a::{anonymous}::G()", "a::{anonymous}::G"},
      {"void vondle::a::(anonymous namespace)::G()", "a::(anonymous namespace)::G"},
      {"const char* vondle::a::H()", "a::H"},
      {"other::F()", "other::F"},
      {"", "?"},
  };
  for (const Row& r : rows) EXPECT_EQ(CallerName(r.fn), r.want) << r.fn;
}

TEST(ErrorLogTest, LineFormInTheGivenFolder) {
  ScratchDir dir;
  ErrorLog log(dir.path());
  EXPECT_EQ(log.path(), dir / "error.log");
  osinfo::MemoryWin().init(log);
  // Only the two neighbouring numbers get a space between them, giving "count=3 4x". The line
  // break inside the text is followed by a tab, so a continued line cannot be taken for a new
  // entry.
  log.Error("count=", 3, 4, "x\ny");
  const std::string text = ScratchDir::ReadFile(dir / "error.log");
  const size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(Body(text.substr(0, first_end + 1)),
            "[Error] \x1b[33m[osinfo::MemoryWin::init]\x1b[0m MemoryWin.initboom\n");
  const std::string second = Body(text.substr(first_end + 1));
  // The function name in the middle comes from the class that the TEST macro generates, so only
  // the two ends of the line are compared.
  EXPECT_THAT(second, ::testing::StartsWith("[Error] \x1b[33m[panicutil::"));
  EXPECT_THAT(second, ::testing::EndsWith("TestBody]\x1b[0m count=3 4x\n\ty\n"));
}

TEST(ErrorLogTest, DebugOnlyWhileSwitchedOn) {
  ScratchDir dir;
  ErrorLog log(dir.path());
  log.Debug("DiskWin err:", std::runtime_error("e1"));
  // A suppressed line does not even create the file.
  EXPECT_FALSE(fs::exists(dir / "error.log"));
  IsDebug.store(true);
  log.Debug("DiskWin err:", std::runtime_error("e2"));
  IsDebug.store(false);
  log.Debug("DiskWin err:", std::runtime_error("e3"));
  const std::string text = ScratchDir::ReadFile(dir / "error.log");
  EXPECT_THAT(Body(text), ::testing::StartsWith("[DEBUG] \x1b[33m["));
  EXPECT_THAT(text, ::testing::EndsWith("\x1b[0m DiskWin err:e2\n"));
  // A single line break shows that neither e1 nor e3 was written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(ErrorLogTest, WithoutAFolderLinesGoToStandardError) {
  ErrorLog log("");
  EXPECT_EQ(log.path(), "");
  ::testing::internal::CaptureStderr();
  log.Error("fallback");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Error] "));
  EXPECT_THAT(err, HasSubstr("\x1b[0m fallback\n"));
}

TEST(ErrorLogTest, FolderOfTheExecutable) {
  EXPECT_EQ(ExecutableFolder(vondle::testing::FakeSelfProcess("/opt/vondle/bin/vondle")),
            "/opt/vondle/bin");
  // When the path of the executable cannot be read, the folder is empty, and an ErrorLog given
  // that writes to standard error.
  EXPECT_EQ(ExecutableFolder(vondle::testing::FakeSelfProcess(
                std::make_error_code(std::errc::no_such_file_or_directory))),
            "");
  EXPECT_FALSE(ExecutableFolder(process::DefaultSelfProcess()).empty());
}

// The process-wide log is made once; this is the only test that makes it.
TEST(ErrorLogTest, ProcessWideLogBesideTheExecutable) {
  ScratchDir dir;
  fs::create_directories(dir / "bin");
  const vondle::testing::FakeSelfProcess self(dir / "bin/vondle");
  // This call fixes where the process-wide log lives, so it must come before the free Error
  // function below, which writes to the same log.
  ErrorLog& log = DefaultErrorLog(&self);
  EXPECT_EQ(log.path(), dir / "bin/error.log");
  Error("MemoryWin.init", std::runtime_error("boom"));
  EXPECT_THAT(ScratchDir::ReadFile(dir / "bin/error.log"),
              HasSubstr("\x1b[0m MemoryWin.initboom\n"));
}

TEST(RotatingFileTest, RotatesBeforeALineWouldPassTheLimit) {
  ScratchDir dir;
  dateutil::ManualClock clock(kT0);
  RotatingFile f({.path = dir / "error.log", .max_bytes = 100, .clock = &clock});
  const std::string line(39, 'a');
  const std::string l40 = line + "\n";
  EXPECT_TRUE(f.Write(l40));
  EXPECT_TRUE(f.Write(l40));  // 80 bytes
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"error.log"});
  EXPECT_TRUE(f.Write("b\n"));  // 82: still fits
  EXPECT_TRUE(f.Write(l40));    // 122 would pass 100
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"error-2024-03-10T12-00-00.005.log", "error.log"}));
  EXPECT_EQ(ScratchDir::ReadFile(dir / "error-2024-03-10T12-00-00.005.log"), l40 + l40 + "b\n");
  EXPECT_EQ(ScratchDir::ReadFile(dir / "error.log"), l40);

  // Two more rotations: only the two newest backups stay.
  for (int i = 1; i <= 2; ++i) {
    // Each pass starts with 40 bytes in the file: the first write makes 80, the second would make
    // 120 and so rotates, leaving 40 again. The new second gives each backup its own name.
    clock.Advance(1000);
    EXPECT_TRUE(f.Write(l40));
    EXPECT_TRUE(f.Write(l40));  // rotates
  }
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"error-2024-03-10T12-00-01.005.log",
                                      "error-2024-03-10T12-00-02.005.log", "error.log"}));
}

TEST(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  ScratchDir dir;
  dateutil::ManualClock clock(kT0);
  RotatingFile f({.path = dir / "error.log", .max_bytes = 10, .max_backups = 5, .clock = &clock});
  // The first write fills the file to exactly 10, which is still allowed, and each of the other
  // three rotates. The clock stands still, so a name already taken is moved on by a millisecond:
  // .005, .006, .007.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.Write("0123456789"));
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"error-2024-03-10T12-00-00.005.log",
                                      "error-2024-03-10T12-00-00.006.log",
                                      "error-2024-03-10T12-00-00.007.log", "error.log"}));
}

TEST(RotatingFileTest, OldBackupsGoAtTheNextRotation) {
  ScratchDir dir;
  dateutil::ManualClock clock(kT0);
  dir.Write("error-2024-01-01T00-00-00.000.log", "old");  // 69 days
  dir.Write("error-2024-02-02T12-00-00.005.log", "37d");  // exactly 37 days
  dir.Write("error-notadate.log", "kept");                // not a backup name
  dir.Write("other-2024-01-01T00-00-00.000.log", "kept");
  // Five backups are allowed so that here only age can remove one, not the count.
  RotatingFile f({.path = dir / "error.log", .max_bytes = 10, .max_backups = 5, .clock = &clock});
  EXPECT_TRUE(f.Write("0123456789"));
  // At exactly 37 days a backup stays; only an older one goes. Names without a valid date or with
  // another prefix are left alone.
  EXPECT_TRUE(f.Write("x"));  // rotates, then purges
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"error-2024-02-02T12-00-00.005.log",
                                      "error-2024-03-10T12-00-00.005.log", "error-notadate.log",
                                      "error.log", "other-2024-01-01T00-00-00.000.log"}));
  clock.Advance(kDay);
  // The file holds the single byte x, and 1 + 10 passes the limit of 10, so the write rotates and
  // purges.
  EXPECT_TRUE(f.Write("0123456789"));  // rotates: the 38-day backup goes
  EXPECT_FALSE(fs::exists(dir / "error-2024-02-02T12-00-00.005.log"));
}

TEST(RotatingFileTest, ExistingFileCountsTowardsTheLimit) {
  ScratchDir dir;
  dateutil::ManualClock clock(kT0);
  dir.Write("error.log", std::string(95, 'o'));
  RotatingFile f({.path = dir / "error.log", .max_bytes = 100, .clock = &clock});
  // 95 bytes are already there, and 95 + 10 would pass 100. The old content is moved away whole
  // before the new bytes are written, under a name taken from the clock.
  EXPECT_TRUE(f.Write("0123456789"));
  EXPECT_EQ(ScratchDir::ReadFile(dir / "error.log"), "0123456789");
  EXPECT_EQ(ScratchDir::ReadFile(dir / "error-2024-03-10T12-00-00.005.log"), std::string(95, 'o'));
}

TEST(RotatingFileTest, DefaultsOfTheErrorLog) {
  const RotatingFile::Options o;
  EXPECT_EQ(o.max_bytes, 10 * 1024 * 1024);
  EXPECT_EQ(o.max_backups, 2);
  EXPECT_EQ(o.max_age_days, 37);
}

TEST(RotatingFileTest, RefusesLinksAndOtherFiles) {
  ScratchDir dir;
  const std::string victim = dir.Write("victim", "keep");
  fs::create_symlink(victim, dir / "error.log");
  RotatingFile f({.path = dir / "error.log"});
  // Following the link would append to a file elsewhere, so the write is refused and the target
  // keeps its content.
  EXPECT_FALSE(f.Write("x\n"));
  EXPECT_EQ(ScratchDir::ReadFile(victim), "keep");

  fs::create_directory(dir / "sub");
  // A directory standing where the log should be is refused as well.
  fs::create_directory(dir / "sub/error.log");
  RotatingFile g({.path = dir / "sub/error.log"});
  EXPECT_FALSE(g.Write("x\n"));

  // The same linked error.log now makes ErrorLog fall back to standard error, so the message is
  // not lost.
  ErrorLog log(dir.path());
  ::testing::internal::CaptureStderr();
  log.Error("to stderr");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("\x1b[0m to stderr\n"));
  EXPECT_EQ(ScratchDir::ReadFile(victim), "keep");
}

// ---- Safe -----------------------------------------------------------------

struct FakeTime {
  // Starts away from zero, so a duration confused with a point in time would show up.
  int64_t us = 5'000'000;
  std::vector<int> sleeps;
  // The callbacks hold a pointer to this object, so it must outlive the guard and stay where it
  // is.
  TaskGuard Guard() {
    return TaskGuard({.micros = [this] { return us; },
                      .sleep =
                          [this](int ms) {
                            sleeps.push_back(ms);
                            // Sleeping moves the clock forward, from milliseconds to microseconds,
                            // without any real waiting.
                            us += int64_t{ms} * 1000;
                          }});
  }
};

TEST(SafeTest, RecordsTheDurationInMicroseconds) {
  FakeTime t;
  TaskGuard g = t.Guard();
  int runs = 0;
  g.Safe("taskperformancecounter", [&] {
    ++runs;
    t.us += 1234;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(g.Perf("taskperformancecounter"), 1234);
  // A later run replaces the stored duration; it is not added to the 1234 before it.
  g.Safe("taskperformancecounter", [&] { t.us += 7; });
  EXPECT_EQ(g.Perf("taskperformancecounter"), 7);
  EXPECT_EQ(g.Perf("other"), std::nullopt);
  g.Safe("long", [&] { t.us += int64_t{1} << 40; });
  // 2^40 microseconds do not fit into 32 bits, so the value stops at the maximum instead of
  // wrapping round.
  EXPECT_EQ(g.Perf("long"), std::numeric_limits<int32_t>::max());
  // Asking for "other" above returned nothing and must not have added an entry.
  EXPECT_EQ(g.PerfMap().size(), 2u);
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(SafeTest, SwitchedOffTasksPauseInstead) {
  FakeTime t;
  TaskGuard g = t.Guard();
  int runs = 0;
  // AllOff stops every task, while SetTaskSwitch stops one by name. Of the four calls the first
  // two are skipped, and both switches are back on by the end.
  AllOff.store(true);
  g.Safe("a", [&] { ++runs; });
  AllOff.store(false);
  SetTaskSwitch("b", false);
  g.Safe("b", [&] { ++runs; });
  g.Safe("a", [&] { ++runs; });
  SetTaskSwitch("b", true);
  g.Safe("b", [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  // Each skipped call sleeps 10 ms, so a loop around a disabled task does not spin.
  EXPECT_EQ(t.sleeps, (std::vector<int>{10, 10}));
  // The one run of b did not move the fake clock.
  EXPECT_EQ(g.Perf("b"), 0);
}

TEST(SafeTest, AFaultOfTheTaskGoesToTheCaller) {
  FakeTime t;
  TaskGuard g = t.Guard();
  EXPECT_THROW(g.Safe("f", [] { throw std::runtime_error("x"); }), std::runtime_error);
  // A run that ended in an exception leaves no duration behind.
  EXPECT_EQ(g.Perf("f"), std::nullopt);
}

TEST(SafeTest, ProcessWideGuardRunsTheTask) {
  bool ran = false;
  Safe("taskperformancecounter", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(PerfMap().count("taskperformancecounter"));
}

}  // namespace
}  // namespace vondle::panicutil
