/*
 * Checks that the real self-process object reports the path and arguments of the running test
 * program, and that the fake returns what it was built with. Errors travel through the error_code
 * argument, so it is checked beside each value.
 */
#include "platform/process/self_process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/app/fake_self_process.h"

namespace vondle::process {
namespace {

TEST(SelfProcessTest, NamesThisTestProgram) {
  std::error_code ec;
  const std::string exe = DefaultSelfProcess().Executable(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
  // The file name is fixed here and in the next test, so renaming the test binary breaks both.
  EXPECT_EQ(std::filesystem::path(exe).filename(), "test_platform_process");
  EXPECT_TRUE(std::filesystem::is_regular_file(exe));
}

TEST(SelfProcessTest, ArgumentsOfThisProgram) {
  std::error_code ec;
  const std::vector<std::string> args = DefaultSelfProcess().Arguments(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), "test_platform_process");
  // A fake built from a path alone has no arguments to give, and says so with not_supported.
  const vondle::testing::FakeSelfProcess fake("/x");
  EXPECT_TRUE(fake.Arguments(ec).empty());
  EXPECT_EQ(ec, std::errc::not_supported);
}

TEST(SelfProcessTest, FakeGivesItsPathOrError) {
  std::error_code ec;
  EXPECT_EQ(vondle::testing::FakeSelfProcess("/opt/v/vondle").Executable(ec), "/opt/v/vondle");
  EXPECT_FALSE(ec);
  const vondle::testing::FakeSelfProcess failing(
      std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(failing.Executable(ec), "");
  EXPECT_EQ(ec, std::errc::permission_denied);
}

}  // namespace
}  // namespace vondle::process
