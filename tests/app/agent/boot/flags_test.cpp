/*
 * Checks the command-line parser: which arguments it takes as flags, where it stops, and what it
 * reports on bad input. Parsing ends in one of three outcomes, and the parsed values are compared
 * only when that outcome is kOk. Error messages are compared by their opening text, and the list
 * of defaults by pieces of it.
 */
#include "app/agent/boot/flags.h"

#include <gtest/gtest.h>

namespace vondle::boot {
namespace {

using Outcome = FlagParse::Outcome;

TEST(FlagsTest, ParsesLikeGoFlagPackage) {
  // Each row gives the arguments, the outcome, the value of t, the value of c and the arguments
  // left over. Numbers follow Go's literal forms: 0x10 is 16, 010 is octal and gives 8, and 1_0 is
  // 10, while the doubled underscore in 1__0 is an error. A lone "-" ends the flags and stays in
  // the rest, but "--" ends them and is dropped.
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    int64_t t;
    std::string c;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, Outcome::kOk, 7, "", {}},
      {{"-t", "4", "install"}, Outcome::kOk, 4, "", {"install"}},
      {{"--t=4", "install"}, Outcome::kOk, 4, "", {"install"}},
      {{"-t=0x10"}, Outcome::kOk, 16, "", {}},
      {{"-t=010"}, Outcome::kOk, 8, "", {}},
      {{"-t=1_0"}, Outcome::kOk, 10, "", {}},
      {{"-t=-3"}, Outcome::kOk, -3, "", {}},
      // The flag after the word is the word's argument, never read.
      {{"install", "-t", "4"}, Outcome::kOk, 7, "", {"install", "-t", "4"}},
      {{"-c", "abc", "start"}, Outcome::kOk, 7, "abc", {"start"}},
      {{"-c=", "x"}, Outcome::kOk, 7, "", {"x"}},
      {{"--", "-t", "4"}, Outcome::kOk, 7, "", {"-t", "4"}},
      {{"-", "x"}, Outcome::kOk, 7, "", {"-", "x"}},
      {{"-t"}, Outcome::kError, 7, "", {}},
      {{"-t", "x"}, Outcome::kError, 7, "", {}},
      {{"-t=1__0"}, Outcome::kError, 7, "", {}},
      {{"-t=99999999999999999999"}, Outcome::kError, 7, "", {}},
      {{"-x"}, Outcome::kError, 7, "", {}},
      {{"---t=4"}, Outcome::kError, 7, "", {}},
      {{"-=4"}, Outcome::kError, 7, "", {}},
      {{"-v=maybe"}, Outcome::kError, 7, "", {}},
      {{"-h"}, Outcome::kHelp, 7, "", {}},
      {{"--help"}, Outcome::kHelp, 7, "", {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const FlagParse r = ParseFlags(c.args, "vondle");
    EXPECT_EQ(r.outcome, c.outcome) << label;
    // For help and error rows the remaining columns are only fillers, so they are not compared.
    if (r.outcome != Outcome::kOk) continue;
    EXPECT_EQ(r.flags.t, c.t) << label;
    // This works because 7 is the default and no kOk row passes 7 explicitly; such a row would
    // need its own column for t_given.
    EXPECT_EQ(r.flags.t_given, c.t != 7) << label;
    EXPECT_EQ(r.flags.c, c.c) << label;
    EXPECT_EQ(r.flags.rest, c.rest) << label;
  }
}

TEST(FlagsTest, SwitchesAndTexts) {
  // Only the first equals sign splits name from value, so -license=k=v keeps "k=v" whole.
  FlagParse r = ParseFlags({"-v", "--llm", "-vondleip", "127.0.0.1:6600", "-license=k=v"}, "p");
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_TRUE(r.flags.v);
  EXPECT_TRUE(r.flags.llm);
  EXPECT_EQ(r.flags.vondleip, "127.0.0.1:6600");
  EXPECT_EQ(r.flags.license, "k=v");
  r = ParseFlags({"-v=false", "-llm=0"}, "p");
  EXPECT_FALSE(r.flags.v);
  EXPECT_FALSE(r.flags.llm);
  // A switch never takes the next argument.
  r = ParseFlags({"-v", "false"}, "p");
  // The bare switch is true, and "false" is then the first word that is not a flag, which ends the
  // parsing.
  EXPECT_TRUE(r.flags.v);
  EXPECT_EQ(r.flags.rest, std::vector<std::string>{"false"});
}

TEST(FlagsTest, ErrorsNameTheFlagAndListTheDefaults) {
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  const FlagParse unknown = ParseFlags({"-x"}, "/opt/vondle");
  EXPECT_EQ(unknown.message.rfind("flag provided but not defined: -x\nUsage of /opt/vondle:\n", 0),
            0u)
      << unknown.message;
  EXPECT_EQ(ParseFlags({"-t", "x"}, "p")
                .message.rfind("invalid value \"x\" for flag -t: parse error\n", 0),
            0u);
  EXPECT_EQ(ParseFlags({"-t"}, "p").message.rfind("flag needs an argument: -t\n", 0), 0u);
  // The type is a 16-bit number: a larger one would wrap into another type.
  for (const char* big : {"65540", "32768", "-32769"}) {
    // Cut to 16 bits, 65540 would become 4, a valid type, and 32768 would become -32768. The error
    // has to come from the range check before any narrowing.
    EXPECT_EQ(
        ParseFlags({"-t", big}, "p")
            .message.rfind(
                "invalid value \"" + std::string(big) + "\" for flag -t: value out of range\n", 0),
        0u)
        << big;
  }
  // The largest 16-bit value is still accepted, which fixes the upper edge of the range.
  EXPECT_EQ(ParseFlags({"-t", "32767"}, "p").flags.t, 32767);
  const std::string defaults = FlagDefaults("p");
  EXPECT_NE(defaults.find("  -t int\n    \tan int ,Python 3 , PHP 4  (default 7)\n"),
            std::string::npos)
      << defaults;
  // A one-letter switch has no value type to show, so its text stays on the same line; the flags
  // with a type put theirs on the next.
  EXPECT_NE(defaults.find("  -v\tVersion\n"), std::string::npos);
  EXPECT_NE(defaults.find("  -c string\n    \tcontainer id for creating container.conf file\n"),
            std::string::npos);
  EXPECT_NE(defaults.find("  -vondleip string\n    \tvondle ip address\n"), std::string::npos);
  EXPECT_NE(defaults.find("  -license string\n    \tlicense\n"), std::string::npos);
}

}  // namespace
}  // namespace vondle::boot
