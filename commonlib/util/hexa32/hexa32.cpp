/*
 * Converts 64-bit integers to identifier text and back, with the first character choosing the
 * form. Both readers gather digits in an unsigned number and test the range before each step, so a
 * value that is too large becomes 0 instead of wrapping.
 */
#include "commonlib/util/hexa32/hexa32.h"

#include <cstdint>
#include <limits>

namespace vondle::hexa32 {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kMinText = "z8000000000000";
constexpr uint64_t kMaxValue = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

void AppendBase32(std::string& out, uint64_t v) {
  char buf[13];  // 64 bits are at most 13 base-32 digits
  int n = 0;
  // Digits come out lowest first and are then appended in reverse: 100 is 3 * 32 + 4, so
  // ToString32 gives "x34".
  do {
    buf[n++] = kDigits[v & 31];
    v >>= 5;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

uint32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
  return 0;
}

// The rest read in base 32; 0 for a value beyond 2^63 - 1 or an empty rest.
int64_t ReadBase32(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = DigitValue(c);
    if (v > (kMaxValue - d) / 32) return 0;
    v = v * 32 + d;
  }
  return static_cast<int64_t>(v);
}

int64_t ReadDecimal(std::string_view s) {
  bool negative = false;
  // Needs a non-empty text, which ToLong32 ensures; a sign alone leaves nothing and gives 0.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // The negative side reaches one further, so "-9223372036854775808" can be read; negating 2^63 in
  // unsigned arithmetic then yields the minimum.
  const uint64_t bound = negative ? kMaxValue + 1 : kMaxValue;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (bound - d) / 10) return 0;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string ToString32(int64_t n) {
  std::string out;
  if (n < 0) {
    out += MINUS;
    // 0 - n in unsigned arithmetic is the magnitude, also for the minimum.
    AppendBase32(out, 0 - static_cast<uint64_t>(n));
  } else if (n < 10) {
    out += static_cast<char>('0' + n);
  } else {
    out += PLUS;
    AppendBase32(out, static_cast<uint64_t>(n));
  }
  return out;
}

int64_t ToLong32(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == PLUS) return ReadBase32(s.substr(1));
  if (s[0] == MINUS) {
    // Must come before ReadBase32, which would turn 2^63 into 0.
    if (s == kMinText) return std::numeric_limits<int64_t>::min();
    return -ReadBase32(s.substr(1));
  }
  return ReadDecimal(s);
}

}  // namespace vondle::hexa32
