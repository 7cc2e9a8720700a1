/*
 * Checks the logger from the outside: a test sets up a LogHarness, drives the Logger, then
 * compares the files in the scratch home and the captured console text with exact lines. Tests
 * move the manual clock themselves and call OpenFileNow or Process to run maintenance at a known
 * point, so nothing waits for real time. Settings such as the id, rotation and kept days go in
 * before OpenFileNow when the first opening or purge must see them. Bodies strips the local date
 * prefix, so expected lines do not depend on the time zone.
 */
#include "app/util/logutil/logutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/map_value.h"
#include "log_harness.h"

namespace vondle::logutil::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::string>;
// The stamp is kT0 in UTC, so a comparison with this constant holds only for a file opened before
// the test moves the clock.
const std::string kHeader = "## OPEN LOG FILE  boot  20240310 12:00:00.005 ##";

// ---- Names, header, opening -----------------------------------------------

TEST(LogFileTest, NameFollowsLogIdAndRotation) {
  // With rotation off the date and its dash drop out of the name, and the log id stays in front
  // either way.
  struct Row {
    std::string id;
    bool rotation;
    std::string name;
  } rows[] = {
      {"vondle", true, "vondle-boot-20240310.log"},
      {"ombrelvix", true, "ombrelvix-boot-20240310.log"},
      {"vondle-llm", true, "vondle-llm-boot-20240310.log"},
      {"vondle", false, "vondle-boot.log"},
      {"vondle-llm", false, "vondle-llm-boot.log"},
  };
  for (const Row& r : rows) {
    LogHarness h;
    h.log->SetLogID(r.id);
    h.log->SetLogRotationEnabled(r.rotation);
    h.log->OpenFileNow();
    EXPECT_EQ(h.log->OpenFilePath(), h.LogsDir() + "/" + r.name) << r.id << r.rotation;
    EXPECT_TRUE(fs::is_regular_file(h.LogsDir() + "/" + r.name));
  }
}

// Types 20 to 22 give ombrelvix and the rest fall back to vondle. A sign is read as part of the
// number, so "+21" counts as 21, while a leading space or a trailing letter makes the value no
// number at all.
TEST(LogFileTest, FirstLogIdComesFromTheApplicationType) {
  struct Row {
    const char* type;  // null: unset
    std::string id;
  } rows[] = {
      {nullptr, "vondle"}, {"3", "vondle"},     {"19", "vondle"}, {"20", "ombrelvix"},
      {"21", "ombrelvix"}, {"22", "ombrelvix"}, {"23", "vondle"}, {"+21", "ombrelvix"},
      {" 21", "vondle"},   {"21x", "vondle"},   {"", "vondle"},
  };
  for (const Row& r : rows) {
    std::map<std::string, std::string> env;
    // The harness lookup returns an empty string for a missing name, so the null row and the ""
    // row look the same to the logger.
    if (r.type) env["VONDLE_APP_TYPE"] = r.type;
    LogHarness h(env);
    EXPECT_EQ(h.log->GetLogID(), r.id) << (r.type ? r.type : "unset");
  }
}

// The order is vondle.home, then the one variable that the application type selects, then
// VONDLE_HOME, then ".". An empty value counts as unset. Type 4 selects VONDLE_PHP_HOME, so with
// only VONDLE_DOTNET_HOME and VONDLE_HOME set it skips "/d" and ends at "/v".
TEST(LogFileTest, HomeFromTheEnvironment) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string home;
  } rows[] = {
      {{{"vondle.home", "/h"}, {"VONDLE_HOME", "/v"}}, "/h"},
      {{{"VONDLE_APP_TYPE", "7"}, {"VONDLE_DOTNET_HOME", "/d"}, {"VONDLE_HOME", "/v"}}, "/d"},
      {{{"VONDLE_APP_TYPE", "22"}, {"VONDLE_DOTNET_HOME", "/d"}}, "/d"},
      {{{"VONDLE_APP_TYPE", "4"}, {"VONDLE_PHP_HOME", "/p"}, {"VONDLE_DOTNET_HOME", "/d"}}, "/p"},
      {{{"VONDLE_APP_TYPE", "21"}, {"VONDLE_PHP_HOME", "/p"}}, "/p"},
      {{{"VONDLE_APP_TYPE", "4"}, {"VONDLE_DOTNET_HOME", "/d"}, {"VONDLE_HOME", "/v"}}, "/v"},
      {{{"VONDLE_APP_TYPE", "7"}, {"VONDLE_DOTNET_HOME", ""}, {"VONDLE_HOME", "/v"}}, "/v"},
      {{{"VONDLE_APP_TYPE", "x"}, {"VONDLE_DOTNET_HOME", "/d"}}, "."},
      {{{"vondle.home", ""}}, "."},
      {{}, "."},
  };
  for (const Row& r : rows) {
    const auto env = r.env;
    // GetLogHome is called without a harness here, because LogHarness adds a vondle.home when the
    // map has none and would hide the later fallbacks.
    const EnvLookup lookup = [&env](std::string_view n) {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(GetLogHome(lookup), r.home);
  }
}

