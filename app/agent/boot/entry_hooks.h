// What the entry point calls in components that other parts of the agent
// provide; each is one function here, so that wiring a component in is a
// change of one body.
#pragma once

#include <string>

#include "platform/process/child_runner.h"

namespace vondle::boot {

// The connection test of the server link (-vondleip, -license). The access
// key is never logged.
void TestConnection(const std::string& address, const std::string& license);

// Writes the container-identity file for `-c`; "" or the error.
std::string CreateContainerConf(const std::string& id);

// The runner of the service manager's programs (systemctl).
const process::ChildRunner& ServiceChildRunner();

}  // namespace vondle::boot
