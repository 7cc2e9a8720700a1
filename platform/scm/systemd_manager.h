// The systemd service manager: install writes a unit file (the service
// name escaped as systemd-escape does) into the unit folder, with the
// stored arguments, the service variable and the captured environment
// (EnvironmentFile= of the state folder), then runs `systemctl
// daemon-reload` and `systemctl enable`; start, stop and query go through
// systemctl. Stop arrives at the service as SIGTERM, which the agent's
// signal thread turns into the stop request.
//
// Thread safety: immutable; the runner must be callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/process/child_runner.h"
#include "platform/scm/service_manager.h"

namespace vondle::scm {

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
  std::string state_root;
};

// The unit name of a service ("Vondle .Net" -> "Vondle\x20.Net.service").
std::string SystemdUnitName(std::string_view name);
// The unit file's text.
std::string SystemdUnitText(const ServiceConfig& config, std::string_view env_file,
                            std::string_view work_dir);

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(SystemdOptions options, const process::ChildRunner& runner);

  std::string Open(std::string_view name) const override;
  std::string Create(const ServiceConfig& config) const override;
  std::string Delete(std::string_view name) const override;
  std::string Start(std::string_view name) const override;
  std::string Control(std::string_view name, Cmd cmd, Status* status) const override;
  std::string Query(std::string_view name, Status* status) const override;

 private:
  std::string UnitPath(std::string_view name) const;
  // Runs systemctl with `args`: "" or the error, `output` its output.
  std::string Systemctl(const std::vector<std::string>& args, std::string* output) const;

  SystemdOptions options_;
  const process::ChildRunner& runner_;
};

}  // namespace vondle::scm
