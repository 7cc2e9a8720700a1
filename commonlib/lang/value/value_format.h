// Text and JSON formatting shared by the value renderings (internal to the
// value package and its close users: typed lists format with it too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::value {

// Fixed-point with `prec` digits after the point, correctly rounded; NaN
// gives "NaN" and the infinities "+Inf" and "-Inf".
void AppendFixed(std::string& out, double v, int prec);
std::string FormatFixed(double v, int prec);
// Shortest decimal form that reads back to v (exponent form for very large
// or small magnitudes), NaN and infinities as in AppendFixed.
void AppendShortest(std::string& out, double v);
// JSON number: the shortest fixed-point form that reads back to the same
// double (or float), never an exponent; NaN and infinities give null.
void AppendJsonNumber(std::string& out, double v);
void AppendJsonNumber(std::string& out, float v);
// A JSON string: tab, line feed, carriage return, quote and backslash
// escaped with a backslash, other control characters as \u00XX, bytes that
// do not start a valid UTF-8 sequence as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Integer conversions of floating values: truncated toward zero, saturated
// at the int64 range, NaN gives 0.
int64_t SaturatingToInt64(double v);

}  // namespace vondle::value
