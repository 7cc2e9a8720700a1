// IntMapValue (code 81): insertion-ordered int32 keys to values, over an
// IntKeyLinkedMap of 101 buckets and load factor 0.75.
//
// Body: Decimal entry count, then per entry the key as int (4 bytes) and the
// value with its code byte. Memory and thread safety as for MapValue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/lang/value/list_value.h"
#include "commonlib/lang/value/value.h"
#include "commonlib/util/hmap/int_key_linked_map.h"

namespace vondle::value {

class IntMapValue final : public Value {
 public:
  IntMapValue();
  IntMapValue(const IntMapValue&) = delete;
  IntMapValue& operator=(const IntMapValue&) = delete;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return INT_VALUE_MAP; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "{1=a,2=3}".
  void AppendString(std::string& out) const override;
  // {"1":"a","2":3}
  void AppendJson(std::string& out) const override;

  // REQUIRES: v is not null (std::invalid_argument otherwise).
  void Put(int32_t key, ValuePtr v);
  void PutString(int32_t key, std::string v);
  void PutLong(int32_t key, int64_t v);  // as a DecimalValue
  std::shared_ptr<ListValue> NewList(int32_t key);
  ValuePtr Get(int32_t key) const;
  std::string GetString(int32_t key) const;
  bool GetBool(int32_t key) const;
  void Clear();
  int64_t Size() const { return table_.Size(); }
  // The keys in insertion order.
  std::unique_ptr<hmap::IntEnumer> Keys() const { return table_.Keys(); }
  std::vector<int32_t> KeyArray() const { return table_.KeyArray(); }
  void ForEach(const std::function<void(int32_t key, const ValuePtr& v)>& fn) const;
  // The code byte 81, then the body.
  io::DataOutputX& WriteValue(io::DataOutputX& out) const;

 private:
  hmap::IntKeyLinkedMap<ValuePtr> table_;
};

inline std::shared_ptr<IntMapValue> NewIntMapValue() { return std::make_shared<IntMapValue>(); }

}  // namespace vondle::value
