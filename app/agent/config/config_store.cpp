/*
 * Turns the configuration file and the environment into a read-only record and swaps it in for
 * readers. The constructor, Reload and SetAppType hold apply_mu_ while ReloadLocked checks the
 * file and ApplyLocked builds and publishes a record; they release it before AfterApply runs the
 * close hook and the observers. Readers go through Get, which compares one atomic number and locks
 * publish_mu_ only when that number changed. A background thread repeats Reload until it is
 * stopped or Shutdown is set. The free functions at the end forward to one process-wide store.
 */
#include "app/agent/config/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "app/agent/config/file_io.h"
#include "app/agent/config/paths.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"

namespace vondle::agentconfig {

namespace {

// Every publish of every store gets its own number, so a per-thread cache
// entry can never be taken for the snapshot of another store that happens
// to sit at the same address later.
std::atomic<uint64_t> g_publish_seq{0};

// One entry per thread. Both owner and seq must match before snap is reused, so a thread that
// alternates between two stores refills it at each switch.
struct SnapshotCache {
  const ConfigStore* owner = nullptr;
  uint64_t seq = 0;
  std::shared_ptr<const Config> snap;
};

void DefaultLogSettings(const Config& c) {
  logutil::SetLogRotationEnabled(c.LogRotationEnabled);
  logutil::SetLogKeepDays(c.LogKeepDays);
  logutil::SetLogInterval(c.LogInterval);
  logutil::SetLogStdoutEnabled(c.LogStdoutEnabled);
}

}  // namespace

ConfigStore::ConfigStore(StoreOptions options) : options_(std::move(options)) {
  clock_ = options_.clock != nullptr ? options_.clock : &dateutil::DefaultClock();
  observers_ = options_.observers != nullptr ? options_.observers : &conf::DefaultObservers();
  // The type comes first: the log id, the home and the file path are all derived from it.
  const int32_t t = ResolveAppType(options_.args);
  AppType.store(static_cast<int16_t>(t));
  // The switch counts for types 2 and 3 alone. Nothing later assigns llm_mode_, so a change of
  // type keeps this answer.
  llm_mode_ = HasLLMSwitch(options_.args) && (t == 2 || t == 3);
  if (llm_mode_ || (t >= 20 && t <= 22)) {
    const std::string_view id = LogIdFor(t, llm_mode_);
    if (options_.log.set_log_id) {
      options_.log.set_log_id(id);
    } else {
      logutil::SetLogID(id);
    }
  }
  const std::string home = GetVondleHome();
  // Set before the first apply, because the apply reads keys from the environment.
  envutil::Setenv("vondle.home", home);
  logutil::Println("KX211-03", "VONDLE HOME ", home);

  Outcome outcome = Outcome::kNone;
  bool close_tcp = false;
  {
    std::lock_guard<std::mutex> lock(apply_mu_);
    // Applies the still empty key set, so environment values and defaults are in force even
    // without a file. It must precede ReloadLocked, which dereferences Get() and needs a published
    // record.
    close_tcp = ApplyLocked();
    try {
      outcome = ReloadLocked(false);
    } catch (const std::exception& e) {
      logutil::Println("KX211", " Recover ", e.what());
    }
    // ReloadLocked leaves its close request in pending_close_ instead of returning it, so a throw
    // after an apply does not lose it. The exchange takes the request and resets it.
    close_tcp = close_tcp || std::exchange(pending_close_, false);
  }
  AfterApply(close_tcp, outcome == Outcome::kLoaded);
  if (options_.start_reload_thread) StartReloadThread();
}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would terminate the process.
ConfigStore::~ConfigStore() { Stop(); }

std::shared_ptr<const Config> ConfigStore::Get() const {
  thread_local SnapshotCache cache;
  // Pairs with the release store in Publish. With 5 cached and 6 published since, the comparison
  // fails and the record is fetched again.
  const uint64_t seq = seq_.load(std::memory_order_acquire);
  if (cache.owner == this && cache.seq == seq && cache.snap) return cache.snap;
  std::shared_ptr<const Config> global;
  uint64_t global_seq = 0;
  {
    // Pointer and number are read under one lock so that they belong to the same publish; the
    // number loaded above may be older by now.
    std::lock_guard<std::mutex> lock(publish_mu_);
    global = current_;
    global_seq = seq_.load(std::memory_order_relaxed);
  }
  // Taken before global is moved into the deleter. The deleter's body is empty: destroying its
  // capture is what drops the reference to the published record.
  const Config* raw = global.get();
  // A control block of this thread's own that keeps the published one:
  // copies made by this thread then count on a line no other thread writes.
  cache.snap = std::shared_ptr<const Config>(raw, [keep = std::move(global)](const Config*) {});
  cache.owner = this;
  cache.seq = global_seq;
  return cache.snap;
}

// The number is stored after the pointer and starts at 1, so 0 marks a store that has published
// nothing.
void ConfigStore::Publish(std::shared_ptr<const Config> c) {
  std::lock_guard<std::mutex> lock(publish_mu_);
  current_ = std::move(c);
  seq_.store(g_publish_seq.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::string ConfigStore::GetVondleHome() const { return VondleHomeFor(AppType.load()); }

std::string ConfigStore::GetConfFile() const { return ConfFileFor(AppType.load()); }

// Works on a copy, so a reader holding the earlier record never sees it change. The first call
// finds no record and starts from a default one.
bool ConfigStore::ApplyLocked() {
  std::shared_ptr<const Config> prev;
  {
    std::lock_guard<std::mutex> lock(publish_mu_);
    prev = current_;
  }
  auto next = prev ? std::make_shared<Config>(*prev) : std::make_shared<Config>();
  KeyReader r(props_, AppType.load(), llm_mode_);
  r.SetFirstApply(first_apply_);
  if (options_.key_probe) r.SetProbe(options_.key_probe);
  ApplyEffects fx;
  // A throw does not stop the publish: what ApplyConfig had written stays in the copy, and the
  // rest keeps the previous values.
  try {
    ApplyConfig(*next, r, fx);
  } catch (const std::exception& e) {
    logutil::Println("KX215", "apply recover ", e.what(), ", \n");
  } catch (...) {
    logutil::Println("KX215", "apply recover ", "unknown fault", ", \n");
  }
  first_apply_ = false;
  NetUdpPort.store(next->NetUdpPort);
  // Only ever raised here; a later record without the flag does not lower it.
  if (next->Shutdown) Shutdown.store(true);
  // Stays valid after the move below: current_ then owns the record, and only another apply, shut
  // out by apply_mu_, could replace it.
  const Config& published = *next;
  Publish(std::move(next));
  if (options_.log.settings) {
    options_.log.settings(published);
  } else {
    DefaultLogSettings(published);
  }
  return fx.close_tcp;
}

// Passes through the spacing check, the file's presence, its identity and its parse, in that
// order. Each early exit leaves props_ as it was, except when a loaded file has vanished.
ConfigStore::Outcome ConfigStore::ReloadLocked(bool force) {
  const int64_t now = clock_->SteadyNow();
  // With an interval of 3000 and a last check at 10000, a call at 12999 returns and one at 13000
  // goes on. A forced call skips the spacing.
  if (!force && last_check_ && now < *last_check_ + options_.reload_interval_ms) {
    return Outcome::kNone;
  }
  // Noted before the file is touched, so a failing check also waits out the full interval.
  last_check_ = now;
  auto apply_if_forced = [&] {
    if (!force) return Outcome::kNone;
    // ApplyLocked stands on the left so that it runs every time; with the operands swapped, a
    // pending close would skip the apply.
    pending_close_ = ApplyLocked() || pending_close_;
    return Outcome::kApplied;
  };
  const bool no_access_key = Get()->AccessKey.empty();
  const std::string path = GetConfFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    // Only these two errors mean the file is absent. Others, such as a denied permission, do not
    // prove that, so the loaded keys stay.
    if (e != ENOENT && e != ENOTDIR) return apply_if_forced();
    switch (file_state_) {
      case FileState::kNever:
        if (no_access_key) {
          logutil::Println("KX212", "Not found config file, and not exists accesskey, path", path);
        }
        break;
      case FileState::kLoaded:
        // The state moves on before the apply, so the keys are cleared once per removal and later
        // checks take the kCleared branch.
        file_state_ = FileState::kCleared;
        props_ = config::Properties();
        pending_close_ = ApplyLocked() || pending_close_;
        logutil::Println("KX213", " Reload Config: ", path);
        return Outcome::kApplied;
      case FileState::kCleared:
        if (no_access_key) {
          logutil::Println("KX212-03",
                           "The config file has been deleted. Fail to load config file , and "
                           "not exists accesskey");
        }
        break;
    }
    return apply_if_forced();
  }
  const FileId id{path, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
  // Identity counts only while loaded: after a removal, a file that comes back with the same
  // identity is still read. A forced call applies again because the type decides the key prefix.
  if (file_state_ == FileState::kLoaded && id == file_id_) return apply_if_forced();

  std::string text;
  std::string err;
  // Stays empty when either the read or the parse fails; err then holds the reason.
  std::optional<config::Properties> loaded;
  if (ReadFileText(path, kMaxConfigFileBytes, text, err)) {
    try {
      loaded = config::Properties::Parse(text);
    } catch (const config::ParseError& pe) {
      err = path + ": " + pe.what();
    }
  }
  if (!loaded) {
    // Once per version of the file; the next check reads it again.
    if (!failed_id_ || !(*failed_id_ == id)) {
      failed_id_ = id;
      logutil::Errorf("KX214-01", "Config not loaded, previous values kept: %s", err);
    }
    return apply_if_forced();
  }
  failed_id_.reset();
  file_state_ = FileState::kLoaded;
  // This identity was taken before the read, so a file whose identity changes in between is loaded
  // again at the next check.
  file_id_ = id;
  props_ = std::move(*loaded);
  for (const auto& [key, problem] : props_.CheckReferences()) {
    logutil::Infof("KX21908", "%q: %s, left as written", key,
                   config::ReferenceProblemText(problem));
  }
  pending_close_ = ApplyLocked() || pending_close_;
  logutil::Println("KX214", "Config: ", path);
  return Outcome::kLoaded;
}

// Callers have released apply_mu_, which is not recursive, so a hook or observer may call back
// into the store without deadlock.
void ConfigStore::AfterApply(bool close_tcp, bool notify) {
  if (close_tcp) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mu_);
      // Copied under the lock and called outside it, so the hook may replace itself through
      // SetDebugCloseTcpFunc.
      hook = close_tcp_;
    }
    if (hook) {
      try {
        hook();
      } catch (const std::exception& e) {
        logutil::Println(">>>>", "Close tcp ", e.what());
      }
    }
  }
  if (notify) observers_->RunAll();
}

