/*
 * Checks how the parameter key is found, kept and used, with real files in a temporary home. Each
 * test writes security.conf or paramkey.txt, calls Reload and compares the key, its hash, the log
 * codes and what is left on disk. security.conf decides when it exists; otherwise it is created
 * from paramkey.txt or, failing that, from the default key. Later reloads depend on the file's
 * time stamp, so some tests set it by hand.
 */
#include "app/agent/secure/param_security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::secure {
namespace {

namespace fs = std::filesystem;

// CRC-32 of the default key, computed apart from the agent's hash code.
constexpr int32_t kDefaultKeyHash = 495145800;
// A CRC-32 with its top bit set turns negative in a signed 32-bit value.
constexpr int32_t kSecretKeyHash = -1099879966;  // "secret-key"

// Gives each test a new directory, so no key file carries over from one to the next.
class ParamSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logutil::SetLogInterval(0);
    char tmpl[] = "/tmp/vondle_paramsec_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string Path(const char* name) const { return (home_ / name).string(); }
  void Write(const char* name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // following Touch or Reload.
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const char* name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets the modification time, so that a test controls what a reload sees.
  void Touch(const char* name, int64_t sec, int64_t nsec) const {
    // utimensat takes the access time first and then the modification time; both get the same
    // value, to the nanosecond.
    const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
  ParamSecurity Make() const { return ParamSecurity(ParamSecurityOptions{home_.string()}); }

  fs::path home_;
};

// Reload has not run yet, so a key and its matching hash are in place before any file is read.
TEST_F(ParamSecurityTest, StartsWithTheDefaultKey) {
  const ParamSecurity ps = Make();
  EXPECT_EQ(ps.Key()->key, "KQZMRB");
  EXPECT_EQ(ps.KeyHash(), kDefaultKeyHash);
}

TEST_F(ParamSecurityTest, WithoutFilesCreatesTheSecurityFileWithTheDefaultKey) {
  ParamSecurity ps = Make();
  ps.Reload();
  EXPECT_EQ(Read("security.conf"), "paramkey = KQZMRB\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("security.conf").c_str(), &st), 0);
  // The file holds the key in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ps.Key()->key, "KQZMRB");
  EXPECT_EQ(ps.KeyHash(), kDefaultKeyHash);
}

// With no security.conf, the key is taken from paramkey.txt, trimmed, and then stored in a new
// security.conf. Unusable text falls back to the default key, which is stored the same way.
TEST_F(ParamSecurityTest, FirstKeyComesFromTheKeyText) {
  // Two blanks and 600 letters. Reading stops at 512 bytes, which leaves the two blanks and 510
  // letters, and trimming leaves a key of 510.
  const std::string long_text = "  " + std::string(600, 'k');
  const struct {
    const char* what;
    std::string text;
    std::string key;
    // The fallbacks differ in the log: an empty file gives KX1003, blank text gives KX1002, and
    // text that is too short gives neither.
    bool read_error_logged;
    bool blank_logged;
  } cases[] = {
      {"three characters", "abc", "KQZMRB", false, false},
      {"trailing line end", "secret-key\n", "secret-key", false, false},
      {"white space around", " \tsecret-key \r\n", "secret-key", false, false},
      {"only the first 512 bytes", long_text, std::string(510, 'k'), false, false},
      {"empty file", "", "KQZMRB", true, false},
      {"blank but long enough", "     \n", "KQZMRB", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case created this file, and it would win over the new paramkey.txt.
    fs::remove(Path("security.conf"));
    Write("paramkey.txt", c.text);
    ParamSecurity ps = Make();
    const testsupport::StdoutCapture log;
    ps.Reload();
    EXPECT_EQ(ps.Key()->key, c.key);
    EXPECT_EQ(Read("security.conf"), "paramkey = " + c.key + "\n");
    EXPECT_EQ(log.Text().find("[KX1003]") != std::string::npos, c.read_error_logged);
    EXPECT_EQ(log.Text().find("[KX1002]") != std::string::npos, c.blank_logged);
  }
}

TEST_F(ParamSecurityTest, KeyHashIsTheCrcOfTheKey) {
  Write("paramkey.txt", "secret-key\n");
  ParamSecurity ps = Make();
  ps.Reload();
  EXPECT_EQ(ps.KeyHash(), kSecretKeyHash);
  EXPECT_EQ(ps.Key()->KeyHash, kSecretKeyHash);
}

// Comments, blank lines and other entries must survive byte for byte, and paramkey.txt is ignored.
TEST_F(ParamSecurityTest, AnExistingSecurityFileWinsAndIsNotRewritten) {
  Write("paramkey.txt", "from-text-file");
  Write("security.conf", "# keys\n\nother = 1\nparamkey=from-conf \n");
  ParamSecurity ps = Make();
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "from-conf");
  EXPECT_EQ(Read("security.conf"), "# keys\n\nother = 1\nparamkey=from-conf \n");
}

// Covers the parsing rules for entries. Without a usable value the default key applies, but only a
// blank entry is logged; a missing one is not.
TEST_F(ParamSecurityTest, SecurityFileEntriesGiveTheKey) {
  const struct {
    const char* what;
    std::string text;
    std::string key;
    bool blank_logged;
  } cases[] = {
      {"no entry", "other = x\n", "KQZMRB", false},
      {"blank entry", "paramkey =   \n", "KQZMRB", true},
      {"last entry wins", "paramkey = one\nparamkey = two\n", "two", false},
      {"comment is skipped", "#paramkey = one\n! paramkey = two\nparamkey = three", "three", false},
      {"byte-order mark and CRLF", "\xEF\xBB\xBFparamkey = bom\r\n", "bom", false},
      {"value keeps inner blanks and '='", "paramkey = a b=c\n", "a b=c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("security.conf", c.text);
    ParamSecurity ps = Make();
    const testsupport::StdoutCapture log;
    ps.Reload();
    EXPECT_EQ(ps.Key()->key, c.key);
    EXPECT_EQ(log.Text().find("[KX1002]") != std::string::npos, c.blank_logged);
    // Even when the default key steps in, an existing file is left as it was.
    EXPECT_EQ(Read("security.conf"), c.text);
  }
}

// The stamp is compared down to the nanosecond. All three texts have the same length, so only the
// stamp can give an edit away.
TEST_F(ParamSecurityTest, ReloadSeesAnEditWithinTheSameSecond) {
  Write("security.conf", "paramkey = AAAA\n");
  Touch("security.conf", 1700000000, 100);
  ParamSecurity ps = Make();
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "AAAA");
  // Unchanged file: nothing is read again (a key written behind its back
  // with the same stamp stays unseen).
  Write("security.conf", "paramkey = CCCC\n");
  // Puts back the stamp seen by the first reload, which makes the new text look unchanged.
  Touch("security.conf", 1700000000, 100);
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "AAAA");
  // Same size, same second, a later nanosecond.
  Write("security.conf", "paramkey = BBBB\n");
  Touch("security.conf", 1700000000, 200);
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "BBBB");
}

// The old key is not carried into the new file: with no paramkey.txt to read, both the file and
// the key in use return to the default.
TEST_F(ParamSecurityTest, ARemovedSecurityFileIsMadeAgain) {
  Write("security.conf", "paramkey = mine\n");
  ParamSecurity ps = Make();
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "mine");
  fs::remove(Path("security.conf"));
  ps.Reload();
  EXPECT_EQ(ps.Key()->key, "KQZMRB");
  EXPECT_EQ(Read("security.conf"), "paramkey = KQZMRB\n");
}

