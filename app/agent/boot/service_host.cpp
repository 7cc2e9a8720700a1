/*
 * Implements the service operations and the handler that runs the agent. runService opens a log,
 * hands the handler to the console or the dispatcher, and turns the result into an exit status.
 * Inside the handler two threads meet: Execute answers the manager's requests while the boot
 * thread runs the boot task; a stop travels to the boot task through stop_, and a boot fault
 * travels back through fault_ and boot_failed_. Errors are strings throughout, with "" for
 * success, and Guarded turns exceptions into such strings.
 */
#include "app/agent/boot/service_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "platform/scm/state_folder.h"

namespace vondle::boot {
namespace {

std::string LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A fault inside one of the operations: logged under the operation's name
// and handed back as the error of the fatal line.
template <class F>
std::string Guarded(std::string_view name, F&& f) {
  try {
    // An error text that f returns passes through unchanged and unlogged; exceptions alone get the
    // name prefix and a log line.
    return f();
  } catch (const std::exception& e) {
    logutil::Println(name, LocalNow(), " ", e.what());
    return gofmt::Sprintf("%s: %s", name, e.what());
  } catch (...) {
    logutil::Println(name, LocalNow(), " unknown fault");
    return gofmt::Sprintf("%s: unknown fault", name);
  }
}

void Pause(const ServiceHostEnv& env, int64_t ms) {
  if (env.sleep) {
    env.sleep(std::chrono::milliseconds(ms));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// True for whatever stat finds, links followed, except a directory; on false, *error holds the
// reason.
bool RegularFile(const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = gofmt::Sprintf("stat %s: %s", path, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = gofmt::Sprintf("%s is directory", path);
    return false;
  }
  return true;
}

}  // namespace

// ---- The handler.

VondleAgent2Service::VondleAgent2Service(Options options) : options_(std::move(options)) {}

VondleAgent2Service::~VondleAgent2Service() {
  // The boot thread uses this object's members, so it has to end before they go. Destroying a
  // std::thread that is still joinable would also end the process.
  if (boot_thread_.joinable()) boot_thread_.join();
}

// Meant to run once per handler: assigning a new thread to boot_thread_ while the old one is
// joinable would call std::terminate.
scm::HandlerResult VondleAgent2Service::Execute(const std::vector<std::string>&,
                                                scm::RequestChannel& requests,
                                                scm::StatusSink& statuses) {
  constexpr uint32_t kAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  statuses.Report(scm::Status{scm::State::kStartPending, 0, 0, 0, 0});
  boot_thread_ = std::thread([this] {
    // A throw out of this thread would end the process; it is a boot
    // fault like any other.
    std::string fault;
    try {
      fault = options_.boot ? options_.boot(stop_) : std::string();
    } catch (const std::exception& e) {
      fault = e.what();
      if (fault.empty()) fault = "fault";
    } catch (...) {
      fault = "unknown fault";
    }
    // A boot task that returns "" does not end the run; Execute goes on waiting for a stop or
    // shutdown request.
    if (!fault.empty()) {
      {
        // The text is stored before the stop request wakes Execute, so Fault() has it by the time
        // runService asks.
        std::lock_guard<std::mutex> lock(mu_);
        fault_ = std::move(fault);
      }
      boot_failed_.request_stop();
    }
  });
  // Reported as soon as the thread exists, without waiting for the boot task to finish; a fault
  // after this point ends the run through boot_failed_.
  statuses.Report(scm::Status{scm::State::kRunning, kAccepted, 0, 0, 0});
  for (;;) {
    std::optional<scm::ChangeRequest> r = requests.Receive(boot_failed_.get_token());
    // An empty result counts as a boot fault when the token was stopped; otherwise the loop waits
    // again.
    if (!r) {
      if (boot_failed_.stop_requested()) return scm::HandlerResult{false, 1};
      continue;
    }
    switch (r->cmd) {
      case scm::Cmd::kInterrogate:
        statuses.Report(r->current);
        if (options_.pause) {
          options_.pause(std::chrono::milliseconds(100));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        statuses.Report(r->current);
        break;
      case scm::Cmd::kStop:
      case scm::Cmd::kShutdown:
        // The boot task is told first, then the manager. Execute returns without joining, so the
        // boot thread may still be running afterwards.
        stop_.Offer(true);
        statuses.Report(scm::Status{scm::State::kStopPending, 0, 0, 0, 0});
        return scm::HandlerResult{false, 0};
      default:
        break;  // pause and continue are not accepted
    }
  }
}

std::string VondleAgent2Service::Fault() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fault_;
}

// ---- The console log.

ConsoleLog::ConsoleLog(std::string source, std::function<void(std::string_view)> out)
    : source_(std::move(source)), out_(std::move(out)) {}

std::string ConsoleLog::Info(uint32_t eid, std::string_view msg) {
  out_(gofmt::Sprintf("%s.info(%d): %s\n", source_, eid, msg));
  return {};
}

std::string ConsoleLog::Error(uint32_t eid, std::string_view msg) {
  out_(gofmt::Sprintf("%s.error(%d): %s\n", source_, eid, msg));
  return {};
}

// ---- The operations.

std::string exePath(const ServiceHostEnv& env, std::string* error) {
  std::error_code ec;
  // The path reported by the process itself wins; the argument is a fallback for when that gives
  // an error or nothing.
  if (env.self) {
    std::string p = env.self->Executable(ec);
    if (!ec && !p.empty()) return p;
  }
  std::string first_error;
  std::filesystem::path abs = std::filesystem::absolute(env.arg0, ec);
  const std::string p = ec ? env.arg0 : abs.string();
  if (RegularFile(p, &first_error)) return p;
  // A path without an extension gets a second try: "agent" is looked up as "agent.exe" too,
  // "agent.bin" is not. If both fail, the caller sees the error for the first path.
  if (std::filesystem::path(p).extension().empty()) {
    std::string ignored;
    const std::string exe = p + ".exe";
    if (RegularFile(exe, &ignored)) return exe;
  }
  if (error) *error = first_error;
  return {};
}

std::string installService(const ServiceHostEnv& env, const std::string& name,
                           const std::string& desc) {
  return Guarded("installService", [&]() -> std::string {
    std::string err;
    const std::string exe = exePath(env, &err);
    if (exe.empty()) return err;
    // Open returning "" means the service was found, which is the failure case here.
    if (env.manager->Open(name).empty()) return gofmt::Sprintf("service %s already exists", name);
    scm::ServiceConfig c;
    c.name = name;
    c.display_name = name;
    c.description = desc;
    c.exe_path = exe;
    c.args = env.service_args;
    // VONDLE_SERVICE_NAME makes IsAnInteractiveSession answer false, so a value from the
    // installing shell must not be stored with the service.
    if (env.environment) {
      for (std::string& kv : env.environment()) {
        // The agent's own publications are decided anew by the service.
        if (kv.starts_with("vondle.") || kv.starts_with("VONDLE_SERVICE_NAME=")) continue;
        c.env.push_back(std::move(kv));
      }
    }
    err = env.manager->Create(c);
    if (!err.empty()) {
      // The name can be taken between Open and Create; both cases give the same text.
      if (err == scm::kErrExists) return gofmt::Sprintf("service %s already exists", name);
      return err;
    }
    err = eventlog::InstallAsEventCreate(env.state_root, name, eventlog::kInfo);
    if (!err.empty()) {
      // Undoes the creation, so that a new install attempt does not end in "already exists". The
      // event source error is the one returned.
      env.manager->Delete(name);
      return gofmt::Sprintf("SetupEventLogSource() failed: %s", err);
    }
    return {};
  });
}

std::string removeService(const ServiceHostEnv& env, const std::string& name) {
  return Guarded("removeService", [&]() -> std::string {
    if (!env.manager->Open(name).empty())
      return gofmt::Sprintf("service %s is not installed", name);
    std::string err = env.manager->Delete(name);
    if (!err.empty()) return err;
    // The service is already deleted at this point, so an error from here concerns the event
    // source alone.
    err = eventlog::Remove(env.state_root, name);
    if (!err.empty()) return gofmt::Sprintf("RemoveEventLogSource() failed: %s", err);
    return {};
  });
}

std::string startService(const ServiceHostEnv& env, const std::string& name) {
  return Guarded("startService", [&]() -> std::string {
    std::string err = env.manager->Open(name);
    if (!err.empty()) return gofmt::Sprintf("could not access service: %v", err);
    // Success means that the manager accepted the start; there is no wait for the running state as
    // controlService has for its target.
    err = env.manager->Start(name);
    if (!err.empty()) return gofmt::Sprintf("could not start service: %v", err);
    return {};
  });
}

std::string controlService(const ServiceHostEnv& env, const std::string& name, scm::Cmd c,
                           scm::State to) {
  return Guarded("controlService", [&]() -> std::string {
    std::string err = env.manager->Open(name);
    if (!err.empty()) return gofmt::Sprintf("could not access service: %v", err);
    scm::Status status;
    err = env.manager->Control(name, c, &status);
    if (!err.empty()) {
      return gofmt::Sprintf("could not send control=%d: %v", static_cast<uint32_t>(c), err);
    }
    // Counted from the moment Control has returned, on the steady clock, so setting the system
    // time does not shift it.
    const int64_t deadline = env.clock->SteadyNow() + env.stop_deadline_ms;
    while (status.state != to) {
      // Tested before each pause, so one query can still succeed past the deadline. With 10000 and
      // 300 the last query comes at about 10200 ms, the 34th, and the timeout follows it.
      if (env.clock->SteadyNow() > deadline) {
        return gofmt::Sprintf("timeout waiting for service to go to state=%d",
                              static_cast<uint32_t>(to));
      }
      Pause(env, env.poll_interval_ms);
      err = env.manager->Query(name, &status);
      if (!err.empty()) return gofmt::Sprintf("could not retrieve service status: %v", err);
    }
    return {};
  });
}

bool IsAnInteractiveSession(const std::string& state_root, std::string* error) {
  const std::string name = envutil::Getenv("VONDLE_SERVICE_NAME");
  if (name.empty()) return true;
  scm::StateFolder folder(state_root, name);
  if (!folder.Exists()) {
    // The answer stays false, so a caller has to look at the error text as well to tell this case
    // from a proper service start.
    if (error) *error = gofmt::Sprintf("service %q has no state folder %s", name, folder.path());
  }
  return false;
}

int runService(const std::string& name, bool console, scm::RequestChannel& requests,
               VondleAgent2Service& handler, const std::string& state_root) {
  // Failures handled inside the lambda set this and return ""; the lambda's own text is non-empty
  // only after an exception.
  int status = 0;
  const std::string err = Guarded("runService", [&]() -> std::string {
    std::unique_ptr<eventlog::Log> elog;
    if (console) {
      elog = std::make_unique<ConsoleLog>(name, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      });
    } else {
      std::string open_err;
      elog = eventlog::Open(name, &open_err);
      if (!elog) {
        // Without an event log the process log is the one place left for the reason.
        logutil::Println("runService", LocalNow(), " ", open_err);
        status = 1;
        return {};
      }
    }
    elog->Info(1, gofmt::Sprintf("Starting %s service", name));
    std::string run_err;
    if (console) {
      scm::RunConsole(handler, requests);
    } else {
      // The name from the environment takes precedence over the built-in one when the dispatcher
      // is started.
      const std::string svc = envutil::Getenv("VONDLE_SERVICE_NAME");
      run_err = scm::RunDispatcher(state_root, svc.empty() ? name : svc, handler, requests);
    }
    // A dispatcher error comes first; otherwise the handler is asked, which is how a boot fault in
    // console mode reaches the exit status.
    if (run_err.empty()) run_err = handler.Fault();
    if (!run_err.empty()) {
      elog->Error(1, gofmt::Sprintf("%s service failed: %v", name, run_err));
      status = 1;
    } else {
      elog->Info(1, gofmt::Sprintf("%s service stopped", name));
    }
    elog->Close();
    return {};
  });
  return err.empty() ? status : 1;
}

}  // namespace vondle::boot
