// What the queues treat as "no item": a null handle or an empty optional.
#pragma once

#include <optional>
#include <type_traits>

namespace vondle::queue {

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// True for a null pointer or handle and an empty optional; values of other
// types are never absent.
template <typename T>
bool IsAbsent(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires {
                         v == nullptr;
                         *v;
                       }) {
    return v == nullptr;
  } else {
    return false;
  }
}

}  // namespace vondle::queue
