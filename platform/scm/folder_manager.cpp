/*
 * Manages services as folders under a root and launches them as detached processes. Each operation
 * builds a StateFolder for the name and returns an empty string on success or an error text. Start
 * takes a file lock, prepares arguments and environment, then forks twice so that the service is
 * no child of the caller; a close-on-exec pipe tells it whether the exec worked. Control checks
 * the live status first and then writes the command number to the FIFO that the running service
 * reads.
 */
#include "platform/scm/folder_manager.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commonlib/util/gofmt/gofmt.h"
#include "platform/scm/state_folder.h"

namespace vondle::scm {
namespace {

// Only async-signal-safe calls from here to the exec: the caller may have
// threads, and the child of a fork has only the forking one.
[[noreturn]] void ExecDetached(const char* exe, char* const* argv, char* const* envp,
                               const char* dir, const char* out_path, const char* pid_path,
                               int err_fd) {
  // Holds the first failure. Once it is set, the later steps are skipped and the value goes to the
  // parent through err_fd.
  int err = 0;
  // A new session cuts the service off from the caller's terminal and its signals.
  if (::setsid() < 0) err = errno;
  sigset_t all;
  // The signal mask and ignored signals survive an exec, so both are reset here; otherwise the
  // service could start deaf to SIGTERM.
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) err = err ? err : errno;
  if (!err) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // If the caller ran with 0, 1 or 2 closed, open may have returned one of those numbers, and
    // closing it would undo the redirection.
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
  }
  // Nothing the caller held open leaks into the service.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for kernels that refuse the call above. err_fd is skipped because pipe2 already
    // made it close-on-exec.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != err_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (!err && dir[0] != '\0' && ::chdir(dir) != 0) err = errno;
  if (!err) {
    // Written before the exec, which keeps the pid. The parent sees the pipe close only at the
    // exec, so this step is over by the time Start returns success.
    const int pfd = ::open(pid_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pfd >= 0) {
      char buf[24];
      int n = 0;
      char rev[24];
      // Formats by hand, as printf is not async-signal-safe. Digits come out last first: pid 407
      // gives "704" in rev, and the next loop turns it into "407" in buf.
      for (pid_t p = ::getpid(); p > 0; p /= 10) rev[n++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
      buf[n++] = '\n';
      (void)!::write(pfd, buf, static_cast<size_t>(n));
      ::close(pfd);
    }
    ::execve(exe, argv, envp);
    // Reached only when execve failed, since on success it does not return.
    err = errno;
  }
  (void)!::write(err_fd, &err, sizeof err);
  ::_exit(127);
}

// Names that Start sets itself. Stored entries for them are filtered out, so the service does not
// see two values for one name.
bool SpecialName(std::string_view kv) {
  return kv.starts_with("VONDLE_SERVICE_NAME=") || kv.starts_with("VONDLE_SERVICE_ROOT=") ||
         kv.starts_with("VONDLE_SERVICE_MANAGER=");
}

}  // namespace

FolderServiceManager::FolderServiceManager(std::string root) : root_(std::move(root)) {}

std::string FolderServiceManager::Open(std::string_view name) const {
  return StateFolder(root_, name).Exists() ? std::string() : std::string(kErrNotInstalled);
}

std::string FolderServiceManager::Create(const ServiceConfig& config) const {
  // The caller's working directory is handed to Make with the config; "." stands in when getcwd
  // fails.
  std::string dir = ".";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) dir = cwd;
  return StateFolder(root_, config.name).Make(config, dir);
}

std::string FolderServiceManager::Delete(std::string_view name) const {
  StateFolder f(root_, name);
  if (!f.Exists()) return std::string(kErrNotInstalled);
  return f.Remove();
}

