/*
 * Forwards the entry point's calls, arguments unchanged, to the network sync test, the kube
 * component and the default child runner, keeping no state here.
 */
#include "app/agent/boot/entry_hooks.h"

#include "app/agent/kube/kube.h"
#include "app/net/net_sync_test.h"
#include "app/util/logutil/logutil.h"

namespace vondle::boot {

void TestConnection(const std::string& address, const std::string& license) {
  net::RunNetSyncTest(address, license);
}

std::string CreateContainerConf(const std::string& id) { return kube::CreateContainerConf(id); }

const process::ChildRunner& ServiceChildRunner() { return process::DefaultChildRunner(); }

}  // namespace vondle::boot