TEST(LogFileTest, HeaderOpensEveryFile) {
  LogHarness h;
  h.log->OpenFileNow();
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())), ElementsAre("", kHeader, ""));
  // The folder is made 0750 and the file 0640 (less what the umask takes).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(h.LogsDir().c_str(), &st), 0);
  // The umask can only be read by setting it, hence the pair of calls above. With a umask of 077
  // the folder is expected as 0700 and the file as 0600; with 022 both keep their full modes.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(h.TodayFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

TEST(LogFileTest, StandardOutputUntilOpenFileNow) {
  LogHarness h;
  h.log->Infoln("KX1", "early");
  h.log->Process();  // the maintenance cycle leaves the file alone until then
  EXPECT_FALSE(fs::exists(h.LogsDir()));
  EXPECT_EQ(h.log->OpenFilePath(), "");
  // Taking the text empties the capture, so the empty console checked below proves that neither
  // the header nor the later line went there.
  EXPECT_THAT(Bodies(h.TakeConsole()), ElementsAre("[KX1] early"));

  h.log->OpenFileNow();
  h.log->Infoln("KX1", "late");
  EXPECT_EQ(h.Console(), "");
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())), ElementsAre("", kHeader, "", "[KX1] late"));
}

// Each step changes one input of the path, runs one cycle and looks at which file is open. The
// clock stands still until the day step, so the new files before it carry the same header stamp.
TEST(LogFileTest, ReopensWhenIdHomeDayOrRotationChange) {
  LogHarness h;
  h.log->OpenFileNow();
  h.log->Infoln("KX1", "a");
  h.log->Process();  // nothing changed: same file, no second header
  h.log->Infoln("KX1", "b");
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())), ElementsAre("", kHeader, "", "[KX1] a", "[KX1] b"));

  h.log->SetLogID("vondle-llm");
  h.log->Process();
  h.log->Infoln("KX1", "llm");
  EXPECT_THAT(Bodies(h.Read(h.TodayFile("vondle-llm"))), ElementsAre("", kHeader, "", "[KX1] llm"));

  testing::ScratchDir other;
  h.SetEnv("vondle.home", other.path());
  // The home is looked up again in the cycle, not remembered from the first opening.
  h.log->Process();
  h.log->Infoln("KX1", "moved");
  const std::string moved = other.path() + "/logs/vondle-llm-boot-20240310.log";
  EXPECT_EQ(h.log->OpenFilePath(), moved);
  EXPECT_THAT(Bodies(h.Read(moved)), ElementsAre("", kHeader, "", "[KX1] moved"));

  h.clock.Advance(kDay);
  h.log->Process();
  EXPECT_EQ(h.log->OpenFilePath(), other.path() + "/logs/vondle-llm-boot-20240311.log");

  h.log->SetLogRotationEnabled(false);
  h.log->Process();
  EXPECT_EQ(h.log->OpenFilePath(), other.path() + "/logs/vondle-llm-boot.log");
  // The earlier files kept their lines and got nothing more.
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())), ElementsAre("", kHeader, "", "[KX1] a", "[KX1] b"));
}

TEST(LogFileTest, DayChangeFollowsTheAgentClockInUtc) {
  LogHarness h;
  h.clock.Set(kT0 + 11 * 3600000);  // 23:00:00.005 UTC
  h.log->OpenFileNow();
  EXPECT_EQ(h.log->OpenFilePath(), h.TodayFile());
  h.clock.SetDelta(3600000);  // the server is an hour ahead: its day has turned
  // The file's date comes from the wall clock plus the delta: 23:00:00.005 and one hour make
  // 00:00:00.005 on the 11th, though the wall clock still reads the 10th.
  h.log->Process();
  EXPECT_EQ(h.log->OpenFilePath(), h.LogsDir() + "/vondle-boot-20240311.log");
}

