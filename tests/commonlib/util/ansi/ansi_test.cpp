/*
 * Checks the colour wrappers with their switch on and off, and the escaping that keeps control
 * bytes from reaching the output raw, apart from tabs, line breaks and the package's own colour
 * sequences.
 */
#include "commonlib/util/ansi/ansi.h"

#include <gtest/gtest.h>

namespace vondle::ansi {
namespace {

TEST(AnsiTest, ColoursWrapWhileTheSwitchIsOn) {
  ASSERT_TRUE(Enabled());  // on from program start
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(Yellow("[f]"), "\x1b[33m[f]\x1b[0m");
  EXPECT_EQ(Green(""), "\x1b[32m\x1b[0m");
  SetEnabled(false);
  EXPECT_EQ(Red("x"), "x");
  EXPECT_EQ(Yellow("y"), "y");
  EXPECT_EQ(Green("z"), "z");
  // The switch is shared by the whole program, so it is put back for tests that run later.
  SetEnabled(true);
}

TEST(AnsiTest, EscapedTextStaysOnItsLine) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\nb", "a\n\tb"},
      {"\n", "\n\t"},
      {"a\rb", "a\\rb"},
      {"t\tt", "t\tt"},
      {std::string("\0", 1), "\\x00"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x1b[1;31m", "\\x1b[1;31m"},  // a colour this package does not make
      {"\x1b[31mr\x1b[0m", "\x1b[31mr\x1b[0m"},
      {"\x1b[33m\x1b[32m\x1b[0m", "\x1b[33m\x1b[32m\x1b[0m"},
      {"\x1b[3", "\\x1b[3"},  // cut short
      {"\x1b", "\\x1b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above ASCII are text
  };
  for (const Row& r : rows) {
    // The starting character shows that the text is appended, not overwritten.
    std::string out = ">";
    AppendEscaped(out, r.in);
    EXPECT_EQ(out, ">" + r.out) << r.out;
  }
}

}  // namespace
}  // namespace vondle::ansi
