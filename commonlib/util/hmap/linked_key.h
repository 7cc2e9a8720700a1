// LinkedKey: the contract of composite keys (POID, PKIND, I2, I3, LINK and
// the statistics keys) in LinkedMap and LinkedSet.
//
// A table calls Equals on the key it stores with the probe as the argument,
// and Hash once when a key is stored (growth reuses the stored hash). Keys
// that are equal must give the same Hash, and a key must not change while a
// table holds it. Both run under the table's lock: they must not call back
// into the table.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "commonlib/util/hmap/value_text.h"

namespace vondle::hmap {

class LinkedKey {
 public:
  virtual ~LinkedKey() = default;
  virtual bool Equals(const LinkedKey& other) const = 0;
  virtual uint64_t Hash() const = 0;
  virtual std::string ToString() const { return "<key>"; }
};

namespace detail {

// K is a key object with Equals(const K&) / Hash() members, or a pointer-like
// reference (std::shared_ptr) to one. A null reference is refused.
template <typename K>
struct LinkedKeyTraits {
  using Key = K;
  using Probe = const K&;

  static const auto& Deref(const K& k) {
    if constexpr (requires {
                    k == nullptr;
                    *k;
                  }) {
      if (k == nullptr) throw std::invalid_argument("nil key");
      return *k;
    } else {
      return k;
    }
  }
  static const K& View(const K& k) { return k; }
  static K Make(const K& k) { return k; }
  static uint64_t Hash(const K& k) { return Deref(k).Hash(); }
  static bool Equal(const K& stored, const K& probe) { return Deref(stored).Equals(Deref(probe)); }
  static void AppendKey(std::string& out, const K& k) { AppendText(out, k); }
};

}  // namespace detail
}  // namespace vondle::hmap
