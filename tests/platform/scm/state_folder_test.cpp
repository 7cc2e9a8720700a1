#include "platform/scm/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/app/scratch_dir.h"

namespace vondle::scm {
namespace {

using vondle::testing::ScratchDir;

TEST(StateFolderTest, EscapedNamesAreSingleSafeFolderNames) {
  const struct {
    std::string_view name;
    std::string_view folder;
  } cases[] = {
      {"Vondle .Net", "Vondle%20%2ENet"},
      {"Vondle PHP", "Vondle%20PHP"},
      {"..", "%2E%2E"},
      {"a/b", "a%2Fb"},
      {"plain_name-1", "plain_name-1"},
      {"\n", "%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeName(c.name), c.folder) << c.name;
}

TEST(StateFolderTest, MakeOnceThenExistsAndKeepsDefinitionAndEnvironment) {
  ScratchDir dir;
  StateFolder f(dir / "root", "Vondle .Net");
  ServiceConfig c;
  c.name = "Vondle .Net";
  c.display_name = "Vondle .Net";
  c.description = "Monitor\nApplication Performance";
  c.exe_path = "/opt/vondle/vondle";
  c.args = {"-t", "4", "with space", "back\\slash"};
  c.env = {"A=1", "QUOTE=say \"hi\" $HOME `x` \\", "EMPTY=", "BROKEN=two\nlines", "=nameless"};
  ASSERT_EQ(f.Make(c, "/work dir"), "");
  EXPECT_TRUE(f.Exists());
  EXPECT_EQ(f.Make(c, "/"), kErrExists);

  ServiceConfig back;
  std::string work, err;
  ASSERT_TRUE(f.ReadDefinition(&back, &work, &err)) << err;
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.description, c.description);
  EXPECT_EQ(back.exe_path, c.exe_path);
  EXPECT_EQ(back.args, c.args);
  EXPECT_EQ(work, "/work dir");
  // A value holding a line end cannot be an environment-file line.
  EXPECT_EQ(f.ReadEnvironment(),
            (std::vector<std::string>{"A=1", "QUOTE=say \"hi\" $HOME `x` \\", "EMPTY="}));
  struct stat st {};
  ASSERT_EQ(::stat(f.File("environment").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.File("control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  EXPECT_EQ(f.Remove(), "");
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(f.Make(c, "/"), "");
}

TEST(StateFolderTest, StatusRoundTripsAndADeadProcessReadsStopped) {
  ScratchDir dir;
  StateFolder f(dir.path(), "svc");
  ServiceConfig c;
  c.name = "svc";
  c.exe_path = "/bin/true";
  ASSERT_EQ(f.Make(c, "/"), "");
  EXPECT_EQ(f.ReadStatus().state, State::kStopped);

  f.WriteStatus(Status{State::kRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0});
  f.WritePid(static_cast<int>(::getpid()));
  EXPECT_EQ(f.ReadStatus().state, State::kRunning);
  EXPECT_EQ(f.ReadStatus().accepts, 5u);
  EXPECT_EQ(f.LiveStatus().state, State::kRunning);

  // A child that has exited and been reaped: its pid names nothing.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  f.WritePid(child);
  EXPECT_EQ(f.ReadStatus().state, State::kRunning);
  EXPECT_EQ(f.LiveStatus().state, State::kStopped);
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_FALSE(ProcessAlive(0));
}

TEST(StateFolderTest, ZombieIsNotAlive) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Not reaped yet: a zombie once it has exited.
  bool zombie = false;
  for (int i = 0; i < 2000 && !zombie; ++i) {
    zombie = !ProcessAlive(child);
    if (!zombie) ::usleep(1000);
  }
  EXPECT_TRUE(zombie);
  int st = 0;
  ::waitpid(child, &st, 0);
}

TEST(StateFolderTest, UnreadableStateReadsStopped) {
  ScratchDir dir;
  StateFolder f(dir.path(), "none");
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(f.ReadStatus().state, State::kStopped);
  EXPECT_EQ(f.ReadPid(), 0);
  dir.Write("none/state", "state=99 accepts=x\n");
  EXPECT_EQ(f.ReadStatus().state, State::kStopped);
  std::string err;
  EXPECT_FALSE(f.ReadDefinition(nullptr, nullptr, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace vondle::scm

namespace vondle::scm {
namespace {

// After a crash or a reboot the recorded pid may belong to an unrelated
// process: the start time kept beside it tells them apart, so the service
// reads stopped and can be started again.
TEST(StateFolderTest, RecordedPidTakenByAnotherProcessReadsStopped) {
  ScratchDir dir;
  StateFolder f(dir.path(), "svc");
  ServiceConfig c;
  c.name = "svc";
  c.exe_path = "/bin/true";
  ASSERT_EQ(f.Make(c, "/"), "");
  f.WriteStatus(Status{State::kRunning, kAcceptStop, 0, 0, 0});

  // This process is the one recorded: running.
  f.WritePid(static_cast<int>(::getpid()));
  EXPECT_EQ(f.ReadPid(), static_cast<int>(::getpid()));
  EXPECT_EQ(f.LiveStatus().state, State::kRunning);

  // The same pid, recorded for a process that started at another time.
  struct Case {
    std::string record;
    State want;
  };
  const std::string me = std::to_string(::getpid());
  const Case cases[] = {
      {me + " 1\n", State::kStopped},
      {me + " 18446744073709551615\n", State::kStopped},
      {me + "\n", State::kRunning},  // no start time: the pid alone decides
  };
  for (const Case& k : cases) {
    dir.Write("svc/pid", k.record);
    EXPECT_EQ(f.ReadPid(), static_cast<int>(::getpid())) << k.record;
    EXPECT_EQ(f.LiveStatus().state, k.want) << k.record;
  }
}

}  // namespace
}  // namespace vondle::scm
