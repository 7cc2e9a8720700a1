/*
 * Exercises setting, finding, removing and listing environment variables, first through the facade
 * alone and then against the process's own array. Writes land in an overlay that lookups and
 * listings merge with the start-up variables, so a removal has to hide a start-up entry as well as
 * drop an overlay one. This state is shared by the whole process, so the tests remove the names
 * they add and put back the variable they borrow.
 */
#include "commonlib/util/envutil/envutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace vondle::envutil {
namespace {

// Names private to this test so the process environment is left as found.
constexpr const char* kName = "VONDLE_ENVUTIL_TEST_VAR";
constexpr const char* kLower = "vondle.envutiltest.starttime";

class EnvutilTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends the test early, so a leftover value can't reach the next
  // test.
  void TearDown() override {
    Unsetenv(kName);
    Unsetenv(kLower);
  }
};

// LookupEnv tells an absent name from an empty value, while Getenv gives "" for both, so the empty
// case has to be checked through LookupEnv.
TEST_F(EnvutilTest, SetGetLookupUnset) {
  EXPECT_FALSE(LookupEnv(kName).has_value());
  EXPECT_EQ(Getenv(kName), "");
  ASSERT_TRUE(Setenv(kName, "v1"));
  EXPECT_EQ(LookupEnv(kName), "v1");
  ASSERT_TRUE(Setenv(kName, "v2"));
  EXPECT_EQ(Getenv(kName), "v2");
  // Set to the empty text is still found.
  ASSERT_TRUE(Setenv(kName, ""));
  EXPECT_EQ(LookupEnv(kName), "");
  EXPECT_TRUE(Unsetenv(kName));
  EXPECT_FALSE(LookupEnv(kName).has_value());
  EXPECT_TRUE(Unsetenv(kName));  // absent: still fine
}

TEST_F(EnvutilTest, InvalidNamesAndValues) {
  // The explicit length 3 keeps the NUL inside the name; built from a plain literal, the view
  // would end at "A", which is a valid name.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_FALSE(Setenv(bad, "x"));
    EXPECT_FALSE(LookupEnv(bad).has_value());
    EXPECT_FALSE(LookupEnvIgnoreCase(bad).has_value());
    EXPECT_FALSE(Unsetenv(bad));
  }
  EXPECT_FALSE(Setenv(kName, std::string_view("a\0b", 3)));
  // A refused value must store nothing, not even the part before the NUL.
  EXPECT_FALSE(LookupEnv(kName).has_value());
  // A value may hold '='.
  ASSERT_TRUE(Setenv(kName, "a=b"));
  EXPECT_EQ(Getenv(kName), "a=b");
}

TEST_F(EnvutilTest, IgnoreCaseLookup) {
  ASSERT_TRUE(Setenv(kLower, "1700000000000"));
  EXPECT_FALSE(LookupEnv("VONDLE.envutiltest.STARTTIME").has_value());
  EXPECT_EQ(LookupEnvIgnoreCase("VONDLE.envutiltest.STARTTIME"), "1700000000000");
  EXPECT_EQ(GetenvIgnoreCase("Vondle.EnvUtilTest.StartTime"), "1700000000000");
  // One letter short of the stored name: a prefix is no match.
  EXPECT_EQ(GetenvIgnoreCase("VONDLE.envutiltest.starttim"), "");
  // The exact name wins over a case variant.
  ASSERT_TRUE(Setenv("VONDLE.envutiltest.STARTTIME", "exact"));
  EXPECT_EQ(LookupEnvIgnoreCase("VONDLE.envutiltest.STARTTIME"), "exact");
  // TearDown doesn't know this spelling, so the test removes it itself.
  Unsetenv("VONDLE.envutiltest.STARTTIME");
}

TEST_F(EnvutilTest, EnvironSnapshot) {
  ASSERT_TRUE(Setenv(kName, "x=y"));
  const auto all = Environ();
  const auto it =
      std::find_if(all.begin(), all.end(), [](const auto& kv) { return kv.first == kName; });
  ASSERT_NE(it, all.end());
  // Only the first '=' separates name from value, so "NAME=x=y" gives "x=y".
  EXPECT_EQ(it->second, "x=y");
}

}  // namespace
}  // namespace vondle::envutil

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace vondle::envutil {
namespace {

// The first variable the process started with, if any.
std::optional<std::pair<std::string, std::string>> FirstStartupVariable() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    // Skips entries without '=' and entries whose name is empty, since Setenv refuses an empty
    // name and the test could not restore it.
    if (eq != std::string::npos && eq > 0)
      return std::make_pair(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return std::nullopt;
}

// Writes go to the overlay: the process's own environment array, which
// libraries read without our lock, is never changed.
TEST(EnvutilOverlayTest, WritesLeaveTheProcessEnvironmentAlone) {
  constexpr const char* kName = "VONDLE_ENVUTIL_OVERLAY_VAR";
  char** const before = environ;
  ASSERT_TRUE(Setenv(kName, "1"));
  EXPECT_EQ(Getenv(kName), "1");
  // An unchanged pointer shows the array was not reallocated; the loop below also rules out an
  // entry written into the same array.
  EXPECT_EQ(environ, before);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    EXPECT_FALSE(std::string_view(*e).starts_with(kName));
  }
  const auto block = EnvironBlock();
  EXPECT_NE(std::find(block.begin(), block.end(), std::string(kName) + "=1"), block.end());
  Unsetenv(kName);
}

// Works on copies of the name and value, which stay valid while the variable is removed and
// replaced.
TEST(EnvutilOverlayTest, RemovingAndReplacingAStartupVariable) {
  const auto first = FirstStartupVariable();
  if (!first) GTEST_SKIP() << "empty environment";
  const auto& [name, value] = *first;
  ASSERT_EQ(LookupEnv(name), value);

  ASSERT_TRUE(Unsetenv(name));
  EXPECT_FALSE(LookupEnv(name).has_value());
  auto all = Environ();
  // Counting rather than finding also catches a name listed twice, once from start-up and once
  // from the overlay.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == name; }),
            0);

  ASSERT_TRUE(Setenv(name, "replaced"));
  EXPECT_EQ(LookupEnv(name), "replaced");
  all = Environ();
  ASSERT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == name; }),
            1);
  // A replaced start-up variable keeps its place in the order.
  EXPECT_EQ(all.front().first, name);
  EXPECT_EQ(all.front().second, "replaced");

  // Puts the original value back for the tests that follow in this process.
  ASSERT_TRUE(Setenv(name, value));
  EXPECT_EQ(LookupEnv(name), value);
}

TEST(EnvutilOverlayTest, CaseFoldedLookupSeesTheOverlayFirst) {
  ASSERT_TRUE(Setenv("vondle.overlay.case", "overlay"));
  EXPECT_EQ(GetenvIgnoreCase("VONDLE.OVERLAY.CASE"), "overlay");
  ASSERT_TRUE(Unsetenv("vondle.overlay.case"));
  EXPECT_EQ(GetenvIgnoreCase("VONDLE.OVERLAY.CASE"), "");
  // The empty text above could also mean a variable set to ""; only the optional proves it is
  // gone.
  EXPECT_FALSE(LookupEnvIgnoreCase("VONDLE.OVERLAY.CASE").has_value());
}

}  // namespace
}  // namespace vondle::envutil
