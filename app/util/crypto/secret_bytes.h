// Byte buffers that hold key material. Their allocator wipes every block it
// gives back (OPENSSL_cleanse), so a key never lingers in freed memory after
// its buffer is replaced, grown or destroyed.
//
// Thread safety: as std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace vondle::crypto {

template <class T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;

inline SecretBytes ToSecret(std::span<const uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

}  // namespace vondle::crypto
