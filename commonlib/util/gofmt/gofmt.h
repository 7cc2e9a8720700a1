// Printf-style formatting with the verbs the agent's log texts are written
// in (%v %s %d %x %X %o %b %t %f %e %g %q %c %p %w %%, with the flags
// "-+# 0", a width and a precision), and the joining rule of its Println
// lines (Sprint: a blank only between two neighbouring values that are not
// texts).
//
// The format is always the caller's own literal text. Outside text (a file
// name, a datagram field, a server message) goes in as an argument, never as
// the format, so it cannot inject verbs.
//
// Arguments are wrapped in Arg, a small view: texts are referenced, not
// copied, so an Arg must not outlive the call it is built for. Types with a
// `ToString()` member (values, packs, URLs) and exceptions are rendered once
// when the Arg is made.
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace vondle::gofmt {

class Arg;

template <class T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

class Arg {
 public:
  // kText is a text value (Go's string kind); kObject is anything rendered by
  // its ToString(), which Sprint separates by blanks as Go does a Stringer.
  enum class Kind : uint8_t {
    kNil, kBool, kInt, kUint, kFloat, kText, kError, kPointer, kList, kObject
  };

  Arg() noexcept : kind_(Kind::kNil) {}
  Arg(std::nullptr_t) noexcept : kind_(Kind::kNil) {}
  Arg(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
  Arg(char c) noexcept : kind_(Kind::kInt) { u_.i = static_cast<int64_t>(c); }

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Arg(T v) noexcept : kind_(Kind::kInt) {
    u_.i = static_cast<int64_t>(v);
  }
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) noexcept : kind_(Kind::kUint) {
    u_.u = static_cast<uint64_t>(v);
  }
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) noexcept : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Arg(T v) noexcept : kind_(Kind::kFloat), single_(sizeof(T) == 4) {
    u_.f = static_cast<double>(v);
  }

  Arg(const char* s) noexcept : kind_(s ? Kind::kText : Kind::kNil), text_(s ? s : "") {}
  Arg(char* s) noexcept : Arg(static_cast<const char*>(s)) {}
  Arg(std::string_view s) noexcept : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) noexcept : kind_(Kind::kText), text_(s) {}

  Arg(const std::exception& e) : kind_(Kind::kError), owns_(true), owned_(e.what()) {}
  Arg(const std::error_code& e) : kind_(Kind::kError), owns_(true), owned_(e.message()) {}
  Arg(const std::exception_ptr& e);

  template <class T>
    requires HasToString<T>
  Arg(const T& v) : kind_(Kind::kObject), owns_(true), owned_(v.ToString()) {}
  template <class T>
  Arg(const std::shared_ptr<T>& p) : Arg(Deref(p.get())) {}
  template <class T>
  Arg(const std::unique_ptr<T>& p) : Arg(Deref(p.get())) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}

  // Go's %v of a slice: "[a b c]".
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::kList), owns_(true) {
    std::vector<Arg> items;
    items.reserve(v.size());
    for (const auto& e : v) items.emplace_back(e);
    owned_ = RenderList(items);
  }

  template <class T>
    requires(!HasToString<T> && !std::is_same_v<std::remove_cv_t<T>, char>)
  Arg(const T* p) noexcept : kind_(p ? Kind::kPointer : Kind::kNil) {
    u_.u = reinterpret_cast<uintptr_t>(p);
  }

  Arg(const Arg&) = default;
  Arg(Arg&&) noexcept = default;
  Arg& operator=(const Arg&) = delete;

  Kind kind() const noexcept { return kind_; }
  bool IsText() const noexcept { return kind_ == Kind::kText; }
  bool single() const noexcept { return single_; }
  int64_t i() const noexcept { return u_.i; }
  uint64_t u() const noexcept { return u_.u; }
  double f() const noexcept { return u_.f; }
  bool b() const noexcept { return u_.b; }
  std::string_view text() const noexcept { return owns_ ? std::string_view(owned_) : text_; }

  // Go's type name, for the "%!verb(type=value)" fault forms.
  std::string_view TypeName() const noexcept;

 private:
  template <class T>
  static Arg Deref(const T* p) {
    if (p == nullptr) return Arg();
    if constexpr (HasToString<T>) {
      return Arg(*p);
    } else {
      return Arg(static_cast<const void*>(p));
    }
  }
  static std::string RenderList(const std::vector<Arg>& items);

  Kind kind_;
  bool single_ = false;
  bool owns_ = false;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{};
  std::string owned_;
  std::string_view text_;
};

// Appends the formatted text to out.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);
// Appends the values joined as Sprint joins them.
void AppendJoined(std::string& out, std::span<const Arg> args);

inline std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  AppendFormat(out, format, args);
  return out;
}
inline std::string Join(std::span<const Arg> args) {
  std::string out;
  AppendJoined(out, args);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg arr[] = {Arg(args)...};
    return Format(format, std::span<const Arg>(arr, sizeof...(A)));
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg arr[] = {Arg(args)...};
    return Join(std::span<const Arg>(arr, sizeof...(A)));
  }
}

}  // namespace vondle::gofmt
