// UnZip over arbitrary bytes with a small inflate limit: it must either
// fail with an error, raise the limit fault, or return at most the limit;
// what it returns must survive a DoZip/UnZip round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commonlib/io/decode_error.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace cu = vondle::compressutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 4096;
  cu::ZipResult r;
  try {
    r = cu::UnZip(vondle::io::ByteSpan(data, size), kLimit);
  } catch (const vondle::io::DecodeError&) {
    return 0;
  }
  if (!r.Ok()) {
    if (!r.bytes.empty()) std::abort();
    return 0;
  }
  if (r.bytes.size() > kLimit) std::abort();
  cu::ZipResult z = cu::DoZip(vondle::io::ByteSpan(r.bytes));
  if (!z.Ok()) std::abort();
  cu::ZipResult back = cu::UnZip(vondle::io::ByteSpan(z.bytes), kLimit);
  if (!back.Ok() || back.bytes != r.bytes) std::abort();
  return 0;
}
