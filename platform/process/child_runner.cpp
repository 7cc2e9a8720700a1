#include "platform/process/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without a pidfd the supervisor looks at its children this often.
constexpr int kExitTickMs = 10;
// Between SIGTERM and SIGKILL.
constexpr milliseconds kKillGrace{2000};

std::string Errno(std::string_view what, int err) {
  std::string s(what);
  s += ": ";
  s += std::strerror(err);
  return s;
}

void CloseFd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns the descriptors of one pipe.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
  bool Open(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = Errno("pipe", errno);
      return false;
    }
    r = fds[0];
    w = fds[1];
    return true;
  }
};

int PidfdOpen(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// One started child. It stays unreaped (a zombie once it ends) until the
// supervisor is done with it, so that its id, and the id of its group,
// cannot be taken by another process while we may still signal them.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool exited = false;     // seen ended (not yet reaped)
  bool signalled = false;  // its group got SIGTERM at the time limit
  bool reaped = false;
  int status = 0;  // wait status once reaped
  int exit_code = -1;
  int term_signal = 0;
};

// A pipe end the supervisor reads into a buffer.
struct Sink {
  int fd = -1;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
};

class Supervisor {
 public:
  explicit Supervisor(size_t cap) : cap_(cap) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() {
    for (Sink& s : sinks_) CloseFd(s.fd);
    // Every child ends reaped, whatever path left the run.
    for (Child& c : kids_) {
      if (!c.reaped) {
        if (!c.exited && c.pid > 0) ::kill(-c.pid, SIGKILL);
        Reap(c);
      }
      CloseFd(c.pidfd);
    }
  }

  std::vector<Child>& kids() { return kids_; }

  void AddChild(pid_t pid) {
    Child c;
    c.pid = pid;
    c.pidfd = PidfdOpen(pid);
    kids_.push_back(c);
  }
  // Takes ownership of fd.
  void AddSink(int fd, std::string* buf, bool* truncated) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sinks_.push_back(Sink{fd, buf, truncated});
  }

  bool SinksOpen() const {
    return std::any_of(sinks_.begin(), sinks_.end(), [](const Sink& s) { return s.fd >= 0; });
  }

  // Notes which children have ended, without reaping them.
  void CheckExits() {
    for (Child& c : kids_) {
      if (c.exited) continue;
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray
        // waitpid(-1)); it is gone either way.
        c.exited = true;
        c.reaped = true;
        continue;
      }
      if (info.si_pid == c.pid) c.exited = true;
    }
  }

  // Waits up to `until` for output or a child's end, reading what came.
  void PollUntil(Clock::time_point until) {
    std::vector<pollfd> fds;
    std::vector<size_t> sink_of;
    for (size_t i = 0; i < sinks_.size(); ++i) {
      if (sinks_[i].fd < 0) continue;
      fds.push_back(pollfd{sinks_[i].fd, POLLIN, 0});
      sink_of.push_back(i);
    }
    const size_t nsinks = fds.size();
    bool ticking = false;
    for (const Child& c : kids_) {
      if (c.exited) continue;
      if (c.pidfd >= 0) {
        fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      } else {
        ticking = true;
      }
    }
    const auto now = Clock::now();
    long long wait_ms = until > now ? std::chrono::ceil<milliseconds>(until - now).count() : 0;
    if (ticking) wait_ms = std::min<long long>(wait_ms, kExitTickMs);
    wait_ms = std::min<long long>(wait_ms, 60000);
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
    if (rc > 0) {
      for (size_t k = 0; k < nsinks; ++k) {
        if (fds[k].revents != 0) Drain(sinks_[sink_of[k]]);
      }
    }
    CheckExits();
  }

  // Reads what is there; closes the sink at its end of file.
  void Drain(Sink& s) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(s.fd, chunk, sizeof chunk);
      if (n > 0) {
        const size_t room = cap_ > s.buf->size() ? cap_ - s.buf->size() : 0;
        const size_t keep = std::min(room, static_cast<size_t>(n));
        s.buf->append(chunk, keep);
        if (keep < static_cast<size_t>(n)) *s.truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(s.fd);  // end of file or a read error
      return;
    }
  }

  void CloseSinks() {
    for (Sink& s : sinks_) CloseFd(s.fd);
  }

  // Sends `sig` to the group of a child that is not reaped.
  static void SignalGroup(const Child& c, int sig) {
    if (!c.reaped && c.pid > 0) ::kill(-c.pid, sig);
  }

  static void Reap(Child& c) {
    if (c.reaped) return;
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(c.pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    c.reaped = true;
    if (rc != c.pid) return;  // reaped elsewhere: status unknown
    c.status = status;
    if (WIFEXITED(status)) c.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) c.term_signal = WTERMSIG(status);
  }

  void ReapAll() {
    for (Child& c : kids_) Reap(c);
  }

 private:
  size_t cap_;
  std::vector<Child> kids_;
  std::vector<Sink> sinks_;
};

