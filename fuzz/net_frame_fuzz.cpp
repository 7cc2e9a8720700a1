// Frames from the collection server, decoded from a buffer as the receiver
// and the handshakes read them: the header, the checked length, the
// payload; then the payload as a time-sync answer and as a pack. Bad bytes
// raise the decode fault and nothing else.
#include <cstddef>
#include <cstdint>

#include "app/net/frame.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vondle;
  const io::ByteSpan in(data, size);
  for (int64_t limit : {net::kMaxKeyResetPayload, net::kMaxPayload}) {
    try {
      size_t used = 0;
      const net::Frame f = net::DecodeFrame(in, limit, &used);
      if (used > size || f.payload.size() != static_cast<size_t>(f.header.length)) __builtin_trap();
      (void)net::TimeSyncDelta(f.payload, 1'700'000'000'000);
      if (limit == net::kMaxPayload && !f.payload.empty()) (void)pack::ToPack(f.payload);
    } catch (const io::DecodeError&) {
    }
  }
  return 0;
}
