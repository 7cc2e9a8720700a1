// The five typed lists. IntList and LongList both hold int64 values and share
// their wire form; they differ in their type code and in the wording of their
// parse faults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/lang/list/any_list.h"

namespace vondle::list {

namespace detail {

// Storage, growth and the list-independent operations; the element
// conversions are the subclass's.
template <typename T>
class ListBase : public AnyList {
 public:
  // Counts the elements, not the slots; a list built with an initial capacity still starts at 0.
  int64_t Size() const override { return size_; }
  // Slots in the table (the capacity).
  int64_t Capacity() const { return static_cast<int64_t>(table_.size()); }

  std::any GetObject(int64_t) const override { return {}; }

  // v may be this list's own elements (AddAll of the list itself): growing
  // the table would free them under the copy, so such a span is copied
  // first.
  void AddAllArray(std::span<const T> v) {
    // The copy is made for an aliasing span even when the table has room. Adding a list [1, 2] to
    // itself gives [1, 2, 1, 2].
    if (AliasesTable(v)) {
      const std::vector<T> copy(v.begin(), v.end());
      // The copy lies outside the table, so this second call takes the direct path and the
      // recursion ends there.
      AddAllArray(std::span<const T>(copy));
      return;
    }
    // Room for the whole span is made once, so the loop below cannot trigger a growth halfway
    // through.
    Ensure(size_ + static_cast<int64_t>(v.size()));
    for (const T& x : v) table_[static_cast<size_t>(size_++)] = x;
  }
  // The first Size() elements.
  std::vector<T> ToArray() const { return std::vector<T>(table_.begin(), table_.begin() + size_); }
  // Every slot of the table, "[a b c]".
  std::string ToString() const;

  // Returns positions for use with Filtering, which builds the reordered list.
  std::vector<int64_t> Sorting(bool asc) const override;
  std::vector<int64_t> SortingAnyList(bool asc, const AnyList* child,
                                      bool child_asc) const override;
  // Appends through the same growth path as the Add calls, so a list that already holds elements
  // keeps them in front.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  // Direct access. REQUIRES: 0 <= i < Size().
  const T& At(int64_t i) const { return table_[static_cast<size_t>(i)]; }

 protected:
  ListBase() = default;
  // Throws std::length_error for a capacity that is negative or above ANYLIST_MAX_SIZE.
  explicit ListBase(int64_t initial_capa);

  // v is taken by value, so it is a separate object by the time Ensure replaces the table; passing
  // one of this list's own elements therefore works.
  void Append(T v) {
    Ensure(size_ + 1);
    // size_ moves on only after Ensure has succeeded, so a refused growth leaves the count
    // unchanged.
    table_[static_cast<size_t>(size_++)] = std::move(v);
  }
  // Checked element access for the get and set operations.
  const T& GetChecked(int64_t i) const;
  // The reference is valid only until the next growth; the callers assign through it at once.
  T& SetChecked(int64_t i);
  // Makes the table at least min_capacity slots long and does not change size_. It never shrinks
  // the table.
  void Ensure(int64_t min_capacity);
  bool AliasesTable(std::span<const T> v) const {
    // An empty table may have a null data pointer, and an empty span has nothing to lose, so
    // neither needs the comparison.
    if (v.empty() || table_.empty()) return false;
    // The built-in < on pointers into different arrays has no specified result; std::less
    // guarantees a total order.
    const std::less<const T*> before;
    // Testing where the span starts is enough, since a valid span that starts outside the table
    // cannot run into it. The range covers the spare slots as well as the elements.
    return !before(v.data(), table_.data()) && before(v.data(), table_.data() + table_.size());
  }
  // L is the concrete list type, so the subclass picks the result type while the copying stays
  // here. The source list is only read.
  template <typename L>
  std::unique_ptr<AnyList> FilterInto(std::unique_ptr<L> out,
                                      const std::vector<int64_t>& index) const {
    // Each position is checked; a bad one throws, and the half-filled result is released with its
    // unique_ptr.
    for (int64_t i : index) out->Append(GetChecked(i));
    return out;
  }

