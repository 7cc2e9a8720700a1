/*
 * Implements an ordered list of values of mixed types, held as shared pointers. The constructor,
 * Add and Set pass pointers through Checked, so the other methods can dereference elements without
 * testing for null. Comparison, encoding and output recurse into the elements, which may be lists
 * or maps themselves.
 */
#include "commonlib/lang/value/list_value.h"

#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/value_internal.h"

namespace vondle::value {
namespace {

// Returns the pointer it was given, so the check can sit inside the expression that stores it.
ValuePtr Checked(ValuePtr v) {
  if (!v) throw std::invalid_argument("a list element must not be absent");
  return v;
}

}  // namespace

ListValue::ListValue(std::vector<ValuePtr> elements) : table_(std::move(elements)) {
  // Runs after the move into table_; a null element makes the constructor throw, so no list comes
  // into being.
  for (const auto& v : table_) Checked(v);
}

int ListValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  if (other->GetValueType() != VALUE_LIST) return internal::CodeDiff(*this, *other);
  const auto& o = static_cast<const ListValue&>(*other);
  // Length decides first, so a list of 2 sorts before a list of 3 whatever they hold.
  if (Size() != o.Size()) return internal::ClampDiff(Size() - o.Size());
  for (size_t i = 0; i < table_.size(); ++i) {
    // Elements of different types are ordered by their codes, through the element's own CompareTo.
    const int c = table_[i]->CompareTo(o.table_[i].get());
    if (c != 0) return c;
  }
  return 0;
}

bool ListValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_LIST) return false;
  const auto& o = static_cast<const ListValue&>(*other);
  if (Size() != o.Size()) return false;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (!table_[i]->Equals(o.table_[i].get())) return false;
  }
  return true;
}

void ListValue::Read(io::DataInputX& in) {
  internal::NestingGuard guard;
  // Every element takes at least its code byte.
  const int64_t n = internal::CheckCount(in, in.ReadDecimal(), 1);
  if (n == 0) return;
  // Elements gather in a local vector and replace table_ only at the end, so an exception midway
  // leaves the list as it was.
  std::vector<ValuePtr> read;
  internal::ReserveCharged(in, read, n);
  for (int64_t i = 0; i < n; ++i) internal::PushCharged(read, ReadValue(in));
  table_ = std::move(read);
}

void ListValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Size());
  for (const auto& v : table_) WriteValue(out, *v);
}

void ListValue::AppendString(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) out += ',';
    table_[i]->AppendString(out);
  }
  out += ']';
}

void ListValue::AppendJson(std::string& out) const {
  out += '[';
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) out += ',';
    table_[i]->AppendJson(out);
  }
  out += ']';
}

ListValue& ListValue::Add(ValuePtr v) {
  // Checked throws before push_back runs, so a refused null leaves the list unchanged.
  table_.push_back(Checked(std::move(v)));
  return *this;
}

ListValue& ListValue::AddString(std::string s) {
  table_.push_back(std::make_shared<TextValue>(std::move(s)));
  return *this;
}

ListValue& ListValue::AddLong(int64_t v) {
  table_.push_back(std::make_shared<DecimalValue>(v));
  return *this;
}

namespace {
// Shared by Set and Get; [[noreturn]] tells the compiler that control does not reach the indexing
// after it.
[[noreturn]] void ThrowIndex(int64_t index, int64_t size) {
  throw std::out_of_range(fmt::format("index {} outside a list of {}", index, size));
}
}  // namespace

void ListValue::Set(int64_t index, ValuePtr v) {
  if (index < 0 || index >= Size()) ThrowIndex(index, Size());
  // The element is replaced, so the index must already exist; Set does not extend the list.
  table_[static_cast<size_t>(index)] = Checked(std::move(v));
}

// The reference points into the vector, so a later Add may invalidate it; copy the pointer to keep
// the value.
const ValuePtr& ListValue::Get(int64_t index) const {
  if (index < 0 || index >= Size()) ThrowIndex(index, Size());
  return table_[static_cast<size_t>(index)];
}

std::string ListValue::GetString(int64_t index) const {
  // A bad index throws from Get, while an element of another type only gives an empty string.
  const Value& v = *Get(index);
  if (v.GetValueType() != VALUE_TEXT) return "";
  return static_cast<const TextValue&>(v).Val;
}

bool ListValue::GetBool(int64_t index) const {
  const Value& v = *Get(index);
  if (v.GetValueType() != VALUE_BOOLEAN) return false;
  return static_cast<const BoolValue&>(v).Val;
}

}  // namespace vondle::value
