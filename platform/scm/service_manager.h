// The service manager: installing, removing, starting, controlling and
// querying the agent as a system service, in the shape of the Windows
// service control manager (its state and request numbers are kept, so the
// texts that quote them read the same).
//
// Two managers serve: FolderServiceManager (folder_manager.h) keeps each
// service in a state folder and starts it detached itself (containers, CI,
// tests); SystemdServiceManager (systemd_manager.h) writes a unit file and
// asks systemctl. Both keep the state folder, which the running service
// (ServiceDispatcher, dispatcher.h) reads its requests from and writes its
// states to. NewServiceManager picks one by VONDLE_SERVICE_MANAGER.
//
// Errors are texts: an empty text is success.
//
// Thread safety: the managers hold no mutable state; calls on different
// services may run at once. Two processes changing one service at once are
// ordered by the state folder's mkdir (install) and by the FIFO (requests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::process {
class ChildRunner;
}

namespace vondle::scm {

// Service states (the control manager's numbers).
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Change requests (the control manager's numbers).
enum class Cmd : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

// Bits of Status::accepts (the control manager's numbers).
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t exit_code = 0;
  uint32_t wait_hint = 0;
  uint32_t check_point = 0;
};

std::string_view StateName(State s) noexcept;

// The platform's texts for the control manager's errors.
inline constexpr std::string_view kErrNotInstalled =
    "The specified service does not exist as an installed service.";
inline constexpr std::string_view kErrExists = "The specified service already exists.";
inline constexpr std::string_view kErrNotActive = "The service has not been started.";
inline constexpr std::string_view kErrAlreadyRunning =
    "An instance of the service is already running.";
inline constexpr std::string_view kErrInvalidControl =
    "The requested control is not valid for this service.";
inline constexpr std::string_view kErrCannotAccept =
    "The service cannot accept control messages at this time.";

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  // The program, by absolute path, and its arguments.
  std::string exe_path;
  std::vector<std::string> args;
  // "NAME=value" texts captured at install: the service's environment.
  std::vector<std::string> env;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the service is installed: "" when it is, else the error.
  virtual std::string Open(std::string_view name) const = 0;
  // kErrExists when it is installed already.
  virtual std::string Create(const ServiceConfig& config) const = 0;
  virtual std::string Delete(std::string_view name) const = 0;
  // Starts without waiting for the running state.
  virtual std::string Start(std::string_view name) const = 0;
  // Sends a request; `status` gets the state right after it.
  virtual std::string Control(std::string_view name, Cmd cmd, Status* status) const = 0;
  virtual std::string Query(std::string_view name, Status* status) const = 0;
};

// The state root: VONDLE_SERVICE_ROOT, else /var/lib/vondle/services.
std::string ServiceRoot();

// The manager VONDLE_SERVICE_MANAGER names ("systemd" or "folder"); unset
// or empty: systemd when /run/systemd/system exists, else folder. Any other
// value is refused: null and `error` set.
std::unique_ptr<ServiceManager> NewServiceManager(const process::ChildRunner& runner,
                                                  std::string* error);

}  // namespace vondle::scm