// Spawn attributes shared by every child: own group, empty mask, default
// dispositions of the signals a shell or a pipeline relies on.
class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t def;
    sigemptyset(&def);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&def, sig);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &def);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Spawns one child: stdin from `in` (or /dev/null when -1), stdout to
// `out`, stderr to `err` (or /dev/null when -1). Returns the pid, or -1
// with `error` set.
pid_t Spawn(const RunRequest& req, int in, int out, int err, std::string& error) {
  if (req.argv.empty() || req.argv[0].empty()) {
    error = "no program to run";
    return -1;
  }
  if (req.argv[0][0] != '/') {
    error = "program is not named by an absolute path: " + req.argv[0];
    return -1;
  }
  for (const std::string& a : req.argv) {
    if (a.find('\0') != std::string::npos) {
      error = "argument holds a NUL byte";
      return -1;
    }
  }
  FileActions fa;
  if (in >= 0) {
    ::posix_spawn_file_actions_adddup2(fa.get(), in, 0);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(fa.get(), out, 1);
  if (err >= 0) {
    ::posix_spawn_file_actions_adddup2(fa.get(), err, 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors another thread opened without O_CLOEXEC stay out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (!req.dir.empty()) ::posix_spawn_file_actions_addchdir_np(fa.get(), req.dir.c_str());

  std::vector<char*> argv;
  argv.reserve(req.argv.size() + 1);
  for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(req.envp.size() + 1);
  for (const std::string& e : req.envp) {
    if (e.find('\0') == std::string::npos) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  static const SpawnAttr attr;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    error = Errno("cannot start " + req.argv[0], rc);
    return -1;
  }
  return pid;
}

milliseconds NonNegative(milliseconds d) { return d.count() < 0 ? milliseconds{0} : d; }

struct Outcome {
  bool timed_out = false;
  // Index of the first step in order that ended badly, or -1.
  int failed = -1;
};

// Waits for the children in order; on the first that fails, kills the rest;
// at the time limit, SIGTERM to the groups of the children still running,
// SIGKILL `grace` later. Then reads for at most `drain` more and reaps.
Outcome Supervise(Supervisor& sv, milliseconds time_limit, milliseconds drain,
                  milliseconds grace = kKillGrace) {
  Outcome out;
  auto& kids = sv.kids();
  const auto deadline = Clock::now() + NonNegative(time_limit);
  size_t next = 0;
  for (;;) {
    sv.CheckExits();
    while (next < kids.size() && kids[next].exited) {
      Supervisor::Reap(kids[next]);
      if (kids[next].exit_code != 0) break;
      ++next;
    }
    if (next < kids.size() && kids[next].reaped) {
      out.failed = static_cast<int>(next);
      break;
    }
    if (next == kids.size()) break;
    if (Clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    sv.PollUntil(deadline);
  }

  if (out.timed_out) {
    for (Child& c : kids) {
      if (!c.exited) {
        c.signalled = true;
        Supervisor::SignalGroup(c, SIGTERM);
      }
    }
    const auto kill_at = Clock::now() + NonNegative(grace);
    auto settled = [&] {
      for (const Child& c : kids) {
        if (c.signalled && !c.exited) return false;
      }
      return !sv.SinksOpen();
    };
    while (!settled() && Clock::now() < kill_at) sv.PollUntil(kill_at);
    // The leaders are not reaped yet, so their group ids are still ours.
    for (Child& c : kids) {
      if (c.signalled) Supervisor::SignalGroup(c, SIGKILL);
    }
  } else if (out.failed >= 0) {
    for (Child& c : kids) {
      if (!c.exited) Supervisor::SignalGroup(c, SIGKILL);
    }
  }

  // Whatever is left: every child has ended or been sent SIGKILL.
  const auto drain_end = Clock::now() + NonNegative(drain);
  for (;;) {
    sv.CheckExits();
    const bool all_exited =
        std::all_of(kids.begin(), kids.end(), [](const Child& c) { return c.exited; });
    if (all_exited && (!sv.SinksOpen() || Clock::now() >= drain_end)) break;
    if (all_exited) {
      sv.PollUntil(drain_end);
    } else {
      // A killed child is on its way out; wait for it, reading meanwhile.
      sv.PollUntil(Clock::now() + milliseconds{100});
    }
  }
  sv.CloseSinks();
  sv.ReapAll();
  return out;
}

void FillStep(RunResult& r, const Child& c) {
  r.started = true;
  r.exit_code = c.exit_code;
  r.term_signal = c.term_signal;
  r.timed_out = c.signalled;
}

std::string Describe(const RunRequest& req, const RunResult& r) {
  const std::string& prog = req.argv.empty() ? std::string() : req.argv[0];
  if (r.timed_out) return prog + ": time limit exceeded";
  if (r.term_signal != 0) return prog + ": killed by signal " + std::to_string(r.term_signal);
  if (r.exit_code != 0) return prog + ": exit status " + std::to_string(r.exit_code);
  return {};
}

}  // namespace

PipelineResult ChildRunner::RunPipeline(const std::vector<RunRequest>&) const {
  PipelineResult r;
  r.error = "pipelines are not supported by this runner";
  return r;
}

RunResult LinuxChildRunner::Run(const RunRequest& request) const {
  RunResult r;
  Pipe out;
  Pipe err;
  if (!out.Open(r.error)) return r;
  if (!request.merge_stderr && !err.Open(r.error)) return r;
  bool err_truncated = false;
  const pid_t pid = Spawn(request, -1, out.w, request.merge_stderr ? out.w : err.w, r.error);
  if (pid < 0) return r;
  CloseFd(out.w);
  CloseFd(err.w);
  {
    Supervisor sv(request.output_cap);
    sv.AddChild(pid);
    sv.AddSink(out.r, &r.output, &r.truncated);
    out.r = -1;
    if (!request.merge_stderr) {
      sv.AddSink(err.r, &r.errors, &err_truncated);
      err.r = -1;
    }
    Supervise(sv, request.time_limit, request.drain_after_exit, request.kill_grace);
    FillStep(r, sv.kids()[0]);
  }
  r.truncated = r.truncated || err_truncated;
  if (!r.Ok()) r.error = Describe(request, r);
  return r;
}

PipelineResult LinuxChildRunner::RunPipeline(const std::vector<RunRequest>& steps) const {
  PipelineResult r;
  if (steps.empty()) {
    r.error = "empty pipeline";
    return r;
  }
  const RunRequest& first = steps.front();
  Pipe errs;
  if (!errs.Open(r.error)) return r;
  bool err_truncated = false;
  Supervisor sv(first.output_cap);
  int feed = -1;  // read end that the next step takes as its input
  std::string start_error;
  for (size_t i = 0; i < steps.size(); ++i) {
    Pipe link;
    if (!link.Open(start_error)) break;
    const pid_t pid = Spawn(steps[i], feed, link.w, errs.w, start_error);
    CloseFd(feed);
    if (pid < 0) {
      RunResult failed;
      failed.error = start_error;
      r.steps.push_back(failed);
      break;
    }
    sv.AddChild(pid);
    r.steps.emplace_back();
    CloseFd(link.w);
    feed = link.r;
    link.r = -1;
  }
  CloseFd(errs.w);
  if (start_error.empty()) {
    sv.AddSink(feed, &r.output, &r.truncated);
  } else {
    CloseFd(feed);  // the started steps see the end of their input
  }
  feed = -1;
  sv.AddSink(errs.r, &r.errors, &err_truncated);
  errs.r = -1;

  Outcome o;
  if (!start_error.empty()) {
    // Stop what did start; nobody reads its output.
    for (Child& c : sv.kids()) Supervisor::SignalGroup(c, SIGKILL);
    o = Supervise(sv, milliseconds{0}, first.drain_after_exit);
  } else {
    o = Supervise(sv, first.time_limit, first.drain_after_exit, first.kill_grace);
  }
  for (size_t i = 0; i < sv.kids().size(); ++i) FillStep(r.steps[i], sv.kids()[i]);
  r.truncated = r.truncated || err_truncated;
  if (!start_error.empty()) {
    r.error = start_error;
  } else if (o.failed >= 0) {
    r.error = Describe(steps[o.failed], r.steps[o.failed]);
  } else if (o.timed_out) {
    for (size_t i = 0; i < r.steps.size(); ++i) {
      if (r.steps[i].timed_out) {
        r.error = Describe(steps[i], r.steps[i]);
        break;
      }
    }
    if (r.error.empty()) r.error = "time limit exceeded";
  }
  for (size_t i = 0; i < r.steps.size(); ++i) {
    if (r.steps[i].started && !r.steps[i].Ok()) r.steps[i].error = Describe(steps[i], r.steps[i]);
  }
  return r;
}

const ChildRunner& DefaultChildRunner() noexcept {
  static const LinuxChildRunner runner;
  return runner;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (std::string& e : envutil::EnvironBlock()) {
    const std::string_view v(e);
    if (v.starts_with("LD_") || v.starts_with("PATH=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back(std::string("PATH=") + kChildPath);
  return env;
}

}  // namespace vondle::process
