// The built vondle_test_server, run as the run script runs it: it writes a
// home for the agent, completes the connection test and prints one line
// per frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/agent/config/config.h"
#include "app/net/net_sync_test.h"
#include "app/util/logutil/logutil.h"
#include "tests/support/app/scratch_dir.h"

extern char** environ;

namespace vondle {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls by reading the whole file again every 10 ms. A file that does not exist yet reads as
// empty, so the wait may begin before the server has created it.
bool WaitForText(const std::string& path, const std::string& text, int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TestServerBinary, ServesTheConnectionTestAndPrintsEachFrame) {
  logutil::SetLogInterval(0);
  testing::ScratchDir dir;
  const std::string bin = std::string(VONDLE_BUILD_DIR) + "/vondle_test_server";
  const std::string out = dir / "out.txt";
  const std::string conf_dir = dir.path();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The server's output goes to a file rather than a pipe, so the test can read it repeatedly
  // while the server runs and nothing has to drain it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {bin, "--level", "192", "--conf", conf_dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The level line follows the access key, host and port lines in the written file, so seeing it
  // means the settings needed to connect are there too.
  const bool ready = WaitForText(dir / "vondle.conf", "cypher_level=192", 5000);
  // This text stays in place if the file never appears, so a skipped connection test cannot look
  // like the empty result that means success.
  std::string result = "not run";
  if (ready) {
    std::string conf = ReadFile(dir / "vondle.conf") + "object_name=binary-test\n";
    agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(conf));
    net::NetSyncTestOptions o;
    o.source = &source;
    o.cipher_wait_seconds = 1;
    o.answer_wait_ms = 2000;
    result = net::NetSyncTest("", "", o);
  }
  // The server writes its line from another process, perhaps after the client has its answer, so
  // the line is awaited rather than read once.
  const bool printed = WaitForText(out, "code=254 flag=2 pack=TimeSync size=8", 2000);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The checks come after the kill and waitpid, because a failing ASSERT returns at once and would
  // otherwise leave the server running.
  ASSERT_TRUE(ready);
  EXPECT_EQ(result, "");
  EXPECT_TRUE(printed) << ReadFile(out);
  EXPECT_EQ(ReadFile(out).rfind("listening port=", 0), 0u);
}

}  // namespace
}  // namespace vondle