TEST(LogFileTest, OpenFailureFallsBackToStandardOutputAndRetries) {
  LogHarness h;
  // The home itself is absent here. The logger makes the logs folder inside an existing home but
  // does not create the home, so the opening fails.
  const std::string missing = h.dir / "no-such-home";
  h.SetEnv("vondle.home", missing);
  h.log->OpenFileNow();
  EXPECT_EQ(h.log->OpenFilePath(), "");
  std::vector<std::string> lines = Bodies(h.TakeConsole());
  // An ASSERT, because lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("KX10004 openFile Recover  open " + missing +
                                   "/logs/vondle-boot-20240310.log: "));
  // The first line ends in the system's error text, which is left open. The header follows on the
  // console, as it would at the top of a file.
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::_, "", kHeader, ""));

  // The next cycle tries again and succeeds once the home is there.
  fs::create_directory(missing);
  // A plain cycle is enough: the request made by OpenFileNow stays in force after a failed
  // opening.
  h.log->Process();
  EXPECT_EQ(h.log->OpenFilePath(), missing + "/logs/vondle-boot-20240310.log");
}

TEST(LogFileTest, PlantedLinkIsNotFollowed) {
  LogHarness h;
  const std::string victim = h.dir.Write("victim", "keep\n");
  fs::create_directories(h.LogsDir());
  // The link sits at the exact path the logger is about to open, so following it would append to
  // the victim file.
  fs::create_symlink(victim, h.TodayFile());
  h.log->OpenFileNow();
  h.log->Infoln("KX1", "x");
  EXPECT_EQ(h.Read(victim), "keep\n");
  EXPECT_EQ(h.log->OpenFilePath(), "");
  EXPECT_THAT(h.Console(), HasSubstr("KX10004 openFile Recover  open "));

  // A folder or a FIFO in its place is refused too, without blocking.
  fs::remove(h.TodayFile());
  // Opening a FIFO for writing normally waits for a reader, and there is none, so a blocking open
  // would show up as a hanging test.
  ASSERT_EQ(::mkfifo(h.TodayFile().c_str(), 0600), 0);
  h.log->Process();
  EXPECT_EQ(h.log->OpenFilePath(), "");
}

// ---- Line format ----------------------------------------------------------

TEST(LogLineTest, FormatOfEachOperation) {
  // Println, Printf and PrintlnError each get their own code, since the clock stands still and a
  // repeated code would be dropped.
  LogHarness h;
  Logger& log = *h.log;
  // A space goes between two neighbours only when neither is a string, so "a", "b", 5, 6 comes out
  // as "ab5 6".
  log.Println("KX1", "a", "b", 5, 6);
  log.Printf("KX2", "n=%d %s %08x", 5, "x", 0xBEEF);
  log.PrintlnError("KX3", "failed: ", std::runtime_error("boom"));
  log.Infoln("KX4", "count=", 3);
  log.Infof("KX5", "%v|%t", 1.5, true);
  log.Debugf("KX6", "dbg %s", "d");
  // The colour wraps the code and the text but starts after the date prefix; otherwise Bodies
  // would report a missing prefix.
  log.Errorf("KX7", "e=%d", 1);
  // Without values the space after the code is still written.
  log.Infoln("KX8");
  EXPECT_THAT(
      Bodies(h.Console()),
      ElementsAre("[KX1] ab5 6", "[KX2] n=5 x 0000beef", "[KX3] failed: boom", "[KX4] count=3",
                  "[KX5] 1.5|true", "[KX6] dbg d", "\x1b[31m[KX7] e=1\x1b[0m", "[KX8] "));
}

// Line feeds gain a tab, other control characters become visible escapes, and tabs and colour
// sequences pass through. One line end at the very end of a value is removed. So "a\r\nb" becomes
// a visible \r, a line feed, a tab and b, while a closing "\r\n" vanishes.
TEST(LogLineTest, NoValueCanStartALineOrDriveTheTerminal) {
  struct Row {
    std::string value;
    std::string written;
  } rows[] = {
      {"a\nb", "a\n\tb"},
      {"a\n\nb", "a\n\t\n\tb"},
      {"a\r\nb", "a\\r\n\tb"},
      {"cr\rhere", "cr\\rhere"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b]0;title\x07", "esc\\x1b]0;title\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"kept \x1b[33mcolour\x1b[0m", "kept \x1b[33mcolour\x1b[0m"},
      {"tab\there", "tab\there"},
      {"del\x7f", "del\\x7f"},
      {"own line end\n", "own line end"},
      {"own line end\r\n", "own line end"},
  };
  for (const Row& r : rows) {
    // A fresh logger for each row keeps the Printf line below from being dropped as a repeat of
    // KX2.
    LogHarness h;
    h.log->Infoln("KX1", r.value);
    h.log->Printf("KX2", "%s", r.value);
    const std::string out = h.Console();
    EXPECT_EQ(Bodies(out), (std::vector<std::string>{"[KX1] " + r.written, "[KX2] " + r.written}))
        << r.written;
    // Every line of the output starts with the date or with the tab.
    for (size_t i = out.find('\n'); i != std::string::npos && i + 1 < out.size();
         i = out.find('\n', i + 1)) {
      // isdigit is undefined for negative values, hence the cast. The loop stops before the final
      // line end, which has no character after it.
      EXPECT_TRUE(out[i + 1] == '\t' || std::isdigit(static_cast<unsigned char>(out[i + 1])))
          << r.written;
    }
  }
  // The code is escaped too, and a red line keeps its colours.
  LogHarness h;
  // The line feeds in the code and in the value both become continuation lines, and the red is
  // closed only after the last of them.
  h.log->Errorf("K\nX", "v=%s", "1\n2");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("\x1b[31m[K\n\tX] v=1\n\t2\x1b[0m"));
}

