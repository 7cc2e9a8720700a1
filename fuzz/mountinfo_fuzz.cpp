// The mount-table scanner: an identifier found is one path element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/agent/kube/kube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const vondle::kube::ScanResult r = vondle::kube::ScanMountinfo(in);
  // Finding no identifier is a normal result. A found one must satisfy AcceptedId, and the
  // separator search tests it independently of that function.
  if (r.id) {
    if (!vondle::kube::AcceptedId(*r.id)) std::abort();
    if (r.id->find_first_of("/\n") != std::string::npos) std::abort();
  }
  return 0;
}