std::string FolderServiceManager::Start(std::string_view name) const {
  StateFolder f(root_, name);
  if (!f.Exists()) return std::string(kErrNotInstalled);
  // One start at a time: from the check below until the new process has
  // written its pid, a second start would read the service as stopped and
  // launch another. The lock goes with this process (and with the service
  // at its exec, where the descriptor closes).
  const std::string lock_path = f.File("start.lock");
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return gofmt::Sprintf("open %s: %s", lock_path, std::strerror(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct LockGuard {
    int fd;
    ~LockGuard() { ::close(fd); }
  } lock_guard{lock};
  int rc;
  do {
    rc = ::flock(lock, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return gofmt::Sprintf("lock %s: %s", lock_path, std::strerror(errno));
  // Must come after the lock: a start that waited for another one then sees the state that one
  // left.
  if (f.LiveStatus().state != State::kStopped) return std::string(kErrAlreadyRunning);
  ServiceConfig c;
  std::string dir;
  std::string error;
  if (!f.ReadDefinition(&c, &dir, &error)) return error;

  std::vector<std::string> env;
  for (std::string& kv : f.ReadEnvironment()) {
    if (!SpecialName(kv)) env.push_back(std::move(kv));
  }
  env.push_back("VONDLE_SERVICE_NAME=" + std::string(name));
  env.push_back("VONDLE_SERVICE_ROOT=" + root_);
  env.push_back("VONDLE_SERVICE_MANAGER=folder");
  std::vector<std::string> args;
  args.push_back(c.exe_path);
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, and envp likewise into env, so neither vector
  // may change from here on. Both are built before the fork because the child must not allocate.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = f.File("output.log");
  const std::string pid_path = f.File("pid");

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return gofmt::Sprintf("pipe: %s", std::strerror(errno));
  ::unlink(pid_path.c_str());
  // Written before the fork, so it cannot overwrite a state that the new process reports itself.
  f.WriteStatus(Status{State::kStartPending, 0, 0, 0, 0});
  const pid_t mid = ::fork();
  if (mid < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    f.WriteStatus(Status{});
    return gofmt::Sprintf("fork: %s", std::strerror(err));
  }
  if (mid == 0) {
    ::close(pipefd[0]);
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      (void)!::write(pipefd[1], &err, sizeof err);
      ::_exit(127);
    }
    // The middle process exits at once and is reaped below. The service passes to init or a
    // subreaper, so the caller never has to wait for it.
    if (child > 0) ::_exit(0);
    ExecDetached(c.exe_path.c_str(), argv.data(), envp.data(), dir.c_str(), out_path.c_str(),
                 pid_path.c_str(), pipefd[1]);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  // Blocks until the exec or a failure. End of file is possible only because this process has
  // closed its own copy of the write end.
  do {
    n = ::read(pipefd[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  // A full int is the errno of a failed step, such as ENOENT for a missing program; zero bytes
  // mean that the exec closed the pipe. On failure the start-pending state is taken back.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    f.WriteStatus(Status{});
    return gofmt::Sprintf("exec %s: %s", c.exe_path, std::strerror(child_err));
  }
  return {};
}

bool Accepts(const Status& status, Cmd cmd) noexcept {
  switch (cmd) {
    case Cmd::kInterrogate:
      return true;
    case Cmd::kStop:
      return (status.accepts & kAcceptStop) != 0;
    case Cmd::kShutdown:
      return (status.accepts & kAcceptShutdown) != 0;
    case Cmd::kPause:
    case Cmd::kContinue:
      return (status.accepts & kAcceptPauseContinue) != 0;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

std::string SendRequest(const std::string& fifo, Cmd cmd) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A nonblocking open for writing fails with ENXIO when no process has the FIFO open for
    // reading, which means that no dispatcher is running.
    if (errno == ENXIO || errno == ENOENT) return std::string(kErrNotActive);
    return gofmt::Sprintf("open %s: %s", fifo, std::strerror(errno));
  }
  // The newline ends the request for the reader. So short a write to a FIFO is atomic, so requests
  // from several senders do not mix.
  const std::string line = std::to_string(static_cast<uint32_t>(cmd)) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so EAGAIN stands in for it.
    return gofmt::Sprintf("write %s: %s", fifo, std::strerror(n < 0 ? err : EAGAIN));
  }
  return {};
}

std::string FolderServiceManager::Control(std::string_view name, Cmd cmd, Status* status) const {
  StateFolder f(root_, name);
  if (!f.Exists()) return std::string(kErrNotInstalled);
  const Status now = f.LiveStatus();
  if (now.state == State::kStopped) return std::string(kErrNotActive);
  if (!Accepts(now, cmd)) {
    // In a pending state the answer is that the service cannot accept controls now; when running
    // or paused, this particular control is not accepted.
    return std::string(now.state == State::kRunning || now.state == State::kPaused
                           ? kErrInvalidControl
                           : kErrCannotAccept);
  }
  std::string err = SendRequest(f.File("control"), cmd);
  if (!err.empty()) return err;
  // Read straight after sending, so it may still show the state from before the service acted on
  // the request.
  if (status) *status = f.LiveStatus();
  return {};
}

std::string FolderServiceManager::Query(std::string_view name, Status* status) const {
  StateFolder f(root_, name);
  if (!f.Exists()) return std::string(kErrNotInstalled);
  if (status) *status = f.LiveStatus();
  return {};
}

}  // namespace vondle::scm