// ---- Drop rule ------------------------------------------------------------

TEST(DropRuleTest, OneLinePerCodeAndInterval) {
  // The three dropping calls share one record per code. Dropped lines do not renew it: if the one
  // at 9.999 s did, the one at 10 s would be lost too. The line at 15 s is dropped because it is
  // only five seconds after the last written one.
  LogHarness h;
  Logger& log = *h.log;
  log.Println("KX1", "t0");  // steady time 0: an unseen code is written
  h.clock.Advance(3000);
  log.Println("KX1", "t3");
  log.Printf("KX1", "%s", "t3f");
  log.PrintlnError("KX1", "t3e", std::runtime_error("x"));
  log.Println("KX2", "other code");
  h.clock.Advance(6999);
  log.Println("KX1", "t9.999");
  h.clock.Advance(1);
  log.Println("KX1", "t10");  // ten seconds after the last written line
  h.clock.Advance(5000);
  log.Println("KX1", "t15");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[KX1] t0", "[KX2] other code", "[KX1] t10"));
}

TEST(DropRuleTest, InfoAndErrorLinesAreNeverDropped) {
  LogHarness h;
  for (int i = 0; i < 3; ++i) {
    h.log->Infoln("KX1", i);
    h.log->Infof("KX1", "f%d", i);
    h.log->Debugf("KX1", "d%d", i);
    h.log->Errorf("KX1", "e%d", i);
  }
  // Four calls in three rounds, with one code and no time passing.
  EXPECT_EQ(Bodies(h.Console()).size(), 12u);
  // ... and do not start the interval of the dropping lines.
  h.TakeConsole();
  // The clock has not moved since the lines above, so this one would be dropped if any of them had
  // been recorded for KX1.
  h.log->Println("KX1", "p");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[KX1] p"));
}

TEST(DropRuleTest, IntervalOfZeroOrLessWritesEveryLine) {
  for (int interval : {0, -5}) {
    LogHarness h;
    h.log->SetLogInterval(interval);
    // No time passes between the five calls, so with a positive interval only the first would be
    // written.
    for (int i = 0; i < 5; ++i) h.log->Println("KX1", i);
    EXPECT_EQ(Bodies(h.Console()).size(), 5u) << interval;
  }
  LogHarness h;
  // The interval is in seconds while the clock counts milliseconds: 1999 is still inside it and
  // 2000 is not.
  h.log->SetLogInterval(2);
  h.log->Println("KX1", "a");
  h.clock.Advance(1999);
  h.log->Println("KX1", "b");
  h.clock.Advance(1);
  h.log->Println("KX1", "c");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[KX1] a", "[KX1] c"));
}

TEST(DropRuleTest, WallClockStepsDoNotSilenceCodes) {
  LogHarness h;
  h.log->Println("KX1", "a");
  h.clock.SetDelta(-3 * 3600000);  // the server says we are three hours ahead
  h.clock.Set(kT0 - 3600000);      // and the wall clock steps back
  // Ten seconds pass on the steady clock. Measured by wall time, "b" would come almost an hour
  // before "a" and the code would stay silent until the clock caught up.
  h.clock.Advance(10000);
  h.log->Println("KX1", "b");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[KX1] a", "[KX1] b"));
}

