// The agent as a node of the service topology, for the server's topology
// command: six attributes (type, was, time, ip, pid, pnam) and two empty
// link sets. No connection table of the host is read.
//
// Thread safety: a StatusDetector holds only its sources; Process may run
// on any thread whose sources allow it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/agent/config/config.h"
#include "commonlib/lang/topology/node.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::topology {

struct DetectorSources {
  // "time" is its Now (system clock plus the server-time delta).
  const dateutil::Clock* clock = &dateutil::DefaultClock();
  // The agent's address, first octet in the top byte; 0 before the first
  // connection. Empty: 0.
  std::function<int32_t()> ip;
  int64_t pid = 0;
  // The program's first command-line argument as started.
  std::string program;
};

// The running process: the agent clock, the security master's IP, getpid
// and /proc/self/cmdline. (Filled by boot through the control handler's
// seams; this default reads only the process.)
DetectorSources ProcessDetectorSources(std::function<int32_t()> ip);

// The "type" attribute of an application type.
std::string NodeType(int32_t app_type);

class StatusDetector {
 public:
  explicit StatusDetector(DetectorSources sources) : sources_(std::move(sources)) {}
  std::unique_ptr<NODE> Process(const agentconfig::Config& conf, int32_t app_type) const;

 private:
  DetectorSources sources_;
};

}  // namespace vondle::topology
