/*
 * Drives FolderServiceManager with real processes in scratch folders. A definition is created,
 * started by name and judged by what the launched shell writes; an empty string from the manager
 * means success, and other results are compared with its error texts. A StateFolder opened on the
 * same root and name serves as a second view for the output, the pid and the status. The shell
 * services end in a long sleep, so the tests kill them by pid instead of waiting for them.
 */
#include "platform/scm/folder_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/scm/state_folder.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::scm {
namespace {

using vondle::testing::ScratchDir;

// Polls every 10 ms for about 10 s. The condition is tested before the deadline, so one that
// already holds returns without sleeping, and one that comes true during the last sleep still
// counts. A timeout only returns false; the caller has to assert on it.
template <class P>
bool WaitFor(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(FolderManagerTest, StartLaunchesDetachedWithTheStoredDefinition) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "work");
  FolderServiceManager m(dir / "root");
  ServiceConfig c;
  c.name = "Vondle PHP";
  c.exe_path = "/bin/sh";
  // The script prints what it inherited. Field 6 of /proc/PID/stat is the session id, and grep,
  // being a child of the shell, shows the signal sets the shell passed on. "done" is written last,
  // so once it appears the lines before it are there too. The final exec keeps the shell's pid, so
  // killing the recorded pid ends the sleep itself.
  c.args = {"-c",
            "echo name=$VONDLE_SERVICE_NAME manager=$VONDLE_SERVICE_MANAGER kept=$KEPT; "
            "echo dir=$(pwd); grep -E '^(SigBlk|SigIgn)' /proc/self/status; "
            "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; echo done; exec sleep 30"};
  // The definition tries to set the service name itself; the output must still show the real one,
  // so the manager's value wins.
  c.env = {"PATH=/usr/bin:/bin", "KEPT=yes", "VONDLE_SERVICE_NAME=spoofed"};
  const std::string cwd = std::filesystem::current_path();
  // Create runs inside the work folder and Start runs after the old folder is restored. The
  // service can therefore print the work folder only if Create stored it.
  std::filesystem::current_path(dir / "work");
  ASSERT_EQ(m.Create(c), "");
  std::filesystem::current_path(cwd);

  // The caller's blocked and ignored signals must not reach the service.
  sigset_t block, old;
  // Both a blocked mask and an ignored disposition survive exec, so the launch has to reset them
  // explicitly.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_usr2{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ign, &old_usr2);
  // The result is kept and checked only after the signal settings are restored, because a failing
  // ASSERT returns at once and would leave them changed for later tests.
  const std::string err = m.Start("Vondle PHP");
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(err, "");

  StateFolder f(dir / "root", "Vondle PHP");
  const std::string out_path = f.File("output.log");
  ASSERT_TRUE(WaitFor([&] {
    return ScratchDir::ReadFile(out_path).find("done\n") != std::string::npos;
  })) << ScratchDir::ReadFile(out_path);
  const std::string out = ScratchDir::ReadFile(out_path);
  EXPECT_NE(out.find("name=Vondle PHP manager=folder kept=yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dir=" + dir / "work" + "\n"), std::string::npos) << out;
  // These sets are hexadecimal bit maps with signal n at bit n - 1. On x86 and ARM a leaked
  // SIGUSR1 (10) would show as 200 and a leaked SIGUSR2 (12) as 800.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  const int pid = f.ReadPid();
  ASSERT_GT(pid, 0);
  // Its own session: the session id is its pid.
  EXPECT_NE(out.find("sid=" + std::to_string(pid) + " pid=" + std::to_string(pid)),
            std::string::npos)
      << out;
  EXPECT_TRUE(ProcessAlive(pid));
  // It never reported running: a second start is refused while it runs.
  EXPECT_EQ(m.Start("Vondle PHP"), kErrAlreadyRunning);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }));
  Status s;
  // SIGKILL gives the program no chance to report anything, so the stopped state cannot have come
  // from the service.
  ASSERT_EQ(m.Query("Vondle PHP", &s), "");
  EXPECT_EQ(s.state, State::kStopped);
}

TEST(FolderManagerTest, AProgramThatCannotRunIsTheStartError) {
  ScratchDir dir;
  FolderServiceManager m(dir.path());
  ServiceConfig c;
  c.name = "svc";
  c.exe_path = dir / "missing-program";
  ASSERT_EQ(m.Create(c), "");
  const std::string err = m.Start("svc");
  // The launch fails in exec, yet the caller gets the path and the system's error text as the
  // result of Start. The definition outlives the failure, as the refused second Create shows.
  EXPECT_EQ(err, "exec " + c.exe_path + ": No such file or directory");
  EXPECT_EQ(StateFolder(dir.path(), "svc").ReadStatus().state, State::kStopped);
  EXPECT_EQ(m.Start("ghost"), kErrNotInstalled);
  EXPECT_EQ(m.Delete("ghost"), kErrNotInstalled);
  EXPECT_EQ(m.Query("ghost", nullptr), kErrNotInstalled);
  EXPECT_EQ(m.Create(c), kErrExists);
}

}  // namespace
}  // namespace vondle::scm

namespace vondle::scm {
namespace {

// Starts racing from several processes (two operators, a script run twice)
// must launch the service once: the others find it already running.
TEST(FolderManagerTest, ConcurrentStartsLaunchOneService) {
  ScratchDir dir;
  FolderServiceManager m(dir / "root");
  ServiceConfig c;
  c.name = "racer";
  c.exe_path = "/bin/sh";
  const std::string starts = dir / "starts";
  // Each launched shell appends its own pid before it sleeps, so the number of lines is the number
  // of launches, and exec keeps those pids valid for the kill.
  c.args = {"-c", "echo $$ >> '" + starts + "'; exec sleep 30"};
  c.env = {"PATH=/usr/bin:/bin"};
  ASSERT_EQ(m.Create(c), "");

  constexpr int kRacers = 6;
  // A start gate: the racers block in read until every write end is closed, then all get end of
  // file together. Each child must close its own copy, or the gate would stay shut.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::close(gate[1]);
      char b;
      (void)!::read(gate[0], &b, 1);  // all go at once
      // The exit code carries the outcome to the parent: 0 started, 3 already running, 4 another
      // error, which neither counter takes. _exit runs no destructors, so the child does not tear
      // down its copies of the parent's objects.
      const std::string err = m.Start("racer");
      ::_exit(err.empty() ? 0 : err == kErrAlreadyRunning ? 3 : 4);
    }
    racers.push_back(p);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  int started = 0;
  int refused = 0;
  for (pid_t p : racers) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 0) ++started;
    if (WEXITSTATUS(st) == 3) ++refused;
  }
  // Gives a surplus service time to write its pid; counting at once could miss a second launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<pid_t> services;
  {
    std::ifstream in(starts);
    pid_t p;
    while (in >> p) services.push_back(p);
  }
  for (pid_t p : services) ::kill(p, SIGKILL);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kRacers - 1);
  EXPECT_EQ(services.size(), 1u);
}

}  // namespace
}  // namespace vondle::scm