void ConfigStore::Reload() {
  Outcome outcome = Outcome::kNone;
  bool close_tcp = false;
  {
    std::lock_guard<std::mutex> lock(apply_mu_);
    try {
      outcome = ReloadLocked(false);
    } catch (const std::exception& e) {
      logutil::Println("KX211", " Recover ", e.what());
    }
    close_tcp = std::exchange(pending_close_, false);
  }
  AfterApply(close_tcp, outcome == Outcome::kLoaded);
}

void ConfigStore::SetAppType(int16_t app_type) {
  bool close_tcp = false;
  {
    std::lock_guard<std::mutex> lock(apply_mu_);
    // Stored first, because GetVondleHome and the forced reload both read it.
    AppType.store(app_type);
    const std::string_view id = LogIdFor(app_type, llm_mode_);
    if (options_.log.set_log_id) {
      options_.log.set_log_id(id);
    } else {
      logutil::SetLogID(id);
    }
    envutil::Setenv("vondle.home", GetVondleHome());
    try {
      ReloadLocked(true);
    } catch (const std::exception& e) {
      logutil::Println("KX211", " Recover ", e.what());
    }
    close_tcp = std::exchange(pending_close_, false);
  }
  // Observers run whatever the reload's outcome, since the type itself has changed.
  AfterApply(close_tcp, true);
}