  // Elements in use: slots 0 to size_ - 1 of table_. It never exceeds table_.size(), and the slots
  // beyond it are room for later appends.
  int64_t size_ = 0;
  // Its size is the list's capacity, which is why growth is handled by Ensure rather than by
  // push_back.
  std::vector<T> table_;
  // Mutable because the sorting calls that lock it are const. Holding a mutex also makes the lists
  // neither copyable nor movable, so they are handed around by pointer.
  mutable std::mutex lock_;
};

}  // namespace detail

namespace detail {

// The element conversions of IntList and LongList.
class Int64ListBase : public ListBase<int64_t> {
 public:
  // Saturates instead of failing: 2.9 is stored as 2, and 1e30 as the int64 maximum.
  void AddDouble(double v) override;
  void AddFloat(float v) override;
  void AddInt(int64_t v) override { Append(v); }
  void AddLong(int64_t v) override { Append(v); }
  void AddString(std::string_view v) override;
  // Exact up to 2^53 in magnitude; beyond that the value is rounded to the nearest double.
  double GetDouble(int64_t i) const override;
  float GetFloat(int64_t i) const override;
  int64_t GetInt(int64_t i) const override { return GetChecked(i); }
  int64_t GetLong(int64_t i) const override { return GetChecked(i); }
  std::string GetString(int64_t i) const override;
  value::ValuePtr GetValue(int64_t i) const override;
  void SetDouble(int64_t i, double v) override;
  void SetFloat(int64_t i, float v) override;
  // Stores the full 64 bits in both subclasses; nothing is cut to 32 bits for an IntList.
  void SetInt(int64_t i, int64_t v) override { SetChecked(i) = v; }
  void SetLong(int64_t i, int64_t v) override { SetChecked(i) = v; }
  void SetString(int64_t i, std::string_view v) override;

 protected:
  // parse_name is the target type that a parse fault names.
  explicit Int64ListBase(const char* parse_name) : parse_name_(parse_name) {}
  Int64ListBase(const char* parse_name, int64_t initial_capa)
      : ListBase(initial_capa), parse_name_(parse_name) {}

 private:
  // Not owned: it must outlive the list. The subclasses pass string literals, which last for the
  // whole program.
  const char* parse_name_;
};

}  // namespace detail

// Despite its name it holds full int64 values; AddInt and AddLong do the same thing here.
class IntList final : public detail::Int64ListBase {
 public:
  IntList() : Int64ListBase("int") {}
  explicit IntList(int64_t initial_capa) : Int64ListBase("int", initial_capa) {}

  std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const override;
  uint8_t GetType() const override { return ANYLIST_INT; }

  // The span ends at other's element count, so its spare slots are not copied. other may be this
  // same list.
  void AddAll(const IntList& other) { AddAllArray(std::span(other.table_.data(), other.size_)); }

 private:
  template <typename>
  friend class detail::ListBase;
};

// Differs from IntList in the code from GetType and in naming "int64" in parse faults. AddAll
// takes only another LongList, so an IntList cannot be passed to it.
class LongList final : public detail::Int64ListBase {
 public:
  LongList() : Int64ListBase("int64") {}
  explicit LongList(int64_t initial_capa) : Int64ListBase("int64", initial_capa) {}

  std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const override;
  uint8_t GetType() const override { return ANYLIST_LONG; }

  void AddAll(const LongList& other) { AddAllArray(std::span(other.table_.data(), other.size_)); }
  void Sort() {}

 private:
  template <typename>
  friend class detail::ListBase;
};

// Single-precision column: integers and doubles are rounded to float on the way in, and the lost
// digits do not come back from GetDouble.
class FloatList final : public detail::ListBase<float> {
 public:
  FloatList() = default;
  explicit FloatList(int64_t initial_capa) : ListBase(initial_capa) {}

  void AddDouble(double v) override;
  void AddFloat(float v) override { Append(v); }
  // Integers above 2^24 in magnitude may be rounded: 16777217 is stored as 16777216.
  void AddInt(int64_t v) override { Append(static_cast<float>(v)); }
  void AddLong(int64_t v) override { Append(static_cast<float>(v)); }
  void AddString(std::string_view v) override;
  std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const override;
  double GetDouble(int64_t i) const override { return GetChecked(i); }
  float GetFloat(int64_t i) const override { return GetChecked(i); }
  int64_t GetInt(int64_t i) const override;
  // Both integer getters share one conversion, so they agree on truncation and saturation: -2.9
  // gives -2 in either.
  int64_t GetLong(int64_t i) const override { return GetInt(i); }
  // Fixed-point, 6 digits after the point.
  std::string GetString(int64_t i) const override;
  uint8_t GetType() const override { return ANYLIST_FLOAT; }
  value::ValuePtr GetValue(int64_t i) const override;
  void SetDouble(int64_t i, double v) override;
  void SetFloat(int64_t i, float v) override { SetChecked(i) = v; }
  void SetInt(int64_t i, int64_t v) override { SetChecked(i) = static_cast<float>(v); }
  void SetLong(int64_t i, int64_t v) override { SetChecked(i) = static_cast<float>(v); }
  void SetString(int64_t i, std::string_view v) override;

  void AddAll(const FloatList& other) { AddAllArray(std::span(other.table_.data(), other.size_)); }
  void Sort() {}

 private:
  template <typename>
  friend class detail::ListBase;
};

// Double-precision column. Only GetFloat narrows; values added as float are widened exactly.
class DoubleList final : public detail::ListBase<double> {
 public:
  DoubleList() = default;
  explicit DoubleList(int64_t initial_capa) : ListBase(initial_capa) {}