TEST(DropRuleTest, ThousandCodesAreRememberedAndTheOldestGoesFirst) {
  LogHarness h;
  // This logs 1001 different codes, one more than are remembered, so the last one pushes out C0.
  for (int i = 0; i <= 1000; ++i) h.log->Println("C" + std::to_string(i), "x");
  EXPECT_EQ(Bodies(h.TakeConsole()).size(), 1001u);
  // One second is well inside the default ten, so a remembered code is still silent. C0 comes last
  // because writing it stores it again, which would push out C1.
  h.clock.Advance(1000);
  h.log->Println("C1000", "x");  // remembered: dropped
  h.log->Println("C1", "x");     // remembered: dropped
  h.log->Println("C0", "x");     // evicted by C1000: written again
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[C0] x"));
}

// ---- Mirroring ------------------------------------------------------------

TEST(MirrorTest, SwitchReplacesTheOutputAtOnce) {
  LogHarness h;
  h.log->OpenFileNow();
  h.log->SetLogStdoutEnabled(true);
  h.log->Infoln("KX1", "both");
  // No Process call is needed between the switch and the next line, in either direction.
  h.log->SetLogStdoutEnabled(false);
  h.log->Infoln("KX1", "file");
  EXPECT_THAT(Bodies(h.Console()), ElementsAre("[KX1] both"));
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())),
              ElementsAre("", kHeader, "", "[KX1] both", "[KX1] file"));
}

TEST(MirrorTest, EnvironmentAtOpeningSetsTheSwitch) {
  struct Row {
    std::string value;
    bool mirror;
  } rows[] = {{"true", true}, {"T", true},  {"1", true},      {"True", true},
              {"yes", false}, {"0", false}, {"FALSE", false}, {"", false}};
  for (const Row& r : rows) {
    // The variable is in place before the logger is built, and the harness adds the scratch home
    // to the map.
    LogHarness h(Env{{"log_stdout_enabled", r.value}});
    h.log->OpenFileNow();
    h.log->Infoln("KX1", "x");
    const auto console = Bodies(h.Console());
    // The notice comes first, then the mirrored header, then the line itself. Other spellings,
    // such as "yes", leave mirroring off.
    if (r.mirror) {
      EXPECT_THAT(console,
                  ElementsAre("KX1000402 Logger is set up by multiwriter have file and stdout", "",
                              kHeader, "", "[KX1] x"))
          << r.value;
    } else {
      EXPECT_TRUE(console.empty()) << r.value;
    }
  }
  // A key value equal to the environment's changes nothing; a differing one
  // switches.
  LogHarness h(Env{{"log_stdout_enabled", "true"}});
  h.log->OpenFileNow();
  h.log->SetLogStdoutEnabled(true);
  // Discards the notice and header from the opening, so the next check sees only the new line.
  h.TakeConsole();
  h.log->Infoln("KX1", "still both");
  EXPECT_THAT(Bodies(h.TakeConsole()), ElementsAre("[KX1] still both"));
  h.log->SetLogStdoutEnabled(false);
  h.log->Infoln("KX1", "file only");
  EXPECT_EQ(h.Console(), "");
}

TEST(MirrorTest, MirroringWithoutAFileSaysSo) {
  LogHarness h(Env{{"log_stdout_enabled", "true"}});
  // The folder does not exist, so no file can open. The stdout notice then stands where the
  // KX10004 line appears without mirroring, and the header is written once, not twice.
  h.SetEnv("vondle.home", h.dir / "missing");
  h.log->OpenFileNow();
  EXPECT_THAT(Bodies(h.Console()),
              ElementsAre("KX1000401 Logger is set up by stdout", "", kHeader, ""));
}

// ---- Purge ----------------------------------------------------------------

