// Self-describing values: one type-code byte followed by a body whose layout
// the code fixes, so a reader can decode a value without knowing what it is.
//
// Ownership: a value is handled through ValuePtr (a shared reference), because
// one value may sit in two containers at once (MapValue::PutAll shares the
// entries of the other map) and NULL_VALUE is one shared object. Containers
// own their elements through these references; nothing else keeps them.
//
// Faults: decoding problems (unknown code, negative or oversized counts,
// nesting deeper than kMaxValueNesting, exhausted input) raise
// io::DecodeError; misuse by the caller (an index outside an array, an absent
// entry in a container) raises std::out_of_range or std::invalid_argument.
//
// Thread safety: values take no lock, except the table lock of the map
// values (see map_value.h). A value is filled by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::value {

// Type codes.
inline constexpr uint8_t VALUE_NULL = 0;
inline constexpr uint8_t VALUE_BOOLEAN = 10;
inline constexpr uint8_t VALUE_DECIMAL = 20;
inline constexpr uint8_t VALUE_DECIMAL_INT = 21;
inline constexpr uint8_t VALUE_DECIMAL_LONG = 22;
inline constexpr uint8_t VALUE_FLOAT = 30;
inline constexpr uint8_t VALUE_DOUBLE = 40;
inline constexpr uint8_t VALUE_DOUBLE_SUMMARY = 45;
inline constexpr uint8_t VALUE_LONG_SUMMARY = 46;
inline constexpr uint8_t FLOAT_SUMMARY = 47;
inline constexpr uint8_t VALUE_TEXT = 50;
inline constexpr uint8_t VALUE_TEXT_HASH = 51;
inline constexpr uint8_t VALUE_BLOB = 60;
inline constexpr uint8_t VALUE_IP4ADDR = 61;
inline constexpr uint8_t VALUE_LIST = 70;
inline constexpr uint8_t ARRAY_INT = 71;
inline constexpr uint8_t ARRAY_FLOAT = 72;
inline constexpr uint8_t ARRAY_TEXT = 73;
inline constexpr uint8_t ARRAY_LONG = 74;
inline constexpr uint8_t ARRAY_DOUBLE = 75;
inline constexpr uint8_t ARRAY_DOUBLE_V = 75;
inline constexpr uint8_t ARRAY_BOOLEAN = 76;
inline constexpr uint8_t ARRAY_BOOL_V = 76;
inline constexpr uint8_t VALUE_MAP = 80;
inline constexpr uint8_t INT_VALUE_MAP = 81;
inline constexpr uint8_t VALUE_METRIC = 82;
inline constexpr uint8_t VALUE_METRIC_V = 82;

// Map, list and int-map values nest at most this deep when read; deeper
// input raises io::DecodeError (the stack of a reader stays bounded).
inline constexpr int kMaxValueNesting = 32;

class Value;
using ValuePtr = std::shared_ptr<Value>;

// The value contract. `other` may be null (an absent value).
class Value {
 public:
  virtual ~Value() = default;

  // Ordering against another value: an absent other gives 1 (0 for the
  // containers); another code gives this code minus the other's modulo 256
  // (so it is not antisymmetric across codes); the same code compares by
  // type, numbers and texts putting larger values first. Not a strict weak
  // order (NaN, mixed codes): never hand it to a sort as it stands.
  virtual int CompareTo(const Value* other) const = 0;
  virtual bool Equals(const Value* other) const = 0;
  virtual uint8_t GetValueType() const = 0;
  // Reads the body (without the code byte) into this value.
  virtual void Read(io::DataInputX& in) = 0;
  // Writes the body (without the code byte).
  virtual void Write(io::DataOutputX& out) const = 0;
  // Appends the text form.
  virtual void AppendString(std::string& out) const = 0;
  // Appends the JSON form; always valid JSON.
  virtual void AppendJson(std::string& out) const;

  std::string String() const;
  std::string ToString() const { return String(); }
  std::string ToJsonString() const;
};

// Code 0: the null value. NULL_VALUE is the one shared instance.
class NullValue final : public Value {
 public:
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_NULL; }
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX&) const override {}
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;
};

extern const std::shared_ptr<NullValue> NULL_VALUE;
// The same instance, for static initialisers of other files (which may run
// before NULL_VALUE is set).
const std::shared_ptr<NullValue>& NullValueInstance();

// The empty value of a code (NULL_VALUE for 0). Any other code raises
// io::DecodeError "unknown value : " followed by the code as a character.
ValuePtr CreateValue(uint8_t code);
// Writes the code byte, then the body.
io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v);
// Reads a code byte and the body behind it. Raises io::DecodeError on bad
// input; never returns null. A decode of its own unless one is under way on
// this thread: what it allocates is bounded per input byte
// (io::DecodeBudget), and input that would need more raises io::DecodeError.
ValuePtr ReadValue(io::DataInputX& in);
// A deep copy (written and read back); for callers that keep a value past
// the life of a pooled record that holds it. Only the budget's cap bounds it.
ValuePtr CopyValue(const Value& v);

}  // namespace vondle::value
