#include "app/agent/boot/host_facts.h"

#include <fstream>
#include <string_view>

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::boot {
namespace {

// "key<tabs>: value" -> key and value, both trimmed.
bool SplitField(std::string_view line, std::string_view* key, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *key = stringutil::TrimEmptyView(line.substr(0, colon));
  *value = stringutil::TrimEmptyView(line.substr(colon + 1));
  return true;
}

}  // namespace

HostFacts ReadHostFacts(const std::string& proc_root) noexcept {
  HostFacts f;
  try {
    std::ifstream cpu(proc_root + "/cpuinfo");
    std::string line;
    int64_t processors = 0;
    while (std::getline(cpu, line)) {
      std::string_view k, v;
      if (!SplitField(line, &k, &v)) continue;
      if (k == "processor") {
        ++processors;
      } else if (k == "model name" && f.cpu_vendor.empty()) {
        f.cpu_vendor = std::string(v);
      }
    }
    f.cpu_cores = static_cast<double>(processors);
    std::ifstream mem(proc_root + "/meminfo");
    while (std::getline(mem, line)) {
      std::string_view k, v;
      if (!SplitField(line, &k, &v) || k != "MemTotal") continue;
      int64_t kib = 0;
      size_t i = 0;
      for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        if (kib > (INT64_MAX / 1024 - 9) / 10) {
          kib = 0;
          break;
        }
        kib = kib * 10 + (v[i] - '0');
      }
      const std::string_view unit = stringutil::TrimEmptyView(v.substr(i));
      if (i > 0 && (unit == "kB" || unit.empty())) f.memory = unit.empty() ? kib : kib * 1024;
      break;
    }
  } catch (...) {
    // A figure that cannot be read stays empty.
  }
  return f;
}

}  // namespace vondle::boot