TEST(PurgeTest, FixtureNames) {
  // The clock reads 10 March and the kept days are left at their default, so 3 March is the oldest
  // date that stays. The files have just been written, so their age can only come from the name.
  struct Row {
    std::string id;
    std::string name;
    // The hook files are purged under both ids tried with them. The ombrelvix id also clears
    // vondle-boot files, but not the other way round, and it leaves vondle-llm files alone.
    bool deleted;
  } rows[] = {
      {"vondle", "vondle-boot-20240302.log", true},   // 8 days back
      {"vondle", "vondle-boot-20240303.log", false},  // 7 days back
      {"vondle", "vondle-boot-20240310.log", false},
      {"vondle", "vondle-boot-20250101.log", false},  // in the future
      {"vondle", "vondle-boot-abcdefgh.log", true},   // reads as 2000-01-01
      {"vondle", "vondle-boot-1999zzzz.log", true},
      {"vondle", "vondle-boot-2024030.log", false},    // seven date characters
      {"vondle", "vondle-boot-202403011.log", false},  // nine
      {"vondle", "vondle-boot-2024ab01.log", false},   // no month: a fault, kept
      {"vondle", "vondle-boot-20240101", false},       // no "."
      {"vondle", "vondle-hook-20240301.log", true},
      {"vondle", "vondle-hook-20240305.log", false},
      {"vondle", "vondle-20240301.log", true},  // logID + "-": after the last "-"
      {"vondle", "vondle-x-20240301.txt", true},
      {"vondle", "vondle-.log", false},   // "-" right before "."
      {"vondle", "vondle-a.b-c", false},  // "-" after the last "."
      {"vondle", "vondlex-20240301.log", false},
      {"vondle", "other-boot-20240301.log", false},
      {"vondle", "ombrelvix-boot-20240301.log", false},
      {"ombrelvix", "ombrelvix-boot-20240301.log", true},
      {"ombrelvix", "vondle-boot-20240301.log", true},
      {"ombrelvix", "vondle-hook-20240301.log", true},
      {"ombrelvix", "vondle-llm-boot-20240301.log", false},
      {"vondle-llm", "vondle-llm-boot-20240301.log", true},
  };
  for (const Row& r : rows) {
    LogHarness h;
    h.log->SetLogID(r.id);
    const std::string path = h.dir.Write("logs/" + r.name, "old\n");
    h.log->OpenFileNow();  // the first cycle purges at once
    EXPECT_EQ(!fs::exists(path), r.deleted) << r.id << " " << r.name;
  }
}

TEST(PurgeTest, FaultOfOneNameIsLoggedAndTheRestGoOn) {
  LogHarness h;
  // Eight characters, so it passes the length test, but "ab" cannot be read as a month.
  const std::string bad = h.dir.Write("logs/vondle-boot-2024ab01.log", "");
  const std::string old = h.dir.Write("logs/vondle-boot-20240101.log", "");
  h.log->OpenFileNow();
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(old));
  // The first purge runs before the first file opens.
  EXPECT_THAT(h.Console(), HasSubstr("KX10006  File Delete Error "));
}

TEST(PurgeTest, FoldersAndLinksAreLeftAlone) {
  LogHarness h;
  // Both names carry expired dates, so only the kind of entry keeps them from being deleted.
  fs::create_directories(h.LogsDir() + "/vondle-boot-20240101.log");
  const std::string target = h.dir.Write("target", "t");
  fs::create_symlink(target, h.LogsDir() + "/vondle-boot-20240102.log");
  h.log->OpenFileNow();
  EXPECT_TRUE(fs::is_directory(h.LogsDir() + "/vondle-boot-20240101.log"));
  EXPECT_TRUE(fs::is_symlink(h.LogsDir() + "/vondle-boot-20240102.log"));
}

TEST(PurgeTest, OnlyWithRotationAndKeptDays) {
  for (int mode = 0; mode < 3; ++mode) {
    LogHarness h;
    const std::string old = h.dir.Write("logs/vondle-boot-20240101.log", "");
    if (mode == 0) h.log->SetLogRotationEnabled(false);
    // Zero kept days turns the purge off; it does not mean that everything goes.
    if (mode == 1) h.log->SetLogKeepDays(0);
    // 1 January is 69 days before 10 March, so a limit of 100 keeps the file.
    if (mode == 2) h.log->SetLogKeepDays(100);
    h.log->OpenFileNow();
    EXPECT_TRUE(fs::exists(old)) << mode;
  }
  LogHarness h;
  h.log->SetLogKeepDays(1);
  const std::string two_back = h.dir.Write("logs/vondle-boot-20240308.log", "");
  const std::string one_back = h.dir.Write("logs/vondle-boot-20240309.log", "");
  h.log->OpenFileNow();
  EXPECT_FALSE(fs::exists(two_back));
  EXPECT_TRUE(fs::exists(one_back));
}

TEST(PurgeTest, AtMostOnceAMinuteOnTheSteadyClock) {
  LogHarness h;
  h.log->OpenFileNow();
  // Written after the first purge, so only a later cycle can remove it. The next purge must come
  // more than 60000 ms after the first: 60000 is too early, 60001 is enough.
  const std::string old = h.dir.Write("logs/vondle-boot-20240101.log", "");
  h.clock.Advance(30000);
  h.log->Process();
  EXPECT_TRUE(fs::exists(old));
  h.clock.Advance(30000);  // exactly a minute: not yet
  h.log->Process();
  EXPECT_TRUE(fs::exists(old));
  h.clock.Advance(1);
  h.log->Process();
  EXPECT_FALSE(fs::exists(old));
  // A wall-clock step does not make it due.
  const std::string older = h.dir.Write("logs/vondle-boot-20240102.log", "");
  // The wall clock jumps about nine minutes ahead while the steady clock stays where the last
  // purge ran.
  h.clock.Set(kT0 + 10 * 60000);
  h.log->Process();
  EXPECT_TRUE(fs::exists(older));
}

