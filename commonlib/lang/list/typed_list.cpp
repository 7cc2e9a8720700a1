/*
 * Stores, converts, sorts and serialises the columns. Elements arrive through the Add and Set
 * calls or from Read, which appends wire fields one by one; growth goes through Ensure, which
 * charges the decode budget before it allocates. The table may hold more slots than elements, so
 * the count kept beside it decides what checked access, sorting and Write see. Numbers are
 * converted by saturating or narrowing helpers, while text goes through strict parsers that throw
 * rather than accept part of a text. Sorting yields positions, which Filtering can turn into a
 * reordered list.
 */
#include "commonlib/lang/list/typed_list.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/io/bytes.h"
#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/value_format.h"

namespace vondle::list {
namespace {

using value::SaturatingToInt64;

// Both throwing parsers end here on failure; since it does not return, their uninitialised result
// is never handed out.
[[noreturn]] void ThrowParse(std::string_view text, std::string_view target) {
  throw std::invalid_argument(fmt::format(" Parse error string({}) to {}", text, target));
}

// A decimal integer with an optional sign, the whole text, in the int64
// range.
bool ParseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so a leading plus is dropped here. Without the second
  // test "+-5" would lose its plus and then parse as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is compared too: "12a" stops at the a and fails. 9223372036854775808, one past the
  // int64 maximum, fails through ec.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A floating-point number (decimal, exponent, inf, infinity, nan), the whole
// text; a number beyond the range of F does not parse.
template <typename F>
bool ParseFloat(std::string_view s, F& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // Tested before the range error because from_chars moves ptr past the whole number even when its
  // value is out of range; "1e-50x" is refused for its tail.
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest tiny value (or zero); overflow does not
    // parse.
    long double ld;
    // The range error is the same for too large and too small, so a wider type tells them apart.
    // For float, "1e-50" comes back below 1 and is cast to 0, while "1e39" does not and is
    // refused.
    auto w = std::from_chars(s.data(), s.data() + s.size(), ld, std::chars_format::general);
    if (w.ec != std::errc() || !(std::fabs(ld) < 1)) return false;
    out = static_cast<F>(ld);
    return true;
  }
  return r.ec == std::errc();
}

// target only words the message. The message quotes the text as given, plus sign included, because
// ParseInt strips its own copy of the view.
int64_t ParseIntOrThrow(std::string_view s, std::string_view target) {
  int64_t v;
  if (!ParseInt(s, v)) ThrowParse(s, target);
  return v;
}

// F decides the accepted range: "1e39" parses as a double but throws as a float.
template <typename F>
F ParseFloatOrThrow(std::string_view s, std::string_view target) {
  F v;
  if (!ParseFloat(s, v)) ThrowParse(s, target);
  return v;
}

// Casting a finite double beyond the float range is undefined in C++, so both ends are caught
// first: 1e39 gives infinity. NaN fails both comparisons and reaches the cast, which keeps it NaN.
float NarrowToFloat(double v) {
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

// Floats arrive here widened to double. Digits past the sixth are lost, so 0.0000001 becomes
// "0.000000" and does not survive a trip through text.
std::string Fixed6(double v) { return value::FormatFixed(v, 6); }

// Element wire forms.
void WriteElement(io::DataOutputX& out, int64_t v) { out.WriteDecimal(v); }
void WriteElement(io::DataOutputX& out, float v) { out.WriteFloat(v); }
void WriteElement(io::DataOutputX& out, double v) { out.WriteDouble(v); }
void WriteElement(io::DataOutputX& out, const std::string& v) { out.WriteText(v); }
void ReadElement(io::DataInputX& in, int64_t& v) { v = in.ReadDecimal(); }
void ReadElement(io::DataInputX& in, float& v) { v = in.ReadFloat(); }
void ReadElement(io::DataInputX& in, double& v) { v = in.ReadDouble(); }
void ReadElement(io::DataInputX& in, std::string& v) { in.ReadTextInto(v); }
// A lower bound on the wire bytes of one element, by which Read judges a count. Decimal and Text
// count as 1, so that short but valid elements are not refused.
template <typename T>
constexpr int64_t MinElementSize() {
  if constexpr (std::is_same_v<T, float>) return 4;
  if constexpr (std::is_same_v<T, double>) return 8;
  return 1;
}

// Three-way orders that are total: NaN is greater than every number and
// equal to itself; texts compare byte by byte (unsigned), a prefix first.
int Cmp(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
// Plain comparisons with NaN are false both ways, so NaN would tie with every number and break the
// strict weak order that std::sort requires.
template <typename F>
int CmpFloat(F a, F b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}
int Cmp(float a, float b) { return CmpFloat(a, b); }
int Cmp(double a, double b) { return CmpFloat(a, b); }
// compare may return any magnitude; it is reduced to -1, 0 or 1 to match the numeric overloads.
int Cmp(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void AppendSlot(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
// A float slot in its shortest single-precision form (0.1f gives 0.1, not
// the digits of its widening to double).
void AppendSlot(std::string& out, float v) {
  // NaN and infinities are spelled out here because fmt would write them as "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
void AppendSlot(std::string& out, double v) { value::AppendShortest(out, v); }
void AppendSlot(std::string& out, const std::string& v) { out += v; }

}  // namespace

int CompareChild(const AnyList& child, bool ord, int64_t a, int64_t b) {
  // Swapping the operands reverses the order: for child values 5 at a and 9 at b, the result is -1
  // when ord is true and 1 when it is false. Ties stay 0.
  if (!ord) std::swap(a, b);
  if (child.GetType() == ANYLIST_STRING) {
    if (const auto* s = dynamic_cast<const StringList*>(&child)) {
      // Without copying the texts.
      if (a < 0 || b < 0 || a >= s->Size() || b >= s->Size()) {
        throw std::out_of_range(fmt::format("child positions {}, {} outside {}", a, b, s->Size()));
      }
      // At does no range check of its own, so it relies on the test just above.
      return Cmp(s->At(a), s->At(b));
    }
    return Cmp(child.GetString(a), child.GetString(b));
  }
  return CmpFloat(child.GetDouble(a), child.GetDouble(b));
}

namespace {

// A new list, charged to an open decode (its table charges itself).
template <typename T>
std::unique_ptr<AnyList> Charged(std::unique_ptr<T> l) {
  // The list is already owned by l, so it is freed if the charge throws.
  io::DecodeBudget::Charge(io::kUniqueCost<T>);
  return l;
}

}  // namespace

std::unique_ptr<AnyList> CreateAnyList(uint8_t code) {
  switch (code) {
    case ANYLIST_INT:
      return Charged(NewIntListDefault());
    case ANYLIST_LONG:
      return Charged(NewLongListDefault());
    case ANYLIST_FLOAT:
      return Charged(NewFloatListDefault());
    case ANYLIST_DOUBLE:
      return Charged(NewDoubleListDefault());
    // ANYLIST_STRING has no case of its own and lands here together with the unknown codes.
    default:
      return Charged(NewStringListDefault());
  }
}

namespace detail {

// The slots are filled with zeros or empty texts, but size_ stays 0: the capacity is room, not
// elements. The range test comes before the cast to size_t, where a negative value would turn into
// a huge one.
template <typename T>
ListBase<T>::ListBase(int64_t initial_capa) {
  if (initial_capa < 0 || initial_capa > ANYLIST_MAX_SIZE) throw std::length_error("too big size");
  io::DecodeBudget::Charge(io::ArrayHeap<T>(static_cast<size_t>(initial_capa)));
  table_.resize(static_cast<size_t>(initial_capa));
}

// Grows by half, or straight to min_capacity when that is more: one append takes 10 slots to 15,
// and 0 slots to 1. Growing in steps keeps a run of appends from moving the table each time.
// References into the table are invalid after a growth.
template <typename T>
void ListBase<T>::Ensure(int64_t min_capacity) {
  const int64_t old = Capacity();
  if (old >= min_capacity) return;
  const int64_t n = std::max(min_capacity, old + old / 2);
  if (n > ANYLIST_MAX_SIZE) throw std::length_error("too big size");
  // The charge is for the whole new table, not the difference, and comes before the allocation.
  io::DecodeBudget::Charge(io::ArrayHeap<T>(static_cast<size_t>(n)));
  // Built aside and swapped in last, so a failed allocation leaves the elements as they were.
  std::vector<T> t(static_cast<size_t>(n));
  std::move(table_.begin(), table_.end(), t.begin());
  table_.swap(t);
}

// The bound is size_, not the capacity, so spare slots cannot be read through the get operations.
template <typename T>
const T& ListBase<T>::GetChecked(int64_t i) const {
  if (i < 0 || i >= size_) {
    throw std::out_of_range(fmt::format("Index out of bounds  Index:  {} , Size:  {}\n", i, size_));
  }
  return table_[static_cast<size_t>(i)];
}

// A set replaces an existing element and cannot extend the list, even where the table has spare
// slots.
template <typename T>
T& ListBase<T>::SetChecked(int64_t i) {
  if (i < 0 || i >= size_) {
    throw std::out_of_range(fmt::format("Index out of bounds Index:  {} , Size:  {}", i, size_));
  }
  return table_[static_cast<size_t>(i)];
}

// Spare slots are printed too: an IntList made with 3 slots and holding only 7 gives "[7 0 0]".
template <typename T>
std::string ListBase<T>::ToString() const {
  std::string out = "[";
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) out += ' ';
    AppendSlot(out, table_[i]);
  }
  out += ']';
  return out;
}

// Without a child, ties go straight to the position, so the child_asc passed here has no effect.
template <typename T>
std::vector<int64_t> ListBase<T>::Sorting(bool asc) const {
  return SortingAnyList(asc, nullptr, true);
}

// Sorts positions rather than elements. For [3, 1, 3] ascending without a child the result is [1,
// 0, 2]; with the child [5, 9, 2] ascending, the two 3s are ordered by 5 and 2, giving [1, 2, 0].
template <typename T>
std::vector<int64_t> ListBase<T>::SortingAnyList(bool asc, const AnyList* child,
                                                 bool child_asc) const {
  // The mutex is not recursive, so nothing called during the sort may lock this list again; the
  // child's Size and getters take no lock, which lets a list serve as its own child.
  std::lock_guard<std::mutex> g(lock_);
  // Checked up front so that the comparison never asks the child for a position it lacks.
  if (child != nullptr && child->Size() < size_) {
    throw std::invalid_argument(
        fmt::format("child list of {} elements for {} rows", child->Size(), size_));
  }
  std::vector<int64_t> pos(static_cast<size_t>(size_));
  std::iota(pos.begin(), pos.end(), 0);
  // A strict weak order: by element (reversed when descending), then by the
  // child, then by position, so equal rows keep their order.
  std::sort(pos.begin(), pos.end(), [&](int64_t a, int64_t b) {
    int c = Cmp(table_[static_cast<size_t>(a)], table_[static_cast<size_t>(b)]);
    if (!asc) c = -c;
    if (c == 0 && child != nullptr) c = CompareChild(*child, child_asc, a, b);
    // std::sort is not stable by itself; the final comparison of positions is what keeps equal
    // rows in order, in descending sorts as well.
    return c != 0 ? c < 0 : a < b;
  });
  return pos;
}

template <typename T>
void ListBase<T>::Read(io::DataInputX& in) {
  // Stays open until the function returns, so the growth charges made by Append fall within it.
  io::DecodeBudget budget(in);
  const int32_t n = in.ReadInt3();
  if (n <= 0) return;
  // Refuses a count that the input cannot hold: with 100 bytes left a double list may claim at
  // most 100 / 8 = 12 elements. A connection skips this test.
  if (!in.IsConnection() && n > in.Remaining() / MinElementSize<T>()) {
    throw io::DecodeError(
        fmt::format("list count {} exceeds the {} bytes left", n, in.Remaining()));
  }
  // The table is not sized from n; it grows as elements are actually read, so a large count alone
  // allocates nothing.
  for (int32_t i = 0; i < n; ++i) {
    T v{};
    ReadElement(in, v);
    Append(std::move(v));
  }
}

template <typename T>
void ListBase<T>::Write(io::DataOutputX& out) const {
  if (size_ > io::INT3_MAX_VALUE) {
    throw std::length_error(
        fmt::format("a list of {} elements exceeds the Int3 count limit", size_));
  }
  out.WriteInt3(static_cast<int32_t>(size_));
  // Runs to size_, so spare slots are not sent.
  for (int64_t i = 0; i < size_; ++i) WriteElement(out, table_[static_cast<size_t>(i)]);
}

// The member templates are defined in this source file, so other files link against these
// instantiations. A new element type needs a line here and its own Cmp, WriteElement, ReadElement
// and AppendSlot overloads.
template class ListBase<int64_t>;
template class ListBase<float>;
template class ListBase<double>;
template class ListBase<std::string>;

}  // namespace detail

// --- IntList, LongList

namespace detail {

void Int64ListBase::AddDouble(double v) { Append(SaturatingToInt64(v)); }
void Int64ListBase::AddFloat(float v) { Append(SaturatingToInt64(v)); }
void Int64ListBase::AddString(std::string_view v) { Append(ParseIntOrThrow(v, parse_name_)); }
double Int64ListBase::GetDouble(int64_t i) const { return static_cast<double>(GetChecked(i)); }
// Rounds to the nearest float, which has 24 bits of precision: 16777217 comes back as 16777216.
float Int64ListBase::GetFloat(int64_t i) const { return static_cast<float>(GetChecked(i)); }
std::string Int64ListBase::GetString(int64_t i) const { return fmt::format("{}", GetChecked(i)); }
value::ValuePtr Int64ListBase::GetValue(int64_t i) const {
  return value::NewDecimalValue(GetChecked(i));
}
void Int64ListBase::SetDouble(int64_t i, double v) { SetChecked(i) = SaturatingToInt64(v); }
void Int64ListBase::SetFloat(int64_t i, float v) { SetChecked(i) = SaturatingToInt64(v); }
void Int64ListBase::SetString(int64_t i, std::string_view v) {
  // The position is checked before the text, so a bad position is the fault reported when both are
  // wrong. The slot is assigned only after the parse succeeds and otherwise keeps its old value.
  int64_t& slot = SetChecked(i);
  slot = ParseIntOrThrow(v, parse_name_);
}

}  // namespace detail

// The result starts with as many slots as this list has elements; a longer index, possible when
// positions repeat, makes it grow.
std::unique_ptr<AnyList> IntList::Filtering(const std::vector<int64_t>& index) const {
  return FilterInto(std::make_unique<IntList>(size_), index);
}
std::unique_ptr<AnyList> LongList::Filtering(const std::vector<int64_t>& index) const {
  return FilterInto(std::make_unique<LongList>(size_), index);
}

// --- FloatList

void FloatList::AddDouble(double v) { Append(NarrowToFloat(v)); }
void FloatList::AddString(std::string_view v) { Append(ParseFloatOrThrow<float>(v, "float32")); }
std::unique_ptr<AnyList> FloatList::Filtering(const std::vector<int64_t>& index) const {
  return FilterInto(std::make_unique<FloatList>(size_), index);
}
int64_t FloatList::GetInt(int64_t i) const { return SaturatingToInt64(GetChecked(i)); }
std::string FloatList::GetString(int64_t i) const { return Fixed6(GetChecked(i)); }
value::ValuePtr FloatList::GetValue(int64_t i) const { return value::NewFloatValue(GetChecked(i)); }
void FloatList::SetDouble(int64_t i, double v) { SetChecked(i) = NarrowToFloat(v); }
void FloatList::SetString(int64_t i, std::string_view v) {
  // As in the integer lists, a text that fails to parse leaves the old element in place.
  float& slot = SetChecked(i);
  slot = ParseFloatOrThrow<float>(v, "float32");
}

// --- DoubleList

void DoubleList::AddString(std::string_view v) { Append(ParseFloatOrThrow<double>(v, "float64")); }
std::unique_ptr<AnyList> DoubleList::Filtering(const std::vector<int64_t>& index) const {
  return FilterInto(std::make_unique<DoubleList>(size_), index);
}
// A stored 1e39 is returned as infinity rather than raising a fault.
float DoubleList::GetFloat(int64_t i) const { return NarrowToFloat(GetChecked(i)); }
int64_t DoubleList::GetInt(int64_t i) const { return SaturatingToInt64(GetChecked(i)); }
std::string DoubleList::GetString(int64_t i) const { return Fixed6(GetChecked(i)); }
value::ValuePtr DoubleList::GetValue(int64_t i) const {
  return value::NewDoubleValue(GetChecked(i));
}
void DoubleList::SetString(int64_t i, std::string_view v) {
  double& slot = SetChecked(i);
  slot = ParseFloatOrThrow<double>(v, "float64");
}

// --- StringList

void StringList::AddDouble(double v) { Append(Fixed6(v)); }
void StringList::AddFloat(float v) { Append(Fixed6(v)); }
void StringList::AddInt(int64_t v) { Append(fmt::format("{}", v)); }
std::unique_ptr<AnyList> StringList::Filtering(const std::vector<int64_t>& index) const {
  return FilterInto(std::make_unique<StringList>(size_), index);
}
// The text is parsed again on each call; nothing numeric is cached.
double StringList::GetDouble(int64_t i) const {
  return ParseFloatOrThrow<double>(GetChecked(i), "float64");
}
float StringList::GetFloat(int64_t i) const {
  // Parsed directly as float, so the text "1e39" throws here, although GetDouble accepts it and a
  // DoubleList would give infinity.
  return ParseFloatOrThrow<float>(GetChecked(i), "float32");
}
// Only whole integers parse. A value added with AddDouble(3) is held as "3.000000", which
// GetDouble reads but this call refuses.
int64_t StringList::GetInt(int64_t i) const { return ParseIntOrThrow(GetChecked(i), "int"); }
int64_t StringList::GetLong(int64_t i) const { return ParseIntOrThrow(GetChecked(i), "int64"); }
value::ValuePtr StringList::GetValue(int64_t i) const { return value::NewTextValue(GetChecked(i)); }
void StringList::SetDouble(int64_t i, double v) { SetChecked(i) = Fixed6(v); }
void StringList::SetFloat(int64_t i, float v) { SetChecked(i) = Fixed6(v); }
void StringList::SetInt(int64_t i, int64_t v) { SetChecked(i) = fmt::format("{}", v); }

}  // namespace vondle::list
