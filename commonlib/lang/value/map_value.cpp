/*
 * Keeps values under text keys in a linked table and turns them into bytes, plain text or JSON and
 * back. Write and both renderings go through ForEach, so they share one order, the order of
 * insertion. Read rebuilds the entries by handing each key to the table and each value to
 * ReadValue, which lets maps and lists nest. The typed getters copy the stored pointer out of the
 * table, check the value's code and only then cast. WriteMapValue and ReadMapValue add the leading
 * code byte around the body.
 */
#include "commonlib/lang/value/map_value.h"

#include <stdexcept>

#include "commonlib/io/decode_budget.h"

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/value_format.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {
namespace {

// The value when it has the code, else null.
const Value* Typed(const ValuePtr& v, uint8_t code) {
  // The result borrows from v and owns nothing, so each getter keeps its ValuePtr in a local until
  // it is done with the result.
  return v && v->GetValueType() == code ? v.get() : nullptr;
}

}  // namespace

MapValue::MapValue() {
  io::DecodeBudget::Charge(
      io::kSharedCost<MapValue> +
      io::kSharedCost<hmap::detail::LinkedCore<hmap::StringKeyTraits, ValuePtr>>);
}

void MapValue::ForEach(
    const std::function<void(const std::string& key, const ValuePtr& v)>& fn) const {
  auto walk = table_.Entries();
  while (walk->HasMoreElements()) {
    auto node = walk->NextElement();
    if (node) fn(node->GetKey(), node->GetValue());
  }
}

int MapValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  if (other->GetValueType() != VALUE_MAP) return internal::CodeDiff(*this, *other);
  return internal::CompareTables(table_, static_cast<const MapValue&>(*other).table_);
}

// An absent other is unequal here, although CompareTo gives 0 for it.
bool MapValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_MAP) return false;
  return internal::TablesEqual(table_, static_cast<const MapValue&>(*other).table_);
}

void MapValue::Read(io::DataInputX& in) {
  // Held until Read returns, so a map read inside this one through ReadValue counts as one level
  // deeper.
  internal::NestingGuard guard;
  const int64_t n = in.ReadDecimal();
  if (n <= 0) return;
  // Every entry takes at least a key length byte and a code byte.
  internal::CheckCount(in, n, 2);
  // One string is refilled for each key instead of being made anew per entry.
  std::string key;
  for (int64_t i = 0; i < n; ++i) {
    in.ReadTextInto(key);
    // A key that occurs twice in the stream keeps its first place and takes the later value, so
    // Size can end up below n. If a later entry raises an error, the entries stored before it stay
    // in the map.
    table_.Put(key, ReadValue(in));
  }
}

void MapValue::Write(io::DataOutputX& out) const {
  // The count goes out before the entries, so the map must not change until the walk ends;
  // otherwise a reader would expect a different number of entries than follow.
  out.WriteDecimal(Size());
  ForEach([&out](const std::string& key, const ValuePtr& v) {
    out.WriteText(key);
    WriteValue(out, *v);
  });
}

void MapValue::AppendString(std::string& out) const {
  out += '{';
  bool first = true;
  ForEach([&](const std::string& key, const ValuePtr& v) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += '=';
    v->AppendString(out);
  });
  out += '}';
}

void MapValue::AppendJson(std::string& out) const {
  out += '{';
  bool first = true;
  ForEach([&](const std::string& key, const ValuePtr& v) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    v->AppendJson(out);
  });
  out += '}';
}

void MapValue::Put(std::string_view key, ValuePtr v) {
  if (!v) throw std::invalid_argument("a map value must not be absent");
  table_.Put(key, std::move(v));
}
// The typed putters go straight to the table, since make_shared never gives null and the check in
// Put is not needed.
void MapValue::PutString(std::string_view key, std::string v) {
  table_.Put(key, std::make_shared<TextValue>(std::move(v)));
}
void MapValue::PutLong(std::string_view key, int64_t v) {
  table_.Put(key, std::make_shared<DecimalValue>(v));
}
// Stored as an IntValue, which GetLong does not accept: after PutInt("n", 5), GetInt("n") gives 5
// but GetLong("n") gives 0.
void MapValue::PutInt(std::string_view key, int32_t v) {
  table_.Put(key, std::make_shared<IntValue>(v));
}
void MapValue::PutFloat(std::string_view key, float v) {
  table_.Put(key, std::make_shared<FloatValue>(v));
}
void MapValue::PutDouble(std::string_view key, double v) {
  table_.Put(key, std::make_shared<DoubleValue>(v));
}
void MapValue::PutBool(std::string_view key, bool v) {
  table_.Put(key, std::make_shared<BoolValue>(v));
}

