/*
 * Pins the formatter and the joiner to the output of Go's fmt, mostly by comparing one call with
 * one literal text. The verb tests cover well-formed calls, and the float table covers the choice
 * between plain and exponent notation. Mistaken calls must yield a marker inside the text instead
 * of failing, so a bad log line still comes out.
 */
#include "commonlib/util/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vondle::gofmt {
namespace {

// Stands for a user type that prints through its ToString member. The joiner does not count it as
// a text, so two in a row get a blank.
struct Named {
  std::string ToString() const { return "named"; }
};

TEST(GoFormat, VerbsOfTheLogTexts) {
  // Expected texts are what Go's fmt prints for the same calls.
  EXPECT_EQ(Sprintf("ver %s, buildno %s\n", "1.2.3", "77"), "ver 1.2.3, buildno 77\n");
  EXPECT_EQ(Sprintf("invalid command %s", "jump"), "invalid command jump");
  EXPECT_EQ(Sprintf("%s service failed: %v", "Vondle .Net", std::runtime_error("boom")),
            "Vondle .Net service failed: boom");
  EXPECT_EQ(Sprintf("textQueue=%d", 512), "textQueue=512");
  EXPECT_EQ(Sprintf("%08x", 0xBEEF), "0000beef");
  EXPECT_EQ(Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff");
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%b %o", 5, 8), "101 10");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  // 2.5 lies exactly between 2 and 3 and rounds to the even digit.
  EXPECT_EQ(Sprintf("%f %.2f %.0f", 1.5, 3.14159, 2.5), "1.500000 3.14 2");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // The width of 5 includes the sign, and the zeros go after it: -42 becomes -0042.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
  EXPECT_EQ(Sprintf("%w", std::runtime_error("x")), "x");
  EXPECT_EQ(Sprintf("%v %s", Named{}, Named{}), "named named");
  EXPECT_EQ(Sprintf("%d", static_cast<uint64_t>(18446744073709551615ULL)),
            "18446744073709551615");
  // The magnitude 9223372036854775808 does not fit in int64_t, so negating the value before
  // printing would overflow.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%x", std::string_view("\x01\xff")), "01ff");
}

// %v uses the fewest digits that identify the value and changes to an exponent from 1e6 upwards
// and below 0.0001 in these rows.
TEST(GoFormat, FloatsAsGoPrintsThem) {
  struct Row {
    double v;
    const char* want;
  } rows[] = {
      {0.1, "0.1"},          {100000, "100000"},     {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},        {0, "0"},
  };
  for (const auto& r : rows) EXPECT_EQ(Sprintf("%v", r.v), r.want) << r.v;
  // A float must keep its own precision: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%v %v %v", std::nan(""), INFINITY, -INFINITY), "NaN +Inf -Inf");
}

TEST(GoFormat, WrongArgumentsAreShownNotFatal) {
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%s", nullptr), "%!s(<nil>)");
  // An enormous width in a format typo is capped rather than allocated.
  EXPECT_LE(Sprintf("%999999999d", 1).size(), size_t{1} << 21);
}

TEST(GoJoin, BlankOnlyBetweenTwoValuesThatAreNotTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint("count=", 5), "count=5");
  EXPECT_EQ(Sprint(5, "x"), "5x");
  // Boundary by boundary: 1|2 gets a blank, 2|x and x|3 none, 3|4 a blank.
  EXPECT_EQ(Sprint(1, 2, "x", 3, 4), "1 2x3 4");
  EXPECT_EQ(Sprint(true, 1.5), "true 1.5");
  EXPECT_EQ(Sprint("err:", std::runtime_error("bad")), "err:bad");
  EXPECT_EQ(Sprint(Named{}, Named{}), "named named");
  EXPECT_EQ(Sprint(), "");
}

TEST(GoFormat, OutsideTextIsNeverAFormat) {
  // A text holding verbs, given as an argument, comes out as written.
  EXPECT_EQ(Sprintf("%s", "%d%s%n"), "%d%s%n");
  EXPECT_EQ(Sprint("%d", "%x"), "%d%x");
}

}  // namespace
}  // namespace vondle::gofmt
