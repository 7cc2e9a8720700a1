/*
 * Copies the facade's figures into a HostFacts, turning exceptions into default values. The reads
 * run in order, so a throw leaves the later fields at their defaults too.
 */
#include "app/agent/boot/host_facts.h"

#include <limits>

#include "app/util/sys/sys.h"

namespace vondle::boot {

HostFacts ReadHostFacts(sys::Facade& facade) noexcept {
  HostFacts f;
  try {
    f.cpu_cores = facade.GetCPUNumFloat();
    f.cpu_vendor = facade.GetCPUType().first;
    // A size above INT64_MAX becomes 0, meaning unknown, instead of a negative number.
    const uint64_t bytes = facade.GetMemorySize().first;
    f.memory = bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? 0
                   : static_cast<int64_t>(bytes);
  } catch (...) {
    // A figure that cannot be read stays empty.
  }
  return f;
}

HostFacts ReadHostFacts() noexcept {
  try {
    return ReadHostFacts(sys::Default());
  } catch (...) {
    return HostFacts{};
  }
}

}  // namespace vondle::boot