void MapValue::PutAll(const MapValue& other) {
  // Only the pointers are copied. {a=1,b=2} given {b=9,c=3} becomes {a=1,b=9,c=3}.
  other.ForEach([this](const std::string& key, const ValuePtr& v) { table_.Put(key, v); });
}

std::shared_ptr<ListValue> MapValue::NewList(std::string_view key) {
  auto l = std::make_shared<ListValue>();
  // The map and the caller share this list, so elements added after the call show up in the map. A
  // value already under the key is replaced.
  table_.Put(key, l);
  return l;
}

ValuePtr MapValue::Get(std::string_view key) const { return table_.Get(key); }

std::string MapValue::GetString(std::string_view key) const { return GetStringDefault(key, ""); }
std::string MapValue::GetStringDefault(std::string_view key, std::string_view def) const {
  // The local pointer keeps the value alive even if another thread removes the key after the
  // table's lock is released.
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_TEXT)) return static_cast<const TextValue*>(t)->Val;
  return std::string(def);
}

int64_t MapValue::GetLong(std::string_view key) const { return GetLongDefault(key, 0); }
int64_t MapValue::GetLongDefault(std::string_view key, int64_t def) const {
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_DECIMAL)) return static_cast<const DecimalValue*>(t)->Val;
  return def;
}

int32_t MapValue::GetInt(std::string_view key) const { return GetIntDefault(key, 0); }
int32_t MapValue::GetIntDefault(std::string_view key, int32_t def) const {
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_DECIMAL)) {
    // Keeps the low 32 bits: a stored 4294967301 (2^32 + 5) gives 5.
    return static_cast<int32_t>(static_cast<const DecimalValue*>(t)->Val);
  }
  if (const auto* t = Typed(v, VALUE_DECIMAL_INT)) return static_cast<const IntValue*>(t)->Val;
  return def;
}

float MapValue::GetFloat(std::string_view key) const { return GetFloatDefault(key, 0); }
float MapValue::GetFloatDefault(std::string_view key, float def) const {
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_FLOAT)) return static_cast<const FloatValue*>(t)->Val;
  return def;
}

double MapValue::GetDouble(std::string_view key) const {
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_DOUBLE)) return static_cast<const DoubleValue*>(t)->Val;
  return 0;
}

bool MapValue::GetBool(std::string_view key) const { return GetBoolDefault(key, false); }
bool MapValue::GetBoolDefault(std::string_view key, bool def) const {
  ValuePtr v = table_.Get(key);
  if (const auto* t = Typed(v, VALUE_BOOLEAN)) return static_cast<const BoolValue*>(t)->Val;
  return def;
}

std::shared_ptr<ListValue> MapValue::GetList(std::string_view key) const {
  ValuePtr v = table_.Get(key);
  if (Typed(v, VALUE_LIST) == nullptr) return nullptr;
  // The code check above is what makes this unchecked cast valid; the move hands the local's
  // ownership to the result.
  return std::static_pointer_cast<ListValue>(std::move(v));
}

std::shared_ptr<ListValue> MapValue::GetListNotNull(std::string_view key) const {
  auto l = GetList(key);
  return l ? l : std::make_shared<ListValue>();
}

bool MapValue::ContainsKey(std::string_view key) const { return table_.ContainsKey(key); }
ValuePtr MapValue::Remove(std::string_view key) { return table_.Remove(key); }
void MapValue::Clear() { table_.Clear(); }

io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& m) {
  out.WriteByte(VALUE_MAP);
  m.Write(out);
  return out;
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  // Opened before the map is made, because the MapValue constructor charges the budget that is
  // open at that moment.
  io::DecodeBudget budget(in);
  if (in.ReadByte() != VALUE_MAP) return nullptr;
  auto m = std::make_shared<MapValue>();
  m->Read(in);
  return m;
}

}  // namespace vondle::value
