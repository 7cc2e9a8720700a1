// hexa32 parsing over arbitrary text: ToLong32 never fails, and every value
// it gives is written back by ToString32 into a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commonlib/util/hexa32/hexa32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t v = vondle::hexa32::ToLong32(text);
  const std::string back = vondle::hexa32::ToString32(v);
  if (vondle::hexa32::ToLong32(back) != v) std::abort();
  if (back.size() > 14) std::abort();
  return 0;
}
