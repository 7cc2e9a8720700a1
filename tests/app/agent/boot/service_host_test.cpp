#include "app/agent/boot/service_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commonlib/util/envutil/envutil.h"
#include "platform/scm/folder_manager.h"
#include "platform/scm/state_folder.h"
#include "tests/support/app/fake_self_process.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::boot {
namespace {

using vondle::testing::ScratchDir;

// A manager whose service is always in one state, counting queries.
class StuckManager final : public scm::ServiceManager {
 public:
  // A negative stops_after means that the service does not reach the stopped state by itself.
  explicit StuckManager(scm::State state, int stops_after = -1)
      : state_(state), stops_after_(stops_after) {}
  std::string Open(std::string_view) const override { return {}; }
  std::string Create(const scm::ServiceConfig&) const override { return {}; }
  std::string Delete(std::string_view) const override { return {}; }
  std::string Start(std::string_view) const override { return {}; }
  // Accepts the control but reports the unchanged state, so the caller has to go on to Query. It
  // does not add to the count.
  std::string Control(std::string_view, scm::Cmd, scm::Status* s) const override {
    s->state = state_;
    return {};
  }
  std::string Query(std::string_view, scm::Status* s) const override {
    ++queries;
    // The count was raised just before, so with stops_after 3 the first two queries give the fixed
    // state and the third gives kStopped.
    s->state = stops_after_ >= 0 && queries >= stops_after_ ? scm::State::kStopped : state_;
    return {};
  }
  // Mutable because the manager interface makes Query const.
  mutable int queries = 0;

 private:
  scm::State state_;
  int stops_after_;
};

// Fake time for the polling loop: each sleep is recorded and moves the clock by the same amount,
// so a ten-second timeout passes at once. If sleep did not advance the clock, the deadline would
// not come.
struct StopWait {
  dateutil::ManualClock clock;
  std::vector<int64_t> pauses;
  // The result points to this object's clock, to this object itself and to m, so both must outlive
  // it and stay where they are.
  ServiceHostEnv Env(const scm::ServiceManager& m) {
    ServiceHostEnv env;
    env.manager = &m;
    env.clock = &clock;
    env.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d.count());
      clock.Advance(d.count());
    };
    return env;
  }
};

TEST(ControlServiceTest, AServiceThatIgnoresStopTimesOutAfterTheDeadline) {
  StuckManager m(scm::State::kRunning);
  StopWait w;
  const ServiceHostEnv env = w.Env(m);
  EXPECT_EQ(controlService(env, "Vondle .Net", scm::Cmd::kStop, scm::State::kStopped),
            "timeout waiting for service to go to state=1");
  // Polled every 300 ms until past 10 s.
  EXPECT_EQ(m.queries, 34);
  // After 33 pauses the clock is at 9900 ms, still within the deadline; the 34th takes it to 10200
  // and ends the wait.
  EXPECT_EQ(w.pauses, std::vector<int64_t>(34, 300));
  EXPECT_GT(w.clock.SteadyNow(), 10000);
  // The wait may overrun the deadline by at most one poll interval.
  EXPECT_LE(w.clock.SteadyNow(), 10300);
}

TEST(ControlServiceTest, ParametersAndAPromptStop) {
  StuckManager m(scm::State::kStopPending, 3);
  StopWait w;
  ServiceHostEnv env = w.Env(m);
  env.poll_interval_ms = 50;
  EXPECT_EQ(controlService(env, "svc", scm::Cmd::kStop, scm::State::kStopped), "");
  EXPECT_EQ(m.queries, 3);
  // As many pauses as queries: the loop sleeps before it asks, since the reply to the control
  // already gave a first state.
  EXPECT_EQ(w.pauses, (std::vector<int64_t>{50, 50, 50}));

  StuckManager stuck(scm::State::kRunning);
  StopWait w2;
  env = w2.Env(stuck);
  // The fresh env is back at the default interval of 300 ms, so the polls fall at 300, 600, 900
  // and 1200 ms, and the fourth is the first past 1000.
  env.stop_deadline_ms = 1000;
  EXPECT_EQ(controlService(env, "svc", scm::Cmd::kStop, scm::State::kStopped),
            "timeout waiting for service to go to state=1");
  EXPECT_EQ(stuck.queries, 4);
}

class ServiceOpsTest : public ::testing::Test {
 protected:
  ServiceOpsTest() : manager_(dir_ / "svc"), self_(dir_.Write("bin/vondle", "#!/bin/true\n")) {}
  ServiceHostEnv Env() {
    ServiceHostEnv env;
    env.manager = &manager_;
    // The same folder as the manager's, so that the event sources and the definitions read back by
    // the tests lie where the service was created.
    env.state_root = dir_ / "svc";
    env.self = &self_;
    env.service_args = {"-t", "4"};
    // Three variables, of which only VONDLE_HOME should reach the stored definition.
    env.environment = [] {
      return std::vector<std::string>{"VONDLE_HOME=/h", "vondle.home=/h", "VONDLE_SERVICE_NAME=x"};
    };
    return env;
  }
  // Must be declared before the manager and the process, because members are built in this order
  // and both take paths from it.
  ScratchDir dir_;
  scm::FolderServiceManager manager_;
  vondle::testing::FakeSelfProcess self_;
};

