// The host figures of the boot-information pack: logical processors, the
// first processor's model name and the physical memory. One function, so
// that it can be switched to the system-metrics facade in one place.
#pragma once

#include <cstdint>
#include <string>

namespace vondle::boot {

struct HostFacts {
  double cpu_cores = 0;    // logical processors; 0 when unknown
  std::string cpu_vendor;  // "model name" of the first processor; "" when unknown
  int64_t memory = 0;      // MemTotal in bytes; 0 when unknown
};

// From <proc_root>/cpuinfo and <proc_root>/meminfo. A file that cannot be
// read or parsed gives "" or 0 for its figures; never throws.
HostFacts ReadHostFacts(const std::string& proc_root = "/proc") noexcept;

}  // namespace vondle::boot
