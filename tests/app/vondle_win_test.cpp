// Black-box tests of the built agent binary: each runs it in a temporary
// home and service state root, with the folder service manager, the event
// log in the temporary folder and the metadata request off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/agent/boot/version.h"
#include "platform/scm/folder_manager.h"
#include "platform/scm/state_folder.h"
#include "tests/support/app/scratch_dir.h"

// Spawns the built agent as a child process and judges it by exit status, captured output, log
// files and the state folders that a file-based service manager keeps. The fixture first starts a
// helper collection server, waits for the configuration file that server writes, and only then
// appends its own settings. Tests run one command to its end, or install and start a service that
// lives on after the command returns. Because such a service updates its files on its own
// schedule, tests poll for a state with a limit rather than read once. Teardown finds surviving
// services through the pid files under the service root and kills them.
extern char** environ;

namespace vondle {
namespace {

using std::chrono::milliseconds;
using vondle::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

// This exact string is also passed as argv[0], which is why the usage texts expected below contain
// it unchanged.
const std::string kBinary = std::string(VONDLE_BUILD_DIR) + "/vondle";

// Handle to one spawned run. Output goes to files rather than pipes, so a child cannot stall on a
// full pipe and its text can be read while it still runs. Nothing is reaped on destruction: Wait
// has to be called for that.
struct Proc {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
  int status = -1;  // exit status; 128 + signal when signalled; -1 while running

