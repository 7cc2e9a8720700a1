/*
 * Starts a child process with its standard output on a pipe and gathers what it prints while
 * polling for its exit. ReadSome is the one reader of the pipe: the waiting methods extend the
 * collected text through it, and it closes the pipe at end of file. Once the child is reaped,
 * exited_ keeps later calls from signalling or waiting for a pid the system may have reused. The
 * one-shot helpers are built on the same class.
 */
#include "tests/support/app/test_extension_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::testing {

namespace {
using Clock = std::chrono::steady_clock;

void UnlinkKey(int64_t key) {
  ::shm_unlink(("/VONDLE_SHM_" + std::to_string(key)).c_str());
  ::shm_unlink(("/VONDLE_SEM_" + std::to_string(key)).c_str());
}
}  // namespace

TestExtension::TestExtension(const std::vector<std::string>& args, const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // argv and env hold pointers into argv_s and env_s, so both string vectors must be complete
  // before the pointers are taken and must outlive the spawn.
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = envutil::EnvironBlock();
  std::vector<char*> env;
  for (auto& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so the child keeps its output end across exec. The
  // parent then closes its own write end, or end of file would never arrive.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + path + " failed");
  }
}

TestExtension::~TestExtension() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool TestExtension::ReadSome(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool TestExtension::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl;
    // Each complete line is consumed, matching or not, so a later wait sees only newer lines. With
    // "a\nb\npart", waiting for b returns with scanned_ at 4 and leaves the unfinished part for
    // the next read.
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      const std::string got = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (got == line) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    ReadSome(left);
  }
}

void TestExtension::Kill(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

bool TestExtension::Exited() {
  if (exited_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  exited_ = true;
  // A child ended by signal 9 gives 137; a normal exit gives its own code.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  while (ReadSome(std::chrono::milliseconds(0))) {
  }
  return true;
}

int TestExtension::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      while (ReadSome(std::chrono::milliseconds(0))) {
      }
      return status_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    // Reading while waiting keeps the pipe from filling up, which would block the child's writes
    // and so its exit. The sleep prevents a busy loop once the pipe is closed.
    if (!ReadSome(std::chrono::milliseconds(5)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ToolRun RunTestExtension(const std::vector<std::string>& args, const std::string& path) {
  TestExtension t(args, path);
  ToolRun r;
  r.status = t.Wait();
  r.out = t.Output();
  return r;
}

std::map<std::string, std::string> PrintFields(int64_t key, const std::string& path) {
  const ToolRun r = RunTestExtension({"--key", std::to_string(key), "print"}, path);
  std::map<std::string, std::string> out;
  if (r.status != 0) return out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Only the first '=' splits, so "a=b=c" gives a -> "b=c"; a line without one is skipped.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

ShmKeyScope::ShmKeyScope() {
  std::random_device rd;
  key_ = 1000000000 + static_cast<int64_t>(rd() % 1000000000u);
  UnlinkKey(key_);
}

ShmKeyScope::~ShmKeyScope() { UnlinkKey(key_); }

}  // namespace vondle::testing
