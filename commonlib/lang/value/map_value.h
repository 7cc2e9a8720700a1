// MapValue (code 80): insertion-ordered text keys to values, over a
// StringKeyLinkedMap of 101 buckets and load factor 0.75. A new key goes
// last; a key stored again keeps its place and takes the new value.
//
// Body: Decimal entry count, then per entry in order the key as Text and the
// value with its code byte. Stored values are never absent: Put refuses a
// null value.
//
// Memory: an empty map holds no bucket table (it is made at the first Put).
// Made while a decode budget is open (io::DecodeBudget), a map charges the
// decode for itself and its table's core; the table charges its nodes.
//
// Thread safety: each single operation (Put, Get, Remove, ContainsKey,
// Clear, the typed getters and putters) takes the table's lock. Size,
// IsEmpty, KeyArray, ForEach, Write, the renderings, Equals and CompareTo
// walk the table without it, so a map is written or rendered by the thread
// that owns it, or after the threads that fill it are done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/lang/value/list_value.h"
#include "commonlib/lang/value/value.h"
#include "commonlib/util/hmap/string_key_linked_map.h"

namespace vondle::value {

class MapValue final : public Value {
 public:
  MapValue();
  MapValue(const MapValue&) = delete;
  MapValue& operator=(const MapValue&) = delete;

  // An absent other gives 0; then size difference; then, in this map's
  // order, the first non-zero CompareTo against the other's value under the
  // same key (1 when the other has no such key).
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_MAP; }
  // Adds the entries read to those already held. A count larger than the
  // bytes left or nesting deeper than kMaxValueNesting raises
  // io::DecodeError; a count of 0 or less reads nothing.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "{k=v,n=3}", keys and texts unquoted.
  void AppendString(std::string& out) const override;
  // {"k":"v","n":3}
  void AppendJson(std::string& out) const override;

  // REQUIRES: v is not null (std::invalid_argument otherwise).
  void Put(std::string_view key, ValuePtr v);
  void PutString(std::string_view key, std::string v);
  void PutLong(std::string_view key, int64_t v);  // as a DecimalValue
  void PutInt(std::string_view key, int32_t v);
  void PutFloat(std::string_view key, float v);
  void PutDouble(std::string_view key, double v);
  void PutBool(std::string_view key, bool v);
  // Shares every entry of other, in its order.
  void PutAll(const MapValue& other);
  // Stores a new empty list under the key and returns it.
  std::shared_ptr<ListValue> NewList(std::string_view key);

  // Null when the key is absent.
  ValuePtr Get(std::string_view key) const;
  // The typed getters accept only the type named, by its code; any other
  // value, or none, gives the default.
  std::string GetString(std::string_view key) const;  // TextValue
  std::string GetStringDefault(std::string_view key, std::string_view def) const;
  int64_t GetLong(std::string_view key) const;  // DecimalValue only
  int64_t GetLongDefault(std::string_view key, int64_t def) const;
  // DecimalValue (low 32 bits) or IntValue.
  int32_t GetInt(std::string_view key) const;
  int32_t GetIntDefault(std::string_view key, int32_t def) const;
  float GetFloat(std::string_view key) const;  // FloatValue only
  float GetFloatDefault(std::string_view key, float def) const;
  double GetDouble(std::string_view key) const;  // DoubleValue only
  bool GetBool(std::string_view key) const;
  bool GetBoolDefault(std::string_view key, bool def) const;
  // The ListValue under the key, else null.
  std::shared_ptr<ListValue> GetList(std::string_view key) const;
  // The stored list, or a new empty list that is not stored.
  std::shared_ptr<ListValue> GetListNotNull(std::string_view key) const;

  bool ContainsKey(std::string_view key) const;
  // The removed value, or null.
  ValuePtr Remove(std::string_view key);
  void Clear();
  int64_t Size() const { return table_.Size(); }
  bool IsEmpty() const { return Size() == 0; }
  // The keys in insertion order.
  std::unique_ptr<hmap::StringEnumer> Keys() const { return table_.Keys(); }
  std::vector<std::string> KeyArray() const { return table_.KeyArray(); }
  // Calls fn for every entry in insertion order.
  void ForEach(const std::function<void(const std::string& key, const ValuePtr& v)>& fn) const;

 private:
  hmap::StringKeyLinkedMap<ValuePtr> table_;
};

inline std::shared_ptr<MapValue> NewMapValue() { return std::make_shared<MapValue>(); }

// Writes the code byte 80 and the map's body.
io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& m);
// Reads one byte; when it is 80, a new map read from the stream, otherwise
// null (having consumed that one byte only). A decode of its own (see
// ReadValue) unless one is under way.
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace vondle::value
