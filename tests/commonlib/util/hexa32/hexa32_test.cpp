/*
 * Checks the conversion of int64_t values to short text and back. The writer gives 0 to 9 as plain
 * decimal, larger values in base 32 after x, and negative ones as their magnitude after z. The
 * reader accepts more than the writer produces and answers 0 for text it refuses.
 */
#include "commonlib/util/hexa32/hexa32.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace vondle::hexa32 {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Hexa32Test, WritesKnownTexts) {
  // 100 is 3 * 32 + 4, hence x34. The magnitude of kMin, 8 * 32^12, does not fit in int64_t, so a
  // plain negation would overflow.
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {100, "x34"},
      {-1, "z1"},
      {-10, "za"},
      {-9, "z9"},
      {kMax, "x7vvvvvvvvvvvv"},
      {kMin, "z8000000000000"},
      {kMin + 1, "z7vvvvvvvvvvvv"},
      {1024, "x100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString32(c.n), c.text) << c.n;
    EXPECT_EQ(ToLong32(c.text), c.n) << c.text;
  }
}

TEST(Hexa32Test, ReadsLeniently) {
  const struct {
    const char* text;
    int64_t n;
  } cases[] = {
      {"", 0},
      {"xA", 10},
      {"xV", 31},
      {"xz", 35},  // letters past v still count
      {"xZ", 35},
      {"x", 0},
      {"z", 0},
      {"x1-", 32},  // other characters count 0
      {"12", 12},
      {"-12", -12},
      {"+12", 12},
      {"12q", 0},
      {"q", 0},
      {"X10", 0},  // only a lower-case x or z marks base 32
      {"-", 0},
      {"+-1", 0},
      {"x8000000000000", 0},  // beyond the 64-bit range
      {"z8000000000001", 0},
      {"z08000000000000", 0},
      {"xvvvvvvvvvvvvvvvvvvvv", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLong32(c.text), c.n) << c.text;
}

TEST(Hexa32Test, RoundTripsRandomValues) {
  std::mt19937_64 gen(9);
  for (int i = 0; i < 10000; ++i) {
    // The random shift varies the magnitude, so short texts get tested too; a shift of 63 leaves 0
    // or -1.
    const int64_t n = static_cast<int64_t>(gen()) >> (gen() % 64);
    ASSERT_EQ(ToLong32(ToString32(n)), n) << n;
  }
}

}  // namespace
}  // namespace vondle::hexa32
