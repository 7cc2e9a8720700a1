/*
 * Orders, compares and prints the scalar, text, byte and array values, and decodes those bodies
 * that need a count or length check first. Comparison goes through CompareSame and EqualsSame,
 * which settle an absent other and a differing type code before a class's own lambda sees two
 * records of one class. Sort direction is not uniform: numbers and single texts put the larger
 * first, while text arrays and double arrays ascend. The Append methods add to the caller's string
 * and leave what it already holds, so containers can nest them.
 */
#include "commonlib/lang/value/basic_values.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/value_format.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {
namespace {

using internal::CodeDiff;
using internal::CompareArrays;

// The same-code order of numbers: larger values first.
template <typename T>
int CompareNumber(T a, T b) {
  // Comparing instead of subtracting keeps extreme integers from overflowing. CompareNumber(3, 5)
  // gives 1, so 5 sorts ahead of 3.
  if (a == b) return 0;
  return a < b ? 1 : -1;
}

// This length minus the other's, clamped to int.
int LengthDiff(size_t a, size_t b) {
  // The subtraction is done in int64_t because size_t would wrap: lengths 2 and 5 must give -3,
  // not a huge positive number.
  const int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  // Without the clamp a difference of 3000000000 would narrow to -1294967296 and turn the order
  // round.
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

// Absent other: 1; another code: the code difference; otherwise the typed
// comparison of the two records.
template <typename V, typename F>
int CompareSame(const V& self, const Value* other, F same) {
  if (other == nullptr) return 1;
  if (other->GetValueType() != self.GetValueType()) return CodeDiff(self, *other);
  // static_cast makes no check at run time, so it has to stay behind the type code test. It counts
  // on a code belonging to a single class.
  return same(static_cast<const V&>(*other));
}

// The equality counterpart of CompareSame: an absent other or another code is simply unequal. An
// IntValue of 5 and a LongValue of 5 are therefore different values, although their numbers match.
template <typename V, typename F>
bool EqualsSame(const V& self, const Value* other, F same) {
  if (other == nullptr || other->GetValueType() != self.GetValueType()) return false;
  return same(static_cast<const V&>(*other));
}

// Appends the integers in brackets with bare commas, so 1, 2, 3 gives [1,2,3] and an empty vector
// gives []. The comma goes before each element but the first, which leaves none trailing.
template <typename T>
void AppendInts(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", v[i]);
  }
  out += ']';
}

// Two digits per byte, zero-padded, so that byte boundaries stay readable: the bytes 10 and 255
// give 0aff.
void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
}

}  // namespace

// --- BoolValue

int BoolValue::CompareTo(const Value* other) const {
  return CompareSame(*this, other, [this](const BoolValue& o) {
    // Here true against false gives 1, so false sorts first. That is the reverse of the
    // larger-first order of the numbers.
    if (Val == o.Val) return 0;
    return Val ? 1 : -1;
  });
}
bool BoolValue::Equals(const Value* other) const {
  return EqualsSame(*this, other, [this](const BoolValue& o) { return Val == o.Val; });
}
void BoolValue::AppendString(std::string& out) const { out += Val ? "true" : "false"; }

// --- numbers

#define VONDLE_NUMBER_VALUE(Type)                                                                  \
  int Type::CompareTo(const Value* other) const {                                                  \
    return CompareSame(*this, other, [this](const Type& o) { return CompareNumber(Val, o.Val); }); \
  }                                                                                                \
  bool Type::Equals(const Value* other) const {                                                    \
    return EqualsSame(*this, other, [this](const Type& o) { return Val == o.Val; });               \
  }

// The macro needs only a Val that supports == and <. For the two floating-point classes == follows
// IEEE rules: 0.0 equals -0.0, and a NaN is unequal even to itself. TextHashValue is ordered by
// its hash as a signed number, not by the text behind it.
VONDLE_NUMBER_VALUE(DecimalValue)
VONDLE_NUMBER_VALUE(IntValue)
VONDLE_NUMBER_VALUE(LongValue)
VONDLE_NUMBER_VALUE(FloatValue)
VONDLE_NUMBER_VALUE(DoubleValue)
VONDLE_NUMBER_VALUE(TextHashValue)
#undef VONDLE_NUMBER_VALUE

void DecimalValue::AppendString(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{}", Val);
}
void IntValue::AppendString(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{}", Val);
}
void LongValue::AppendString(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{}", Val);
}
void TextHashValue::AppendString(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{}", Val);
}
// Text and JSON use different formatters: the text has a fixed number of digits, while the JSON
// form must read back to the same float.
void FloatValue::AppendString(std::string& out) const { AppendFixed(out, Val, 7); }
void FloatValue::AppendJson(std::string& out) const { AppendJsonNumber(out, Val); }
void DoubleValue::AppendString(std::string& out) const { AppendFixed(out, Val, 7); }
void DoubleValue::AppendJson(std::string& out) const { AppendJsonNumber(out, Val); }

// --- TextValue

