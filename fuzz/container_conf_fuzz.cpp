// The container.conf scanner: any bytes give an accepted identifier or
// nothing, never a fault; an identifier found is one trimmed line's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/agent/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const vondle::kube::ScanResult r = vondle::kube::ScanContainerConf(in);
  if (r.id) {
    if (!vondle::kube::AcceptedId(*r.id)) std::abort();
    if (r.id->find('\n') != std::string::npos) std::abort();
    if (r.id->size() > vondle::kube::kMaxLine) std::abort();
    if (!r.error.empty()) std::abort();
  }
  return 0;
}
