// Minimal UTF-8 decoding for the text helpers.
//
// DecodeRune follows the usual strict rules: overlong forms, surrogates and
// values above U+10FFFF are invalid, and an invalid or truncated sequence
// decodes as U+FFFD with a width of one byte, so a walk always advances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::stringutil {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;   // the code point, kRuneError for an invalid byte
  size_t width;  // bytes consumed, at least 1 for a non-empty input
  bool valid;    // false when the bytes did not form a valid character
};

// REQUIRES: pos < s.size().
inline Rune DecodeRune(std::string_view s, size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1, false};
  }
  if (left < n) return {kRuneError, 1, false};
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kRuneError, 1, false};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kRuneError, 1, false};
  }
  return {cp, n, true};
}

// Decodes the character that ends at byte `end` (exclusive).
// REQUIRES: end > 0 && end <= s.size().
inline Rune DecodeLastRune(std::string_view s, size_t end) noexcept {
  size_t start = end - 1;
  // A character is at most 4 bytes: back up over continuation bytes.
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  if (r.valid && start + r.width == end) return r;
  return {kRuneError, 1, false};
}

// Appends the UTF-8 form of `cp` (a valid scalar value).
inline void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline size_t RuneLen(char32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Unicode white space (the White_Space property): ASCII tab to carriage
// return and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
inline bool IsSpace(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace vondle::stringutil
