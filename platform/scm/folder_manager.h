// The state-folder service manager: each service is its state folder
// (state_folder.h) under the root, and Start launches the program itself,
// detached: a double fork, a new session, the signal mask and dispositions
// reset, standard input from /dev/null, output appended to output.log, the
// environment captured at install plus VONDLE_SERVICE_NAME,
// VONDLE_SERVICE_ROOT and VONDLE_SERVICE_MANAGER=folder. Stop, interrogate
// and the other requests go through the service's FIFO; Query reads the
// state file and reports a dead process as stopped.
//
// Thread safety: immutable; see service_manager.h.
#pragma once

#include <string>

#include "platform/scm/service_manager.h"

namespace vondle::scm {

class FolderServiceManager final : public ServiceManager {
 public:
  explicit FolderServiceManager(std::string root);

  std::string Open(std::string_view name) const override;
  std::string Create(const ServiceConfig& config) const override;
  std::string Delete(std::string_view name) const override;
  std::string Start(std::string_view name) const override;
  std::string Control(std::string_view name, Cmd cmd, Status* status) const override;
  std::string Query(std::string_view name, Status* status) const override;

 private:
  std::string root_;
};

// Writes one request to a running service's FIFO: kErrNotActive when no
// service reads it.
std::string SendRequest(const std::string& fifo, Cmd cmd);

// Whether a status accepts a request (interrogate is always accepted).
bool Accepts(const Status& status, Cmd cmd) noexcept;

}  // namespace vondle::scm