void ConfigStore::SetDebugCloseTcpFunc(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(hook_mu_);
  close_tcp_ = std::move(f);
}

std::string ConfigStore::LookupRawValue(std::string_view key) {
  // The flag comes from the published record; the reader built below would not otherwise know it.
  const bool env_first = Get()->UseEnvFirst;
  std::lock_guard<std::mutex> lock(apply_mu_);
  KeyReader r(props_, AppType.load(), llm_mode_);
  r.SetUseEnvFirst(env_first);
  return r.GetRawValue(key);
}

std::optional<std::string> ConfigStore::FileValue(std::string_view key) {
  std::lock_guard<std::mutex> lock(apply_mu_);
  return props_.Get(FileKey(key, AppType.load()));
}

void ConfigStore::StartReloadThread() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // A second call while a thread is held does nothing. After Stop has joined, the thread is no
  // longer joinable and can be started again.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { ReloadLoop(); });
}

void ConfigStore::Stop() {
  {
    std::lock_guard<std::mutex> lock(thread_mu_);
    // Changed under the mutex the waiting loop uses, so the wake-up cannot fall between its test
    // and its sleep.
    stop_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself: when a hook or observer on the reload thread calls Stop, the loop
  // ends at its next wait instead.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConfigStore::ReloadLoop() {
  try {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(thread_mu_);
        // Waits before the first check, as the constructor has already made one. True means stop
        // was asked for, false that the interval ran out.
        if (cv_.wait_for(lock, std::chrono::milliseconds(options_.reload_interval_ms),
                         [this] { return stop_; })) {
          return;
        }
      }
      Reload();
      if (Shutdown.load()) {
        logutil::Infoln("KX211-01", "Shutdown config");
        if (options_.log.shutdown) {
          options_.log.shutdown();
        } else {
          logutil::SetShutdown();
        }
        return;
      }
    }
  } catch (const std::exception& e) {
    logutil::Println("KX211", " Recover ", e.what());
  }
}

