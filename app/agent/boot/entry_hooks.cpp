#include "app/agent/boot/entry_hooks.h"

#include "app/util/logutil/logutil.h"

namespace vondle::boot {
namespace {

// Until the platform's child runner is linked in: every run is refused.
class NoChildRunner final : public process::ChildRunner {
 public:
  process::RunResult Run(const process::RunRequest&) const override {
    process::RunResult r;
    r.error = "child processes are not available in this build";
    return r;
  }
};

}  // namespace

void TestConnection(const std::string& address, const std::string&) {
  logutil::Infof("KX003", "connection test: the server link is not part of this build (%s)",
                 address);
}

std::string CreateContainerConf(const std::string&) {
  return "the container identity is not part of this build";
}

const process::ChildRunner& ServiceChildRunner() {
  static const NoChildRunner* runner = new NoChildRunner();
  return *runner;
}

}  // namespace vondle::boot
