/*
 * Checks a bounded file read and a file replacement that keeps the previous content in a ".old"
 * file beside the target. Each test works in its own scratch folder and compares not just the
 * returned result but what is left on disk: contents, names, mode and owner. Read failures come
 * back as text in the result, and the replacement returns an empty text on success. A hook stands
 * in for the rename step so that its failure can be produced at will.
 */
#include "commonlib/util/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/app/scratch_dir.h"

namespace vondle::fileutil {
namespace {

using vondle::testing::ScratchDir;
namespace fs = std::filesystem;

// Sorted because a directory iterator gives names in no fixed order.
std::vector<std::string> Names(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadFileTest, LimitsAndSizes) {
  const ScratchDir dir;
  std::string content(5000, 'x');
  // A pattern shows misplaced data where a uniform fill would not: offset 4096 holds 'o', so a
  // second chunk wrongly taken from the start would put 'a' there.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.Write("f.bin", content);
  struct Case {
    int64_t max;
    size_t want;
    bool truncated;
  };
  // Truncated means that the file holds more than the limit let through: 5000 of 5000 bytes is
  // complete, 4999 is not. Limits of 0 and -5 both read nothing and still report truncation,
  // without an error.
  const Case cases[] = {
      {10000, 5000, false}, {5000, 5000, false}, {4999, 4999, true}, {4096, 4096, true},
      {4097, 4097, true},   {1, 1, true},        {0, 0, true},       {-5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    const ReadResult r = ReadFile(path, c.max);
    EXPECT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.count, static_cast<int64_t>(c.want));
    EXPECT_EQ(r.bytes, content.substr(0, c.want));
    EXPECT_EQ(r.truncated, c.truncated);
  }
  // With nothing to read, the count is 0 as for a zero limit, but nothing was cut off.
  const ReadResult empty = ReadFile(dir.Write("empty", ""), 100);
  EXPECT_TRUE(empty.Ok());
  EXPECT_EQ(empty.count, 0);
  EXPECT_FALSE(empty.truncated);
}

TEST(ReadFileTest, RefusesWhatIsNotARegularFile) {
  const ScratchDir dir;
  const ReadResult missing = ReadFile(dir / "none", 10);
  EXPECT_NE(missing.error.find("open"), std::string::npos);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  EXPECT_EQ(missing.count, 0);

  // A blocking open of a FIFO for reading waits until some process opens it for writing, which
  // nothing here does, so the test would hang.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ReadResult f = ReadFile(fifo, 10);  // must not wait for a writer
  EXPECT_NE(f.error.find("not a regular file"), std::string::npos) << f.error;

  // A folder can be opened read-only without an error, so a successful open is not enough to
  // accept the path.
  const ReadResult d = ReadFile(dir.path(), 10);
  EXPECT_NE(d.error.find("not a regular file"), std::string::npos) << d.error;
  EXPECT_EQ(d.bytes, "");
}

TEST(ReplaceFileWithOldBackupTest, KeepsTheOldContentBeside) {
  const ScratchDir dir;
  const std::string path = dir.Write("a.conf", "old content\n");
  // Differs from the 0640-free default of 0644 that a new file gets, so the check below proves the
  // mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  dir.Write("a.conf.old", "older backup\n");
  EXPECT_EQ(ReplaceFileWithOldBackup(path, "new content\n"), "");
  EXPECT_EQ(ScratchDir::ReadFile(path), "new content\n");
  EXPECT_EQ(ScratchDir::ReadFile(path + ".old"), "old content\n");
  // The exact listing also proves that no temporary file stays behind.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.conf", "a.conf.old"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(ReplaceFileWithOldBackupTest, MissingTargetGivesOnlyTheNewFile) {
  const ScratchDir dir;
  const std::string path = dir / "b.conf";
  EXPECT_EQ(ReplaceFileWithOldBackup(path, "fresh"), "");
  EXPECT_EQ(ScratchDir::ReadFile(path), "fresh");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"b.conf"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ReplaceFileWithOldBackupTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  const ScratchDir dir;
  const std::string path = dir.Write("c.conf", "before");
  // Fails the rename with EXDEV, the error for a move between file systems, without needing two of
  // them.
  ReplaceHooks hooks;
  hooks.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  const std::string err = ReplaceFileWithOldBackup(path, "after", hooks);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(err.rfind("Failed to rename temporary file: ", 0), 0u) << err;
  EXPECT_EQ(ScratchDir::ReadFile(path), "before");
  // The backup is made before the rename, so it exists even though the replacement failed.
  EXPECT_EQ(ScratchDir::ReadFile(path + ".old"), "before");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"c.conf", "c.conf.old"}));
}

TEST(ReplaceFileWithOldBackupTest, OtherFailures) {
  const ScratchDir dir;
  const std::string missing = ReplaceFileWithOldBackup(dir / "no/such/folder/x.conf", "x");
  EXPECT_EQ(missing.rfind("Failed to create temporary file: ", 0), 0u) << missing;

  fs::create_directory(dir / "sub");
  const std::string folder = ReplaceFileWithOldBackup(dir / "sub", "x");
  EXPECT_EQ(folder.rfind("Failed to back up existing files: ", 0), 0u) << folder;
  // A refused folder target leaves neither a temporary file nor a "sub.old".
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"sub"}));
}

// Renaming onto the link's own path would replace the link with a regular file, so the new content
// and the backup both have to go to the file it points to.
TEST(ReplaceFileWithOldBackupTest, LinkedTargetKeepsTheLink) {
  const ScratchDir dir;
  const std::string real = dir.Write("real.conf", "one");
  const std::string link = dir / "link.conf";
  fs::create_symlink(real, link);
  EXPECT_EQ(ReplaceFileWithOldBackup(link, "two"), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ScratchDir::ReadFile(real), "two");
  EXPECT_EQ(ScratchDir::ReadFile(real + ".old"), "one");
}

}  // namespace
}  // namespace vondle::fileutil

namespace vondle::fileutil {
namespace {

// The new file takes the target's owner and its whole mode: a change of
// owner after the mode would clear the set-id bits again.
TEST(ReplaceFileWithOldBackupTest, TargetOwnedByAnotherKeepsOwnerAndSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  const ScratchDir dir;
  const std::string path = dir.Write("tool.conf", "old\n");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  // Set after the owner here too, because chown can clear the set-id bits. 06750 is set-user-id
  // and set-group-id on top of 0750.
  ASSERT_EQ(::chmod(path.c_str(), 06750), 0);
  ASSERT_EQ(ReplaceFileWithOldBackup(path, "new\n"), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 06750u);
  EXPECT_EQ(ScratchDir::ReadFile(path), "new\n");
}

}  // namespace
}  // namespace vondle::fileutil
