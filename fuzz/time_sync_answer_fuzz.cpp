// The time-sync answer: any bytes give a delta only for a round trip of 0
// to 499 ms and a server time in 2000..2100; never a fault.
#include <cstddef>
#include <cstdint>

#include "app/net/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vondle;
  constexpr int64_t kNow = 1'700'000'000'000;
  const auto d = net::TimeSyncDelta(io::ByteSpan(data, size), kNow);
  if (d && (kNow + *d < 946684800000 || kNow + *d >= 4102444800000)) __builtin_trap();
  return 0;
}
