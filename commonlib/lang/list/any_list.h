// Typed lists: growable arrays of one element type behind one interface, the
// columns of the general statistics table pack. Every list converts between
// its element type and the other element types on the way in and out.
//
// Wire form (the type code is not part of it): the element count as an Int3,
// then each element (Decimal for the integer lists, float, double, or Text).
// A list longer than an Int3 can count (8388607) raises std::length_error
// from Write before anything is written.
//
// Faults: positions outside the list raise std::out_of_range; texts that do
// not parse raise std::invalid_argument; growth beyond ANYLIST_MAX_SIZE
// raises std::length_error "too big size"; Read raises io::DecodeError on bad
// input (elements appended before the fault stay).
//
// Floating values become integers truncated toward zero and saturated at the
// int64 range, NaN giving 0.
//
// Thread safety: only Sorting and SortingAnyList take the list's mutex (for
// their whole run); every other operation touches the list unlocked, so a
// list is filled, sorted and written by one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/value/value.h"

namespace vondle::list {

inline constexpr uint8_t ANYLIST_INT = 1;
inline constexpr uint8_t ANYLIST_LONG = 2;
inline constexpr uint8_t ANYLIST_FLOAT = 3;
inline constexpr uint8_t ANYLIST_DOUBLE = 4;
inline constexpr uint8_t ANYLIST_STRING = 5;

// No table grows beyond this many slots.
inline constexpr int64_t ANYLIST_MAX_SIZE = 2147483639;

class AnyList {
 public:
  virtual ~AnyList() = default;

  virtual void AddDouble(double v) = 0;
  virtual void AddFloat(float v) = 0;
  virtual void AddInt(int64_t v) = 0;
  virtual void AddLong(int64_t v) = 0;
  virtual void AddString(std::string_view v) = 0;
  // A new list of the same type holding the elements at the given positions,
  // in that order (positions may repeat or be left out).
  virtual std::unique_ptr<AnyList> Filtering(const std::vector<int64_t>& index) const = 0;
  virtual double GetDouble(int64_t i) const = 0;
  virtual float GetFloat(int64_t i) const = 0;
  virtual int64_t GetInt(int64_t i) const = 0;
  virtual int64_t GetLong(int64_t i) const = 0;
  // Always empty, for every list and position.
  virtual std::any GetObject(int64_t i) const = 0;
  virtual std::string GetString(int64_t i) const = 0;
  virtual uint8_t GetType() const = 0;
  virtual value::ValuePtr GetValue(int64_t i) const = 0;
  // Appends the elements read to those held.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDouble(int64_t i, double v) = 0;
  virtual void SetFloat(int64_t i, float v) = 0;
  virtual void SetInt(int64_t i, int64_t v) = 0;
  virtual void SetLong(int64_t i, int64_t v) = 0;
  virtual void SetString(int64_t i, std::string_view v) = 0;
  virtual int64_t Size() const = 0;
  // The positions of the elements in sorted order (ascending when asc); the
  // list is not changed. NaN counts as greater than every number; equal
  // elements keep their relative order.
  virtual std::vector<int64_t> Sorting(bool asc) const = 0;
  // Sorting with a second key: equal elements are ordered by the child's
  // elements at their positions (ascending when child_asc). The child must
  // hold at least as many elements (std::invalid_argument otherwise); it is
  // read without its lock.
  virtual std::vector<int64_t> SortingAnyList(bool asc, const AnyList* child,
                                              bool child_asc) const = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

// -1, 0 or 1: the child's elements at a and b (b and a when ord is false),
// as texts for a text child, otherwise as doubles (NaN greater than every
// number).
int CompareChild(const AnyList& child, bool ord, int64_t a, int64_t b);

// The empty list of a type code; an unknown code gives a StringList.
std::unique_ptr<AnyList> CreateAnyList(uint8_t code);

}  // namespace vondle::list