// ---- The process-wide store ----

ConfigStore& GetConfigStore() {
  // Initialising a local static is thread-safe, so concurrent first callers get one store and one
  // reload thread.
  static ConfigStore* store = [] {
    StoreOptions o;
    o.args = ProcessArguments();
    o.start_reload_thread = true;
    return new ConfigStore(std::move(o));  // never destroyed: the reload thread uses it
  }();
  return *store;
}

ConfigSource& GetConfigSource() { return GetConfigStore(); }

std::shared_ptr<const Config> GetConfig() { return GetConfigStore().Get(); }

void SetAppType(int16_t app_type) { GetConfigStore().SetAppType(app_type); }

void SetValues(const std::map<std::string, std::string>& values, Origin origin) {
  GetConfigStore().SetValues(values, origin);
}

void SetDebugCloseTcpFunc(std::function<void()> f) {
  GetConfigStore().SetDebugCloseTcpFunc(std::move(f));
}

std::string GetVondleHome() { return GetConfigStore().GetVondleHome(); }

std::string LookupRawValue(std::string_view key) { return GetConfigStore().LookupRawValue(key); }

std::optional<std::string> FileValue(std::string_view key) {
  return GetConfigStore().FileValue(key);
}

std::string GetConfFile() { return GetConfigStore().GetConfFile(); }

bool IsIgnoreTrace(int32_t url_hash, std::string_view service) {
  return GetConfig()->IsIgnoreTrace(url_hash, service);
}

}  // namespace vondle::agentconfig
