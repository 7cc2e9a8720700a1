// Composite keys of a project code with an object id (POID) or an object
// kind (PKIND), for the linked maps and sets that count calls from other
// monitored objects. A key does not change once stored in a map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/util/hmap/linked_key.h"

namespace vondle::lang {

class POID final : public hmap::LinkedKey {
 public:
  int64_t PCode = 0;
  int32_t Oid = 0;

  POID() = default;
  POID(int64_t pcode, int32_t oid) : PCode(pcode), Oid(oid) {}

  int64_t GetPCode() const { return PCode; }
  int32_t GetOid() const { return Oid; }
  // 31 * Oid + (PCode xor (PCode >> 32, zero-filled)) + 961, wrapping.
  uint64_t Hash() const override;
  // False for null; another key type raises std::invalid_argument.
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // -1, 0 or 1, by PCode then Oid.
  int CompareTo(const POID& other) const;
  // "[ pcode , oid ]" and a line feed.
  std::string ToString() const override;

  bool operator==(const POID& o) const { return PCode == o.PCode && Oid == o.Oid; }
  bool operator<(const POID& o) const { return CompareTo(o) < 0; }
};

// The same key with the object kind in the second field.
class PKIND final : public hmap::LinkedKey {
 public:
  int64_t PCode = 0;
  int32_t OKind = 0;

  PKIND() = default;
  PKIND(int64_t pcode, int32_t okind) : PCode(pcode), OKind(okind) {}

  int64_t GetPCode() const { return PCode; }
  // The object kind (the method keeps the name of POID's).
  int32_t GetOid() const { return OKind; }
  uint64_t Hash() const override;
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  int CompareTo(const PKIND& other) const;
  std::string ToString() const override;

  bool operator==(const PKIND& o) const { return PCode == o.PCode && OKind == o.OKind; }
  bool operator<(const PKIND& o) const { return CompareTo(o) < 0; }
};

inline std::shared_ptr<POID> NewPOID(int64_t pcode, int32_t oid) {
  return std::make_shared<POID>(pcode, oid);
}
inline std::shared_ptr<PKIND> NewPKIND(int64_t pcode, int32_t okind) {
  return std::make_shared<PKIND>(pcode, okind);
}

}  // namespace vondle::lang
