/*
 * Chooses the service manager from environment variables, falling back on a probe of the host when
 * none is named. Both managers are given the same ServiceRoot, so the state folders lie in one
 * place whichever is chosen.
 */
#include "platform/scm/service_manager.h"

#include <sys/stat.h>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "platform/scm/folder_manager.h"
#include "platform/scm/systemd_manager.h"

namespace vondle::scm {
namespace {

std::string EnvOr(std::string_view name, std::string_view def) {
  std::string v = envutil::Getenv(name);
  // An empty variable counts as unset: the default stands.
  return v.empty() ? std::string(def) : v;
}

}  // namespace

std::string ServiceRoot() { return EnvOr("VONDLE_SERVICE_ROOT", "/var/lib/vondle/services"); }

std::unique_ptr<ServiceManager> NewServiceManager(const process::ChildRunner& runner,
                                                  std::string* error) {
  std::string kind = envutil::Getenv("VONDLE_SERVICE_MANAGER");
  if (kind.empty()) {
    struct stat st {};
    // This folder exists only while systemd runs as the init process, so a container that merely
    // has systemctl installed gets "folder".
    kind = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) ? "systemd" : "folder";
  }
  if (kind == "folder") return std::make_unique<FolderServiceManager>(ServiceRoot());
  if (kind == "systemd") {
    SystemdOptions o;
    // The option's own initial value is the default, so an unset variable changes nothing.
    o.unit_dir = EnvOr("VONDLE_SYSTEMD_UNIT_DIR", o.unit_dir);
    o.systemctl = EnvOr("VONDLE_SYSTEMCTL", o.systemctl);
    o.state_root = ServiceRoot();
    return std::make_unique<SystemdServiceManager>(std::move(o), runner);
  }
  if (error) {
    *error = gofmt::Sprintf("VONDLE_SERVICE_MANAGER=%q names no service manager (systemd, folder)",
                            kind);
  }
  return nullptr;
}

}  // namespace vondle::scm