int TextValue::CompareTo(const Value* other) const {
  // 1 when this text sorts first.
  return CompareSame(*this, other,
                     [this](const TextValue& o) { return -internal::CompareText(Val, o.Val); });
}
bool TextValue::Equals(const Value* other) const {
  // The std::string comparison covers the full length, so zero bytes inside a text count too.
  return EqualsSame(*this, other, [this](const TextValue& o) { return Val == o.Val; });
}
void TextValue::AppendJson(std::string& out) const { AppendJsonString(out, Val); }

// --- BlobValue, IP4Value

int BlobValue::CompareTo(const Value* other) const {
  return CompareSame(*this, other,
                     [this](const BlobValue& o) { return CompareArrays<uint8_t>(Val, o.Val); });
}
bool BlobValue::Equals(const Value* other) const {
  return EqualsSame(*this, other, [this](const BlobValue& o) { return Val == o.Val; });
}
void BlobValue::AppendString(std::string& out) const {
  out += '[';
  // An empty blob prints as [], since AppendHex then adds nothing.
  AppendHex(out, Val.data(), Val.size());
  out += ']';
}
void BlobValue::AppendJson(std::string& out) const {
  // Hexadecimal digits need no JSON escaping, so plain quotes around them are enough.
  out += '"';
  AppendHex(out, Val.data(), Val.size());
  out += '"';
}

void IP4Value::Read(io::DataInputX& in) {
  // Testing the length before the first ReadByte leaves Val unchanged when a buffer is too short.
  // A connection is exempt from the test and goes straight to the four reads.
  if (!in.IsConnection() && in.Remaining() < 4) {
    throw io::DecodeError(fmt::format("ip4 address needs 4 bytes, {} left", in.Remaining()));
  }
  for (auto& b : Val) b = in.ReadByte();
}
int IP4Value::CompareTo(const Value* other) const {
  return CompareSame(*this, other,
                     [this](const IP4Value& o) { return CompareArrays<uint8_t>(Val, o.Val); });
}
bool IP4Value::Equals(const Value* other) const {
  return EqualsSame(*this, other, [this](const IP4Value& o) { return Val == o.Val; });
}
void IP4Value::AppendString(std::string& out) const {
  // fmt prints a uint8_t as a number, not as a character, so the bytes 10, 0, 0, 1 become
  // 10.0.0.1.
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", Val[0], Val[1], Val[2], Val[3]);
}
void IP4Value::AppendJson(std::string& out) const {
  out += '"';
  AppendString(out);
  out += '"';
}

std::shared_ptr<IP4Value> NewIP4Value(io::ByteSpan v) {
  // The size must be tested before v[0] to v[3] are read below; both shorter and longer spans are
  // refused.
  if (v.size() != 4) {
    throw std::invalid_argument(fmt::format("ip4 address of {} bytes", v.size()));
  }
  return std::make_shared<IP4Value>(std::array<uint8_t, 4>{v[0], v[1], v[2], v[3]});
}

// --- short-counted arrays

int IntArray::CompareTo(const Value* other) const {
  return CompareSame(*this, other,
                     [this](const IntArray& o) { return CompareArrays<int32_t>(Val, o.Val); });
}
bool IntArray::Equals(const Value* other) const {
  // Integers have no NaN, so a result of 0 from the array order can stand for equality. FloatArray
  // cannot do the same.
  return EqualsSame(*this, other,
                    [this](const IntArray& o) { return CompareArrays<int32_t>(Val, o.Val) == 0; });
}
void IntArray::AppendString(std::string& out) const { AppendInts(out, Val); }

int LongArray::CompareTo(const Value* other) const {
  return CompareSame(*this, other,
                     [this](const LongArray& o) { return CompareArrays<int64_t>(Val, o.Val); });
}
bool LongArray::Equals(const Value* other) const {
  return EqualsSame(*this, other,
                    [this](const LongArray& o) { return CompareArrays<int64_t>(Val, o.Val) == 0; });
}
void LongArray::AppendString(std::string& out) const { AppendInts(out, Val); }

int FloatArray::CompareTo(const Value* other) const {
  return CompareSame(*this, other,
                     [this](const FloatArray& o) { return CompareArrays<float>(Val, o.Val); });
}
bool FloatArray::Equals(const Value* other) const {
  // The array order counts NaN as equal to anything; equality must not.
  return EqualsSame(*this, other, [this](const FloatArray& o) { return Val == o.Val; });
}
void FloatArray::AppendString(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ',';
    // Elements are not padded to the 7 digits that a single FloatValue prints.
    AppendShortest(out, Val[i]);
  }
  out += ']';
}
void FloatArray::AppendJson(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ',';
    // A separate JSON form is needed because JSON has no notation for NaN or the infinities;
    // AppendJsonNumber writes null for them.
    AppendJsonNumber(out, Val[i]);
  }
  out += ']';
}

