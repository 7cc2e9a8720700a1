/*
 * Gives the two composite keys their hash, equality, order and text. Both share PairHash and Sign3
 * and differ only in the second field. Equals throws on a foreign key type instead of returning
 * false, so one map should hold one key type.
 */
#include "commonlib/lang/poid.h"

#include <stdexcept>

#include <fmt/format.h>

namespace vondle::lang {
namespace {

// The second field is sign-extended before the unsigned, wrapping arithmetic. For pcode 5, second
// 2 gives 62 + 5 + 961 = 1028, and second -1 gives -31 + 5 + 961 = 935.
uint64_t PairHash(int64_t pcode, int32_t second) {
  const auto p = static_cast<uint64_t>(pcode);
  const auto s = static_cast<uint64_t>(static_cast<int64_t>(second));
  return 31 * s + (p ^ (p >> 32)) + 961;
}

int Sign3(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

uint64_t POID::Hash() const { return PairHash(PCode, Oid); }

bool POID::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const POID*>(&other);
  if (o == nullptr) throw std::invalid_argument("POID compared with another key type");
  return *this == *o;
}

int POID::CompareTo(const POID& other) const {
  // Compared, not subtracted: the difference of ids of opposite sign
  // overflows.
  const int c = Sign3(PCode, other.PCode);
  // The second field decides only between equal project codes: (1, 9) sorts before (2, 3).
  return c != 0 ? c : Sign3(Oid, other.Oid);
}

std::string POID::ToString() const { return fmt::format("[ {} , {} ]\n", PCode, Oid); }

uint64_t PKIND::Hash() const { return PairHash(PCode, OKind); }

bool PKIND::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const PKIND*>(&other);
  if (o == nullptr) throw std::invalid_argument("PKIND compared with another key type");
  return *this == *o;
}

int PKIND::CompareTo(const PKIND& other) const {
  const int c = Sign3(PCode, other.PCode);
  return c != 0 ? c : Sign3(OKind, other.OKind);
}

std::string PKIND::ToString() const { return fmt::format("[ {} , {} ]\n", PCode, OKind); }

}  // namespace vondle::lang