TEST_F(ServiceOpsTest, InstallTwiceAndRemoveTwice) {
  const ServiceHostEnv env = Env();
  ASSERT_EQ(installService(env, "Vondle PHP", "Monitor Application Performance"), "");
  scm::StateFolder f(env.state_root, "Vondle PHP");
  scm::ServiceConfig c;
  std::string work, err;
  ASSERT_TRUE(f.ReadDefinition(&c, &work, &err)) << err;
  EXPECT_EQ(c.exe_path, dir_ / "bin/vondle");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-t", "4"}));
  EXPECT_EQ(c.description, "Monitor Application Performance");
  // The agent's own publications and the service variable are not captured.
  EXPECT_EQ(f.ReadEnvironment(), std::vector<std::string>{"VONDLE_HOME=/h"});

  EXPECT_EQ(installService(env, "Vondle PHP", "d"), "service Vondle PHP already exists");
  EXPECT_EQ(removeService(env, "Vondle PHP"), "");
  EXPECT_EQ(removeService(env, "Vondle PHP"), "service Vondle PHP is not installed");
  // Installing again succeeds only if the removal also took the event source away; a source left
  // behind makes the install fail.
  EXPECT_EQ(installService(env, "Vondle PHP", "d"), "");
}

TEST_F(ServiceOpsTest, ALeftOverEventSourceRollsTheInstallBack) {
  const ServiceHostEnv env = Env();
  // Planting the source first lets the service be created and makes the step after it fail.
  ASSERT_EQ(eventlog::InstallAsEventCreate(env.state_root, "Vondle .Net", eventlog::kInfo), "");
  const std::string err = installService(env, "Vondle .Net", "d");
  EXPECT_EQ(err,
            "SetupEventLogSource() failed: " + eventlog::SourcePath(env.state_root, "Vondle .Net") +
                " registry key already exists");
  // The error text alone would not show the rollback, so the manager is asked whether the service
  // is really gone.
  EXPECT_EQ(manager_.Open("Vondle .Net"), scm::kErrNotInstalled);
}

TEST_F(ServiceOpsTest, StartAndStopOfAServiceNotInstalledOrNotRunning) {
  const ServiceHostEnv env = Env();
  EXPECT_EQ(startService(env, "ghost"),
            "could not access service: " + std::string(scm::kErrNotInstalled));
  EXPECT_EQ(controlService(env, "ghost", scm::Cmd::kStop, scm::State::kStopped),
            "could not access service: " + std::string(scm::kErrNotInstalled));
  // Installed but not started, so opening the service works and sending the control is what fails.
  // The error returns before any polling.
  ASSERT_EQ(installService(env, "svc", "d"), "");
  EXPECT_EQ(controlService(env, "svc", scm::Cmd::kStop, scm::State::kStopped),
            "could not send control=1: " + std::string(scm::kErrNotActive));
}

TEST(ExePathTest, FallsBackToTheFirstArgument) {
  ScratchDir dir;
  // The process path lookup fails here, which forces the fallback to arg0.
  const vondle::testing::FakeSelfProcess failing(std::make_error_code(std::errc::io_error));
  ServiceHostEnv env;
  env.self = &failing;
  std::string err;

  env.arg0 = dir.Write("prog", "x");
  EXPECT_EQ(exePath(env, &err), dir / "prog");

  // No file named "other" exists, so the lookup tries the name with .exe added.
  dir.Write("other.exe", "x");
  env.arg0 = dir / "other";
  EXPECT_EQ(exePath(env, &err), dir / "other.exe");

  std::filesystem::create_directories(dir / "folder");
  env.arg0 = dir / "folder";
  EXPECT_EQ(exePath(env, &err), "");
  EXPECT_EQ(err, dir / "folder" + " is directory");

  env.arg0 = dir / "missing";
  EXPECT_EQ(exePath(env, &err), "");
  EXPECT_NE(err.find("missing"), std::string::npos);

  // arg0 still names the missing file, so this result shows that a working process path is
  // preferred over it.
  const vondle::testing::FakeSelfProcess self("/opt/v/vondle");
  env.self = &self;
  EXPECT_EQ(exePath(env, &err), "/opt/v/vondle");
}

TEST(InteractiveTest, TheServiceVariableNeedsItsFolder) {
  ScratchDir dir;
  // The variable belongs to the whole process, so its old value is put back at the end. The
  // optional keeps "not set" apart from "set to empty". The checks between are EXPECT, not ASSERT,
  // so a failed one does not skip the restore.
  const std::optional<std::string> saved = envutil::LookupEnv("VONDLE_SERVICE_NAME");
  std::string err;
  envutil::Unsetenv("VONDLE_SERVICE_NAME");
  EXPECT_TRUE(IsAnInteractiveSession(dir.path(), &err));
  EXPECT_EQ(err, "");
  envutil::Setenv("VONDLE_SERVICE_NAME", "Vondle .Net");
  EXPECT_FALSE(IsAnInteractiveSession(dir.path(), &err));
  // A set variable means a service session even without the folder; the error text is what tells
  // this case from a proper service start.
  EXPECT_NE(err.find("has no state folder"), std::string::npos) << err;
  err.clear();
  std::filesystem::create_directories(scm::StateFolder(dir.path(), "Vondle .Net").path());
  EXPECT_FALSE(IsAnInteractiveSession(dir.path(), &err));
  EXPECT_EQ(err, "");
  if (saved) {
    envutil::Setenv("VONDLE_SERVICE_NAME", *saved);
  } else {
    envutil::Unsetenv("VONDLE_SERVICE_NAME");
  }
}

TEST(ConsoleLogTest, PutsTheSourceAndKindBeforeEachMessage) {
  std::string out;
  // The writer is passed in, so the lines land in a string. The 1 in the calls below is the number
  // shown in brackets.
  ConsoleLog log("Vondle PHP", [&](std::string_view s) { out += s; });
  log.Info(1, "Starting Vondle PHP service");
  log.Error(1, "Vondle PHP service failed: x");
  EXPECT_EQ(out,
            "Vondle PHP.info(1): Starting Vondle PHP service\n"
            "Vondle PHP.error(1): Vondle PHP service failed: x\n");
}

}  // namespace
}  // namespace vondle::boot
