/*
 * Describes the running process as a topology node, combining facts gathered once by
 * ProcessDetectorSources with the configuration and clock read at each Process call.
 */
#include "app/agent/topology/status_detector.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "commonlib/util/iputil/iputil.h"

namespace vondle::topology {

std::string NodeType(int32_t app_type) {
  switch (app_type) {
    case 2:
      return "nodejs";
    case 4:
    case 21:
      return "php";
    case 7:
    case 22:
      return "dotnet";
    case 8:
    case 23:
      return "golang";
    // Any number without a case above, 1 for instance, is reported as python.
    default:
      return "python";
  }
}

DetectorSources ProcessDetectorSources(std::function<int32_t()> ip) {
  DetectorSources s;
  s.ip = std::move(ip);
  s.pid = static_cast<int64_t>(::getpid());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The arguments in this file end in NUL bytes, so "python3\0app.py\0" gives "python3". If the
  // file cannot be opened, the name stays empty.
  std::getline(in, first, '\0');
  s.program = first;
  return s;
}

std::unique_ptr<NODE> StatusDetector::Process(const agentconfig::Config& conf,
                                              int32_t app_type) const {
  auto node = std::make_unique<NODE>();
  node->Attr->PutString("type", NodeType(app_type));
  node->Attr->PutString("was", conf.AppProcessName);
  node->Attr->PutLong("time", sources_.clock->Now());
  // Calling an empty std::function would throw, hence the test.
  node->Attr->PutString("ip", iputil::ToStringInt(sources_.ip ? sources_.ip() : 0));
  node->Attr->PutLong("pid", sources_.pid);
  node->Attr->PutString("pnam", sources_.program);
  return node;
}

}  // namespace vondle::topology
