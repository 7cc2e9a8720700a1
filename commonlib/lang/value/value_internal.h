// Helpers shared by the value sources; not part of the package's interface.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_budget.h"
#include "commonlib/lang/value/value.h"

namespace vondle::value::internal {

// Counts the nesting of container reads on this thread; construction past
// kMaxValueNesting raises io::DecodeError.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Raises io::DecodeError when count is negative or when a buffer reader has
// fewer than count * min_size bytes left. Returns count.
int64_t CheckCount(io::DataInputX& in, int64_t count, int64_t min_size);

// How many elements to reserve for a checked count: all of them for a
// buffer reader (the bytes are there), a bounded start for a connection
// reader, whose count nothing has vouched for.
inline size_t ReserveFor(const io::DataInputX& in, int64_t count) {
  const int64_t cap = in.IsConnection() ? 1024 : count;
  return static_cast<size_t>(count < cap ? count : cap);
}

// Reserves room for a checked count, charging the decode for it.
template <typename Vec>
void ReserveCharged(const io::DataInputX& in, Vec& v, int64_t count) {
  const size_t n = ReserveFor(in, count);
  io::DecodeBudget::Charge(io::ArrayHeap<typename Vec::value_type>(n));
  v.reserve(n);
}

// Appends, charging the decode for the new block when the array must grow
// (only a connection reader's arrays outgrow their reserved room).
template <typename Vec, typename T>
void PushCharged(Vec& v, T&& x) {
  if (v.size() == v.capacity()) {
    io::DecodeBudget::Charge(io::ArrayHeap<typename Vec::value_type>(2 * v.capacity() + 1));
  }
  v.push_back(std::forward<T>(x));
}

// This code minus the other's, modulo 256 (1 to 255 for different codes).
inline int CodeDiff(const Value& a, const Value& b) {
  return static_cast<uint8_t>(a.GetValueType() - b.GetValueType());
}

// A size difference as an int.
inline int ClampDiff(int64_t d) {
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

// Element by element: 1 at the first greater element of l, -1 at the first
// smaller one (elements neither greater nor smaller, NaN included, count as
// equal); then l's length minus r's.
template <typename T>
int CompareArrays(std::span<const T> l, std::span<const T> r) {
  const size_t n = l.size() < r.size() ? l.size() : r.size();
  for (size_t i = 0; i < n; ++i) {
    if (l[i] > r[i]) return 1;
    if (l[i] < r[i]) return -1;
  }
  return ClampDiff(static_cast<int64_t>(l.size()) - static_cast<int64_t>(r.size()));
}

// Two map tables of one kind, entry by entry in the walk order of a: the size
// difference first, then 1 for a key that b lacks, else the first non-zero
// comparison of the values under one key.
template <typename Table>
int CompareTables(const Table& a, const Table& b) {
  if (a.Size() != b.Size()) return ClampDiff(a.Size() - b.Size());
  auto walk = a.Entries();
  while (walk->HasMoreElements()) {
    auto node = walk->NextElement();
    if (!node) break;
    ValuePtr bv = b.Get(node->GetKey());
    if (!bv) return 1;
    const int c = node->GetValue()->CompareTo(bv.get());
    if (c != 0) return c;
  }
  return 0;
}

// Same size, and every key of a holds an equal value in b.
template <typename Table>
bool TablesEqual(const Table& a, const Table& b) {
  if (a.Size() != b.Size()) return false;
  auto walk = a.Entries();
  while (walk->HasMoreElements()) {
    auto node = walk->NextElement();
    if (!node) break;
    ValuePtr bv = b.Get(node->GetKey());
    if (!bv || !node->GetValue()->Equals(bv.get())) return false;
  }
  return true;
}

// Byte-wise (unsigned) order, a prefix first: -1, 0 or 1.
inline int CompareText(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace vondle::value::internal
