// Text helpers shared by the whole agent: splitting, trimming, truncation,
// lenient integer parsing and an indenting text builder.
//
// Every function here is pure and may be called from any thread; none raises
// a fault for any input (a text that is not a number parses as 0). Results
// that are texts are returned as owned strings, so they never dangle; the
// *View variants return slices of their argument for hot paths and are valid
// only while the argument lives.
//
// Letter case: the case-insensitive searches (Substring, ToPair, InArray)
// fold ASCII letters only, so every offset found in the folded text is an
// offset into the original bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "commonlib/util/stringutil/hash_code.h"

namespace vondle::stringutil {

// The pieces of `src` separated by any of the characters (UTF-8 code points)
// of `delim`, empty pieces dropped. An empty `src` or `delim` gives a
// one-element array holding `src`. A byte that does not begin a valid UTF-8
// character is one character (U+FFFD).
std::vector<std::string> Tokenizer(std::string_view src, std::string_view delim);

// Every piece between occurrences of `sep`, empty pieces kept: n separators
// give n + 1 pieces. An empty `sep` gives the whole text as one piece.
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// `text` without leading and trailing Unicode white space.
std::string TrimEmpty(std::string_view text);
std::string_view TrimEmptyView(std::string_view text) noexcept;

// The first `n` bytes when the text is longer, else the text; a negative
// length counts as 0. The cut may fall inside a multi-byte character.
std::string Truncate(std::string_view text, int64_t n);

// The longest run of whole characters from the start of `str` whose UTF-8
// form fits in `sz` bytes. A byte that does not begin a valid character is
// written as U+FFFD (3 bytes) and counts against the limit like any other.
// The result is never longer than `sz` bytes (nothing for sz <= 0).
std::string TruncateRune(std::string_view str, int64_t sz);

// The text of `s` between the first occurrence of `from` and the next
// occurrence of `to` after it (or the end of `s` when `to` is empty or not
// found), trimmed of white space. Both searches ignore ASCII letter case. An
// empty `from` matches at 0; a `from` that does not occur gives "".
std::string Substring(std::string_view s, std::string_view from, std::string_view to);

// Splits `s` at the first occurrence of `sep` (ASCII case ignored) into a
// trimmed key and value; without the separator, two empty texts.
std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep);

// The text after the last occurrence of `sep`, or the whole text when it
// holds none (or `sep` is empty).
std::string CutLastString(std::string_view text, std::string_view sep);

// Whether some element of `list` equals `str` once both are trimmed of white
// space and ASCII letter case is ignored.
bool InArray(std::string_view str, std::span<const std::string> list) noexcept;
bool InArray(std::string_view str, std::span<const std::string_view> list) noexcept;
bool InArray(std::string_view str, std::initializer_list<std::string_view> list) noexcept;

// The decimal texts of the elements joined by `sep`.
std::string ArrayInt16ToString(std::span<const int16_t> a, std::string_view sep);

// The decimal number held by the whole text (an optional + or - sign, then
// ASCII digits, nothing else) when it fits the type; otherwise 0.
int32_t ParseInt32(std::string_view text) noexcept;
int64_t ParseInt64(std::string_view text) noexcept;

// Parses like ParseInt64 but reports whether the text was a number at all.
bool TryParseInt64(std::string_view text, int64_t& out) noexcept;

// Empty text for 0, else the decimal text.
std::string ParseStringZeroToEmpty(int64_t v);

// ASCII case-insensitive search of `needle` in `hay` from byte `pos`;
// npos when absent. An empty needle matches at `pos` (when pos <= size).
size_t FindIgnoreCase(std::string_view hay, std::string_view needle, size_t pos = 0) noexcept;

// Whether the two texts are equal when ASCII letter case is ignored.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// A growing text buffer that prefixes each appended piece with as many tabs
// as its indent count. Not synchronised: one owner at a time.
class StringBuffer {
 public:
  StringBuffer() = default;

  StringBuffer& Append(std::string_view text) {
    if (indent_ > 0) buf_.append(static_cast<size_t>(indent_), '\t');
    buf_.append(text);
    return *this;
  }

  // Appends text formatted printf-style. `format` must be the caller's own
  // constant: never pass outside text as the format.
  template <typename... Args>
  StringBuffer& AppendFormat(std::string_view format, const Args&... args) {
    return Append(fmt::sprintf(format, args...));
  }

  StringBuffer& AppendLine(std::string_view text) {
    Append(text);
    buf_.push_back('\n');
    return *this;
  }

  const std::string& ToString() const noexcept { return buf_; }

  void Clear() noexcept {
    buf_.clear();
    indent_ = 0;
  }

  int Indent() const noexcept { return indent_; }
  void SetIndent(int indent) noexcept { indent_ = indent < 0 ? 0 : indent; }

 private:
  std::string buf_;
  int indent_ = 0;
};

inline StringBuffer NewStringBuffer() { return StringBuffer(); }

}  // namespace vondle::stringutil
