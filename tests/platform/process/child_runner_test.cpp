/*
 * Runs real programs through DefaultChildRunner and checks what comes back: exit code, signal,
 * captured output, error text and whether the time limit struck. Req and Sh build the requests,
 * while Gone and NoChildren look past the returned result at the system itself, to see that killed
 * processes have really ended and been reaped. NoChildren asks about the whole test process, so it
 * holds only while no other code in the process has a child open. Pipelines are checked in the
 * same way step by step, and the last test covers the table-driven fake.
 */
#include "platform/process/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/fake_child_runner.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::process {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The environment is a single fixed entry rather than the inherited one, which lets the
// "environment" case compare the whole output of /usr/bin/env with one line.
RunRequest Req(std::vector<std::string> argv) {
  RunRequest r;
  r.argv = std::move(argv);
  r.envp = {"PATH=/usr/bin:/bin"};
  return r;
}

// The script stays one argv element, so the shell alone parses it and no quoting is needed here.
RunRequest Sh(const std::string& script) { return Req({"/bin/sh", "-c", script}); }

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// A process that no longer runs: absent, or a zombie of another parent.
bool GoneNow(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The program name sits in parentheses and may itself hold spaces or ')', so the last ')' is the
  // one that ends it. The state letter follows two places on: in "12 (sleep) S 1" the ')' is at
  // index 9 and 'S' at index 11.
  const size_t close = line.rfind(')');
  // An empty or cut line counts as gone too, since the process may vanish between the open and the
  // read.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// A signalled grandchild is not ours to reap, and under load it may take a
// moment to die: give it up to two seconds.
bool Gone(pid_t pid) {
  // 200 polls of 10 ms make the two seconds. A dead process ends the loop early, but a false
  // answer costs the full wait.
  for (int i = 0; i < 200; ++i) {
    if (GoneNow(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// No child of this process is left, reaped or not.
bool NoChildren() {
  errno = 0;
  // With WNOHANG the call gives 0 while a child still runs, and a pid if a zombie was waiting;
  // both mean false. Such a zombie is reaped by this very call, so a second call could answer
  // differently.
  const pid_t rc = ::waitpid(-1, nullptr, WNOHANG);
  return rc == -1 && errno == ECHILD;
}

TEST(ChildRunnerTest, ExitStatusOutputAndStart) {
  struct Case {
    const char* name;
    RunRequest req;
    bool started;
    // -1 stands for "did not exit by itself", both for a child ended by a signal and for one that
    // never started; started and term_signal tell the two apart.
    int exit_code;
    int term_signal;
    const char* output;
    const char* error_part;
  };
  const Case cases[] = {
      {"ok", Sh("echo hi"), true, 0, 0, "hi\n", ""},
      {"status 3", Sh("echo partial; exit 3"), true, 3, 0, "partial\n", "exit status 3"},
      {"stderr merged", Sh("echo a; echo b >&2"), true, 0, 0, "a\nb\n", ""},
      {"signal", Sh("kill -KILL $$"), true, -1, SIGKILL, "", "signal 9"},
      {"relative program", Req({"sh", "-c", "true"}), false, -1, 0, "", "absolute path"},
      {"missing program", Req({"/nonexistent/prog"}), false, -1, 0, "", "cannot start"},
      {"no program", Req({}), false, -1, 0, "", "no program"},
      {"environment", Req({"/usr/bin/env"}), true, 0, 0, "PATH=/usr/bin:/bin\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = DefaultChildRunner().Run(c.req);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.output, c.output);
    // Only a part of the message is looked for, so its wording around that part may change.
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    EXPECT_EQ(r.Ok(), c.started && c.exit_code == 0 && c.term_signal == 0);
    EXPECT_FALSE(r.timed_out);
  }
  // Checked once after the whole table, so it covers the failed starts as well as the children
  // that ran.
  EXPECT_TRUE(NoChildren());
}

TEST(ChildRunnerTest, StderrApartAndWorkingFolder) {
  RunRequest req = Sh("echo out; echo err >&2; pwd");
  req.merge_stderr = false;
  const vondle::testing::ScratchDir dir;
  req.dir = dir.path();
  const RunResult r = DefaultChildRunner().Run(req);
  ASSERT_TRUE(r.Ok()) << r.error;
  // The child has no PWD variable, so its shell asks the system for the folder and prints it with
  // symbolic links resolved. The expected path must be resolved likewise, or a linked temporary
  // folder would fail the test.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.output, "out\n" + real + "\n");
  EXPECT_EQ(r.errors, "err\n");
}

TEST(ChildRunnerTest, StandardInputIsEmpty) {
  // Without arguments cat copies its standard input until end of file, so it can finish only if
  // the runner gives it an input that ends at once.
  const RunResult r = DefaultChildRunner().Run(Req({"/bin/cat"}));
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.output, "");
}

TEST(ChildRunnerTest, OutputOverTheCapIsReadAndDropped) {
  // About three times the cap of 1,048,576 bytes. The runner has to go on reading after the cap is
  // reached, or head would block on its write and never exit with status 0.
  RunRequest req = Req({"/usr/bin/head", "-c", "3000000", "/dev/zero"});
  const RunResult r = DefaultChildRunner().Run(req);
  EXPECT_TRUE(r.Ok()) << r.error;  // the child was not blocked on a full pipe
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), size_t{1} << 20);

  // Exactly 1 << 20 bytes, the largest output that still fits: truncated must mean that bytes were
  // dropped, not that the cap was reached.
  req.argv = {"/usr/bin/head", "-c", "1048576", "/dev/zero"};
  const RunResult exact = DefaultChildRunner().Run(req);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.output.size(), size_t{1} << 20);
}

TEST(ChildRunnerTest, TimeLimitTerminatesTheGroupAndReaps) {
  // The shell waits on a helper in its group; both must go.
  RunRequest req = Sh("sleep 30 & echo $!; wait");
  req.time_limit = milliseconds{300};
  const auto t0 = Clock::now();
  const RunResult r = DefaultChildRunner().Run(req);
  // Far below the helper's 30 seconds, so a runner that merely waited for the group to finish
  // would fail here.
  EXPECT_LT(MsSince(t0), 2500);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.error.find("time limit"), std::string::npos);
  const pid_t helper = std::atoi(r.output.c_str());
  // The script prints the helper's pid, and atoi gives 0 if nothing was captured. The test must
  // stop then, because /proc/0 does not exist and Gone(0) would pass without proving anything.
  ASSERT_GT(helper, 0) << r.output;
  EXPECT_TRUE(Gone(helper));
  EXPECT_TRUE(NoChildren());
}

TEST(ChildRunnerTest, TimeLimitKillsWhatIgnoresTerm) {
  // An ignored signal stays ignored across fork and exec, so the trap shields the sleep as well as
  // the shell, and SIGTERM ends neither.
  RunRequest req = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  req.time_limit = milliseconds{200};
  const auto t0 = Clock::now();
  const RunResult r = DefaultChildRunner().Run(req);
  const long long took = MsSince(t0);
  // The limit is 200 ms, so the lower bound shows that the group gets roughly 1.8 seconds or more
  // between SIGTERM and SIGKILL.
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  const pid_t helper = std::atoi(r.output.c_str());
  ASSERT_GT(helper, 0) << r.output;
  EXPECT_TRUE(Gone(helper));
  EXPECT_TRUE(NoChildren());
}

TEST(ChildRunnerTest, DaemonHoldingThePipeIsLeftRunning) {
  // The shell exits at once, but the sleep inherits the write end of the output pipe, so no end of
  // file comes. Only drain_after_exit bounds how long the runner goes on reading.
  RunRequest req = Sh("sleep 30 & echo $!");
  req.drain_after_exit = milliseconds{300};
  const auto t0 = Clock::now();
  const RunResult r = DefaultChildRunner().Run(req);
  const long long took = MsSince(t0);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_FALSE(r.timed_out);
  const pid_t daemon = std::atoi(r.output.c_str());
  ASSERT_GT(daemon, 0) << r.output;
  // Gone polls for its full two seconds before it answers false, so this also shows that the
  // daemon outlives the return of Run.
  EXPECT_FALSE(Gone(daemon));
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(NoChildren());
}

// The "SigBlk:" or "SigIgn:" mask of a /proc status text.
unsigned long long Mask(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a prefix test. stoull skips the tab after the field name and reads
    // base 16: "0000000000001000" gives 0x1000.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  // All bits set, so the callers' checks for zero fail as well when the field is missing.
  return ~0ULL;
}

// Blocked signals and ignored dispositions both survive fork and exec, so the child would inherit
// the ones set up here unless the runner resets them before the program starts.
TEST(ChildRunnerTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&block, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  struct sigaction old[4];
  const int ignored[4] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(ignored[i], &ign, &old[i]), 0);

  const RunResult r = DefaultChildRunner().Run(Req({"/bin/cat", "/proc/self/status"}));

  // Put back before the first check on the result, because a failing ASSERT returns at once and
  // would leave later tests with these signals ignored and blocked.
  for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &old[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(Mask(r.output, "SigBlk:"), 0u);
  const unsigned long long ign_mask = Mask(r.output, "SigIgn:");
  // Signal n is bit n - 1 of the mask: SIGPIPE, 13, is tested with 1 << 12, which is 0x1000.
  for (int sig : ignored) EXPECT_EQ(ign_mask & (1ULL << (sig - 1)), 0u) << "signal " << sig;
}

TEST(ChildRunnerTest, ChildHasItsOwnProcessGroup) {
  // Fields 1 and 5 of the child's own stat line: pid and process group.
  const RunResult r = DefaultChildRunner().Run(Req({"/bin/cat", "/proc/self/stat"}));
  ASSERT_TRUE(r.Ok()) << r.error;
  // Skips the pid and the program name, which may hold spaces. "77 (cat) R 1 77" leaves "R 1 77",
  // whose third word is the process group.
  const std::string rest = r.output.substr(r.output.rfind(')') + 2);
  std::istringstream in(rest);
  std::string state, ppid, pgrp;
  in >> state >> ppid >> pgrp;
  // atoi on the whole output reads the pid at its front. Equal numbers mean that the child leads
  // its group, and a group signal then cannot reach the test program.
  EXPECT_EQ(std::atoi(pgrp.c_str()), std::atoi(r.output.c_str()));
  EXPECT_NE(std::atoi(pgrp.c_str()), ::getpgrp());
}

TEST(ChildRunnerTest, ChildEnvironmentFixesPathAndDropsLoaderVariables) {
  const std::optional<std::string> old_path = envutil::LookupEnv("PATH");
  ASSERT_TRUE(envutil::Setenv("PATH", "/tmp/evil:/usr/bin"));
  ASSERT_TRUE(envutil::Setenv("LD_PRELOAD", "/tmp/evil.so"));
  ASSERT_TRUE(envutil::Setenv("LD_LIBRARY_PATH", "/tmp"));
  ASSERT_TRUE(envutil::Setenv("VONDLE_CHILD_ENV_PROBE", "kept"));
  const std::vector<std::string> env = ChildEnvironment();
  // The test's own environment is restored before the checks; env holds its own strings and is not
  // affected.
  envutil::Unsetenv("LD_PRELOAD");
  envutil::Unsetenv("LD_LIBRARY_PATH");
  envutil::Unsetenv("VONDLE_CHILD_ENV_PROBE");
  if (old_path) {
    envutil::Setenv("PATH", *old_path);
  } else {
    envutil::Unsetenv("PATH");
  }
  int paths = 0;
  bool probe = false;
  for (const std::string& e : env) {
    EXPECT_NE(e.rfind("LD_", 0), 0u) << e;
    if (e.rfind("PATH=", 0) == 0) {
      ++paths;
      EXPECT_EQ(e, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    }
    probe = probe || e == "VONDLE_CHILD_ENV_PROBE=kept";
  }
  // Counted, so that a fixed PATH added beside the inherited one would be caught.
  EXPECT_EQ(paths, 1);
  EXPECT_TRUE(probe);
}

TEST(ChildRunnerPipelineTest, ChainsOutputAndSharesErrors) {
  // The first step's three lines pass through tail, which keeps "b" and "c", then through tr,
  // which raises them. Only the last step's output reaches r.output.
  const PipelineResult r = DefaultChildRunner().RunPipeline({
      Sh("echo e1 >&2; printf 'a\\nb\\nc\\n'"),
      Req({"/usr/bin/tail", "-n", "2"}),
      Sh("tr a-z A-Z; echo e2 >&2"),
  });
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.output, "B\nC\n");
  // The steps run side by side and share one error text, so the order of e1 and e2 is not fixed
  // and each is searched for on its own.
  EXPECT_NE(r.errors.find("e1\n"), std::string::npos);
  EXPECT_NE(r.errors.find("e2\n"), std::string::npos);
  ASSERT_EQ(r.steps.size(), 3u);
  for (const RunResult& s : r.steps) EXPECT_TRUE(s.Ok());
  EXPECT_TRUE(NoChildren());
}

// sleep never reads its input, so the end of the first step does not stop it; the runner has to
// kill it. The reported error must be the first step's exit status, not the kill that followed
// from it.
TEST(ChildRunnerPipelineTest, FirstFailureEndsItAndKillsTheRest) {
  const auto t0 = Clock::now();
  const PipelineResult r = DefaultChildRunner().RunPipeline({
      Sh("echo oops >&2; exit 2"),
      Req({"/bin/sleep", "30"}),
  });
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.error.find("exit status 2"), std::string::npos) << r.error;
  EXPECT_EQ(r.errors, "oops\n");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].exit_code, 2);
  EXPECT_EQ(r.steps[1].term_signal, SIGKILL);
  EXPECT_TRUE(NoChildren());
}

