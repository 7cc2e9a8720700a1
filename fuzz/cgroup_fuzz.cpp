// The control-group scanner: an identifier found holds none of the
// separators it was cut at and no ".scope" end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/agent/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const vondle::kube::ScanResult r = vondle::kube::ScanCGroup(in);
  if (r.id) {
    const std::string& id = *r.id;
    if (!vondle::kube::AcceptedId(id)) std::abort();
    if (id.find_first_of("/:-\n") != std::string::npos) std::abort();
    if (id.size() >= 6 && id.compare(id.size() - 6, 6, ".scope") == 0) std::abort();
  }
  const std::string c = vondle::kube::CGroupCandidate(text);
  if (c.find_first_of("/:-") != std::string::npos) std::abort();
  return 0;
}
