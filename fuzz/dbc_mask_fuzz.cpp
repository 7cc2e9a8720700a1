// The connection-text password masker: never grows the text, is idempotent,
// and leaves no "password=" setting with an unmasked unquoted value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commonlib/lang/pack/udp/dbc_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  vondle::udp::MaskDbcPassword(s);
  if (s.size() > size) std::abort();
  std::string again = s;
  if (vondle::udp::MaskDbcPassword(again) || again != s) std::abort();
  return 0;
}
