/*
 * Implements a map from int32 keys to values on top of a linked hash table, which supplies the
 * insertion order. Writing and both output forms go through ForEach, so they share that order.
 * Values may themselves be maps or lists: Read, Write and the Append methods then recurse through
 * the element's own methods.
 */
#include "commonlib/lang/value/int_map_value.h"

#include <stdexcept>

#include "commonlib/io/decode_budget.h"

#include <fmt/format.h>

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/value_format.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {

IntMapValue::IntMapValue() {
  // Charges the decode budget for two shared allocations, the map record and the core of its
  // table, before any entry is added.
  io::DecodeBudget::Charge(
      io::kSharedCost<IntMapValue> +
      io::kSharedCost<hmap::detail::LinkedCore<hmap::IntKeyLinkedTraits, ValuePtr>>);
}

void IntMapValue::ForEach(const std::function<void(int32_t key, const ValuePtr& v)>& fn) const {
  auto walk = table_.Entries();
  while (walk->HasMoreElements()) {
    auto node = walk->NextElement();
    // An empty node is skipped, so fn is not called for it.
    if (node) fn(node->GetKey(), node->GetValue());
  }
}

int IntMapValue::CompareTo(const Value* other) const {
  // An absent other gives 0 here, not the 1 of the scalar values; Equals still reports false for
  // it.
  if (other == nullptr) return 0;
  if (other->GetValueType() != INT_VALUE_MAP) return internal::CodeDiff(*this, *other);
  return internal::CompareTables(table_, static_cast<const IntMapValue&>(*other).table_);
}

bool IntMapValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != INT_VALUE_MAP) return false;
  return internal::TablesEqual(table_, static_cast<const IntMapValue&>(*other).table_);
}

void IntMapValue::Read(io::DataInputX& in) {
  // Lives until Read returns, so it spans the ReadValue calls below, which may enter another map
  // or list.
  internal::NestingGuard guard;
  const int64_t n = in.ReadDecimal();
  // A zero or negative count is taken as a map without entries and nothing more is read.
  if (n <= 0) return;
  // Every entry takes its 4-byte key and a code byte.
  internal::CheckCount(in, n, 5);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t key = in.ReadInt();
    table_.Put(key, ReadValue(in));
  }
}

void IntMapValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Size());
  ForEach([&out](int32_t key, const ValuePtr& v) {
    out.WriteInt(key);
    // Must be qualified: inside this class the plain name finds the member WriteValue, which
    // writes a whole map.
    value::WriteValue(out, *v);
  });
}

io::DataOutputX& IntMapValue::WriteValue(io::DataOutputX& out) const {
  out.WriteByte(INT_VALUE_MAP);
  Write(out);
  return out;
}

void IntMapValue::AppendString(std::string& out) const {
  out += '{';
  bool first = true;
  ForEach([&](int32_t key, const ValuePtr& v) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}=", key);
    v->AppendString(out);
  });
  out += '}';
}

void IntMapValue::AppendJson(std::string& out) const {
  out += '{';
  bool first = true;
  ForEach([&](int32_t key, const ValuePtr& v) {
    if (!first) out += ',';
    first = false;
    // JSON allows only strings as object keys, so the number is quoted.
    fmt::format_to(std::back_inserter(out), "\"{}\":", key);
    v->AppendJson(out);
  });
  out += '}';
}

void IntMapValue::Put(int32_t key, ValuePtr v) {
  // Write and the Append methods dereference values without a test, so null must be refused here.
  if (!v) throw std::invalid_argument("a map value must not be absent");
  table_.Put(key, std::move(v));
}
void IntMapValue::PutString(int32_t key, std::string v) {
  table_.Put(key, std::make_shared<TextValue>(std::move(v)));
}
void IntMapValue::PutLong(int32_t key, int64_t v) {
  table_.Put(key, std::make_shared<DecimalValue>(v));
}
std::shared_ptr<ListValue> IntMapValue::NewList(int32_t key) {
  auto l = std::make_shared<ListValue>();
  // The map and the caller share this list, so elements added through the returned pointer show up
  // in the map.
  table_.Put(key, l);
  return l;
}
ValuePtr IntMapValue::Get(int32_t key) const { return table_.Get(key); }
std::string IntMapValue::GetString(int32_t key) const {
  ValuePtr v = table_.Get(key);
  // A missing key and a value of another type both give an empty string; nothing is converted.
  if (v && v->GetValueType() == VALUE_TEXT) return static_cast<const TextValue&>(*v).Val;
  return "";
}
bool IntMapValue::GetBool(int32_t key) const {
  ValuePtr v = table_.Get(key);
  if (v && v->GetValueType() == VALUE_BOOLEAN) return static_cast<const BoolValue&>(*v).Val;
  return false;
}
void IntMapValue::Clear() { table_.Clear(); }

}  // namespace vondle::value
