// The rewrite of the configuration file. Only the logical lines of the keys
// given change; values are written as the agent's own reader and the PHP
// extension read them (backslashes doubled, nothing expanded), and a value
// or key that would need another escape is refused. Values of the
// collection server pass the key table's allow-list first: the server must
// not be able to set a command, a path, a credential, a socket or a cipher
// switch, nor reach the environment through a reference.
#include <string>
#include <utility>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/agent/config/file_io.h"
#include "app/agent/config/key_table.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::agentconfig {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The key as given and, for types 4 and 21, without the type's prefix; in
// lower case.
std::vector<std::string> KeyForms(std::string_view key, int32_t app_type) {
  std::vector<std::string> forms{Lower(key)};
  const std::string& lower = forms.front();
  if (app_type == 4 && lower.starts_with("vondle.")) forms.push_back(lower.substr(7));
  if (app_type == 21 && lower.starts_with("ombrelvix.")) forms.push_back(lower.substr(10));
  return forms;
}

// The object-name keys, whose patterns expand "{env.NAME}" from the
// environment.
bool IsNameKey(std::string_view key, int32_t app_type) {
  for (const std::string& f : KeyForms(key, app_type)) {
    if (f == "object_name" || f == "vondle.name" || f == "auto_oname_prefix") return true;
  }
  return false;
}

// Why the server may not write this value; nullptr when it may.
const char* ServerRefusal(std::string_view key, std::string_view value, int32_t app_type) {
  if (!ServerMaySet(key, app_type)) return "not settable by the server";
  if (value.find("${") != std::string_view::npos) return "reference in a server value";
  if (IsNameKey(key, app_type) && NamePatternReadsEnvironment(value)) {
    return "environment pattern in a server value";
  }
  return nullptr;
}

std::string FileKeyForWrite(std::string_view key, int32_t app_type) {
  if (key == "extension") return std::string(key);
  return FileKey(key, app_type);
}

void Refuse(std::string_view key, const char* why) {
  logutil::Infof("KX21907", "SetValues refused %q: %s", key, why);
}

}  // namespace

void ConfigStore::SetValues(const std::map<std::string, std::string>& values, Origin origin) {
  std::lock_guard<std::mutex> lock(rewrite_mu_);
  try {
    const int32_t t = AppType.load();
    std::string path;
    std::string text;
    std::string err;
    if (!RealPath(GetConfFile(), path, err) ||
        !ReadFileText(path, kMaxConfigFileBytes, text, err)) {
      logutil::Errorf("KX21901", "error load properties %v", err);
      return;
    }
    try {
      (void)config::ScanLines(text);
    } catch (const config::ParseError& pe) {
      logutil::Errorf("KX21901", "error load properties %v", pe.what());
      return;
    }
    std::vector<std::pair<std::string, std::string>> edits;
    for (const auto& [key, value] : values) {
      if (!config::WritableKey(key)) {
        Refuse(key, "key cannot be written");
        continue;
      }
      // A blank value keeps the line and its value.
      if (stringutil::TrimEmptyView(value).empty()) continue;
      if (!config::WritableValue(value)) {
        Refuse(key, "value cannot be written");
        continue;
      }
      if (origin == Origin::kServer) {
        if (const char* why = ServerRefusal(key, value, t)) {
          Refuse(key, why);
          continue;
        }
        // The record's keys are lower case; the file is read as written.
        edits.emplace_back(FileKeyForWrite(Lower(key), t), value);
        continue;
      }
      edits.emplace_back(FileKeyForWrite(key, t), value);
    }
    if (edits.empty()) return;
    const std::string out = config::Rewrite(text, edits);
    if (!ReplaceFile(path, out, err)) {
      logutil::Errorf("KX21903", " Error %v", err);
      return;
    }
  } catch (const std::exception& e) {
    logutil::Println("KX215-01 Recover", e.what());
  }
}

}  // namespace vondle::agentconfig
