// Composite keys of two or three int32 values, for the linked maps of the
// statistics records (the HTTP-call record keys its entries by I2 and I3; the
// domain, login and referer tables by I2). A key does not change once stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/bytes.h"
#include "commonlib/util/hmap/linked_key.h"

namespace vondle::variable {

class I2 final : public hmap::LinkedKey {
 public:
  int32_t V1 = 0;
  int32_t V2 = 0;

  I2() = default;
  I2(int32_t v1, int32_t v2) : V1(v1), V2(v2) {}

  // 31 * V2 + V1 + 961 in 32-bit wrapping arithmetic, sign-extended.
  uint64_t Hash() const override;
  // False for null; another key type raises std::invalid_argument.
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // By V1, then V2: -1, 0 or 1.
  int CompareTo(const I2& other) const;
  // V1 then V2, big-endian: 8 bytes.
  io::Bytes ToBytes() const;
  // Sets the fields from bytes 0-3 and 4-7. Fewer than 8 bytes raise
  // io::DecodeError after setting the fields that could be read.
  I2& ToObject(io::ByteSpan b);
  // "[v1,v2]".
  std::string ToString() const override;

  bool operator==(const I2& o) const { return V1 == o.V1 && V2 == o.V2; }
  bool operator<(const I2& o) const { return CompareTo(o) < 0; }
};

class I3 final : public hmap::LinkedKey {
 public:
  int32_t V1 = 0;
  int32_t V2 = 0;
  int32_t V3 = 0;

  I3() = default;
  I3(int32_t v1, int32_t v2, int32_t v3) : V1(v1), V2(v2), V3(v3) {}

  // (31 * V1 + V2) * 31 + V3 + 29791 in 32-bit wrapping arithmetic,
  // sign-extended.
  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  int CompareTo(const I3& other) const;
  // 12 bytes.
  io::Bytes ToBytes() const;
  I3& ToObject(io::ByteSpan b);
  std::string ToString() const override;

  bool operator==(const I3& o) const { return V1 == o.V1 && V2 == o.V2 && V3 == o.V3; }
  bool operator<(const I3& o) const { return CompareTo(o) < 0; }
};

inline std::shared_ptr<I2> NewI2(int32_t v1, int32_t v2) { return std::make_shared<I2>(v1, v2); }
inline std::shared_ptr<I3> NewI3(int32_t v1, int32_t v2, int32_t v3) {
  return std::make_shared<I3>(v1, v2, v3);
}

}  // namespace vondle::variable

// The keys are also reachable beside POID and PKIND.
namespace vondle::lang {
using variable::I2;
using variable::I3;
using variable::NewI2;
using variable::NewI3;
}  // namespace vondle::lang
