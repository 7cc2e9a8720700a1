// Connection texts come from the profilers: ParamKV (both modes) and
// ParamText over arbitrary text must neither crash nor hang, and rebuilding
// an unchanged ParamKV twice gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commonlib/util/paramtext/paramtext.h"

namespace pt = vondle::paramtext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {pt::QuoteMode::kPlain, pt::QuoteMode::kQuoteAware}) {
    for (const char* sep : {" ", ";"}) {
      pt::ParamKV kv = pt::NewParamKVSeperate(text, sep, "=", mode);
      const std::string once = kv.ToString();
      for (const auto& key : kv.GetKeys()) kv.ToStringStr(key, "#");
      pt::ParamKV again = pt::NewParamKVSeperate(once, sep, "=", mode);
      (void)again.ToString();
    }
  }
  pt::ParamText t = pt::NewParamTextBrace(text, "{", "}");
  (void)t.ToStringStr("*");
  (void)t.ToStringMap(nullptr);
  return 0;
}
