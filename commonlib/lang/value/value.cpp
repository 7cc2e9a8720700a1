/*
 * Decoding runs from the code byte through CreateValue, which picks the concrete type, to that
 * object's virtual Read; encoding mirrors it with the code byte and then Write. CopyValue joins
 * the two through a byte buffer. Two limits apply while reading: allocations are charged to the
 * io::DecodeBudget that ReadValue opens first, and a per-thread counter behind NestingGuard bounds
 * how deep container reads recurse.
 */
#include "commonlib/lang/value/value.h"

#include <string>

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/int_map_value.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/lang/value/summary_value.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {

// The default reuses the text form, so a type whose text is not valid JSON must override this.
void Value::AppendJson(std::string& out) const { AppendString(out); }

std::string Value::String() const {
  std::string s;
  AppendString(s);
  return s;
}

std::string Value::ToJsonString() const {
  std::string s;
  AppendJson(s);
  return s;
}

// The code here is 0, so against a boolean (code 10) the result is 0 - 10 modulo 256 = 246, and
// against another null value it is 0.
int NullValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  return internal::CodeDiff(*this, *other);
}

bool NullValue::Equals(const Value* other) const {
  return other != nullptr && other->GetValueType() == VALUE_NULL;
}

void NullValue::AppendString(std::string& out) const { out += "null"; }
void NullValue::AppendJson(std::string& out) const { out += "null"; }

// Built on first use and deliberately never deleted, so the reference stays valid during static
// initialisation and destruction alike.
const std::shared_ptr<NullValue>& NullValueInstance() {
  static const auto* p = new std::shared_ptr<NullValue>(std::make_shared<NullValue>());
  return *p;
}

const std::shared_ptr<NullValue> NULL_VALUE = NullValueInstance();

namespace {

// Two bytes cover every code from 0x80 up: 200 (0xC8) gives 0xC3 0x88, the UTF-8 form of U+00C8.
[[noreturn]] void ThrowUnknown(uint8_t code) {
  // The code is shown as the character of that code point, in UTF-8.
  std::string msg = "unknown value : ";
  if (code < 0x80) {
    msg += static_cast<char>(code);
  } else {
    msg += static_cast<char>(0xC0 | (code >> 6));
    msg += static_cast<char>(0x80 | (code & 0x3F));
  }
  throw io::DecodeError(msg);
}

// A new value, charged to an open decode. (The map values charge
// themselves, with their tables.)
template <typename T>
ValuePtr Made() {
  // Charged before the allocation, so a decode over its budget fails before the memory is taken.
  io::DecodeBudget::Charge(io::kSharedCost<T>);
  return std::make_shared<T>();
}

}  // namespace

ValuePtr CreateValue(uint8_t code) {
  switch (code) {
    // The shared object can be handed out uncharged because nothing is allocated per call and its
    // Read changes nothing.
    case VALUE_NULL:
      return NullValueInstance();
    case VALUE_BOOLEAN:
      return Made<BoolValue>();
    case VALUE_DECIMAL:
      return Made<DecimalValue>();
    case VALUE_DECIMAL_INT:
      return Made<IntValue>();
    case VALUE_DECIMAL_LONG:
      return Made<LongValue>();
    case VALUE_FLOAT:
      return Made<FloatValue>();
    case VALUE_DOUBLE:
      return Made<DoubleValue>();
    case VALUE_DOUBLE_SUMMARY:
      return Made<DoubleSummary>();
    case VALUE_LONG_SUMMARY:
      return Made<LongSummary>();
    case FLOAT_SUMMARY:
      return Made<FloatSummary>();
    case VALUE_TEXT:
      return Made<TextValue>();
    case VALUE_TEXT_HASH:
      return Made<TextHashValue>();
    case VALUE_BLOB:
      return Made<BlobValue>();
    case VALUE_IP4ADDR:
      return Made<IP4Value>();
    case VALUE_LIST:
      return Made<ListValue>();
    case ARRAY_INT:
      return Made<IntArray>();
    case ARRAY_FLOAT:
      return Made<FloatArray>();
    case ARRAY_TEXT:
      return Made<TextArray>();
    case ARRAY_LONG:
      return Made<LongArray>();
    case ARRAY_DOUBLE:
      return Made<DoubleArray>();
    case ARRAY_BOOLEAN:
      return Made<BooleanArray>();
    case VALUE_MAP:
      return std::make_shared<MapValue>();
    case INT_VALUE_MAP:
      return std::make_shared<IntMapValue>();
    case VALUE_METRIC:
      return Made<MetricValue>();
    default:
      ThrowUnknown(code);
  }
}

io::DataOutputX& WriteValue(io::DataOutputX& out, const Value& v) {
  out.WriteByte(v.GetValueType());
  v.Write(out);
  return out;
}

ValuePtr ReadValue(io::DataInputX& in) {
  // Must be open before CreateValue, whose allocations are charged to it.
  io::DecodeBudget budget(in);
  ValuePtr v = CreateValue(in.ReadByte());
  v->Read(in);
  return v;
}

// A value built in memory may nest deeper than a reader accepts; such a value is written out but
// raises io::DecodeError when read back.
ValuePtr CopyValue(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  io::DataInputX in(out.ToByteArray());
  // The bytes are the agent's own: only the budget's cap applies.
  io::DecodeBudget budget(io::DecodeBudget::kMaxBytes);
  return ReadValue(in);
}

namespace internal {

namespace {
thread_local int nesting = 0;
}

NestingGuard::NestingGuard() {
  // The check comes before the increment: a constructor that throws gets no destructor call, so
  // counting first would leave the thread's counter one too high for good.
  if (nesting >= kMaxValueNesting) {
    throw io::DecodeError(fmt::format("values nested deeper than {}", kMaxValueNesting));
  }
  ++nesting;
}

NestingGuard::~NestingGuard() { --nesting; }

int64_t CheckCount(io::DataInputX& in, int64_t count, int64_t min_size) {
  if (count < 0) throw io::DecodeError(fmt::format("negative count: {}", count));
  // Dividing avoids the overflow that count * min_size could hit, and needs min_size above zero.
  // With 10 bytes left and min_size 4, 10 / 4 = 2, so a count of 3 is refused.
  if (!in.IsConnection() && count > in.Remaining() / min_size) {
    throw io::DecodeError(fmt::format("count {} exceeds the {} bytes left", count, in.Remaining()));
  }
  return count;
}

}  // namespace internal
}  // namespace vondle::value
