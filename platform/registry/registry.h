// Read-only registry values under the local machine hive, as the
// environment probes ask for them.
//
// Hive is the seam. A key is opened by its path below the local machine
// hive ("SOFTWARE\Microsoft\InetStp\"; letter case is ignored, as the
// registry ignores it, and a trailing backslash counts for nothing), and
// the returned Key closes itself on every path. Two implementations:
//   - LinuxHive answers only ProductName (PRETTY_NAME of /etc/os-release)
//     and CurrentBuildNumber (the kernel release) under
//     SOFTWARE\Microsoft\Windows NT\CurrentVersion; every other key is
//     missing, so the other probes give their "Not Found" texts.
//   - FileHive reads a text file that tests (and VONDLE_REGISTRY_FILE) use
//     to fill any key:
//         # comment
//         [SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Full]
//         Release=int:528040
//         Version=4.8.09032
//     A "[path]" line opens a key (an optional "HKLM\" or
//     "HKEY_LOCAL_MACHINE\" in front is dropped); "name=value" lines below
//     it are its values, text unless the value begins with "int:" and the
//     rest is a decimal number. Blanks around names and values are dropped.
//     Lines that fit neither form are skipped.
//
// Thread safety: hives and keys are immutable once made; call from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vondle::registry {

class Key {
 public:
  virtual ~Key() = default;
  // A text value; nullopt when the key has no text value of that name.
  virtual std::optional<std::string> GetString(std::string_view name) const = 0;
  // An integer (DWORD or QWORD) value; nullopt when there is none.
  virtual std::optional<uint64_t> GetInteger(std::string_view name) const = 0;
};

class Hive {
 public:
  virtual ~Hive() = default;
  // The key at `path` below the local machine hive, or null when missing.
  virtual std::unique_ptr<Key> OpenKey(std::string_view path) const = 0;
};

// The path as keys are compared: lower case, single backslashes, no
// backslash at either end, the hive's own name dropped.
std::string NormalizeKeyPath(std::string_view path);

// A hive of fixed keys (the file hive's contents, and tests).
class MapHive final : public Hive {
 public:
  struct Values {
    std::map<std::string, std::string, std::less<>> text;
    std::map<std::string, uint64_t, std::less<>> integers;
  };
  // Keys by their normalized path; value names compare ignoring case.
  void Set(std::string_view path, std::string_view name, std::string value);
  void SetInteger(std::string_view path, std::string_view name, uint64_t value);
  // Creates the key with no values.
  void AddKey(std::string_view path);
  std::unique_ptr<Key> OpenKey(std::string_view path) const override;

 private:
  std::map<std::string, Values, std::less<>> keys_;
};

// Parses the file form described above into a hive.
MapHive ParseHiveText(std::string_view text);

// The file hive: the file is read once, when made. A missing or unreadable
// file gives a hive without keys.
std::unique_ptr<Hive> MakeFileHive(const std::string& path);

class LinuxHive final : public Hive {
 public:
  // The os-release file and the kernel release; the defaults read
  // /etc/os-release and uname(2) at each open.
  LinuxHive();
  LinuxHive(std::string os_release_path, std::optional<std::string> kernel_release);
  std::unique_ptr<Key> OpenKey(std::string_view path) const override;

 private:
  std::string os_release_path_;
  std::optional<std::string> kernel_release_;
};

// The hive the probes use: the file hive of VONDLE_REGISTRY_FILE when that
// is set and not blank (read anew at each call), else the Linux hive.
std::shared_ptr<const Hive> ProcessHive();

}  // namespace vondle::registry
