/*
 * Converts between the block's bytes and VondleShmData. Reader, Writer and Width are passed to
 * ShmDataBody, which calls them with each field in turn. No offsets are given to them: the
 * advancing pointer is the position, so the order of calls fixes the format.
 */
#include "platform/shm/shm_data.h"

#include <type_traits>

namespace vondle::shm {

namespace {

struct Reader {
  const uint8_t* p;
  template <class T>
  void operator()(T& v) noexcept {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // Lowest byte first: 2C 01 00 00 gives 0x2C + (0x01 << 8) = 300. The unsigned type keeps the
    // top byte's shift clear of a sign bit.
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    v = static_cast<T>(u);
    p += sizeof(T);
  }
};

struct Writer {
  uint8_t* p;
  template <class T>
  void operator()(const T& v) noexcept {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
    p += sizeof(T);
  }
};

// The layout's total width, counted through the same body.
struct Width {
  size_t n = 0;
  template <class T>
  void operator()(const T&) noexcept {
    n += sizeof(T);
  }
};

}  // namespace

VondleShmData DecodeShmData(std::span<const uint8_t> in) noexcept {
  VondleShmData d;
  Reader r{in.data()};
  ShmDataBody(d, r);
  return d;
}

void EncodeShmData(const VondleShmData& d, std::span<uint8_t> out) noexcept {
  Writer w{out.data()};
  ShmDataBody(d, w);
}

size_t ShmDataBodyWidth() noexcept {
  const VondleShmData d;
  Width w;
  ShmDataBody(d, w);
  return w.n;
}

// A negative key keeps its sign: -5 gives "/VONDLE_SHM_-5".
std::string ShmDataName(int64_t key) { return "/VONDLE_SHM_" + std::to_string(key); }
std::string ShmLockName(int64_t key) { return "/VONDLE_SEM_" + std::to_string(key); }

}  // namespace vondle::shm
