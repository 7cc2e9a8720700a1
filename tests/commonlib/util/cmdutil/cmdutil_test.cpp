/*
 * Runs shell commands, pipelines and the container-id and PHP probes, and checks what comes back
 * as output and as error text. Ordinary cases start real child processes; where the request itself
 * matters, a fake runner stands in and its recorded requests are checked. The PHP tests write a
 * stub script, name it through an environment variable and then probe it, while the two parsers
 * also get literal text without a process. Environment variables belong to the whole process, so
 * tests set them through a scoped object that puts the former value back.
 */
#include "commonlib/util/cmdutil/cmdutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/fake_child_runner.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::cmdutil {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads the state letter from a stat line such as "42 (sleep) S 1": the last ')' is at index 9 and
// the letter two further on, at 11. The search runs from the right because the name in parentheses
// may itself hold a ')'. A zombie, state Z, counts as not running, and so does a pid whose file is
// gone.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Sets an environment variable for the test's lifetime.
class EnvVar {
 public:
  // name_ is declared before old_ and so is filled first; the lookup has to read the member, as
  // the parameter has been moved from by then. The old value is taken before the new one is set.
  EnvVar(std::string name, const std::string& value)
      : name_(std::move(name)), old_(envutil::LookupEnv(name_)) {
    envutil::Setenv(name_, value);
  }
  ~EnvVar() {
    // A variable that was unset is removed again rather than set to "", since a reader can tell
    // the two apart.
    if (old_) {
      envutil::Setenv(name_, *old_);
    } else {
      envutil::Unsetenv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ExecuteShellCommandTest, StatusAndFailureText) {
  struct Case {
    const char* script;
    const char* output;
    const char* error;  // "" for success
  };
  // On failure the error text repeats the output, which also stays in its own field. In the script
  // with `$$`, that is the shell's own pid, so /bin/sh itself dies by signal 15.
  const Case cases[] = {
      {"echo hello", "hello\n", ""},
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"echo partial; exit 3", "partial\n",
       "command failed: /bin/sh: exit status 3\nOutput: partial\n"},
      {"kill -TERM $$", "", "command failed: /bin/sh: killed by signal 15\nOutput: "},
      {"exit 0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const CommandResult r = ExecuteShellCommand(c.script);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ExecuteShellCommandTest, StartFailureIsACommandFailure) {
  vondle::testing::FakeChildRunner fake;  // knows no program
  const CommandResult r = ExecuteShellCommand("true", fake);
  EXPECT_EQ(r.error, "command failed: no such program\nOutput: ");
  const std::vector<process::RunRequest> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const process::RunRequest& req = reqs[0];
  // The script travels as one argument after -c, so splitting and quoting are left to the shell.
  EXPECT_EQ(req.argv, (std::vector<std::string>{"/bin/sh", "-c", "true"}));
  EXPECT_EQ(req.time_limit, std::chrono::milliseconds(60000));
  EXPECT_TRUE(req.merge_stderr);
}

TEST(ExecuteShellCommandTest, ChildSeesFixedPathAndNoLoaderVariables) {
  const EnvVar path("PATH", "/tmp/not-here:/usr/bin");
  const EnvVar preload("LD_PRELOAD", "/tmp/not-here.so");
  // grep exits with 1 when nothing matches, which is the wanted case here, so `|| true` keeps the
  // status at zero. An inherited LD_ variable would add a line and break the comparison below.
  const CommandResult r = ExecuteShellCommand("echo \"$PATH\"; env | grep '^LD_' || true");
  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.output, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST(ExecuteShellCommandTest, OutputOverTheCapIsMarked) {
  const CommandResult r = ExecuteShellCommand("head -c 1500000 /dev/zero");
  // Passing the cap is not a failure: the command still succeeds, and the kept part is followed by
  // the mark.
  ASSERT_TRUE(r.Ok()) << r.error;
  ASSERT_EQ(r.output.size(), kOutputCap + kTruncationMark.size());
  EXPECT_EQ(r.output.substr(0, kOutputCap), std::string(kOutputCap, '\0'));
  EXPECT_EQ(r.output.substr(kOutputCap), kTruncationMark);
}

TEST(ExecuteShellCommandTest, BackgroundedDaemonReturnsAboutASecondLaterAndKeepsRunning) {
  const auto t0 = Clock::now();
  // The background sleep inherits the shell's output, so waiting for end of file would take 30
  // seconds. The bounds below show that the call stops waiting about a second after the shell is
  // done.
  const CommandResult r = ExecuteShellCommand("sleep 30 & echo $!");
  const long long took = MsSince(t0);
  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 2500);
  const pid_t daemon = std::atoi(r.output.c_str());
  // Must hold before the kill below: pid 0 would signal this test's own process group.
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(Running(daemon));
  ::kill(daemon, SIGKILL);
  errno = 0;
  // ECHILD means that this process has no children left, so the shell was reaped; the sleep was
  // the shell's child, not ours.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PipelineTest, ChainsCommands) {
  // The first stage prints 1, 2 and 3, head keeps 1 and 2, and tail keeps 2. The first stage's
  // standard error is collected apart from the output.
  const PipelineOutput r = Pipeline({
      {"/bin/sh", "-c", "printf '1\\n2\\n3\\n'; echo note >&2"},
      {"/usr/bin/head", "-n", "2"},
      {"/usr/bin/tail", "-n", "1"},
  });
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.output, "2\n");
  EXPECT_EQ(r.errors, "note\n");

  // A failing early stage is reported even though the last stage, cat, succeeds on empty input.
  const PipelineOutput bad = Pipeline({{"/bin/sh", "-c", "exit 4"}, {"/bin/cat"}});
  EXPECT_NE(bad.error.find("exit status 4"), std::string::npos) << bad.error;
  const PipelineOutput missing = Pipeline({{"cat", "/proc/self/cgroup"}});
  EXPECT_NE(missing.error.find("absolute path"), std::string::npos) << missing.error;
}

TEST(GetDockerFullIdTest, ThirdFieldOfTheFirstLine) {
  const vondle::testing::ScratchDir dir;
  struct Case {
    const char* content;
    const char* id;
  };
  // The first line is split at each '/': "0::/kubepods/burstable/pod1/abc" gives "0::",
  // "kubepods", "burstable", and the third is the result. A line without a slash comes back whole.
  // Only the newline ends a line, so a carriage return stays in the id.
  const Case cases[] = {
      {"12:cpu,cpuacct:/docker/4f2a9c1b7e\n11:memory:/docker/other\n", "4f2a9c1b7e"},
      {"0::/system.slice/docker-web7runner42.scope\n", "docker-web7runner42.scope"},
      {"0::/kubepods/burstable/pod1/abc\n", "burstable"},
      {"0::/\n", ""},
      {"no slash here\n", "no slash here"},
      {"", ""},
      {"1:a:/x/y", "y"},
      {"1:a:/x/y\r\n", "y\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(GetDockerFullId(dir.Write("cgroup", c.content)), c.id);
  }
  // A file that cannot be read gives the same result as an empty one.
  EXPECT_EQ(GetDockerFullId(dir / "missing"), "");
  EXPECT_EQ(GetDockerFullId(dir.path()), "");  // a folder reads as nothing
}

// A PHP command-line stand-in: a script printing fixed texts for -i and -m.
std::string WriteStub(const vondle::testing::ScratchDir& dir, const std::string& info,
                      const std::string& modules, int status = 0) {
  const std::string info_path = dir.Write("info.txt", info);
  const std::string mods_path = dir.Write("mods.txt", modules);
  // The stub prints its text before it exits with the given status, so a failing stub still
  // delivers full output. The noise line goes to standard error and would show up in a probe that
  // merged the streams.
  const std::string script = "#!/bin/sh\ncase \"$1\" in\n  -i) cat '" + info_path +
                             "' ;;\n  -m) cat '" + mods_path + "' ;;\n  *) exit 9 ;;\nesac\n" +
                             "echo noise >&2\nexit " + std::to_string(status) + "\n";
  const std::string path = dir.Write("php", script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Holds the awkward cases: CRLF line ends, a repeated key, a line without an arrow, an empty key,
// and a version line repeated inside the Core section.
constexpr const char* kInfo =
    "phpinfo()\r\nPHP Version => 8.2.7\r\n\r\nSystem => Linux host 6.1\r\n"
    "Build Date => Jun  9 2023\r\nno arrow line\r\n => empty key\r\n"
    "System => Linux later\r\n\r\nConfiguration\r\n\r\n"
    "Core\r\n\r\nPHP Version => 8.2.7\r\n\r\nctype\r\n\r\nctype functions => enabled\r\n\r\n"
    "json\r\n\r\njson support => enabled\r\nextra => yes\r\n\r\n"
    "Additional Modules\r\n\r\nModule Name\r\n";
constexpr const char* kModules =
    "[PHP Modules]\nCore\nctype\njson\n\n[Zend Modules]\nZend OPcache\n\n";

TEST(PHPProbeTest, InfoAndModulesThroughTheProgramNamedByTheVariable) {
  const vondle::testing::ScratchDir dir;
  // The blanks around the path must be trimmed before the program can be started.
  const EnvVar bin("VONDLE_PHP_BIN", "  " + WriteStub(dir, kInfo, kModules) + " ");
  const std::map<std::string, std::string> info = GetPHPInfo();
  const std::map<std::string, std::string> want_info = {
      {"System", "Linux later"},
      {"Build Date", "Jun  9 2023"},
  };
  EXPECT_EQ(info, want_info);
  const std::map<std::string, std::string> mods = GetPHPModuleInfo();
  // A module's lines are joined with ", " and blank lines dropped, as json shows. Zend OPcache is
  // listed by -m but has no heading in the -i text, so it keeps an entry with an empty value.
  const std::map<std::string, std::string> want_mods = {
      {"Core", "PHP Version => 8.2.7"},
      {"ctype", "ctype functions => enabled"},
      {"json", "json support => enabled, extra => yes"},
      {"Zend OPcache", ""},
  };
  EXPECT_EQ(mods, want_mods);
}

TEST(PHPProbeTest, BlankMissingOrFailingProgramGivesNothing) {
  const vondle::testing::ScratchDir dir;
  const std::string failing = WriteStub(dir, kInfo, kModules, 1);
  for (const std::string& value :
       {std::string("  "), std::string("php"), dir / "absent", failing}) {
    SCOPED_TRACE(value);
    // Declared inside the loop, so each value is undone before the next one is set.
    const EnvVar bin("VONDLE_PHP_BIN", value);
    EXPECT_TRUE(GetPHPInfo().empty());
    EXPECT_TRUE(GetPHPModuleInfo().empty());
    EXPECT_EQ(CmdPHPInfo(process::DefaultChildRunner()), "");
  }
}

TEST(PHPProbeTest, ProbesAskForStandardOutputOnlyWithTheProbeLimit) {
  const EnvVar bin("VONDLE_PHP_BIN", "/opt/php/bin/php");
  vondle::testing::FakeChildRunner fake;
  fake.Answer("/opt/php/bin/php -m", "[PHP Modules]\nbcmath\n");
  fake.Answer("/opt/php/bin/php -i", "Configuration\n\nbcmath\n\nBCMath support => enabled\n");
  EXPECT_EQ(GetPHPModuleInfo(fake), (std::map<std::string, std::string>{{"bcmath", ""}}));
  // Module details need both texts, hence one run with -m and one with -i.
  ASSERT_EQ(fake.Requests().size(), 2u);
  for (const process::RunRequest& req : fake.Requests()) {
    // Warnings mixed into standard output would be parsed as if they were part of the listing.
    EXPECT_FALSE(req.merge_stderr);
    EXPECT_EQ(req.time_limit, std::chrono::milliseconds(10000));
  }
}

TEST(ParsePHPInfoTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> want;
  };
  // Pairs count from the line after the version marker up to Configuration, so in the first case c
  // is left out. Without a marker nothing is read. An arrow at the end of a line, with no blank
  // after it, still makes a pair.
  const Case cases[] = {
      {"two lines after the version line",
       "PHP Version => 8.1.2\na => 1\nb => 2\n\nConfiguration\n\nc => 3\n",
       {{"a", "1"}, {"b", "2"}}},
      {"no version marker", "a => 1\n\nConfiguration\n\n", {}},
      {"marker letter case ignored", "php version => 7\nx => y\n", {{"x", "y"}}},
      {"no configuration section reads to the end",
       "PHP Version => 7\nx => y\nz => w",
       {{"x", "y"}, {"z", "w"}}},
      {"first arrow splits", "PHP Version => 7\nk => v => w\n", {{"k", "v => w"}}},
      {"later key wins", "PHP Version => 7\nk => 1\nk => 2\n", {{"k", "2"}}},
      {"empty value kept", "PHP Version => 7\nk =>\n", {{"k", ""}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePHPInfo(c.text), c.want);
  }
}

TEST(ParsePHPModuleInfoTest, Cases) {
  const char* info2 =
      "x\n\nConfiguration\n\nalpha\n\nalpha line\n\nbeta\n\nbeta line\n\n"
      "Additional Modules\n\nrest\n";
  struct Case {
    const char* name;
    const char* mods;
    const char* info;
    std::map<std::string, std::string> want;
  };
  // A module's text runs from its heading to the heading of the next listed name, or to Additional
  // Modules if that name does not follow. With alpha then beta listed, alpha gets "alpha line";
  // with beta first, alpha has no successor and also takes in "beta, beta line".
  const Case cases[] = {
      {"two modules, one line each",
       "[PHP Modules]\nalpha\nbeta\n",
       info2,
       {{"alpha", "alpha line"}, {"beta", "beta line"}}},
      {"module absent from the section", "[PHP Modules]\ngamma\n", info2, {{"gamma", ""}}},
      {"name in both sections keeps one entry",
       "[PHP Modules]\nalpha\n[Zend Modules]\nalpha\n",
       info2,
       {{"alpha", "alpha line, beta, beta line"}}},
      {"heading must be a whole line", "[PHP Modules]\nalp\n", info2, {{"alp", ""}}},
      {"heading found whatever its letter case",
       "[PHP Modules]\nALPHA\n",
       info2,
       {{"ALPHA", "alpha line, beta, beta line"}}},
      {"no -i output", "[PHP Modules]\nalpha\n", "", {{"alpha", ""}}},
      {"no modules marker", "alpha\n", info2, {}},
      {"next module before in -i order reads to the end",
       "[PHP Modules]\nbeta\nalpha\n",
       info2,
       {{"beta", "beta line"}, {"alpha", "alpha line, beta, beta line"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePHPModuleInfo(c.mods, c.info), c.want);
  }
}

}  // namespace
}  // namespace vondle::cmdutil
