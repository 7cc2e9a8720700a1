// The access-key parse over arbitrary text: it either gives a project code
// and a non-empty security key, or raises the decode fault, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/lang/license/license.h"
#include "commonlib/io/decode_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vondle::license::AccessKey k = vondle::license::Parse(text);
    if (k.SecurityKey.empty()) std::abort();
    // The key comes out of the groups' bytes: at most 8 per group.
    if (k.SecurityKey.size() > size * 8) std::abort();
  } catch (const vondle::io::DecodeError&) {
  }
  return 0;
}