  // Waits for the end; on time-out kills it and returns -1.
  int Wait(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int st = 0;
      // WNOHANG returns 0 while the child runs, which keeps the loop free to check the deadline.
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        // A child killed by SIGINT (signal 2) gives 128 + 2 = 130, the same value as one that
        // exits with code 130 by itself.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
      }
      // The second waitpid blocks, but only until the SIGKILL takes effect, and it reaps the
      // child. The status field stays -1, so a later check for a real exit code fails.
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  std::string Out() const { return ScratchDir::ReadFile(out_path); }
  std::string Err() const { return ScratchDir::ReadFile(err_path); }
};

// Whether a process has SIGINT blocked: the entry point's first step done.
bool BlocksSigint(pid_t pid) {
  // If the process is already gone the file does not open, the loop reads nothing and the answer
  // is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // The field is a hexadecimal mask in which signal n is bit n - 1. SIGINT is 2, so the test is
    // for bit 1: a mask of 0000000000000002 answers true, 0000000000000001 false.
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (uint64_t{1} << (SIGINT - 1))) != 0;
  }
  return false;
}

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool WaitFor(P pred, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // zero limit. The limit is checked only between calls, so a slow predicate can overrun it.
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A loopback UDP port that was free a moment ago.
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port field is still zero, which makes the kernel choose a free port; getsockname then
  // reads the choice back. If either call fails the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Gives each test its own home, service root, event log folder, collection server and UDP port, so
// tests can run side by side. The helpers return plain text or a Proc, and the tests do the
// judging.
class VondleBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary << " not built";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "ev");
    // The agent's collection server: the test server on loopback, which
    // writes the home's vondle.conf (its address and access key).
    StartTestServer();
    // Each test's agent listens on a port of its own: parallel runs on the
    // default port would find it taken and end at once.
    // A PHP agent (-t 4) reads its keys with the "vondle." prefix.
    const int port = FreeUdpPort();
    // Append mode matters: the server has already written its address and key into this file, and
    // truncating it would lose them. The server must therefore have finished before this point.
    std::ofstream(dir_ / "home/vondle.conf", std::ios::app)
        << "cloud_metadata_url=off\nvondle.cloud_metadata_url=off\nnet_udp_port=" << port
        << "\nvondle.net_udp_port=" << port << "\n";
    // This list is the agent's whole environment, apart from what a test adds or drops; nothing is
    // inherited from the shell that runs the tests.
    env_ = {"PATH=/usr/bin:/bin",
            "TZ=UTC",
            "VONDLE_HOME=" + dir_ / "home",
            "VONDLE_SERVICE_ROOT=" + Root(),
            "VONDLE_SERVICE_MANAGER=folder",
            "VONDLE_EVENTLOG_DIR=" + dir_ / "ev"};
  }
  void TearDown() override {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
    }
    // Services the tests started: never left running.
    std::error_code ec;
    // With the error code overload a missing root gives an empty iteration instead of an
    // exception, as in tests that install nothing.
    for (const auto& e : std::filesystem::directory_iterator(Root(), ec)) {
      const std::string pid_file = e.path().string() + "/pid";
      const std::string text = ScratchDir::ReadFile(pid_file);
      if (text.empty()) continue;
      // atoi gives 0 for text that is not a number, and kill with pid 0 would signal the test's
      // own process group. The check for more than 1 rules that out, and init as well.
      const int pid = std::atoi(text.c_str());
      if (pid > 1 && scm::ProcessAlive(pid)) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGKILL);
      }
    }
  }

  // The agent gets this folder through its environment and the tests open it directly, so both
  // sides look at the same service state.
  std::string Root() const { return dir_ / "svc"; }

  void StartTestServer() {
    const std::string bin = std::string(VONDLE_BUILD_DIR) + "/vondle_test_server";
    const std::string out = dir_ / "server.out";
    const std::string home = dir_ / "home";
    std::vector<std::string> args = {bin, "--conf", home};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The server inherits the test's own environment, unlike the agent runs, which get a list
    // built for them.
    ASSERT_EQ(::posix_spawn(&server_pid_, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(WaitFor(
        [&] {
          // Seeing the cypher_level key and a final newline guards against taking a half-written
          // file. An empty file fails the find first, so back() is not reached on an empty string.
          const std::string conf = ScratchDir::ReadFile(home + "/vondle.conf");
          return conf.find("cypher_level=") != std::string::npos && conf.back() == '\n';
        },
        milliseconds(10000)))
        << ScratchDir::ReadFile(out);
  }

  // Spawns the agent without waiting, with the fixture's environment adjusted by extra_env. The
  // caller owns the child and must call Wait, directly or through Run.
  Proc Start(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    Proc p;
    // A number per run keeps the output files of earlier runs intact when a test holds several
    // Procs at once.
    const std::string tag = std::to_string(++runs_);
    p.out_path = dir_ / ("out" + tag);
    p.err_path = dir_ / ("err" + tag);
    std::vector<std::string> argv_s = {kBinary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // "-NAME" in extra_env leaves NAME out.
    std::vector<std::string> env_s;
    // The match includes the equals sign, so "-VONDLE_HOME" drops "VONDLE_HOME=..." but would
    // leave a longer name with the same beginning. An entry in extra_env without the dash is only
    // appended, so replacing a variable takes both forms: the dash to drop the old entry, then the
    // new one.
    for (const std::string& e : env_) {
      bool dropped = false;
      for (const std::string& x : extra_env) {
        if (x[0] == '-' && e.rfind(x.substr(1) + "=", 0) == 0) dropped = true;
      }
      if (!dropped) env_s.push_back(e);
    }
    for (const std::string& x : extra_env) {
      if (x[0] != '-') env_s.push_back(x);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The scratch folder becomes the working folder, so files written to relative paths stay
    // inside it. The container case that runs without VONDLE_HOME expects its file there.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask and ignored signals survive exec. Starting with nothing blocked and default
    // handling lets SIGINT and SIGTERM reach the agent whatever the test runner had set, and it
    // means that a blocked SIGINT seen later is the agent's own doing.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these two flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(::posix_spawn(&p.pid, kBinary.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return p;
  }

  // Start plus a wait of up to 30 seconds. A run that exceeds it is killed and comes back with
  // status -1, which matches none of the exit codes the tests expect.
  Proc Run(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    Proc p = Start(args, std::move(extra_env));
    p.Wait(milliseconds(30000));
    return p;
  }

  std::string EventLog(std::string_view service) const {
    return ScratchDir::ReadFile(dir_ / ("ev/" + scm::EscapeName(service) + ".log"));
  }
  // Joins the log files in directory order, which is unspecified, so callers should search for
  // text and not rely on the order between files. Before the folder exists the result is empty,
  // which lets this be polled from the start.
  std::string AgentLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "home/logs", ec)) {
      all += ScratchDir::ReadFile(e.path().string());
    }
    return all;
  }

  // Installs and starts the service, returning once it reports running.
  int StartService(std::string_view name, std::vector<std::string> flags = {}) {
    // The flags go before the command word because flags after it are not applied to the service
    // type. They must also agree with the name given: {"-t", "4"} belongs to "Vondle PHP", no
    // flags to "Vondle .Net"; otherwise the wrong state folder is polled.
    std::vector<std::string> install = flags, start = flags;
    install.push_back("install");
    start.push_back("start");
    EXPECT_EQ(Run(install).status, 0);
    const Proc s = Run(start);
    EXPECT_EQ(s.status, 0) << s.Err();
    // The start command has already succeeded here, but the state is still polled. Failures use
    // EXPECT because gtest's fatal assertions need a function that returns void.
    scm::StateFolder f(Root(), name);
    EXPECT_TRUE(
        WaitFor([&] { return f.LiveStatus().state == scm::State::kRunning; }, milliseconds(10000)))
        << ScratchDir::ReadFile(f.File("output.log"));
    return f.ReadPid();
  }

  ScratchDir dir_;
  std::vector<std::string> env_;
  int runs_ = 0;
  // Stays 0 until the spawn succeeds, and teardown signals it only when it is positive, since kill
  // with 0 would hit the test's own group.
  pid_t server_pid_ = 0;
};

