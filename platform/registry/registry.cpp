/*
 * Answers read-only registry lookups from a parsed text file or from facts about the running Linux
 * system. Key paths pass through NormalizeKeyPath both when stored and when opened, and value
 * names are lower-cased on both sides, so each lookup is a plain exact map search. ProcessHive
 * picks the source: ParseHiveText fills a MapHive from the file text, while LinuxHive builds its
 * one key afresh at each open. Either way the caller gets a MapKey with its own copy of the
 * values.
 */
#include "platform/registry/registry.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::registry {
namespace {

// Written in the form NormalizeKeyPath returns, because LinuxHive::OpenKey compares with plain
// inequality; a capital or a trailing backslash here would never match.
constexpr std::string_view kCurrentVersion = "software\\microsoft\\windows nt\\currentversion";
// Largest registry file read.
constexpr size_t kMaxFile = 1 << 20;

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

class MapKey final : public Key {
 public:
  explicit MapKey(const MapHive::Values& v) : v_(v) {}
  std::optional<std::string> GetString(std::string_view name) const override {
    const auto it = v_.text.find(Lower(name));
    if (it == v_.text.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> GetInteger(std::string_view name) const override {
    const auto it = v_.integers.find(Lower(name));
    if (it == v_.integers.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A copy, not a reference: LinuxHive::OpenKey passes a local Values, and a key must also outlive
  // changes to the hive it came from.
  MapHive::Values v_;
};

// PRETTY_NAME of an os-release text, unquoted.
std::optional<std::string> PrettyName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kName = "PRETTY_NAME=";
    // Matches only at the start of a line; the first such line decides the result.
    if (line.rfind(kName, 0) != 0) continue;
    std::string v = stringutil::TrimEmpty(std::string_view(line).substr(kName.size()));
    // Quotes go only as a matching pair, so a lone quote character stays in the value.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps what follows: a\"b becomes a"b. A backslash at the very end
      // has nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell-style escapes
      out += v[i];
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string NormalizeKeyPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  for (std::string_view hive : {"hkey_local_machine\\", "hklm\\"}) {
    if (std::string_view(out).starts_with(hive)) {
      out.erase(0, hive.size());
      // At most one hive prefix is dropped.
      break;
    }
  }
  return out;
}

void MapHive::Set(std::string_view path, std::string_view name, std::string value) {
  keys_[NormalizeKeyPath(path)].text[Lower(name)] = std::move(value);
}

void MapHive::SetInteger(std::string_view path, std::string_view name, uint64_t value) {
  keys_[NormalizeKeyPath(path)].integers[Lower(name)] = value;
}

// The map's operator[] creates a missing key and leaves an existing one as it is, so a section
// repeated in a hive text adds to the earlier one.
void MapHive::AddKey(std::string_view path) { keys_[NormalizeKeyPath(path)]; }

std::unique_ptr<Key> MapHive::OpenKey(std::string_view path) const {
  const auto it = keys_.find(NormalizeKeyPath(path));
  if (it == keys_.end()) return nullptr;
  return std::make_unique<MapKey>(it->second);
}

MapHive ParseHiveText(std::string_view text) {
  MapHive hive;
  std::string key;
  bool in_key = false;
  size_t pos = 0;
  // With <= a last line without a newline is still read: end becomes text.size() and pos one more,
  // which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = stringutil::TrimEmptyView(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Front and back must differ here, so the line has at least two characters and the substr
    // below cannot underflow.
    if (line.front() == '[' && line.back() == ']') {
      key = std::string(line.substr(1, line.size() - 2));
      in_key = true;
      hive.AddKey(key);
      continue;
    }
    // Splits at the first '=', so a value may contain more of them. Lines before the first section
    // have no key to go to and are skipped.
    const size_t eq = line.find('=');
    if (!in_key || eq == std::string_view::npos) continue;
    const std::string_view name = stringutil::TrimEmptyView(line.substr(0, eq));
    const std::string_view value = stringutil::TrimEmptyView(line.substr(eq + 1));
    if (name.empty()) continue;
    if (value.starts_with("int:")) {
      const std::string_view digits = value.substr(4);
      uint64_t n = 0;
      bool ok = !digits.empty() && digits.size() <= 20;
      for (char c : digits) {
        // Tests before multiplying, so n * 10 + digit cannot wrap. With n at 1844674407370955161 a
        // next digit of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (c < '0' || c > '9' || n > (UINT64_MAX - (c - '0')) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (ok) {
        hive.SetInteger(key, name, n);
        continue;
      }
    }
    // An "int:" value whose rest is no 64-bit decimal also lands here and is kept whole as text,
    // for example "int:12x".
    hive.Set(key, name, std::string(value));
  }
  return hive;
}

std::unique_ptr<Hive> MakeFileHive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // Reads at most kMaxFile bytes and then shrinks to what arrived; anything beyond the limit is
    // ignored.
    text.resize(kMaxFile);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  return std::make_unique<MapHive>(ParseHiveText(text));
}

LinuxHive::LinuxHive() : os_release_path_("/etc/os-release") {}

LinuxHive::LinuxHive(std::string os_release_path, std::optional<std::string> kernel_release)
    : os_release_path_(std::move(os_release_path)), kernel_release_(std::move(kernel_release)) {}

std::unique_ptr<Key> LinuxHive::OpenKey(std::string_view path) const {
  if (NormalizeKeyPath(path) != kCurrentVersion) return nullptr;
  MapHive::Values v;
  // Without a PRETTY_NAME the key still opens but has no such value, so GetString gives nullopt
  // rather than an empty text.
  if (std::optional<std::string> name = PrettyName(os_release_path_)) {
    v.text["productname"] = std::move(*name);
  }
  std::optional<std::string> release = kernel_release_;
  if (!release) {
    struct utsname u;
    if (::uname(&u) == 0) release = u.release;
  }
  if (release) v.text["currentbuildnumber"] = std::move(*release);
  return std::make_unique<MapKey>(v);
}

std::shared_ptr<const Hive> ProcessHive() {
  const std::string file = stringutil::TrimEmpty(envutil::Getenv("VONDLE_REGISTRY_FILE"));
  if (!file.empty()) return MakeFileHive(file);
  // Made once, on first use, and shared by later callers; the language makes this initialisation
  // thread-safe.
  static const std::shared_ptr<const Hive> linux_hive = std::make_shared<LinuxHive>();
  return linux_hive;
}

}  // namespace vondle::registry