// ---- Listing --------------------------------------------------------------

TEST(LogFilesTest, FirstHundredInNameOrderPlusTheProfilerLog) {
  LogHarness h;
  for (int i = 0; i < 150; ++i) {
    char name[64];
    // The eight characters after the year form no real date in "20230000", yet the name is listed:
    // the listing counts characters and does not check the date.
    std::snprintf(name, sizeof name, "logs/vondle-boot-2023%04d.log", i);
    // The size equals the index, so file 42 must be reported with 42 bytes.
    h.dir.Write(name, std::string(static_cast<size_t>(i), 'x'));
  }
  h.dir.Write("pd/Vondle/dotnet-profiler.log", "12345");
  h.SetEnv("ProgramData", h.dir / "pd");
  const auto files = h.log->GetLogFiles();
  const auto keys = files->KeyArray();
  ASSERT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys[0], "vondle-boot-20230000.log");
  EXPECT_EQ(keys[99], "vondle-boot-20230099.log");
  // The profiler log is added after the limit of one hundred and after the sorted names, though
  // "d" sorts before "v".
  EXPECT_EQ(keys[100], "dotnet-profiler.log");
  EXPECT_EQ(files->GetLong("vondle-boot-20230042.log"), 42);
  EXPECT_EQ(files->GetLong("dotnet-profiler.log"), 5);
  EXPECT_EQ(files->Get("vondle-boot-20230042.log")->GetValueType(), value::VALUE_DECIMAL);
}

TEST(LogFilesTest, WhichNamesAreListed) {
  LogHarness h;
  h.log->SetLogID("ombrelvix");
  const std::vector<std::pair<std::string, bool>> names = {
      {"ombrelvix-boot-20240310.log", true},
      {"ombrelvix-boot-20240310.log.1", true},  // the first "." counts
      {"ombrelvix-boot-2024031.log", false},
      {"ombrelvix-boot.log", false},  // rotation off: read, not listed
      {"vondle-boot-20240310.log", false},
      {"vondle-hook-20240310.log", true},
      {"vondle-hook-2024031.log", false},
      {"vondle-hook.log", true},
      {"vondle-hook", false},
      {"notes.txt", false},
  };
  for (const auto& [name, listed] : names) h.dir.Write("logs/" + name, "ab");
  fs::create_directories(h.LogsDir() + "/ombrelvix-boot-20240309.log");  // a folder
  std::vector<std::string> want;
  for (const auto& [name, listed] : names) {
    if (listed) want.push_back(name);
  }
  // The listing is in name order and the table is not.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(h.log->GetLogFiles()->KeyArray(), want);
}

TEST(LogFilesTest, NoProfilerLogWithoutProgramData) {
  LogHarness h;
  h.dir.Write("logs/vondle-boot-20240310.log", "");
  h.dir.Write("Vondle/dotnet-profiler.log", "x");  // never looked up relatively
  const fs::path cwd = fs::current_path();
  // From here a relative "Vondle/dotnet-profiler.log" would exist, so an unset ProgramData treated
  // as an empty prefix would be noticed.
  fs::current_path(h.dir.path());
  const auto keys = h.log->GetLogFiles()->KeyArray();
  const auto read = h.log->Read("dotnet-profiler.log", -1, 10);
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the scratch folder goes.
  fs::current_path(cwd);
  EXPECT_EQ(keys, std::vector<std::string>{"vondle-boot-20240310.log"});
  EXPECT_EQ(read, std::nullopt);
}

