// The shared block as another process may have left it: any 136 bytes
// decode, and encode back to the same bytes (every bit belongs to a field).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/shm/shm_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, vondle::shm::kShmDataSize> in{};
  std::memcpy(in.data(), data, size < in.size() ? size : in.size());
  const vondle::shm::VondleShmData d = vondle::shm::DecodeShmData(in);
  std::array<uint8_t, vondle::shm::kShmDataSize> out{};
  vondle::shm::EncodeShmData(d, out);
  if (in != out) std::abort();
  return 0;
}