TEST_F(VondleBinaryTest, WordsAndFlags) {
  const std::string ver =
      "ver " + std::string(boot::kAgentVersion) + ", buildno " + std::string(boot::kBuildNo) + "\n";
  const std::string usage = "\n\nusage: " + kBinary + " <command>\n";
  // An empty expected text is found at position 0 of any output, so "" means that stream is not
  // checked. The row for "test" therefore checks only the exit status, which is 0 because the
  // fixture's server answers.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  } cases[] = {
      {{"version"}, 0, ver, ""},
      {{"VerSion"}, 0, ver, ""},
      {{"-v"}, 0, ver, ""},
      {{"--v", "install"}, 0, ver, ""},
      {{"-t", "4", "version"},
       2,
       "",
       "Version " + std::string(boot::kAgentVersion) + " build# " + std::string(boot::kBuildNo) +
           usage},
      {{}, 2, "", "no command specified" + usage},
      {{"-t", "4"}, 2, "", "no command specified" + usage},
      {{"BoGus"}, 2, "", "invalid command bogus" + usage},
      {{"-llm", "foo"}, 2, "", "invalid command foo"},
      {{"-x"}, 2, "", "flag provided but not defined: -x\nUsage of " + kBinary + ":\n"},
      {{"-t", "four"}, 2, "", "invalid value \"four\" for flag -t: parse error"},
      {{"-h"}, 0, "", "Usage of " + kBinary + ":\n"},
      {{"-help"}, 0, "", "  -vondleip string\n"},
      {{"test"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const Proc p = Run(c.args);
    EXPECT_EQ(p.status, c.status) << label << "\n" << p.Err();
    EXPECT_NE(p.Out().find(c.out), std::string::npos) << label << "\n" << p.Out();
    EXPECT_NE(p.Err().find(c.err), std::string::npos) << label << "\n" << p.Err();
  }
}

TEST_F(VondleBinaryTest, ContainerIdentityFile) {
  const struct {
    std::vector<std::string> env;
    std::string folder;  // where container.conf lands
  } cases[] = {
      {{"VONDLE_CONTAINER_CONF_PATH=" + dir_ / "conf/deep"}, dir_ / "conf/deep"},
      {{"VONDLE_CONTAINER_CONF_PATH="}, dir_ / "home"},
      {{"-VONDLE_HOME"}, dir_.path()},
  };
  for (const auto& c : cases) {
    // Removing a file left by an earlier case makes sure that the content read below was written
    // by this run.
    std::filesystem::remove(c.folder + "/container.conf");
    // The command word after -c is never looked at.
    const Proc p = Run({"-c", "abc123", "bogus"}, c.env);
    EXPECT_EQ(p.status, 0) << c.folder << "\n" << p.Out();
    EXPECT_NE(p.Out().find("[KX633] Successfully created container.conf with containerid=abc123"),
              std::string::npos)
        << p.Out();
    EXPECT_EQ(ScratchDir::ReadFile(c.folder + "/container.conf"), "container_id=abc123\n")
        << c.folder;
  }
  // A path beneath a regular file cannot be created by any user, so this failure does not depend
  // on permissions and also occurs when the tests run as root.
  const std::string file = dir_.Write("plain", "x");
  const Proc refused = Run({"-c", "abc123"}, {"VONDLE_CONTAINER_CONF_PATH=" + file + "/sub"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.Out().find("[KX632] Failed to create container.conf: "), std::string::npos)
      << refused.Out();
}

TEST_F(VondleBinaryTest, TheAccessKeyIsNeverLogged) {
  // A well-formed key (the test server's), given on the command line, to an
  // address that refuses: the test fails fast and says so without the key.
  const std::string conf = ScratchDir::ReadFile(dir_ / "home/vondle.conf");
  const size_t at = conf.find("accesskey=");
  ASSERT_NE(at, std::string::npos) << conf;
  // The 10 is the length of "accesskey=". For a line "accesskey=ABC" at offset 0 the newline is at
  // 13, and 13 - 0 - 10 = 3 characters are taken.
  const std::string key = conf.substr(at + 10, conf.find('\n', at) - at - 10);
  // The searches below need a real key: an empty one would be found everywhere, and a very short
  // one could turn up by chance.
  ASSERT_GT(key.size(), 20u);
  const Proc p = Run({"-vondleip", "127.0.0.1:1", "-license", key, "test"});
  EXPECT_EQ(p.status, 1) << p.Err();
  EXPECT_NE(p.Err().find("connection to 127.0.0.1:1 6600 failed"), std::string::npos) << p.Err();
  EXPECT_EQ(p.Out().find(key), std::string::npos);
  EXPECT_EQ(p.Err().find(key), std::string::npos);
  EXPECT_EQ(AgentLogs().find(key), std::string::npos);
}

TEST_F(VondleBinaryTest, InstallAndRemove) {
  EXPECT_EQ(Run({"install"}).status, 0);
  EXPECT_TRUE(scm::StateFolder(Root(), "Vondle .Net").Exists());
  Proc again = Run({"install"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.Err().find("failed to install Vondle .Net: service Vondle .Net already exists\n"),
            std::string::npos)
      << again.Err();

  // The type stands before the word: PHP, stored in the service's arguments.
  EXPECT_EQ(Run({"-t", "4", "install"}).status, 0);
  scm::ServiceConfig c;
  std::string work, err;
  ASSERT_TRUE(scm::StateFolder(Root(), "Vondle PHP").ReadDefinition(&c, &work, &err)) << err;
  // Only the flags are stored; the word "install" is not, so the service later starts with the
  // same type.
  EXPECT_EQ(c.args, (std::vector<std::string>{"-t", "4"}));
  // The stored path has its symbolic links resolved, so the build path must be made canonical
  // before comparing.
  EXPECT_EQ(c.exe_path, std::filesystem::canonical(kBinary).string());
  // After the word it is the word's: still ".Net", installed already.
  EXPECT_NE(Run({"install", "-t", "4"}).Err().find("service Vondle .Net already exists"),
            std::string::npos);

  EXPECT_EQ(Run({"remove"}).status, 0);
  EXPECT_FALSE(scm::StateFolder(Root(), "Vondle .Net").Exists());
  Proc twice = Run({"remove"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(
      twice.Err().find("failed to remove Vondle .Net: service Vondle .Net is not installed\n"),
      std::string::npos)
      << twice.Err();
  EXPECT_EQ(Run({"-t", "4", "remove"}).status, 0);

  // The fixture's value has to be dropped first, otherwise the environment would hold two entries
  // for the same name.
  const Proc unknown =
      Run({"install"}, {"-VONDLE_SERVICE_MANAGER", "VONDLE_SERVICE_MANAGER=upstart"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.Err().find("failed to install Vondle .Net: VONDLE_SERVICE_MANAGER=\"upstart\" "
                               "names no service manager"),
            std::string::npos)
      << unknown.Err();
}

TEST_F(VondleBinaryTest, ALeftOverEventSourceRollsTheInstallBack) {
  // Placing the event source file beforehand makes the second half of the install fail after the
  // service itself could be created. The last check then shows that no service folder remains.
  dir_.Write("svc/.eventlog/" + scm::EscapeName("Vondle .Net"), "left over\n");
  const Proc p = Run({"install"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.Err().find("failed to install Vondle .Net: SetupEventLogSource() failed: "),
            std::string::npos)
      << p.Err();
  EXPECT_NE(p.Err().find(" registry key already exists"), std::string::npos);
  EXPECT_FALSE(scm::StateFolder(Root(), "Vondle .Net").Exists());
}

TEST_F(VondleBinaryTest, StartAndStopWriteTheEventLines) {
  const int pid = StartService("Vondle PHP", {"-t", "4"});
  ASSERT_GT(pid, 0);
  EXPECT_NE(EventLog("Vondle PHP").find(" Vondle PHP.info(1): Starting Vondle PHP service\n"),
            std::string::npos);
  const Proc again = Run({"-t", "4", "start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.Err().find("failed to start Vondle PHP: could not start service: "),
            std::string::npos);

  // The boot has reached the boot pack (the server link is up) before the
  // stop, also on a loaded machine.
  EXPECT_TRUE(WaitFor([&] { return AgentLogs().find("[KX002]") != std::string::npos; },
                      milliseconds(15000)));
  const Proc stop = Run({"-t", "4", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.Err();
  scm::StateFolder f(Root(), "Vondle PHP");
  EXPECT_EQ(f.ReadStatus().state, scm::State::kStopped);
  // The stopped state is written by the service before its process is gone, so the end of the
  // process is polled separately.
  EXPECT_TRUE(WaitFor([&] { return !scm::ProcessAlive(pid); }, milliseconds(5000)));
  EXPECT_NE(EventLog("Vondle PHP").find(" Vondle PHP.info(1): Vondle PHP service stopped\n"),
            std::string::npos)
      << EventLog("Vondle PHP");
  // The service ran as PHP: its boot pack says so.
  EXPECT_NE(AgentLogs().find("vondle.agent_version=" + std::string(boot::kAgentVersion)),
            std::string::npos);
  const Proc stopped = Run({"-t", "4", "stop"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.Err().find("could not send control=1: "), std::string::npos);
}

TEST_F(VondleBinaryTest, InterrogatePauseAndAKilledService) {
  const int pid = StartService("Vondle .Net");
  ASSERT_GT(pid, 0);
  scm::FolderServiceManager m(Root());
  scm::StateFolder f(Root(), "Vondle .Net");
  // The start's own reports first settle (on a loaded machine the last of
  // them can come late), so that only the interrogation's reports follow.
  size_t before = ScratchDir::ReadFile(f.File("status.log")).size();
  // Three unchanged sizes in a row, about 300 ms of quiet, count as settled; any growth resets the
  // count. After 100 rounds, about 10 seconds, the test goes on regardless.
  for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    const size_t now = ScratchDir::ReadFile(f.File("status.log")).size();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  scm::Status s;
  ASSERT_EQ(m.Control("Vondle .Net", scm::Cmd::kInterrogate, &s), "");
  std::vector<int64_t> times;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Skipping the first `before` bytes leaves only reports written after the log had settled.
        const std::string log = ScratchDir::ReadFile(f.File("status.log")).substr(before);
        // Each poll parses the whole tail again. Without clearing, one report seen by two polls
        // would count as two, with a difference of 0 between them.
        times.clear();
        size_t at = 0;
        // Only lines closed by a newline are parsed, so a report still being written waits for the
        // next poll. stoll reads the number at the start of the line and stops at the space.
        for (size_t eol; (eol = log.find('\n', at)) != std::string::npos; at = eol + 1) {
          const std::string line = log.substr(at, eol - at);
          if (line.find(" state=4 accepts=5") != std::string::npos) {
            times.push_back(std::stoll(line));
          }
        }
        return times.size() >= 2;
      },
      milliseconds(5000)));
  EXPECT_GE(times[1] - times[0], 100);

  EXPECT_EQ(m.Control("Vondle .Net", scm::Cmd::kPause, nullptr), scm::kErrInvalidControl);
  ASSERT_EQ(m.Query("Vondle .Net", &s), "");
  EXPECT_EQ(s.state, scm::State::kRunning);

  // SIGKILL leaves the service no chance to record a stop, so the query has to notice the dead
  // process itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return !scm::ProcessAlive(pid); }, milliseconds(5000)));
  ASSERT_EQ(m.Query("Vondle .Net", &s), "");
  EXPECT_EQ(s.state, scm::State::kStopped);
  // A killed service may be started again.
  EXPECT_EQ(Run({"start"}).status, 0);
}

TEST_F(VondleBinaryTest, AStopThatIsIgnoredTimesOutAndCtrlCEndsTheWait) {
  const int pid = StartService("Vondle .Net");
  ASSERT_GT(pid, 0);
  // Frozen, it reads no request and keeps its running state.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto t0 = Clock::now();
  const Proc stop = Run({"stop"});
  // The stop command gives up after 10 seconds; the 4 seconds on top leave room for process start
  // and a slow machine.
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.Err().find("failed to stop Vondle .Net: timeout waiting for service to go to "
                            "state=1\n"),
            std::string::npos)
      << stop.Err();
  EXPECT_GE(took.count(), 10000);
  EXPECT_LT(took.count(), 14000);

  Proc waiting = Start({"stop"});
  // A signal sent too early would end the process by default action, and Wait would report that as
  // 128 + 2 = 130 too. Waiting for the block makes sure the command's own handling is what gets
  // tested.
  ASSERT_TRUE(WaitFor([&] { return BlocksSigint(waiting.pid); }, milliseconds(5000)));
  ASSERT_EQ(::kill(waiting.pid, SIGINT), 0);
  EXPECT_EQ(waiting.Wait(milliseconds(5000)), 130);
  ::kill(pid, SIGCONT);
}

TEST_F(VondleBinaryTest, UnderSystemdTheUnitIsWrittenAndSystemctlCalled) {
  const std::string calls = dir_ / "systemctl.calls";
  const std::string stub =
      dir_.Write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n" +
                                      "if [ \"$1\" = show ]; then cat '" + dir_ / "active" +
                                      "' 2>/dev/null || echo inactive; fi\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_ / "units");
  const std::vector<std::string> env = {"-VONDLE_SERVICE_MANAGER", "VONDLE_SERVICE_MANAGER=systemd",
                                        "VONDLE_SYSTEMD_UNIT_DIR=" + dir_ / "units",
                                        "VONDLE_SYSTEMCTL=" + stub};
  const Proc install = Run({"-t", "4", "install"}, env);
  ASSERT_EQ(install.status, 0) << install.Err();
  const std::string unit = ScratchDir::ReadFile(dir_ / "units/Vondle\\x20PHP.service");
  EXPECT_NE(unit.find("ExecStart=" + std::filesystem::canonical(kBinary).string() + " -t 4\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"VONDLE_SERVICE_NAME=Vondle PHP\"\n"), std::string::npos);
  // The captured environment, read by the unit, is in the state folder.
  const std::string captured =
      ScratchDir::ReadFile(scm::StateFolder(Root(), "Vondle PHP").File("environment"));
  EXPECT_NE(captured.find("VONDLE_HOME=\"" + dir_ / "home" + "\"\n"), std::string::npos);
  // The exact order counts: systemd must reload its units before it can enable one just written.
  EXPECT_EQ(ScratchDir::ReadFile(calls), "daemon-reload\nenable Vondle\\x20PHP.service\n");

  // The call log is emptied before a step so that the next comparison sees only that step's calls.
  std::filesystem::remove(calls);
  EXPECT_EQ(Run({"-t", "4", "start"}, env).status, 0);
  EXPECT_EQ(ScratchDir::ReadFile(calls),
            "show --property=ActiveState --value Vondle\\x20PHP.service\n"
            "start --no-block Vondle\\x20PHP.service\n");

  std::filesystem::remove(calls);
  dir_.Write("active", "inactive\n");
  const Proc stop = Run({"-t", "4", "stop"}, env);
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.Err().find("could not send control=1: The service has not been started."),
            std::string::npos)
      << stop.Err();

  EXPECT_EQ(Run({"-t", "4", "remove"}, env).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units/Vondle\\x20PHP.service"));
  // A search rather than an exact match, because the log also holds what the refused stop called
  // before.
  EXPECT_NE(ScratchDir::ReadFile(calls).find("disable Vondle\\x20PHP.service\ndaemon-reload\n"),
            std::string::npos);
}

TEST_F(VondleBinaryTest, SigtermStopsTheServiceAsTheManagerDoes) {
  const int pid = StartService("Vondle .Net");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !scm::ProcessAlive(pid); }, milliseconds(5000)));
  scm::StateFolder f(Root(), "Vondle .Net");
  EXPECT_EQ(f.ReadStatus().state, scm::State::kStopped);
  EXPECT_EQ(f.ReadStatus().exit_code, 0u);
  EXPECT_NE(EventLog("Vondle .Net").find("Vondle .Net.info(1): Vondle .Net service stopped\n"),
            std::string::npos);
}

TEST_F(VondleBinaryTest, AServiceWhoseEventLogFailsRunsNothing) {
  EXPECT_EQ(Run({"install"}).status, 0);
  // The event log's folder is a regular file.
  std::filesystem::remove_all(dir_ / "ev");
  dir_.Write("ev", "not a folder");
  EXPECT_EQ(Run({"start"}).status, 0);
  scm::StateFolder f(Root(), "Vondle .Net");
  // The pid must be positive first: a pid file not yet written must not pass for a process that
  // has already ended. The start command itself succeeds, since the failure comes later, inside
  // the service.
  EXPECT_TRUE(WaitFor([&] { return f.ReadPid() > 0 && !scm::ProcessAlive(f.ReadPid()); },
                      milliseconds(10000)));
  scm::FolderServiceManager m(Root());
  scm::Status s;
  ASSERT_EQ(m.Query("Vondle .Net", &s), "");
  EXPECT_EQ(s.state, scm::State::kStopped);
  // It never reported running.
  EXPECT_EQ(ScratchDir::ReadFile(f.File("status.log")).find("state=4"), std::string::npos);
  // With the event log unusable, the agent's own log is where the failure can be read.
  EXPECT_NE(AgentLogs().find("[runService]"), std::string::npos) << AgentLogs();
}

TEST_F(VondleBinaryTest, TheServiceVariableWithoutItsFolder) {
  // The variable tells the binary that a service manager launched it, but no service of that name
  // is installed under the root, so it fails before it looks for a command.
  const Proc p = Run({}, {"VONDLE_SERVICE_NAME=Vondle .Net"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.Err().find("failed to determine if we are running in an interactive session: "),
            std::string::npos)
      << p.Err();
}

TEST_F(VondleBinaryTest, ForegroundEndsOnCtrlC) {
  Proc p = Start({"-t", "4", "foreground"});
  ASSERT_TRUE(
      WaitFor([&] { return p.Out().find("Starting Vondle PHP service") != std::string::npos; },
              milliseconds(10000)))
      << p.Out();
  // The boot task has run once the pack is logged.
  ASSERT_TRUE(WaitFor([&] { return AgentLogs().find("[KX002]") != std::string::npos; },
                      milliseconds(10000)));
  const auto t0 = Clock::now();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  // Ctrl-C is the normal way to end the foreground mode, so the exit code is 0, unlike the 130 of
  // an interrupted stop command.
  EXPECT_EQ(p.Wait(milliseconds(5000)), 0);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 1000);
  EXPECT_NE(p.Out().find("Vondle PHP.info(1): Starting Vondle PHP service\n"), std::string::npos);
  EXPECT_NE(p.Out().find("Vondle PHP.info(1): Vondle PHP service stopped\n"), std::string::npos);
  const std::string logs = AgentLogs();
  EXPECT_NE(logs.find("[KX002]  Agent boot info"), std::string::npos) << logs;
  EXPECT_NE(logs.find("vondle.agent_version=" + std::string(boot::kAgentVersion)),
            std::string::npos);
  // The agent reports this value although the test itself runs on a POSIX system.
  EXPECT_NE(logs.find("os.name=windows"), std::string::npos);
}

}  // namespace
}  // namespace vondle
