/*
 * Both key types follow one scheme: hash, equality and order are computed from the same fields, so
 * equal keys hash alike. ToBytes and ToObject are inverses over big-endian ints, the latter
 * through FillFields.
 */
#include "commonlib/lang/variable/i2.h"

#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"

namespace vondle::variable {
namespace {

// Hash sums are done unsigned because signed overflow is undefined, while uint32_t wraps.
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }
// Copies the sign bit upward: 0x80000000 becomes 0xFFFFFFFF80000000.
uint64_t Widen(uint32_t h) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(h)));
}
// Compares instead of subtracting, as INT32_MIN - 1 would overflow.
int Sign3(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reads the ints of b into fields in order, as far as whole ints reach.
void FillFields(io::ByteSpan b, int32_t* const* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Checked per field, so 6 bytes given to an I2 set V1 and then raise; bytes beyond n * 4 are
    // ignored.
    if (b.size() < (i + 1) * 4) {
      throw io::DecodeError(fmt::format("key needs {} bytes, got {}", n * 4, b.size()));
    }
    *fields[i] = io::DecodeInt(b.data() + i * 4);
  }
}

}  // namespace

// The order of the fields matters: [1,2] gives 62 + 1 + 961 = 1024, [2,1] gives 31 + 2 + 961 =
// 994.
uint64_t I2::Hash() const { return Widen(31u * U(V2) + U(V1) + 961u); }

bool I2::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const I2*>(&other);
  // Mixing key types in one map therefore raises when two such keys are compared, instead of
  // counting as a mismatch.
  if (o == nullptr) throw std::invalid_argument("I2 compared with another key type");
  return *this == *o;
}

int I2::CompareTo(const I2& other) const {
  const int c = Sign3(V1, other.V1);
  return c != 0 ? c : Sign3(V2, other.V2);
}

io::Bytes I2::ToBytes() const {
  io::Bytes b(8);
  io::EncodeBE(b.data(), U(V1), 4);
  io::EncodeBE(b.data() + 4, U(V2), 4);
  return b;
}

I2& I2::ToObject(io::ByteSpan b) {
  int32_t* const fields[] = {&V1, &V2};
  FillFields(b, fields, 2);
  return *this;
}

std::string I2::ToString() const { return fmt::format("[{},{}]", V1, V2); }

// [1,2,3] gives (31 + 2) * 31 + 3 + 29791 = 30817.
uint64_t I3::Hash() const { return Widen((31u * U(V1) + U(V2)) * 31u + U(V3) + 29791u); }

bool I3::Equals(const hmap::LinkedKey& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const I3*>(&other);
  if (o == nullptr) throw std::invalid_argument("I3 compared with another key type");
  return *this == *o;
}

int I3::CompareTo(const I3& other) const {
  int c = Sign3(V1, other.V1);
  if (c == 0) c = Sign3(V2, other.V2);
  return c != 0 ? c : Sign3(V3, other.V3);
}

io::Bytes I3::ToBytes() const {
  io::Bytes b(12);
  io::EncodeBE(b.data(), U(V1), 4);
  io::EncodeBE(b.data() + 4, U(V2), 4);
  io::EncodeBE(b.data() + 8, U(V3), 4);
  return b;
}

I3& I3::ToObject(io::ByteSpan b) {
  int32_t* const fields[] = {&V1, &V2, &V3};
  FillFields(b, fields, 3);
  return *this;
}

std::string I3::ToString() const { return fmt::format("[{},{},{}]", V1, V2, V3); }

}  // namespace vondle::variable
