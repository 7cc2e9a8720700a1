// A private agent home for configuration tests: a temporary folder that
// VONDLE_HOME points at, with the variables that move the home or the
// configuration file (and the stand-ins of keys) cleared for the test's
// lifetime, and helpers that write the configuration file in the ways a
// reload must tell apart.
//
// Not thread-safe: one test thread sets it up and tears it down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/config/config_store.h"

namespace vondle::testing {

class ConfigEnv {
 public:
  ConfigEnv();
  ~ConfigEnv();
  ConfigEnv(const ConfigEnv&) = delete;
  ConfigEnv& operator=(const ConfigEnv&) = delete;

  const std::string& Dir() const noexcept { return dir_; }
  std::string ConfPath() const { return dir_ + "/vondle.conf"; }

  // Environment changes undone by the destructor.
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  // Clears every variable whose name is a configuration key in any letter
  // case, so the machine's environment cannot leak into a record.
  void ClearKeyVariables();

  // Writes the file in place (same inode), with the given modification
  // time in seconds when set.
  void WriteConf(std::string_view text, std::optional<int64_t> mtime_sec = std::nullopt);
  // Writes a new file and renames it over the old one (new inode).
  void ReplaceConf(std::string_view text, std::optional<int64_t> mtime_sec = std::nullopt);
  void RemoveConf();
  std::string ReadConf() const;
  // The names in the folder.
  std::vector<std::string> Files() const;

  // Store options for a test: the given arguments, no thread, the logger
  // left alone, the given clock and observer registry.
  agentconfig::StoreOptions Options(std::vector<std::string> args,
                                    const dateutil::Clock* clock = nullptr,
                                    conf::ObserverRegistry* observers = nullptr) const;

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The modification time of a file in whole seconds.
int64_t MtimeSec(const std::string& path);

}  // namespace vondle::testing
