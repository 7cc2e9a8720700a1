/*
 * Turns one tag-counter cycle into a report on a watched process, restarting that process through
 * a shell when it is down. The task first asks the host whether the process runs, then tries a
 * start if needed, then fills the pack with tags, figures and the info command's output before
 * sending it. The launcher shares its child's pid between the starting thread and a reaper thread
 * under one mutex and condition variable; a positive pid blocks further starts until the reaper
 * clears it. Retry counts and the last processor sample carry over from cycle to cycle.
 */
#include "app/agent/countertag/task_oss_log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "app/agent/countertag/tag_tasks.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/cmdutil/cmdutil.h"
#include "commonlib/util/iputil/iputil.h"

namespace vondle::countertag {

namespace {

// The end of a shell may go unnoticed for this long, and Running stays true meanwhile.
constexpr std::chrono::milliseconds kReapPoll{200};

int64_t SatInt64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

double Figure(const sys::ProcessFigures& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? 0 : it->second;
}

}  // namespace

// ---- DetachedLauncher

DetachedLauncher::~DetachedLauncher() { Stop(); }

void DetachedLauncher::Stop() {
  {
    // Setting the flag under the lock keeps the reaper from missing the wake-up between testing
    // its condition and going to sleep. The join comes after the lock is released, since the
    // reaper needs mu_ to see the flag and leave.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

bool DetachedLauncher::Start(const std::string& script, std::string& error) {
  // The script travels as a C string, so a NUL would cut it short and the shell would run only the
  // first part.
  if (script.find('\0') != std::string::npos) {
    error = "command holds a NUL byte";
    return false;
  }
  std::lock_guard lk(mu_);
  if (stop_) {
    error = "launcher stopped";
    return false;
  }
  // Overwriting a live pid would leave that earlier shell without anyone to reap it.
  if (pid_ > 0) {
    error = "an earlier start is still running";
    return false;
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t def;
  sigemptyset(&def);
  // Ignored signals stay ignored across exec, so these are put back to their defaults for the
  // collector.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&def, sig);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &def);
  // A session of its own: no terminal, no group the agent could signal.
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // File actions run in the order added: the three standard streams are opened first, then
  // everything from descriptor 3 up is closed, so the collector holds none of the agent's files or
  // sockets.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  const std::vector<std::string> env = process::ChildEnvironment();
  // These pointers refer into the strings of env, which must stay alive and unchanged until the
  // spawn returns.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) {
    if (e.find('\0') == std::string::npos) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  std::string sh = cmdutil::kShell;
  std::string dash_c = "-c";
  std::string body = script;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};

  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno. Success means only that the
  // shell started: a command the shell cannot find still counts as started.
  const int rc = ::posix_spawn(&pid, cmdutil::kShell, &fa, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::string("cannot start ") + cmdutil::kShell + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  last_pid_ = pid;
  // A new reaper blocks on mu_ until this method returns, so it first sees pid_ already set.
  if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  cv_.notify_all();
  return true;
}

bool DetachedLauncher::Running() const {
  std::lock_guard lk(mu_);
  return pid_ > 0;
}

pid_t DetachedLauncher::LastPid() const {
  std::lock_guard lk(mu_);
  return last_pid_;
}

bool DetachedLauncher::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Before the first start pid_ is 0 as well, so the wait succeeds at once.
  return cv_.wait_for(lk, timeout, [this] { return pid_ == 0; });
}

void DetachedLauncher::reap() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (pid_ <= 0) {
      cv_.wait(lk, [this] { return stop_ || pid_ > 0; });
      continue;
    }
    // The copy stays valid without the lock: Start refuses while pid_ is positive, and only this
    // thread sets it back to 0.
    const pid_t pid = pid_;
    lk.unlock();
    // Polled rather than blocking, so that Stop never waits for a
    // collector that runs for the life of the host.
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    const int err = r < 0 ? errno : 0;
    lk.lock();
    // ECHILD means there is no such child left to wait for. It counts as ended, or pid_ would stay
    // set and block every later start.
    if (r == pid || err == ECHILD) {
      pid_ = 0;
      cv_.notify_all();
      continue;
    }
    cv_.wait_for(lk, kReapPoll, [this] { return stop_; });
  }
}

// ---- Host queries

OssHostQueries FacadeOssQueries(sys::Facade& f) {
  OssHostQueries q;
  q.cpu_num = [&f] { return f.GetCPUNum(); };
  q.process_running = [&f](std::string_view name) { return !f.FindPIDsByName(name).second; };
  q.process_info = [&f](std::string_view name) { return f.GetProcessInfo(name); };
  q.process_watch = [&f](std::string_view name) { return f.FindProcessInfoByName(name); };
  return q;
}

// ---- TagTaskOSSLog

TagTaskOSSLog::TagTaskOSSLog(Seams seams) : seams_(std::move(seams)) {
  if (seams_.runner == nullptr) seams_.runner = &process::DefaultChildRunner();
}

void TagTaskOSSLog::process(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) {
  try {
    run(cfg, std::move(p));
  } catch (const std::exception& e) {
    LogTaskFault("KX140101", e.what());
  } catch (...) {
    LogTaskFault("KX140101", "unknown fault");
  }
}

// With a limit of 3, the cycles that find retry_ at 0, 1 and 2 may start the process; at 3 the
// answer is false and the caller drops the pack.
bool TagTaskOSSLog::watch(const agentconfig::ConfOSS& oss) {
  const int32_t max = oss.OSSLogProcessRetryMax;
  if (max != 0 && retry_ >= max) {
    logutil::Println("KX140102", "The ", oss.OSSLogProcess,
                     " process is stopped. Start it. command : ", oss.OSSLogCommandStart);
    logutil::Println("KX140103", "The number of retries has been exceeded. retry : ", retry_);
    return false;
  }
  // One start at a time: a collector still starting up (or one that stays
  // in the foreground under another name) is not started again.
  if (seams_.launcher->Running()) return true;
  const int64_t now = seams_.clock->SteadyNow();
  // A start at 100000 holds back a cycle at 155000 but not one at 160000. The started_ flag is
  // needed because last_start_ is 0 before the first start, which a low steady reading would take
  // for a recent one.
  if (max == 0 && started_ && now - last_start_ < kStartSpacingMs) return true;

  logutil::Println("KX140102", "The ", oss.OSSLogProcess,
                   " process is stopped. Start it. command : ", oss.OSSLogCommandStart);
  if (max == 0) {
    retry_ = 0;
    logutil::Println(
        "KX140103",
        "The maximum number of retries is 0, The number of retries is reset retry : ", retry_);
  }
  std::string error;
  if (!seams_.launcher->Start(oss.OSSLogCommandStart, error)) {
    LogTaskFault("KX140101", error);
  }
  // Failed starts count and are spaced too, so a command that cannot be launched also uses up the
  // retries.
  ++retry_;
  started_ = true;
  last_start_ = now;
  return true;
}

void TagTaskOSSLog::run(const agentconfig::Config& cfg, std::unique_ptr<pack::TagCountPack> p) {
  if (!p || !cfg.ConfOSS.OSSLogEnabled) return;
  const agentconfig::ConfOSS& oss = cfg.ConfOSS;
  // One walk of the process list answers both questions when the host
  // offers it: the list is walked before any start, as the figures of a
  // collector started in this cycle would not count yet either way.
  std::optional<sys::ProcessQuery> info;
  int64_t sampled_at = 0;
  bool running = false;
  if (seams_.queries.process_watch) {
    // The clock is read before the walk here and before the query in the other branch, so elapsed
    // time runs between like points.
    sampled_at = seams_.clock->SteadyNow();
    sys::NamedProcessQuery w = seams_.queries.process_watch(oss.OSSLogProcess);
    running = w.running;
    info = std::move(w.info);
  } else {
    running = seams_.queries.process_running(oss.OSSLogProcess);
  }
  // After a permitted or postponed start the pack is still sent, with the figures of a process
  // that was not found running.
  if (!running && !watch(oss)) return;

  p->Category = "log_open_counter";
  p->PutTag("otype", "21");
  p->PutTag("subtype", "1");
  const trace::AgentIdentityPtr id = seams_.identity->GetIdentity();
  p->PutTag("ip", iputil::ToStringFrInt(id->IP));
  p->PutTag("host_uuid", seams_.meter_ip ? seams_.meter_ip() : std::string());
  // Keeps the first place of the tag, with the configured name.
  p->PutTag("oname", cfg.Oname);
  p->PutTag("onode", cfg.ONODE_NAME);
  p->PutTag("okind", cfg.OKIND_NAME);
  p->PutTag("process", oss.OSSLogProcess);
  p->PutTag("process_path", oss.OSSLogProcessPath);
  p->PutTag("config", oss.OSSLogConfig);
  p->PutTag("config_path", oss.OSSLogConfigPath);

  p->Put("mcore", static_cast<int32_t>(seams_.queries.cpu_num ? seams_.queries.cpu_num() : 0));
  if (!oss.OSSLogProcess.empty()) {
    // Only hosts without process_watch reach this second query.
    if (!info) {
      sampled_at = seams_.clock->SteadyNow();
      info = seams_.queries.process_info(oss.OSSLogProcess);
    }
    figures(*info, sampled_at, *p);
  }
  if (!oss.OSSLogCommandInfo.empty()) description(oss.OSSLogCommandInfo, *p);
  seams_.sink->Send(std::move(p));
}

void TagTaskOSSLog::figures(const sys::ProcessQuery& q, int64_t now, pack::TagCountPack& p) {
  p.Put("cpu_proc", static_cast<float>(Figure(q.figures, "cpu_proc")));
  p.PutLong("heap_use", SatInt64(Figure(q.figures, "heap_proc")));
  // No sample (the query failed): the old one stays, and the next rate
  // covers the whole span.
  if (!q.cpu) return;
  // The first sample has nothing to compare with, so cpu_time is left out rather than reported as
  // 0.
  if (!old_cpu_.empty()) {
    double grown = 0;
    for (const auto& [pid, ms] : *q.cpu) {
      const auto it = old_cpu_.find(pid);
      // A process id new since the last sample adds nothing yet; its whole lifetime total would
      // show up as a spike.
      if (it != old_cpu_.end() && ms > it->second) grown += ms - it->second;
    }
    // Milliseconds of processor time per second: grown / (elapsed / 1000),
    // written so that whole figures stay exact.
    const int64_t elapsed = now - old_time_;
    if (elapsed > 0) {
      // If one process grew from 500 to 800 ms over 5000 ms, the result is 300 * 1000 / 5000 = 60.
      p.PutLong("cpu_time", SatInt64(grown * 1000.0 / static_cast<double>(elapsed)));
    }
  }
  // Replacing the whole map forgets ended processes. Sample and time must change together, or the
  // next rate would divide by the wrong span.
  old_cpu_ = *q.cpu;
  old_time_ = now;
}

void TagTaskOSSLog::description(const std::string& command, pack::TagCountPack& p) {
  process::RunRequest r;
  r.argv = {cmdutil::kShell, "-c", command};
  r.envp = process::ChildEnvironment();
  r.time_limit = kInfoCommandLimit;
  // The limit is the whole cost: no grace after SIGTERM, and a short read
  // after the shell ends (a daemon it left may hold the pipe).
  r.kill_grace = std::chrono::milliseconds{0};
  r.drain_after_exit = kInfoDrain;
  r.output_cap = cmdutil::kOutputCap;
  const process::RunResult res = seams_.runner->Run(r);
  // A failed or timed-out command costs only this field; the caller still sends the pack.
  if (!res.Ok()) return;
  std::string out = res.output;
  if (res.truncated) out += cmdutil::kTruncationMark;
  p.Put("description", std::move(out));
}

}  // namespace vondle::countertag
