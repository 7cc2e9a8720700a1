/*
 * Checks how ConfigFromText reads the two shared memory keys, mode and group, under the plain and
 * the prefixed key names.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/agent/config/config.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

// The mode is read in octal and never grants more than 0666.
TEST(ShmKeysTest, ModeIsOctalAndAtMost0666) {
  testing::ConfigEnv env;
  env.ClearKeyVariables();
  struct Case {
    const char* text;
    int32_t want;
  };
  // Extra bits are masked off: 0707 & 0666 gives 0606. Text that is no octal number, such as 0689,
  // falls back to 0666, and so does 06600000, which masking alone would turn into 0.
  const Case cases[] = {
      {"", 0666},     {"0666", 0666}, {"0660", 0660},     {"660", 0660},  {"0600", 0600},
      {"0", 0},       {"0777", 0666}, {"01666", 0666},    {"0707", 0606}, {"abc", 0666},
      {"0689", 0666}, {"-660", 0666}, {"06600000", 0666},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("shm_mode=") + c.text + "\n";
    EXPECT_EQ(ConfigFromText(text, 7)->ShmMode, c.want) << c.text;
    // Type 4 reads its keys with the "vondle." prefix.
    EXPECT_EQ(ConfigFromText("vondle." + text, 4)->ShmMode, c.want) << c.text;
  }
}

TEST(ShmKeysTest, GroupIsTextAndEmptyByDefault) {
  testing::ConfigEnv env;
  env.ClearKeyVariables();
  EXPECT_EQ(ConfigFromText("", 4)->ShmGroup, "");
  EXPECT_EQ(ConfigFromText("vondle.shm_group=www-data\n", 4)->ShmGroup, "www-data");
}

}  // namespace
}  // namespace vondle::agentconfig
