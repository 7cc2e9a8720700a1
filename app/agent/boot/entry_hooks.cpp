#include "app/agent/boot/entry_hooks.h"

#include "app/agent/kube/kube.h"
#include "app/util/logutil/logutil.h"

namespace vondle::boot {

void TestConnection(const std::string& address, const std::string&) {
  logutil::Infof("testConnection", "the server link is not part of this build yet (%s)", address);
}

std::string CreateContainerConf(const std::string& id) { return kube::CreateContainerConf(id); }

const process::ChildRunner& ServiceChildRunner() { return process::DefaultChildRunner(); }

}  // namespace vondle::boot