int TextArray::CompareTo(const Value* other) const {
  return CompareSame(*this, other, [this](const TextArray& o) {
    // Only the shared prefix is compared by text; the length decides when that is equal. {a, b}
    // against {a} compares one pair and then returns 2 - 1 = 1, so the shorter array sorts first.
    const size_t n = std::min(Val.size(), o.Val.size());
    for (size_t i = 0; i < n; ++i) {
      // The result is not negated as it is in TextValue, so text arrays ascend where single texts
      // descend.
      const int c = internal::CompareText(Val[i], o.Val[i]);
      if (c != 0) return c;
    }
    return LengthDiff(Val.size(), o.Val.size());
  });
}
bool TextArray::Equals(const Value* other) const {
  return EqualsSame(*this, other, [this](const TextArray& o) { return Val == o.Val; });
}
void TextArray::AppendString(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ',';
    // Elements go out without quotes or escapes, so {"a,b"} and {"a", "b"} both print as [a,b].
    // Only the JSON form keeps them apart.
    out += Val[i];
  }
  out += ']';
}
void TextArray::AppendJson(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, Val[i]);
  }
  out += ']';
}

// --- DoubleArray, BooleanArray (Decimal counts)

void DoubleArray::Read(io::DataInputX& in) {
  // The 8 is the size of one encoded double; the count is checked against it before memory is
  // reserved for the elements.
  const int64_t n = internal::CheckCount(in, in.ReadDecimal(), 8);
  Val.clear();
  internal::ReserveCharged(in, Val, n);
  for (int64_t i = 0; i < n; ++i) internal::PushCharged(Val, in.ReadDouble());
}
void DoubleArray::Write(io::DataOutputX& out) const {
  // The count must come first and match the elements that follow, because Read loops exactly that
  // many times.
  out.WriteDecimal(static_cast<int64_t>(Val.size()));
  for (double d : Val) out.WriteDouble(d);
}
int DoubleArray::CompareTo(const Value* other) const {
  return CompareSame(*this, other, [this](const DoubleArray& o) {
    // Length decides before content: {9} against {1, 2} gives -1 although 9 is larger. Arrays of
    // equal length then ascend by the first differing element, unlike single DoubleValues.
    if (Val.size() != o.Val.size()) return LengthDiff(Val.size(), o.Val.size());
    for (size_t i = 0; i < Val.size(); ++i) {
      if (Val[i] < o.Val[i]) return -1;
      if (Val[i] > o.Val[i]) return 1;
    }
    return 0;
  });
}
bool DoubleArray::Equals(const Value* other) const {
  // A NaN makes two arrays unequal here, while CompareTo passes over it because it is neither less
  // nor greater.
  return EqualsSame(*this, other, [this](const DoubleArray& o) { return Val == o.Val; });
}
void DoubleArray::AppendString(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ", ";
    AppendFixed(out, Val[i], 6);
  }
  out += ']';
}
// The JSON form is the text form, which is already JSON once NaN and the
// infinities become null.
void DoubleArray::AppendJson(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ", ";
    // Non-finite elements must be caught before AppendFixed, as their text would not be valid
    // JSON.
    if (std::isfinite(Val[i])) {
      AppendFixed(out, Val[i], 6);
    } else {
      out += "null";
    }
  }
  out += ']';
}
std::shared_ptr<DoubleValue> DoubleArray::Get(int64_t i) const {
  // The test runs on the signed index, before the cast: -1 as size_t would be a huge position. An
  // array of 3 accepts 0 to 2.
  if (i < 0 || i >= Length()) {
    throw std::out_of_range(fmt::format("index {} outside an array of {}", i, Length()));
  }
  return std::make_shared<DoubleValue>(Val[static_cast<size_t>(i)]);
}

void BooleanArray::Read(io::DataInputX& in) {
  // Each element takes one byte, hence the 1.
  const int64_t n = internal::CheckCount(in, in.ReadDecimal(), 1);
  Val.clear();
  internal::ReserveCharged(in, Val, n);
  for (int64_t i = 0; i < n; ++i) internal::PushCharged(Val, in.ReadBool());
}
void BooleanArray::Write(io::DataOutputX& out) const {
  out.WriteDecimal(static_cast<int64_t>(Val.size()));
  for (bool b : Val) out.WriteBool(b);
}
// Only the lengths are ordered, so {true, false} against {false, true} gives 0. Use Equals to tell
// contents apart.
int BooleanArray::CompareTo(const Value* other) const {
  return CompareSame(
      *this, other, [this](const BooleanArray& o) { return LengthDiff(Val.size(), o.Val.size()); });
}
bool BooleanArray::Equals(const Value* other) const {
  return EqualsSame(*this, other, [this](const BooleanArray& o) { return Val == o.Val; });
}
void BooleanArray::AppendString(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < Val.size(); ++i) {
    if (i > 0) out += ", ";
    out += Val[i] ? "true" : "false";
  }
  out += ']';
}
std::shared_ptr<BoolValue> BooleanArray::Get(int64_t i) const {
  if (i < 0 || i >= Length()) {
    throw std::out_of_range(fmt::format("index {} outside an array of {}", i, Length()));
  }
  return std::make_shared<BoolValue>(Val[static_cast<size_t>(i)]);
}

}  // namespace vondle::value
