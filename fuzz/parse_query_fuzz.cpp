// ParseQuery on an arbitrary query text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commonlib/util/urlutil/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fixed prefix puts the fuzzed bytes in the query position.
  std::string text = "/p?";
  text.append(reinterpret_cast<const char*>(data), size);
  const vondle::urlutil::QueryValues q = vondle::urlutil::NewURL(text)->ParseQuery();
  size_t n = 0;
  // Values are counted, not names: one name holding two values adds 2 towards the limit.
  for (const auto& [name, values] : q) n += values.size();
  if (n > vondle::urlutil::kMaxQueryPairs) std::abort();
  return 0;
}
