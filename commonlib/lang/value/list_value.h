// ListValue (code 70): an ordered list of values that owns its elements.
//
// Body: Decimal element count, then each element with its code byte.
// Elements are never absent: Add and Set refuse a null value.
//
// Thread safety: none; a list takes no lock and is filled, written and
// rendered by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/lang/value/value.h"

namespace vondle::value {

class ListValue final : public Value {
 public:
  ListValue() = default;
  explicit ListValue(std::vector<ValuePtr> elements);
  ListValue(const ListValue&) = delete;
  ListValue& operator=(const ListValue&) = delete;

  // An absent other gives 0; then size difference; then the first non-zero
  // CompareTo of elements at the same position.
  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_LIST; }
  // A count of 0 leaves the list as it is; otherwise its elements are
  // replaced by the count values read. A negative count, a count larger
  // than the bytes left, or nesting deeper than kMaxValueNesting raises
  // io::DecodeError.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[a,b,3]".
  void AppendString(std::string& out) const override;
  void AppendJson(std::string& out) const override;

  // REQUIRES: v is not null (std::invalid_argument otherwise).
  ListValue& Add(ValuePtr v);
  ListValue& AddString(std::string s);
  ListValue& AddLong(int64_t v);
  // Index faults raise std::out_of_range.
  void Set(int64_t index, ValuePtr v);
  const ValuePtr& Get(int64_t index) const;
  // The text of a TextValue at the index, else "".
  std::string GetString(int64_t index) const;
  // The Val of a BoolValue at the index, else false.
  bool GetBool(int64_t index) const;
  void Clear() { table_.clear(); }
  int64_t Size() const { return static_cast<int64_t>(table_.size()); }

  std::vector<ValuePtr>::const_iterator begin() const { return table_.begin(); }
  std::vector<ValuePtr>::const_iterator end() const { return table_.end(); }

 private:
  std::vector<ValuePtr> table_;
};

// A list holding the given elements (none for an empty list).
inline std::shared_ptr<ListValue> NewListValue() { return std::make_shared<ListValue>(); }
inline std::shared_ptr<ListValue> NewListValue(std::vector<ValuePtr> elements) {
  return std::make_shared<ListValue>(std::move(elements));
}

}  // namespace vondle::value
