#include "commonlib/util/envutil/envutil.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vondle::envutil {
namespace {

// Names private to this test so the process environment is left as found.
constexpr const char* kName = "VONDLE_ENVUTIL_TEST_VAR";
constexpr const char* kLower = "vondle.envutiltest.starttime";

class EnvutilTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Unsetenv(kName);
    Unsetenv(kLower);
  }
};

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
  for (std::string_view bad :
       {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_FALSE(Setenv(bad, "x"));
    EXPECT_FALSE(LookupEnv(bad).has_value());
    EXPECT_FALSE(LookupEnvIgnoreCase(bad).has_value());
    EXPECT_FALSE(Unsetenv(bad));
  }
  EXPECT_FALSE(Setenv(kName, std::string_view("a\0b", 3)));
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
  EXPECT_EQ(GetenvIgnoreCase("VONDLE.envutiltest.starttim"), "");
  // The exact name wins over a case variant.
  ASSERT_TRUE(Setenv("VONDLE.envutiltest.STARTTIME", "exact"));
  EXPECT_EQ(LookupEnvIgnoreCase("VONDLE.envutiltest.STARTTIME"), "exact");
  Unsetenv("VONDLE.envutiltest.STARTTIME");
}

TEST_F(EnvutilTest, EnvironSnapshot) {
  ASSERT_TRUE(Setenv(kName, "x=y"));
  const auto all = Environ();
  const auto it =
      std::find_if(all.begin(), all.end(), [](const auto& kv) { return kv.first == kName; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->second, "x=y");
}

}  // namespace
}  // namespace vondle::envutil
