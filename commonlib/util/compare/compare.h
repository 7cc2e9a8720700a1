// Three-way comparison and equality of numbers, texts and arrays: the order
// behind every value's CompareTo and Equals.
//
// Each CompareTo... returns a negative number, 0 or a positive number and is
// a strict weak order, so it can drive std::sort. Floating-point numbers
// order NaN after every number (all NaNs equal to one another) and -0.0
// equal to 0.0. Arrays compare element by element, then by the difference of
// their lengths; an absent array (a null pointer) sorts before an empty one.
// All functions are pure and thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::compare {

inline int CompareToInt(int32_t a, int32_t b) noexcept { return a == b ? 0 : (a > b ? 1 : -1); }
inline int CompareToLong(int64_t a, int64_t b) noexcept { return a == b ? 0 : (a > b ? 1 : -1); }

template <typename F>
inline int CompareFloating(F a, F b) noexcept {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  // At least one NaN: NaN sorts last.
  const bool na = std::isnan(a), nb = std::isnan(b);
  return na == nb ? 0 : (na ? 1 : -1);
}

inline int CompareToFloat(float a, float b) noexcept { return CompareFloating(a, b); }
inline int CompareToDouble(double a, double b) noexcept { return CompareFloating(a, b); }

// Byte-wise order of unsigned bytes; a prefix sorts first. -1, 0 or 1.
inline int CompareToString(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c == 0 ? 0 : (c > 0 ? 1 : -1);
}

namespace detail {

inline int LengthDiff(size_t l, size_t r) noexcept {
  const int64_t d = static_cast<int64_t>(l) - static_cast<int64_t>(r);
  if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

template <typename T, typename Cmp>
int CompareArrays(std::span<const T> l, std::span<const T> r, Cmp cmp) noexcept {
  const size_t n = l.size() < r.size() ? l.size() : r.size();
  for (size_t i = 0; i < n; ++i) {
    const int c = cmp(l[i], r[i]);
    if (c != 0) return c;
  }
  return LengthDiff(l.size(), r.size());
}

template <typename T>
int Presence(const T* l, const T* r) noexcept {
  return l == nullptr ? (r == nullptr ? 0 : -1) : 1;
}

inline int Sign(uint8_t a, uint8_t b) noexcept { return a == b ? 0 : (a > b ? 1 : -1); }

}  // namespace detail

// Arrays that are present (spans are never absent).
inline int CompareToBytes(std::span<const uint8_t> l, std::span<const uint8_t> r) noexcept {
  return detail::CompareArrays(l, r, detail::Sign);
}
inline int CompareToInts(std::span<const int32_t> l, std::span<const int32_t> r) noexcept {
  return detail::CompareArrays(l, r, CompareToInt);
}
inline int CompareToLongs(std::span<const int64_t> l, std::span<const int64_t> r) noexcept {
  return detail::CompareArrays(l, r, CompareToLong);
}
inline int CompareToFloats(std::span<const float> l, std::span<const float> r) noexcept {
  return detail::CompareArrays(l, r, CompareToFloat);
}
// Element results are CompareToString's -1, 0 or 1, returned as they are.
inline int CompareToStrings(std::span<const std::string> l,
                            std::span<const std::string> r) noexcept {
  return detail::CompareArrays(
      l, r, [](const std::string& a, const std::string& b) { return CompareToString(a, b); });
}

// Arrays that may be absent (null).
inline int CompareToBytes(const std::vector<uint8_t>* l, const std::vector<uint8_t>* r) noexcept {
  return (l && r) ? CompareToBytes(std::span<const uint8_t>(*l), std::span<const uint8_t>(*r))
                  : detail::Presence(l, r);
}
inline int CompareToInts(const std::vector<int32_t>* l, const std::vector<int32_t>* r) noexcept {
  return (l && r) ? CompareToInts(std::span<const int32_t>(*l), std::span<const int32_t>(*r))
                  : detail::Presence(l, r);
}
inline int CompareToLongs(const std::vector<int64_t>* l, const std::vector<int64_t>* r) noexcept {
  return (l && r) ? CompareToLongs(std::span<const int64_t>(*l), std::span<const int64_t>(*r))
                  : detail::Presence(l, r);
}
inline int CompareToFloats(const std::vector<float>* l, const std::vector<float>* r) noexcept {
  return (l && r) ? CompareToFloats(std::span<const float>(*l), std::span<const float>(*r))
                  : detail::Presence(l, r);
}
inline int CompareToStrings(const std::vector<std::string>* l,
                            const std::vector<std::string>* r) noexcept {
  return (l && r)
             ? CompareToStrings(std::span<const std::string>(*l), std::span<const std::string>(*r))
             : detail::Presence(l, r);
}

// Whether the matching CompareTo... gives 0.
template <typename A>
inline bool EqualBytes(const A& l, const A& r) noexcept {
  return CompareToBytes(l, r) == 0;
}
template <typename A>
inline bool EqualInts(const A& l, const A& r) noexcept {
  return CompareToInts(l, r) == 0;
}
template <typename A>
inline bool EqualLongs(const A& l, const A& r) noexcept {
  return CompareToLongs(l, r) == 0;
}
template <typename A>
inline bool EqualFloats(const A& l, const A& r) noexcept {
  return CompareToFloats(l, r) == 0;
}
template <typename A>
inline bool EqualStrings(const A& l, const A& r) noexcept {
  return CompareToStrings(l, r) == 0;
}

}  // namespace vondle::compare
