/*
 * Renders floating-point numbers and strings by appending to the caller's string, and narrows
 * doubles to int64. The text forms spell out NaN and the infinities, while the JSON forms write
 * null, as JSON has no such numbers. JSON strings are walked byte by byte, with each non-ASCII
 * byte checked by Utf8Length so that malformed input cannot reach the output.
 */
#include "commonlib/lang/value/value_format.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vondle::value {
namespace {

// True means v has been written and the caller must stop; fmt would otherwise use its own
// spellings, such as "inf".
bool AppendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// F stays float for floats: 0.1f gives 0.1, whereas widened to double first it would give
// 0.10000000149011612.
template <typename F>
void AppendShortestFixed(std::string& out, F v) {
  // The longest shortest-fixed double (the smallest subnormal) needs 343
  // characters.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] does not start
// one (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // lo and hi narrow the second byte only: the raised lo rejects overlong forms, the lowered hi
    // rejects surrogates here and code points past U+10FFFF below.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint32_t l = k == 1 ? lo : 0x80;
    const uint32_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return n;
}

}  // namespace

// Rounding works on the exact binary value: 1.005 with prec 2 gives "1.00", since the stored
// double lies just below 1.005.
void AppendFixed(std::string& out, double v, int prec) {
  if (AppendNonFinite(out, v)) return;
  fmt::format_to(std::back_inserter(out), "{:.{}f}", v, prec);
}

std::string FormatFixed(double v, int prec) {
  std::string s;
  AppendFixed(s, v, prec);
  return s;
}

// 1e20 comes out as "1e+20" here, but as 1 followed by twenty zeros from AppendJsonNumber.
void AppendShortest(std::string& out, double v) {
  if (AppendNonFinite(out, v)) return;
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  AppendShortestFixed(out, v);
}

void AppendJsonNumber(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  AppendShortestFixed(out, v);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one is examined afresh: E2 82 41 gives two
      // replacement characters and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

int64_t SaturatingToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Both bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined behaviour.
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace vondle::value
