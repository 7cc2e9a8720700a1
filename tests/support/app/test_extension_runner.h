// Runs vondle_test_extension (the PHP extension's stand-in) as another
// process for the shared-block tests: found through VONDLE_BUILD_DIR,
// started with posix_spawn (or fork/exec when it must switch accounts), its
// standard output read through a pipe. Every wait is bounded.
//
// Also: a random shared-memory key per test whose objects are unlinked at
// the end (ShmKeyScope).
//
// Not thread-safe: one test thread drives a runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vondle::testing {

// The tool's path under the build folder (inline: the test binaries, not
// this library, carry VONDLE_BUILD_DIR).
inline std::string TestExtensionPath() {
#ifdef VONDLE_BUILD_DIR
  return std::string(VONDLE_BUILD_DIR) + "/vondle_test_extension";
#else
  return "vondle_test_extension";
#endif
}

class TestExtension {
 public:
  // Starts the tool with `args` (the program name is added).
  explicit TestExtension(const std::vector<std::string>& args,
                         const std::string& path = TestExtensionPath());
  ~TestExtension();  // kills the process if it still runs
  TestExtension(const TestExtension&) = delete;
  TestExtension& operator=(const TestExtension&) = delete;

  // Reads output until a line equal to `line`; false at EOF or time-out.
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the signal.
  void Kill(int sig);
  // Waits for the exit; the exit status (128 + signal for a signal), or -1
  // at time-out (the process is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the process has ended (reaps it; never waits).
  bool Exited();
  // Everything read so far (Wait reads the rest).
  const std::string& Output() const { return out_; }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  size_t scanned_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

// Runs the tool to its end: {exit status, standard output}.
struct ToolRun {
  int status = -1;
  std::string out;
};
ToolRun RunTestExtension(const std::vector<std::string>& args,
                         const std::string& path = TestExtensionPath());
// "print" of the tool as Name -> value text (empty when it failed).
std::map<std::string, std::string> PrintFields(int64_t key,
                                               const std::string& path = TestExtensionPath());

// A random key whose two objects are unlinked at construction and again at
// destruction.
class ShmKeyScope {
 public:
  ShmKeyScope();
  ~ShmKeyScope();
  ShmKeyScope(const ShmKeyScope&) = delete;
  ShmKeyScope& operator=(const ShmKeyScope&) = delete;
  int64_t key() const noexcept { return key_; }
  std::string KeyText() const { return std::to_string(key_); }

 private:
  int64_t key_;
};

}  // namespace vondle::testing
