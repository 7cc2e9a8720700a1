// The host figures of the boot-information pack: logical processors, the
// first processor's model name and the physical memory, as the
// system-metrics facade reports them (the counters read the same source).
#pragma once

#include <cstdint>
#include <string>

namespace vondle::sys {
class Facade;
}

namespace vondle::boot {

struct HostFacts {
  double cpu_cores = 0;    // logical processors; 0 when unknown
  std::string cpu_vendor;  // "model name" of the first processor; "" when unknown
  int64_t memory = 0;      // physical memory in bytes; 0 when unknown
};

// From the given facade, or the process-wide one. A figure that cannot be
// read gives "" or 0; never throws.
HostFacts ReadHostFacts(sys::Facade& facade) noexcept;
HostFacts ReadHostFacts() noexcept;

}  // namespace vondle::boot
