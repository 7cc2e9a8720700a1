// Default text form of keys and values in the tables' ToString: numbers in
// decimal, texts unchanged, a null reference as "<nil>", objects through their
// own ToString().
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vondle::hmap {

template <typename T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    fmt::format_to(std::back_inserter(out), "{:f}", v);
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (requires { v.ToString(); }) {
    out += v.ToString();
  } else if constexpr (requires {
                         v == nullptr;
                         *v;
                       }) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      AppendText(out, *v);
    }
  } else if constexpr (requires { v == nullptr; }) {
    out += v == nullptr ? "<nil>" : "<ref>";
  } else {
    out += "<value>";
  }
}

template <typename T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendText(out, *v);
  } else {
    out += "<nil>";
  }
}

}  // namespace vondle::hmap