TEST(ChildRunnerPipelineTest, StartFailureAndTimeLimit) {
  const PipelineResult bad = DefaultChildRunner().RunPipeline({
      Req({"/bin/sleep", "30"}),
      Req({"/nonexistent/prog"}),
  });
  EXPECT_NE(bad.error.find("cannot start"), std::string::npos) << bad.error;
  ASSERT_EQ(bad.steps.size(), 2u);
  // The first step was already running when the second could not start, so it counts as started
  // and must still be stopped and reaped.
  EXPECT_TRUE(bad.steps[0].started);
  EXPECT_FALSE(bad.steps[1].started);
  EXPECT_TRUE(NoChildren());

  // The limit is set on this one step, and the timeout is expected in that step's own result as
  // well as in the pipeline's error.
  RunRequest slow = Req({"/bin/sleep", "30"});
  slow.time_limit = milliseconds{200};
  const PipelineResult late = DefaultChildRunner().RunPipeline({slow, Req({"/bin/cat"})});
  EXPECT_NE(late.error.find("time limit"), std::string::npos) << late.error;
  EXPECT_TRUE(late.steps[0].timed_out);
  EXPECT_TRUE(NoChildren());

  // A pipeline without steps is a failure, not an empty success.
  EXPECT_FALSE(DefaultChildRunner().RunPipeline({}).Ok());
}

TEST(FakeChildRunnerTest, AnswersFromItsTableAndRecords) {
  vondle::testing::FakeChildRunner fake;
  // The key is the argv joined with single spaces, here the three elements that Sh("echo") builds.
  fake.Answer("/bin/sh -c echo", "hello\n");
  const RunResult hit = fake.Run(Sh("echo"));
  EXPECT_TRUE(hit.Ok());
  EXPECT_EQ(hit.output, "hello\n");
  // A command without an entry comes back as not started, yet it is still recorded as the second
  // request.
  const RunResult miss = fake.Run(Req({"/usr/bin/other"}));
  EXPECT_FALSE(miss.started);
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.Requests()[1].argv[0], "/usr/bin/other");
}

}  // namespace
}  // namespace vondle::process
