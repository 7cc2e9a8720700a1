// The PHP "-i" and "-m" output parsers. The input is a "-m" text, a NUL
// byte, then an "-i" text (without a NUL the whole input serves as both).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commonlib/util/cmdutil/cmdutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view mods = nul == std::string_view::npos ? all : all.substr(0, nul);
  const std::string_view info = nul == std::string_view::npos ? all : all.substr(nul + 1);
  for (const auto& [key, value] : vondle::cmdutil::ParsePHPInfo(info)) {
    if (key.empty()) std::abort();
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  }
  for (const auto& [name, details] : vondle::cmdutil::ParsePHPModuleInfo(mods, info)) {
    if (name.empty() || name.find('\n') != std::string::npos) std::abort();
    if (details.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
