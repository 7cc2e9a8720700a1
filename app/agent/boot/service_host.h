// The service host: install, remove, start and stop the agent as a system
// service, and run it, under the service manager or in the foreground.
//
// Running means: report start-pending, start the boot task on a thread of
// its own, report running (accepting stop and shutdown), answer
// interrogate by reporting the current status twice 100 ms apart, and on
// stop or shutdown put true on the boot task's stop queue, report
// stop-pending and return. A boot fault ends the run too: the service
// reports stopped with exit code 1 and the run ends with
// "%s service failed: %v". Nothing is stopped one by one; the caller ends
// the process.
//
// Messages of the run go to `elog`: the event log of the service, or in the
// foreground a console log writing "<name>.<kind>(<id>): <message>" lines
// to standard output.
//
// Thread safety: the operations are for the entry point's thread; the
// handler's boot thread is its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/boot/boot.h"
#include "platform/eventlog/event_log.h"
#include "platform/process/self_process.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_manager.h"

namespace vondle::boot {

// The service handler: Execute as described above.
class VondleAgent2Service final : public scm::Handler {
 public:
  using BootTask = std::function<std::string(StopQueue&)>;
  struct Options {
    // Runs the boot sequence; returns "" after a stop, else the fault.
    BootTask boot;
    // The pause between the two interrogate answers.
    std::function<void(std::chrono::milliseconds)> pause;
  };
  explicit VondleAgent2Service(Options options);
  // Joins the boot thread: only tests destroy a handler, with boot tasks
  // that return.
  ~VondleAgent2Service() override;
  VondleAgent2Service(const VondleAgent2Service&) = delete;
  VondleAgent2Service& operator=(const VondleAgent2Service&) = delete;

  scm::HandlerResult Execute(const std::vector<std::string>& args, scm::RequestChannel& requests,
                             scm::StatusSink& statuses) override;
  // The boot fault, once Execute has returned on it; else "".
  std::string Fault() const;

 private:
  Options options_;
  StopQueue stop_{1};
  std::stop_source boot_failed_;
  mutable std::mutex mu_;
  std::string fault_;  // guarded by mu_
  std::thread boot_thread_;
};

// A console log: each message to `out` as "<source>.<kind>(<id>): <msg>\n".
class ConsoleLog final : public eventlog::Log {
 public:
  ConsoleLog(std::string source, std::function<void(std::string_view)> out);
  std::string Info(uint32_t eid, std::string_view msg) override;
  std::string Error(uint32_t eid, std::string_view msg) override;
  void Close() override {}

 private:
  std::string source_;
  std::function<void(std::string_view)> out_;
};

// What the service operations work with.
struct ServiceHostEnv {
  const scm::ServiceManager* manager = nullptr;
  // The state root (event sources, state folders).
  std::string state_root;
  const process::SelfProcess* self = &process::DefaultSelfProcess();
  // The program's path as started (the process's first argument).
  std::string arg0;
  // The service's arguments ("-t", the application type).
  std::vector<std::string> service_args;
  // The environment captured at install ("NAME=value").
  std::function<std::vector<std::string>()> environment;
  // The stop wait (controlService): its clock, deadline, poll and pause.
  const dateutil::Clock* clock = &dateutil::DefaultClock();
  int64_t stop_deadline_ms = 10000;
  int64_t poll_interval_ms = 300;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The executable's absolute path: the running program's file; failing
// that, the absolute form of the first argument when it is a file, else
// that path with ".exe"; else the first error.
std::string exePath(const ServiceHostEnv& env, std::string* error);

// Each returns "" or the error text of the fatal line.
std::string installService(const ServiceHostEnv& env, const std::string& name,
                           const std::string& desc);
std::string removeService(const ServiceHostEnv& env, const std::string& name);
std::string startService(const ServiceHostEnv& env, const std::string& name);
std::string controlService(const ServiceHostEnv& env, const std::string& name, scm::Cmd c,
                           scm::State to);

// Whether the process runs on a console: VONDLE_SERVICE_NAME unset or
// empty. A name whose state folder is missing: false and `error` set.
bool IsAnInteractiveSession(const std::string& state_root, std::string* error);

// Runs the agent: on the console (console = true) or under the manager.
// Returns the process's exit status: 0 after a stop, 1 after a boot fault
// or when the service run could not start (no event log, no state folder).
int runService(const std::string& name, bool console, scm::RequestChannel& requests,
               VondleAgent2Service& handler, const std::string& state_root);

}  // namespace vondle::boot
