#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "commonlib/util/envutil/envutil.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::registry {
namespace {

using vondle::testing::ScratchDir;

TEST(RegistryTest, NormalizedPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"SOFTWARE\\Microsoft\\InetStp\\", "software\\microsoft\\inetstp"},
      {"HKLM\\Software\\\\X", "software\\x"},
      {"HKEY_LOCAL_MACHINE\\A\\", "a"},
      {"\\\\a\\b\\\\", "a\\b"},
      {"", ""},
  };
  // Lower-cases the path, drops a leading HKLM or HKEY_LOCAL_MACHINE, merges repeated backslashes
  // and trims those at the ends: "HKLM\Software\\X" becomes "software\x".
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeKeyPath(in), want) << in;
}

TEST(RegistryTest, FileHiveForm) {
  const MapHive hive = ParseHiveText(
      "# a comment\n"
      "[HKLM\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n"
      "Release = int:528040\n"
      "Version=4.8.09032\n"
      "Odd=int:12x\n"
      "Huge=int:99999999999999999999\n"
      "no equals sign\n"
      "=nameless\n"
      "[SOFTWARE\\Empty]\n");
  // The section was written with the HKLM prefix and a CRLF ending, and is found here without the
  // prefix and with a trailing backslash.
  const std::unique_ptr<Key> full =
      hive.OpenKey("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->GetInteger("Release"), 528040u);
  EXPECT_EQ(full->GetInteger("release"), 528040u);
  // An integer is not converted when asked for as a string.
  EXPECT_EQ(full->GetString("Release"), std::nullopt);
  EXPECT_EQ(full->GetString("VERSION"), "4.8.09032");
  EXPECT_EQ(full->GetString("Odd"), "int:12x");
  // The "int:" mark only counts when the rest is a whole number that fits. 99999999999999999999
  // exceeds 64 bits, so the text is kept unchanged as a string, as is "int:12x".
  EXPECT_EQ(full->GetString("Huge"), "int:99999999999999999999");
  EXPECT_EQ(full->GetString("missing"), std::nullopt);
  const std::unique_ptr<Key> empty = hive.OpenKey("software\\empty");
  // A section without values is still a key. It also follows the two malformed lines, so those do
  // not stop the parse.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetString("x"), std::nullopt);
  EXPECT_EQ(hive.OpenKey("SOFTWARE\\Microsoft\\InetStp"), nullptr);
}

TEST(RegistryTest, LinuxHiveAnswersProductAndBuildOnly) {
  const ScratchDir dir;
  const std::string os = dir.Write("os-release",
                                   "NAME=\"Debian GNU/Linux\"\n"
                                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  const LinuxHive hive(os, "6.1.0-13-amd64");
  const std::unique_ptr<Key> k = hive.OpenKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\");
  ASSERT_NE(k, nullptr);
  // Taken from PRETTY_NAME with the quotes removed, not from the shorter NAME.
  EXPECT_EQ(k->GetString("ProductName"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(k->GetString("CurrentBuildNumber"), "6.1.0-13-amd64");
  EXPECT_EQ(k->GetString("ReleaseId"), std::nullopt);
  for (const char* other : {"SOFTWARE\\Microsoft\\InetStp\\",
                            "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\",
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\x"}) {
    EXPECT_EQ(hive.OpenKey(other), nullptr) << other;
  }
  const LinuxHive no_os(dir / "absent", std::nullopt);
  const std::unique_ptr<Key> k2 = no_os.OpenKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  // Without an os-release file the key still opens and only ProductName is missing. The build
  // number falls back to uname when no release is passed in.
  ASSERT_NE(k2, nullptr);
  EXPECT_EQ(k2->GetString("ProductName"), std::nullopt);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(k2->GetString("CurrentBuildNumber"), std::string(u.release));
}

TEST(RegistryTest, ProcessHiveFollowsTheVariable) {
  const ScratchDir dir;
  const std::string file =
      dir.Write("hive.txt", "[SOFTWARE\\Microsoft\\InetStp]\nVersionString=10.0\n");
  ASSERT_TRUE(envutil::Setenv("VONDLE_REGISTRY_FILE", file));
  const std::shared_ptr<const Hive> from_file = ProcessHive();
  // A value of blanks counts as not set and selects the Linux hive. The file hive obtained above
  // stays usable after the variable changes.
  ASSERT_TRUE(envutil::Setenv("VONDLE_REGISTRY_FILE", "  "));
  const std::shared_ptr<const Hive> linux_hive = ProcessHive();
  // Cleared before the checks below, so that one which ends the test early does not leave the
  // variable to later tests.
  envutil::Unsetenv("VONDLE_REGISTRY_FILE");
  const std::unique_ptr<Key> iis = from_file->OpenKey("SOFTWARE\\Microsoft\\InetStp\\");
  ASSERT_NE(iis, nullptr);
  EXPECT_EQ(iis->GetString("VersionString"), "10.0");
  EXPECT_EQ(linux_hive->OpenKey("SOFTWARE\\Microsoft\\InetStp\\"), nullptr);
  EXPECT_NE(linux_hive->OpenKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), nullptr);
  // A file that cannot be found gives a hive without this key, not a null hive.
  EXPECT_EQ(MakeFileHive(dir / "absent")->OpenKey("SOFTWARE\\Microsoft\\InetStp"), nullptr);
}

}  // namespace
}  // namespace vondle::registry