// ---- Reading --------------------------------------------------------------

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 26 term shifts each run of 26 letters; without it the text would repeat every 26 bytes
  // and a window off by that much would still match. Position 0 gives "a", 1 gives "h" and 26
  // gives "b".
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(ReadTest, Windows) {
  LogHarness h;
  const std::string big = Pattern(20000);
  const std::string small = Pattern(5000);
  h.dir.Write("logs/vondle-boot-20240310.log", big);
  h.dir.Write("logs/vondle-boot-20240309.log", small);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    std::string file;
    // A negative endpos means the end of the file. When length exceeds endpos the window starts at
    // 0 and keeps its length: 4000 with 8000 yields bytes 0 to 7999, not the first 4000.
    int64_t endpos, length;
    // Both are positions to pass back as endpos. For 12000 with 8000 the text starts at 4000,
    // which is Before, and Next is 12000 + 8000 = 20000. Next is -1 once the window reaches the
    // end of the file.
    int64_t before, next;
    size_t from, count;  // the expected text, in the file's bytes
  } rows[] = {
      {"vondle-boot-20240310.log", -1, 8000, 12000, -1, 12000, 8000},
      {"vondle-boot-20240310.log", 12000, 8000, 4000, 20000, 4000, 8000},
      {"vondle-boot-20240310.log", 4000, 8000, 0, 16000, 0, 8000},
      {"vondle-boot-20240310.log", 20000, 8000, 12000, -1, 12000, 8000},
      {"vondle-boot-20240310.log", -7, 100, 19900, -1, 19900, 100},
      {"vondle-boot-20240310.log", 10, kMax, 0, -1, 0, 20000},  // length clamped
      {"vondle-boot-20240309.log", -1, 8000, 0, -1, 0, 5000},
      {"vondle-boot-20240309.log", 5000, 1, 4999, -1, 4999, 1},
  };
  for (const Row& r : rows) {
    const auto got = h.log->Read(r.file, r.endpos, r.length);
    ASSERT_TRUE(got.has_value()) << r.file << " " << r.endpos;
    const std::string& src = r.file == "vondle-boot-20240310.log" ? big : small;
    EXPECT_EQ(got->Before, r.before) << r.endpos;
    EXPECT_EQ(got->Next, r.next) << r.endpos;
    EXPECT_EQ(got->Text, src.substr(r.from, r.count)) << r.endpos;
  }
  EXPECT_EQ(h.log->Read("vondle-boot-20240310.log", 20001, 10), std::nullopt);
  // The sum of these two does not fit in int64_t, so the position must be refused before any such
  // addition.
  EXPECT_EQ(h.log->Read("vondle-boot-20240310.log", kMax, kMax), std::nullopt);
  EXPECT_EQ(h.log->Read("vondle-boot-20240310.log", -1, 0), std::nullopt);
  EXPECT_EQ(h.log->Read("vondle-boot-20240310.log", -1, -8000), std::nullopt);
}

TEST(ReadTest, RefusedAndAcceptedNames) {
  LogHarness h;
  const std::vector<std::string> present = {
      "vondle-boot-20240310.log",   "vondle-boot.log", "vondle-hook.log",
      "vondle-hook-20240310.log",   "vondle-bootleg",  "other.log",
      "ombrelvix-boot-20240310.log"};
  for (const auto& n : present) h.dir.Write("logs/" + n, "data");
  h.dir.Write("pd/Vondle/dotnet-profiler.log", "profiler");
  // This file really exists one level above the logs folder, so "../secret" must be refused for
  // its name, not for a missing file.
  h.dir.Write("secret", "secret");
  h.SetEnv("ProgramData", h.dir / "pd");
  struct Row {
    std::string name;
    // The row with a NUL inside matters because vondle-boot.log is present: a C path call would
    // stop at the NUL and open it.
    bool served;
  } rows[] = {
      {"vondle-boot-20240310.log", true},
      {"vondle-boot.log", true},
      {"vondle-hook.log", true},
      {"vondle-hook-20240310.log", true},
      {"vondle-bootleg", true},  // begins with logID + "-" + oname
      {"dotnet-profiler.log", true},
      {"other.log", false},
      {"ombrelvix-boot-20240310.log", false},
      {"", false},
      {"../secret", false},
      {"vondle-boot-../../secret", false},
      {"vondle-boot..log", false},
      {"vondle-hook-x/../../secret", false},
      {"vondle-hook-x\\..\\secret", false},
      {"vondle-boot-missing.log", false},
      {std::string("vondle-boot.log\0x", 17), false},
  };
  for (const Row& r : rows) {
    const auto got = h.log->Read(r.name, -1, 100);
    EXPECT_EQ(got.has_value(), r.served) << r.name;
    if (got && r.name == "dotnet-profiler.log") {
      EXPECT_EQ(got->Text, "profiler");
    }
  }
  // A link under an accepted name is not followed.
  fs::create_symlink(h.dir / "secret", h.LogsDir() + "/vondle-hook-link.log");
  EXPECT_EQ(h.log->Read("vondle-hook-link.log", -1, 100), std::nullopt);
}

TEST(ReadTest, MakesTheLogsFolderWhenMissing) {
  LogHarness h;
  // The result is empty because there is no such file, but the call still creates the folder, even
  // though OpenFileNow never ran.
  EXPECT_EQ(h.log->Read("vondle-boot.log", -1, 10), std::nullopt);
  EXPECT_TRUE(fs::is_directory(h.LogsDir()));
}

}  // namespace
}  // namespace vondle::logutil::test
