// Lenient conversion of any value to a number or a text. Never fails: an
// absent value, a text that is not a number, or a value of a kind with no
// number gives 0 (or the empty text).
//
// "Any value" is any C++ argument: every integer and floating-point kind
// (bool included), texts (std::string, std::string_view, const char*),
// std::optional and raw or smart pointers (empty or null means absent, else
// the pointee is converted), and for CString anything with a ToString()
// member or a {fmt} formatter. Floating to integer conversions saturate at
// the target's range, NaN giving 0. Texts convert their 64-bit value to a
// 32-bit one by keeping its low 32 bits, as integers of wider kinds do.
// All functions are pure and thread-safe.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace vondle::castutil {

// A float or double saturated into the range of integer type I; NaN gives 0.
template <std::integral I, std::floating_point F>
I SaturateCast(F v) noexcept {
  if (std::isnan(v)) return 0;
  // max() + 1 is a power of two and exact in every floating type.
  constexpr F hi = static_cast<F>(static_cast<long double>(std::numeric_limits<I>::max()) + 1.0L);
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

// Text parsers used by the conversions: 0 when the text is not a number.
int64_t ParseLong(std::string_view text) noexcept;
float ParseFloat(std::string_view text) noexcept;
// Fixed-point text with exactly seven digits after the point.
std::string FormatDouble(double v);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept Pointer = std::is_pointer_v<T> && !Text<T>;

template <typename T>
concept SmartPointer = requires(const T& p) {
  typename T::element_type;
  {static_cast<bool>(p)};
  *p;
};

template <typename T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

template <typename T>
concept Unwrappable = IsOptional<T>::value || Pointer<T> || SmartPointer<T>;

template <typename T, typename Fn, typename R>
R Unwrap(const T& v, Fn fn, R absent) {
  if (!v) return absent;
  return fn(*v);
}

}  // namespace detail

template <typename T>
int64_t CLong(const T& v) noexcept {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (detail::Text<T>) {
    return ParseLong(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);  // uint64_t above INT64_MAX keeps its bits
  } else if constexpr (std::is_floating_point_v<T>) {
    return SaturateCast<int64_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (detail::Unwrappable<T>) {
    return detail::Unwrap(
        v, [](const auto& x) { return CLong(x); }, int64_t{0});
  } else {
    return 0;
  }
}

template <typename T>
int32_t CInt(const T& v) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return SaturateCast<int32_t>(v);
  } else if constexpr (detail::Unwrappable<T> && !std::is_same_v<T, std::nullptr_t>) {
    return detail::Unwrap(
        v, [](const auto& x) { return CInt(x); }, int32_t{0});
  } else {
    // The low 32 bits, as a two's-complement narrowing keeps them.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(CLong(v))));
  }
}

template <typename T>
float CFloat(const T& v) noexcept {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (detail::Text<T>) {
    return ParseFloat(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1.0f : 0.0f;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Beyond the single range the nearest single is the infinity.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
      return std::signbit(v) ? -std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<float>(v);
  } else if constexpr (detail::Unwrappable<T>) {
    return detail::Unwrap(
        v, [](const auto& x) { return CFloat(x); }, 0.0f);
  } else {
    return 0;
  }
}

template <typename T>
std::string CString(const T& v) {
  try {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return {};
    } else if constexpr (detail::Text<T>) {
      if constexpr (std::is_pointer_v<T>) {
        if (v == nullptr) return {};
      }
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      return FormatDouble(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return fmt::format("{}", v);
    } else if constexpr (detail::Unwrappable<T>) {
      return detail::Unwrap(
          v, [](const auto& x) { return CString(x); }, std::string());
    } else if constexpr (detail::HasToString<T>) {
      return std::string(v.ToString());
    } else if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", v);
    } else {
      return {};
    }
  } catch (...) {
    return {};
  }
}

}  // namespace vondle::castutil
