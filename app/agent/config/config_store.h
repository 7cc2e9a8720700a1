// The configuration store: the ConfigSource of the agent. It decides the
// application type, the LLM switch and the agent home at construction (the
// agent's first use), fills the record from the configuration file and the
// environment, checks the file every 3 s (steady clock), re-applies and
// tells the observers when it changed, and rewrites it on request.
//
// Reload: the file's identity is its path, its modification time in whole
// seconds, its inode and its size, so a rename-replace within one second is
// seen while two touches within one second apply once. A file that cannot
// be read or parsed leaves the previous key set in force; the error is
// logged once per file version, with the line number, never the content,
// and the file is read again at the next check. A removed file returns every
// key to its environment value or default without calling the observers.
//
// Apply: a copy of the current record gets every key and is then
// published; the live fields (NetUdpPort, Shutdown) and the agent log's
// settings follow, and the debug_close_tcp hook runs when its key changed.
//
// Thread safety: Get, the live fields and GetConfFile may be used from any
// thread. Reload, SetAppType and the reload thread serialise on one mutex;
// SetValues on another. Observers and the close hook are called with no
// lock of the store held.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/lang/conf/conf.h"
#include "commonlib/config/properties.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::agentconfig {

// Where the store hands what the agent log must know. Empty functions mean
// the agent log itself (logutil).
struct LogHooks {
  std::function<void(std::string_view)> set_log_id;
  // The log settings of a published record (rotation, keep days, drop
  // interval, standard output).
  std::function<void(const Config&)> settings;
  // The reload loop ended on the shutdown flag.
  std::function<void()> shutdown;
};

struct StoreOptions {
  // The process arguments, program path first (the raw "-t" scan, "--llm").
  std::vector<std::string> args;
  // Reload spacing uses its SteadyNow; nullptr: the agent clock.
  const dateutil::Clock* clock = nullptr;
  // nullptr: the process registry.
  conf::ObserverRegistry* observers = nullptr;
  bool start_reload_thread = false;
  // The reload thread's period and the least spacing of two checks.
  int64_t reload_interval_ms = 3000;
  LogHooks log;
  // Called with every key the apply looks up (tests).
  std::function<void(std::string_view)> key_probe;
};

class ConfigStore final : public ConfigSource {
 public:
  // The first use: application type, LLM switch, log id, "vondle.home" in
  // the environment, the defaults, one reload check, and the reload thread
  // when asked for.
  explicit ConfigStore(StoreOptions options);
  ~ConfigStore() override;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  std::shared_ptr<const Config> Get() const override;

  bool LLMMode() const noexcept { return llm_mode_; }
  std::string GetVondleHome() const;
  std::string GetConfFile() const;

  // One reload check (nothing within 3 s of the last one).
  void Reload();
  // Sets the application type, settles the log id and "vondle.home", loads
  // the file of the new type and applies; LLM mode keeps its first value.
  void SetAppType(int16_t app_type);
  // Rewrites the configuration file (keys of other origins refused, see
  // set_values.cpp); the record changes at the next reload.
  void SetValues(const std::map<std::string, std::string>& values, Origin origin);
  // The lock SetValues holds over its read-modify-write of the file. Every
  // other writer that reads the file and writes it back holds it too, so
  // that neither loses the other's update.
  std::unique_lock<std::mutex> RewriteLock() { return std::unique_lock<std::mutex>(rewrite_mu_); }
  void SetDebugCloseTcpFunc(std::function<void()> f);
  // A key's value by the record's lookup rules at this moment (the file as
  // last loaded and the environment now), untrimmed.
  std::string LookupRawValue(std::string_view key);
  // The file's value of a key as last loaded, if the file holds it.
  std::optional<std::string> FileValue(std::string_view key);

  void StartReloadThread();
  // Idempotent: wakes and joins the reload thread.
  void Stop();

 private:
  enum class FileState { kNever, kLoaded, kCleared };
  struct FileId {
    std::string path;
    int64_t mtime_sec = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    bool operator==(const FileId&) const = default;
  };

  enum class Outcome { kNone, kApplied, kLoaded };
  // REQUIRES: apply_mu_ held. kLoaded: a changed file was loaded and
  // applied (the observers are due).
  Outcome ReloadLocked(bool force);
  // REQUIRES: apply_mu_ held. Returns whether the close hook is due.
  bool ApplyLocked();
  void AfterApply(bool close_tcp, bool notify);
  void Publish(std::shared_ptr<const Config> c);
  void ReloadLoop();

  StoreOptions options_;
  const dateutil::Clock* clock_;
  conf::ObserverRegistry* observers_;
  bool llm_mode_ = false;

  std::mutex apply_mu_;
  config::Properties props_;                  // guarded by apply_mu_
  FileState file_state_ = FileState::kNever;  // guarded by apply_mu_
  FileId file_id_;                            // guarded by apply_mu_
  std::optional<FileId> failed_id_;           // guarded by apply_mu_: last version that failed
  std::optional<int64_t> last_check_;         // guarded by apply_mu_: steady ms
  bool first_apply_ = true;                   // guarded by apply_mu_
  bool pending_close_ = false;                // guarded by apply_mu_

  mutable std::mutex publish_mu_;
  std::shared_ptr<const Config> current_;  // guarded by publish_mu_
  std::atomic<uint64_t> seq_{0};           // written under publish_mu_

  std::mutex hook_mu_;
  std::function<void()> close_tcp_;  // guarded by hook_mu_

  std::mutex rewrite_mu_;  // one rewrite at a time

  std::mutex thread_mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by thread_mu_
  std::thread thread_;
};

// The process store (never destroyed).
ConfigStore& GetConfigStore();
std::string LookupRawValue(std::string_view key);
std::optional<std::string> FileValue(std::string_view key);

}  // namespace vondle::agentconfig
