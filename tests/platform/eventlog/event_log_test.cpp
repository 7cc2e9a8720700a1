#include "platform/eventlog/event_log.h"

#include <gtest/gtest.h>

#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::eventlog {
namespace {

using vondle::testing::ScratchDir;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = envutil::LookupEnv("VONDLE_EVENTLOG_DIR"); }
  void TearDown() override {
    if (old_) {
      envutil::Setenv("VONDLE_EVENTLOG_DIR", *old_);
    } else {
      envutil::Unsetenv("VONDLE_EVENTLOG_DIR");
    }
  }
  std::optional<std::string> old_;
  ScratchDir dir_;
};

TEST_F(EventLogTest, SourceRegistersOnceAndRemovesOnce) {
  const std::string root = dir_ / "root";
  ASSERT_EQ(InstallAsEventCreate(root, "Vondle .Net", kInfo), "");
  const std::string path = SourcePath(root, "Vondle .Net");
  EXPECT_EQ(InstallAsEventCreate(root, "Vondle .Net", kInfo),
            path + " registry key already exists");
  const std::string text = ScratchDir::ReadFile(path);
  EXPECT_NE(text.find("TypesSupported=4\n"), std::string::npos);
  EXPECT_NE(text.find("EventMessageFile=%SystemRoot%\\System32\\EventCreate.exe\n"),
            std::string::npos);
  // Another source beside it is its own key.
  EXPECT_EQ(InstallAsEventCreate(root, "Vondle PHP", kInfo), "");
  EXPECT_EQ(Remove(root, "Vondle .Net"), "");
  EXPECT_NE(Remove(root, "Vondle .Net"), "");
  EXPECT_EQ(InstallAsEventCreate(root, "Vondle .Net", kInfo), "");
}

TEST_F(EventLogTest, MessagesReachTheFolderAndAFailingFolderFailsOpen) {
  envutil::Setenv("VONDLE_EVENTLOG_DIR", dir_.path());
  std::string err;
  std::unique_ptr<Log> log = Open("Vondle PHP", &err);
  ASSERT_TRUE(log) << err;
  EXPECT_EQ(log->Info(1, "Starting Vondle PHP service"), "");
  EXPECT_EQ(log->Error(1, "Vondle PHP service failed: boom"), "");
  log->Close();
  const std::string text = ScratchDir::ReadFile(dir_ / "Vondle%20PHP.log");
  EXPECT_NE(text.find(" Vondle PHP.info(1): Starting Vondle PHP service\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" Vondle PHP.error(1): Vondle PHP service failed: boom\n"),
            std::string::npos);

  // A regular file where the folder should be.
  envutil::Setenv("VONDLE_EVENTLOG_DIR", dir_.Write("file", "x"));
  err.clear();
  EXPECT_FALSE(Open("Vondle PHP", &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace vondle::eventlog
