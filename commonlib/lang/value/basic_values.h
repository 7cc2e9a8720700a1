// The scalar, text, byte and array values. Each is a plain record whose
// public field `Val` holds what it carries; Read fills the record in place.
//
// Arrays are never absent here: a value always holds a (possibly empty)
// vector, which is what CreateValue and every reader produce.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/value/value.h"

namespace vondle::value {

// One boolean. The class is final and its type code constant, which is what lets the comparison
// helpers cast to it once the codes match.
class BoolValue final : public Value {
 public:
  // The initializer matters: the defaulted constructor would otherwise leave the field
  // indeterminate until Read fills it.
  bool Val = false;
  BoolValue() = default;
  explicit BoolValue(bool v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_BOOLEAN; }
  // True only for the byte 1.
  void Read(io::DataInputX& in) override { Val = in.ReadBool(); }
  // Writes the body alone. The code byte that tells a reader which class to create is written by
  // the caller's WriteValue, so a direct call to Write produces bytes without it. The other
  // classes here work the same way.
  void Write(io::DataOutputX& out) const override { out.WriteBool(Val); }
  void AppendString(std::string& out) const override;
};

// Code 20: an int64 carried as a Decimal.
class DecimalValue final : public Value {
 public:
  // Has the same range as LongValue, but the code differs, so DecimalValue 5 and LongValue 5 are
  // neither equal nor compared by number.
  int64_t Val = 0;
  DecimalValue() = default;
  explicit DecimalValue(int64_t v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DECIMAL; }
  void Read(io::DataInputX& in) override { Val = in.ReadDecimal(); }
  void Write(io::DataOutputX& out) const override { out.WriteDecimal(Val); }
  void AppendString(std::string& out) const override;
};

// Code 21: an int32 in 4 bytes.
class IntValue final : public Value {
 public:
  // Full int32 range, negatives included; ordering uses < and not subtraction, so the extremes
  // compare correctly.
  int32_t Val = 0;
  IntValue() = default;
  explicit IntValue(int32_t v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DECIMAL_INT; }
  void Read(io::DataInputX& in) override { Val = in.ReadInt(); }
  void Write(io::DataOutputX& out) const override { out.WriteInt(Val); }
  void AppendString(std::string& out) const override;
};

// Code 22: an int64 in 8 bytes.
class LongValue final : public Value {
 public:
  // Takes 8 bytes whatever the number, where DecimalValue leaves the encoding to WriteDecimal.
  int64_t Val = 0;
  LongValue() = default;
  explicit LongValue(int64_t v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DECIMAL_LONG; }
  void Read(io::DataInputX& in) override { Val = in.ReadLong(); }
  void Write(io::DataOutputX& out) const override { out.WriteLong(Val); }
  void AppendString(std::string& out) const override;
};

// A single-precision number. It is never equal to a DoubleValue, even when both hold 1.5, because
// the type code is compared before the number.
class FloatValue final : public Value {
 public:
  // Equality is the plain float ==, so a record that holds NaN is not equal to itself.
  float Val = 0;
  FloatValue() = default;
  explicit FloatValue(float v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_FLOAT; }
  void Read(io::DataInputX& in) override { Val = in.ReadFloat(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloat(Val); }
  // Fixed-point, 7 digits after the point.
  void AppendString(std::string& out) const override;
  // Shortest fixed-point form that reads back to the same float; NaN and
  // the infinities give null.
  void AppendJson(std::string& out) const override;
};

// The double-precision counterpart of FloatValue, with the same ordering, equality and choice of
// formatters.
class DoubleValue final : public Value {
 public:
  // Any bit pattern may be held, NaN and the infinities included; the JSON output deals with
  // those.
  double Val = 0;
  DoubleValue() = default;
  explicit DoubleValue(double v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DOUBLE; }
  void Read(io::DataInputX& in) override { Val = in.ReadDouble(); }
  void Write(io::DataOutputX& out) const override { out.WriteDouble(Val); }
  // Fixed-point with 7 digits after the point, so 2.5 gives 2.5000000. Smaller digits are lost,
  // which makes this form unsuited to reading the value back.
  void AppendString(std::string& out) const override;
  // Goes through the same AppendJsonNumber as FloatValue, so NaN and the infinities give null.
  void AppendJson(std::string& out) const override;
};

// A text. AppendString adds it raw, which suits display, while AppendJson adds it as a JSON
// string. Single texts sort in descending order: CompareTo gives 1 when this one would come first
// alphabetically.
class TextValue final : public Value {
 public:
  // Empty by default. ReadTextInto fills this string directly, with no temporary in between.
  std::string Val;
  TextValue() = default;
  explicit TextValue(std::string v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_TEXT; }
  void Read(io::DataInputX& in) override { in.ReadTextInto(Val); }
  void Write(io::DataOutputX& out) const override { out.WriteText(Val); }
  void AppendString(std::string& out) const override { out += Val; }
  void AppendJson(std::string& out) const override;
};

// Code 51: the 32-bit hash of a text announced through the dictionary.
class TextHashValue final : public Value {
 public:
  int32_t Val = 0;
  TextHashValue() = default;
  explicit TextHashValue(int32_t v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_TEXT_HASH; }
  void Read(io::DataInputX& in) override { Val = in.ReadInt(); }
  void Write(io::DataOutputX& out) const override { out.WriteInt(Val); }
  void AppendString(std::string& out) const override;
};

// Raw bytes of variable length. Unlike IP4Value, the body has to carry its length, since a reader
// cannot know it from the code.
class BlobValue final : public Value {
 public:
  // The constructor takes the bytes by value and moves them in, so passing a temporary or a moved
  // buffer avoids a copy.
  io::Bytes Val;
  BlobValue() = default;
  explicit BlobValue(io::Bytes v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_BLOB; }
  void Read(io::DataInputX& in) override { in.ReadBlobInto(Val); }
  void Write(io::DataOutputX& out) const override { out.WriteBlob(Val); }
  // The bytes in lower-case hexadecimal, in brackets.
  void AppendString(std::string& out) const override;
  // The hexadecimal text as a JSON string.
  void AppendJson(std::string& out) const override;
};

// Code 61: an IPv4 address, always exactly four bytes on the wire (no
// length); a body with fewer bytes left raises io::DecodeError.
class IP4Value final : public Value {
 public:
  // Val[0] is the leftmost part of the printed address. The empty braces zero the array, so a
  // default record prints as 0.0.0.0.
  std::array<uint8_t, 4> Val{};
  IP4Value() = default;
  explicit IP4Value(std::array<uint8_t, 4> v) : Val(v) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_IP4ADDR; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override { out.WriteBytes(Val); }
  // Dotted quad, e.g. 10.0.0.1.
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;
};

// Codes 71 to 74: short count (at most 32767 elements written), then the
// elements.
class IntArray final : public Value {
 public:
  // The vector may hold more elements than the short count allows for; the limit belongs to the
  // wire form, not to this field.
  std::vector<int32_t> Val;
  IntArray() = default;
  explicit IntArray(std::vector<int32_t> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_INT; }
  void Read(io::DataInputX& in) override { Val = in.ReadIntArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteIntArray(Val); }
  // "[1,2,3]"; the JSON form is the same.
  void AppendString(std::string& out) const override;
};

// Single-precision elements. AppendJson is overridden, unlike in IntArray, because a float may be
// NaN or infinite and the text form is not valid JSON then.
class FloatArray final : public Value {
 public:
  // Equals compares these with the vector's ==, so one NaN makes the array unequal even to itself.
  std::vector<float> Val;
  FloatArray() = default;
  explicit FloatArray(std::vector<float> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_FLOAT; }
  void Read(io::DataInputX& in) override { Val = in.ReadFloatArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloatArray(Val); }
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;
};

// A list of plain strings without a type code for each, which is what sets it apart from a
// ListValue of TextValue elements.
class TextArray final : public Value {
 public:
  // Individual strings may be empty; an empty element still counts towards the length and keeps
  // its place in the output.
  std::vector<std::string> Val;
  TextArray() = default;
  explicit TextArray(std::vector<std::string> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_TEXT; }
  void Read(io::DataInputX& in) override { Val = in.ReadTextArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteTextArray(Val); }
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;
};

// The int64 form of IntArray. No AppendJson override is needed, because integers in brackets are
// already valid JSON.
class LongArray final : public Value {
 public:
  // Ordered and tested for equality by the same CompareArrays call, so the two results cannot
  // disagree.
  std::vector<int64_t> Val;
  LongArray() = default;
  explicit LongArray(std::vector<int64_t> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_LONG; }
  void Read(io::DataInputX& in) override { Val = in.ReadLongArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteLongArray(Val); }
  void AppendString(std::string& out) const override;
};

// Code 75: Decimal count, then doubles.
class DoubleArray final : public Value {
 public:
  // The count is a Decimal, so the 32767 limit of the short-counted arrays does not apply.
  std::vector<double> Val;
  DoubleArray() = default;
  explicit DoubleArray(std::vector<double> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_DOUBLE; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[1.000000, 2.500000]"; the JSON form is the same with NaN and the
  // infinities as null.
  void AppendString(std::string& out) const override;
  // Keeps the 6 digits of the text form, so 0.00000001 gives 0.000000; a single DoubleValue has a
  // more exact JSON form.
  void AppendJson(std::string& out) const override;

  // Signed, so that Get can compare it with its signed index without a negative index turning into
  // a large unsigned one.
  int64_t Length() const { return static_cast<int64_t>(Val.size()); }
  // A new DoubleValue holding element i; std::out_of_range outside the array.
  std::shared_ptr<DoubleValue> Get(int64_t i) const;
};

// Code 76: Decimal count, then one bool byte each.
class BooleanArray final : public Value {
 public:
  // std::vector<bool> packs its elements into bits, so there is no bool array to point into, and a
  // non-const Val[i] yields a proxy object instead of a bool&.
  std::vector<bool> Val;
  BooleanArray() = default;
  explicit BooleanArray(std::vector<bool> v) : Val(std::move(v)) {}
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return ARRAY_BOOLEAN; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[true, false]", which is also the JSON form.
  void AppendString(std::string& out) const override;

