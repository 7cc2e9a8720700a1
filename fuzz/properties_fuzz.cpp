// The configuration file reader: parse, expand every key, and rewrite two
// keys; what the rewrite writes must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commonlib/config/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vondle::config::Properties p;
  try {
    p = vondle::config::Properties::Parse(text);
  } catch (const vondle::config::ParseError&) {
    return 0;
  }
  for (const std::string& k : p.Keys()) {
    if (!p.Get(k)) std::abort();
  }
  (void)p.CheckReferences();

  std::vector<std::pair<std::string, std::string>> edits;
  for (const std::string& k : p.Keys()) {
    if (edits.size() == 2) break;
    if (vondle::config::WritableKey(k)) edits.emplace_back(k, "v\\al ${" + k + "}");
  }
  edits.emplace_back("fuzz.new_key", "C:\\new");
  const std::string out = vondle::config::Rewrite(text, edits);
  const vondle::config::Properties back = vondle::config::Properties::Parse(out);
  // A key given twice takes its last value.
  std::map<std::string, std::string> want(edits.begin(), edits.end());
  for (const auto& [k, v] : edits) want[k] = v;
  for (const auto& [k, v] : want) {
    if (back.GetRaw(k) != std::string_view(v)) std::abort();
  }
  return 0;
}
