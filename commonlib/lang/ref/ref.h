// Boxed byte and integer values: mutable cells that callers keep as map
// values or share between steps, changing Value in place. A box is not
// synchronised; whoever shares one across threads guards it.
#pragma once

#include <cstdint>
#include <memory>

namespace vondle::ref {

struct BYTE {
  uint8_t Value = 0;

  int32_t HashCode() const noexcept { return static_cast<int32_t>(Value); }
  bool Equals(const BYTE* other) const noexcept {
    return other != nullptr && other->Value == Value;
  }
  bool operator==(const BYTE& other) const noexcept { return Value == other.Value; }
};

struct INT {
  int64_t Value = 0;

  // The low 32 bits of Value.
  int32_t HashCode() const noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Value)));
  }
  bool Equals(const INT* other) const noexcept { return other != nullptr && other->Value == Value; }
  bool operator==(const INT& other) const noexcept { return Value == other.Value; }
};

inline std::shared_ptr<BYTE> NewBYTE() { return std::make_shared<BYTE>(); }
inline std::shared_ptr<INT> NewINT() { return std::make_shared<INT>(); }

}  // namespace vondle::ref
