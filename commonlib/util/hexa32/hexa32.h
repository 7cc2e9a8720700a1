// The signed base-32 text in which the agent writes 64-bit numbers inside
// identifier texts: 0 to 9 as one decimal digit, larger numbers as "x" and
// base-32 digits (0-9, a-v), negative numbers as "z" and the digits of the
// magnitude.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::hexa32 {

inline constexpr char PLUS = 'x';   // 120
inline constexpr char MINUS = 'z';  // 122

// The smallest integer has no positive counterpart; it is written as the
// digits of 2^63, "z8000000000000".
std::string ToString32(int64_t n);

// Reads what ToString32 writes. Base-32 digits past "x" or "z" count 0-9,
// a-z and A-Z as 0 to 35 and any other character as 0; a value beyond
// 2^63 - 1 gives 0 ("z8000000000000" gives the smallest integer). Any other
// text is read as a decimal integer (optional sign, the whole text, 64-bit
// range), or gives 0. Never fails.
int64_t ToLong32(std::string_view s);

}  // namespace vondle::hexa32
