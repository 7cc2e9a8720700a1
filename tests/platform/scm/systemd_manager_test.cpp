/*
 * Tests SystemdServiceManager without a running systemd. A scripted ChildRunner takes the place of
 * systemctl: it notes the arguments of each call and hands back queued results, while unit files
 * and state folders are really written below a scratch folder. Answers are used up one per call in
 * the order queued, so a test has to queue them in the order the manager makes its calls. Create
 * makes calls of its own, so tests that compare the call list clear it afterwards.
 */
#include "platform/scm/systemd_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/scm/state_folder.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::scm {
namespace {

using vondle::testing::ScratchDir;

// Records every systemctl call and answers from a queue (default: success,
// no output).
class ScriptedRunner final : public process::ChildRunner {
 public:
  // The program is kept apart from its arguments, which are joined by single spaces, so
  // {systemctl, start, --no-block, svc.service} is noted as "start --no-block svc.service". With
  // the queue empty the call counts as started with exit code 0.
  process::RunResult Run(const process::RunRequest& req) const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line;
    for (size_t i = 1; i < req.argv.size(); ++i) line += (i > 1 ? " " : "") + req.argv[i];
    calls_.push_back(line);
    program_ = req.argv.empty() ? "" : req.argv[0];
    process::RunResult r;
    r.started = true;
    r.exit_code = 0;
    if (!answers_.empty()) {
      r = answers_.front();
      answers_.pop_front();
    }
    return r;
  }
  void Answer(int code, std::string output) {
    process::RunResult r;
    r.started = true;
    r.exit_code = code;
    r.output = std::move(output);
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(r);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::string Program() const {
    std::lock_guard<std::mutex> lock(mu_);
    return program_;
  }
  // Forgets the calls only. Answers still queued stay and go to the next calls.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  // Guards the three members below. All are mutable because Run is const in the interface and
  // still has to record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::deque<process::RunResult> answers_;
  mutable std::string program_;
};

// The order of the members matters: the manager is built from the folder and the runner, so both
// must come before it, and it is destroyed ahead of them.
struct Fixture {
  ScratchDir dir;
  ScriptedRunner runner;
  SystemdServiceManager manager{SystemdOptions{dir / "units", dir / "bin/systemctl", dir / "state"},
                                runner};
  // The body runs after the members are built, so the units folder is there for a test's first
  // call but not yet while the manager is being constructed.
  Fixture() { std::filesystem::create_directories(dir / "units"); }
};

// The spaces in the program path and in a value, and the dollar sign in PRICE, are there to
// exercise quoting.
ServiceConfig Config(std::string name) {
  ServiceConfig c;
  c.name = name;
  c.display_name = name;
  c.description = "Monitor Application Performance";
  c.exe_path = "/opt/vondle agent/vondle";
  c.args = {"-t", "4"};
  c.env = {"VONDLE_PHP_HOME=/srv/php home", "PRICE=$5"};
  return c;
}

TEST(SystemdManagerTest, UnitNamesEscapeAsSystemdEscapeDoes) {
  // A space becomes \x20 and a backslash \x5c, a slash becomes a dash, and a dot is escaped only
  // in first place. State folders follow another scheme, with percent signs, so one service has
  // two different names on disk.
  EXPECT_EQ(SystemdUnitName("Vondle .Net"), "Vondle\\x20.Net.service");
  EXPECT_EQ(SystemdUnitName("Vondle PHP"), "Vondle\\x20PHP.service");
  EXPECT_EQ(SystemdUnitName(".hidden"), "\\x2ehidden.service");
  EXPECT_EQ(SystemdUnitName("a/b"), "a-b.service");
  EXPECT_EQ(SystemdUnitName("a\\b"), "a\\x5cb.service");
}

TEST(SystemdManagerTest, InstallWritesTheUnitAndRunsReloadAndEnable) {
  Fixture fx;
  ASSERT_EQ(fx.manager.Create(Config("Vondle PHP")), "");
  EXPECT_EQ(fx.runner.Program(), fx.dir / "bin/systemctl");
  // The reload has to come first: systemd must have read the new unit file before it is asked to
  // enable it.
  EXPECT_EQ(fx.runner.Calls(),
            (std::vector<std::string>{"daemon-reload", "enable Vondle\\x20PHP.service"}));
  const std::string unit = ScratchDir::ReadFile(fx.dir / "units/Vondle\\x20PHP.service");
  // The path holds a space and is quoted to stay one word; the plain arguments stay bare.
  EXPECT_NE(unit.find("ExecStart=\"/opt/vondle agent/vondle\" -t 4\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"VONDLE_SERVICE_NAME=Vondle PHP\"\n"), std::string::npos);
  // The state folder's name holds '%', which systemd reads as a specifier.
  EXPECT_NE(unit.find("EnvironmentFile=-" + fx.dir / "state/Vondle%%20PHP/environment\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=Monitor Application Performance\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  // The state folder holds the definition and the captured environment.
  StateFolder f(fx.dir / "state", "Vondle PHP");
  EXPECT_TRUE(f.Exists());
  // The stored environment keeps $5 as given, with no expansion or doubling.
  EXPECT_EQ(f.ReadEnvironment(),
            (std::vector<std::string>{"VONDLE_PHP_HOME=/srv/php home", "PRICE=$5"}));
  EXPECT_EQ(fx.manager.Open("Vondle PHP"), "");
  EXPECT_EQ(fx.manager.Create(Config("Vondle PHP")), kErrExists);
}

TEST(SystemdManagerTest, FailedEnableRollsBack) {
  Fixture fx;
  // Create makes two calls, so the first answer lets the reload pass and the second makes the
  // enable fail.
  fx.runner.Answer(0, "");
  fx.runner.Answer(1, "Failed to enable unit: Access denied\n");
  const std::string err = fx.manager.Create(Config("Vondle .Net"));
  // The error is built from the command, the exit status and the output with its line end removed.
  EXPECT_EQ(err,
            "systemctl enable Vondle\\x20.Net.service: exit status 1: Failed to enable unit: "
            "Access denied");
  // Neither the unit file nor the state folder may remain, or a later Create could be refused as a
  // duplicate.
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "units/Vondle\\x20.Net.service"));
  EXPECT_FALSE(StateFolder(fx.dir / "state", "Vondle .Net").Exists());
  EXPECT_EQ(fx.manager.Open("Vondle .Net"), kErrNotInstalled);
}

TEST(SystemdManagerTest, QueryMapsActiveStates) {
  const struct {
    std::string_view active;
    State state;
  } cases[] = {
      {"active\n", State::kRunning},
      {"reloading\n", State::kRunning},
      {"activating\n", State::kStartPending},
      {"deactivating\n", State::kStopPending},
      {"inactive\n", State::kStopped},
      {"failed\n", State::kStopped},
      {"", State::kStopped},
  };
  Fixture fx;
  ASSERT_EQ(fx.manager.Create(Config("svc")), "");
  for (const auto& c : cases) {
    // Drops the calls of Create or of the previous round, so the comparison below proves that a
    // query takes exactly one call.
    fx.runner.Clear();
    fx.runner.Answer(0, std::string(c.active));
    Status s;
    ASSERT_EQ(fx.manager.Query("svc", &s), "");
    EXPECT_EQ(s.state, c.state) << c.active;
    EXPECT_EQ(fx.runner.Calls(),
              (std::vector<std::string>{"show --property=ActiveState --value svc.service"}));
  }
}

TEST(SystemdManagerTest, StartStopAndRemoveGoThroughSystemctl) {
  Fixture fx;
  EXPECT_EQ(fx.manager.Start("svc"), kErrNotInstalled);
  ASSERT_EQ(fx.manager.Create(Config("svc")), "");
  fx.runner.Clear();
  fx.runner.Answer(0, "inactive\n");
  ASSERT_EQ(fx.manager.Start("svc"), "");
  // With --no-block systemctl returns once the job is queued, so Start does not wait for the
  // service to come up.
  EXPECT_EQ(fx.runner.Calls().back(), "start --no-block svc.service");

  fx.runner.Clear();
  fx.runner.Answer(0, "inactive\n");
  EXPECT_EQ(fx.manager.Control("svc", Cmd::kStop, nullptr), kErrNotActive);

  fx.runner.Clear();
  fx.runner.Answer(0, "active\n");
  // Pause is refused even though the unit is active, unlike the stop before it, which was refused
  // because the unit was not.
  EXPECT_EQ(fx.manager.Control("svc", Cmd::kPause, nullptr), kErrInvalidControl);
  // One answer for each step of a stop: the state check, the stop itself and the state read
  // afterwards. The last one, "deactivating", is what fills the status as stop pending.
  fx.runner.Answer(0, "active\n");
  fx.runner.Answer(0, "");
  fx.runner.Answer(0, "deactivating\n");
  Status s;
  ASSERT_EQ(fx.manager.Control("svc", Cmd::kStop, &s), "");
  EXPECT_EQ(s.state, State::kStopPending);
  const std::vector<std::string> calls = fx.runner.Calls();
  ASSERT_GE(calls.size(), 3u);
  // The stop is the last call but one because the state is read again after it.
  EXPECT_EQ(calls[calls.size() - 2], "stop --no-block svc.service");

  fx.runner.Clear();
  ASSERT_EQ(fx.manager.Delete("svc"), "");
  // The reverse of Create: the unit is disabled first and the reload closes the sequence.
  EXPECT_EQ(fx.runner.Calls(), (std::vector<std::string>{"disable svc.service", "daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "units/svc.service"));
  EXPECT_FALSE(StateFolder(fx.dir / "state", "svc").Exists());
  EXPECT_EQ(fx.manager.Delete("svc"), kErrNotInstalled);
}

TEST(SystemdManagerTest, AProgramThatCannotStartIsTheError) {
  Fixture fx;
  ASSERT_EQ(fx.manager.Create(Config("svc")), "");
  // A runner that never starts anything.
  class Refusing final : public process::ChildRunner {
   public:
    // Only the error text is set. It then stands in the manager's message where the exit status
    // would be for a command that ran.
    process::RunResult Run(const process::RunRequest&) const override {
      process::RunResult r;
      r.error = "fork/exec: no such file";
      return r;
    }
  } refusing;
  // A second manager on the same folders. It was never told about the service, yet its query gets
  // as far as the runner, so being installed is read from disk and not from the object.
  SystemdServiceManager m(
      SystemdOptions{fx.dir / "units", "/nonexistent/systemctl", fx.dir / "state"}, refusing);
  Status s;
  EXPECT_EQ(m.Query("svc", &s),
            "systemctl show --property=ActiveState --value svc.service: fork/exec: no such file");
}

}  // namespace
}  // namespace vondle::scm

namespace vondle::scm {
namespace {

// A line end inside the program path or an argument must stay inside its
// ExecStart= word: written raw it would end the line and let the rest act
// as a directive of its own in a unit that runs as root.
TEST(SystemdManagerTest, LineEndsInExecArgumentsCannotAddDirectives) {
  ServiceConfig c;
  c.name = "svc";
  c.display_name = "svc";
  // The text after the line end is a complete directive, so writing it raw would give the unit an
  // extra ExecStartPre= line.
  c.exe_path = "/opt/a\nExecStartPre=/bin/touch /tmp/owned";
  c.args = {"-t", "4\rExecStopPost=/bin/true", "x\x01y"};
  // Builds the text alone, so this test needs neither the fixture nor a runner.
  const std::string unit = SystemdUnitText(c, "/state/env", "/work");
  EXPECT_EQ(unit.find("\nExecStartPre="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("\rExecStopPost="), std::string::npos) << unit;
  EXPECT_EQ(unit.find('\r'), std::string::npos) << unit;
  EXPECT_EQ(unit.find('\x01'), std::string::npos) << unit;
  // Each control character turns into visible characters inside the quotes: a line end into a
  // backslash and n, a carriage return into a backslash and r, byte 1 into \x01. The harmless -t
  // needs no quotes.
  EXPECT_NE(unit.find("ExecStart=\"/opt/a\\nExecStartPre=/bin/touch /tmp/owned\" -t "
                      "\"4\\rExecStopPost=/bin/true\" \"x\\x01y\"\n"),
            std::string::npos)
      << unit;
}

}  // namespace
}  // namespace vondle::scm