  // Counts elements, not the packed bytes behind them.
  int64_t Length() const { return static_cast<int64_t>(Val.size()); }
  // A new BoolValue with a copy of element i, so changing it does not alter the array;
  // std::out_of_range outside the array.
  std::shared_ptr<BoolValue> Get(int64_t i) const;
};

// The factories return the concrete type, so a caller can set Val directly and still hand the
// pointer to a map or list that stores ValuePtr.
inline std::shared_ptr<BoolValue> NewBoolValue(bool v) { return std::make_shared<BoolValue>(v); }
// The same class that IntMapValue::PutLong and ListValue::AddLong store for an int64_t; use
// NewLongValue when the 8-byte form is wanted.
inline std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v) {
  return std::make_shared<DecimalValue>(v);
}
inline std::shared_ptr<IntValue> NewIntValue(int32_t v) { return std::make_shared<IntValue>(v); }
inline std::shared_ptr<LongValue> NewLongValue(int64_t v) { return std::make_shared<LongValue>(v); }
inline std::shared_ptr<FloatValue> NewFloatValue(float v) {
  return std::make_shared<FloatValue>(v);
}
inline std::shared_ptr<DoubleValue> NewDoubleValue(double v) {
  return std::make_shared<DoubleValue>(v);
}
// Takes the text by value and moves it on, so a temporary reaches the record without being copied.
inline std::shared_ptr<TextValue> NewTextValue(std::string v) {
  return std::make_shared<TextValue>(std::move(v));
}
// Expects a hash that is already computed; no text is hashed here.
inline std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v) {
  return std::make_shared<TextHashValue>(v);
}
inline std::shared_ptr<BlobValue> NewBlobValue(io::Bytes v) {
  return std::make_shared<BlobValue>(std::move(v));
}
// The array type fixes the length at four, so nothing is checked at run time, unlike in the span
// overload below.
inline std::shared_ptr<IP4Value> NewIP4Value(std::array<uint8_t, 4> v) {
  return std::make_shared<IP4Value>(v);
}
// REQUIRES: v holds exactly 4 bytes; otherwise std::invalid_argument.
std::shared_ptr<IP4Value> NewIP4Value(io::ByteSpan v);
// Moves the vector in; a caller that passes an lvalue without std::move pays for one copy and
// keeps its own.
inline std::shared_ptr<IntArray> NewIntArray(std::vector<int32_t> v) {
  return std::make_shared<IntArray>(std::move(v));
}
inline std::shared_ptr<FloatArray> NewFloatArray(std::vector<float> v) {
  return std::make_shared<FloatArray>(std::move(v));
}
inline std::shared_ptr<TextArray> NewTextArray(std::vector<std::string> v) {
  return std::make_shared<TextArray>(std::move(v));
}
inline std::shared_ptr<LongArray> NewLongArray(std::vector<int64_t> v) {
  return std::make_shared<LongArray>(std::move(v));
}
// No element is checked, so NaN and the infinities enter the array as they are.
inline std::shared_ptr<DoubleArray> NewDoubleArray(std::vector<double> v) {
  return std::make_shared<DoubleArray>(std::move(v));
}
inline std::shared_ptr<BooleanArray> NewBooleanArray(std::vector<bool> v) {
  return std::make_shared<BooleanArray>(std::move(v));
}

}  // namespace vondle::value
