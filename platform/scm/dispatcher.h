// The running side of a service: the handler the agent implements, the
// dispatcher that feeds it the manager's requests in a service run, and the
// console runner that plays the manager in the foreground.
//
// The requests reach the handler through one RequestChannel. The caller
// owns it, so that a third source (the agent's signal thread: SIGTERM from
// systemd, Ctrl+C on the console) can send into it too.
//
// Thread safety: Execute runs on the calling thread of Run; the FIFO reader
// of the dispatcher is a thread of its own, started and joined by Run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/util/queue/channel.h"
#include "platform/scm/service_manager.h"

namespace vondle::scm {

struct ChangeRequest {
  Cmd cmd = Cmd::kInterrogate;
  // The status last reported (what an interrogate reports again).
  Status current;
};

using RequestChannel = queue::Channel<ChangeRequest>;

// Where a handler reports its states. Callable from any thread.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const Status& status) = 0;
  // The status last reported.
  virtual Status Current() const = 0;
};

struct HandlerResult {
  bool service_specific = false;
  uint32_t exit_code = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the service until a stop: reads `requests`, reports on `statuses`.
  virtual HandlerResult Execute(const std::vector<std::string>& args, RequestChannel& requests,
                                StatusSink& statuses) = 0;
};

// The service run: the state folder of `name` under `root` must exist.
// Records the pid, reads the FIFO into `requests` (each request carries the
// current status), writes every report to the state file and status.log,
// and reports stopped (with the handler's exit code) once Execute returns.
// An error text when the folder or its FIFO cannot be used (nothing runs).
std::string RunDispatcher(const std::string& root, const std::string& name, Handler& handler,
                          RequestChannel& requests);

// The console run: the handler's reports are dropped; requests come from
// the caller (the signal thread sends the stop).
void RunConsole(Handler& handler, RequestChannel& requests);

}  // namespace vondle::scm