// Unlike a removed file, one that exists but cannot be read must not change the key in use.
TEST_F(ParamSecurityTest, FileErrorsKeepTheCurrentKey) {
  Write("security.conf", "paramkey = kept\n");
  ParamSecurity ps = Make();
  ps.Reload();
  ASSERT_EQ(ps.Key()->key, "kept");
  // security.conf turned into a folder: it cannot be read.
  fs::remove(Path("security.conf"));
  fs::create_directory(Path("security.conf"));
  {
    const testsupport::StdoutCapture log;
    ps.Reload();
    EXPECT_NE(log.Text().find("[KX1001]"), std::string::npos);
  }
  EXPECT_EQ(ps.Key()->key, "kept");

  // A home that does not exist: the file cannot be made.
  ParamSecurity lost(ParamSecurityOptions{(home_ / "missing").string()});
  const testsupport::StdoutCapture log;
  lost.Reload();
  EXPECT_NE(log.Text().find("[KX1004]"), std::string::npos);
  EXPECT_EQ(lost.Key()->key, "KQZMRB");
}

// Key files that are not regular files (a FIFO nobody writes, planted in the
// home) must be refused at once: an open that waits for a writer would hold
// every later reload for ever.
TEST_F(ParamSecurityTest, KeyFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // Either file can block the open, so each gets a fresh home in which the FIFO is the only entry.
  for (const char* name : {"security.conf", "paramkey.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(home_);
    fs::create_directory(home_);
    ASSERT_EQ(::mkfifo(Path(name).c_str(), 0600), 0);
    ParamSecurity ps = Make();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Runs on a thread of its own, so that a blocked open shows up as a timeout and does not hang
    // the whole test.
    std::thread reload([&] {
      ps.Reload();
      done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!returned) {
      // Lets the stuck open return, so that the test ends.
      const int w = ::open(Path(name).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    // Joined before the checks: a std::thread destroyed while still joinable ends the process.
    reload.join();
    EXPECT_TRUE(returned) << "Reload waited on a FIFO";
    EXPECT_EQ(ps.Key()->key, "KQZMRB");
  }
}

// Each byte is XORed with the key, repeated as needed: 'h' (0x68) with 'a' (0x61) gives 0x09, and
// the fourth byte uses 'a' again. The check byte keeps its starting value and folds in the plain
// bytes, not the hidden ones.
TEST_F(ParamSecurityTest, EncryptHidesInPlaceAndFoldsTheCheckByte) {
  Write("security.conf", "paramkey = abc\n");
  ParamSecurity ps = Make();
  ps.Reload();
  const std::string plain = "hello world";
  std::vector<uint8_t> buf(plain.begin(), plain.end());
  uint8_t check = 0x5A;
  ps.Encrypt(buf, check);
  uint8_t want_check = 0x5A;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(buf[i], static_cast<uint8_t>(plain[i]) ^ static_cast<uint8_t>("abc"[i % 3])) << i;
    want_check ^= static_cast<uint8_t>(plain[i]);
  }
  EXPECT_EQ(check, want_check);
  uint8_t again = 0;
  // XOR with the same key undoes itself, so a second call restores the text.
  ps.Encrypt(buf, again);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), plain);

  std::vector<uint8_t> empty;
  uint8_t unchanged = 7;
  // With no bytes to fold in, the check byte keeps its value.
  ps.Encrypt(empty, unchanged);
  EXPECT_EQ(unchanged, 7);
}

}  // namespace
}  // namespace vondle::secure