  void AddDouble(double v) override { Append(v); }
  // Widening keeps the float's own value, so 0.1f is held as about 0.100000001490116, not as 0.1.
  void AddFloat(float v) override { Append(v); }
  // Integers above 2^53 in magnitude may be rounded: 9007199254740993 is stored as
  // 9007199254740992.
  void AddInt(int64_t v) override { Append(static_cast<double>(v)); }
  void AddLong(int64_t v) override { Append(static_cast<double>(v)); }
  void AddString(std::string_view v) override;
  std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const override;
  double GetDouble(int64_t i) const override { return GetChecked(i); }
  float GetFloat(int64_t i) const override;
  int64_t GetInt(int64_t i) const override;
  int64_t GetLong(int64_t i) const override { return GetInt(i); }
  std::string GetString(int64_t i) const override;
  uint8_t GetType() const override { return ANYLIST_DOUBLE; }
  value::ValuePtr GetValue(int64_t i) const override;
  void SetDouble(int64_t i, double v) override { SetChecked(i) = v; }
  void SetFloat(int64_t i, float v) override { SetChecked(i) = v; }
  void SetInt(int64_t i, int64_t v) override { SetChecked(i) = static_cast<double>(v); }
  void SetLong(int64_t i, int64_t v) override { SetChecked(i) = static_cast<double>(v); }
  void SetString(int64_t i, std::string_view v) override;

  void AddAll(const DoubleList& other) { AddAllArray(std::span(other.table_.data(), other.size_)); }
  void Sort() {}

 private:
  template <typename>
  friend class detail::ListBase;
};

// Keeps each element as text. Numbers are formatted when stored and parsed when read, so the
// numeric getters can throw for an element that GetString returns without trouble.
class StringList final : public detail::ListBase<std::string> {
 public:
  StringList() = default;
  explicit StringList(int64_t initial_capa) : ListBase(initial_capa) {}

  // Fixed-point, 6 digits after the point.
  void AddDouble(double v) override;
  // Formatted after widening to double, with the same six digits as AddDouble.
  void AddFloat(float v) override;
  void AddInt(int64_t v) override;
  void AddLong(int64_t v) override { AddInt(v); }
  void AddString(std::string_view v) override { Append(std::string(v)); }
  std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const override;
  // The element parsed (std::invalid_argument when it does not parse).
  double GetDouble(int64_t i) const override;
  float GetFloat(int64_t i) const override;
  int64_t GetInt(int64_t i) const override;
  // Parses like GetInt and differs only in the target type named by the fault.
  int64_t GetLong(int64_t i) const override;
  std::string GetString(int64_t i) const override { return GetChecked(i); }
  uint8_t GetType() const override { return ANYLIST_STRING; }
  value::ValuePtr GetValue(int64_t i) const override;
  void SetDouble(int64_t i, double v) override;
  void SetFloat(int64_t i, float v) override;
  void SetInt(int64_t i, int64_t v) override;
  void SetLong(int64_t i, int64_t v) override { SetInt(i, v); }
  // Any text is accepted; whether it is a number matters only when a numeric getter is called.
  void SetString(int64_t i, std::string_view v) override { SetChecked(i) = std::string(v); }

  void AddAll(const StringList& other) { AddAllArray(std::span(other.table_.data(), other.size_)); }
  void Sort() {}

 private:
  template <typename>
  friend class detail::ListBase;
};

// Constructors: with a table of initial_capa zeroed slots, or of none.
inline std::unique_ptr<IntList> NewIntList(int64_t initial_capa) {
  // The new list is still empty: with initial_capa 10, Capacity() is 10 but Size() is 0, and
  // GetInt(0) throws until something is added.
  return std::make_unique<IntList>(initial_capa);
}
// Allocates no table; the first append creates one slot, and later ones grow it.
inline std::unique_ptr<IntList> NewIntListDefault() { return std::make_unique<IntList>(); }
inline std::unique_ptr<LongList> NewLongList(int64_t initial_capa) {
  return std::make_unique<LongList>(initial_capa);
}
inline std::unique_ptr<LongList> NewLongListDefault() { return std::make_unique<LongList>(); }
inline std::unique_ptr<FloatList> NewFloatList(int64_t initial_capa) {
  return std::make_unique<FloatList>(initial_capa);
}
inline std::unique_ptr<FloatList> NewFloatListDefault() { return std::make_unique<FloatList>(); }
inline std::unique_ptr<DoubleList> NewDoubleList(int64_t initial_capa) {
  return std::make_unique<DoubleList>(initial_capa);
}
inline std::unique_ptr<DoubleList> NewDoubleListDefault() { return std::make_unique<DoubleList>(); }
inline std::unique_ptr<StringList> NewStringList(int64_t initial_capa) {
  // The spare slots are empty strings, which take up space in the table but are not elements.
  return std::make_unique<StringList>(initial_capa);
}
inline std::unique_ptr<StringList> NewStringListDefault() { return std::make_unique<StringList>(); }

}  // namespace vondle::list
