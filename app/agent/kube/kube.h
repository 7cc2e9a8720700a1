// The container identity: the container's identifier and its CRC-32 key,
// found in container.conf (written by the "-c" flag), else in the process's
// control-group table, else in its mount table.
//
// The identifier is accepted only when longer than 5 characters and free of
// "-". Once a key is known it is kept: the client thread reads the file
// every 3 s only while the key is 0, and ends on the configuration's
// shutdown flag.
//
// The scanners (ScanContainerConf, ScanCGroup, ScanMountinfo) are pure and
// read at most 64 KiB a line; a longer line ends the scan with an error.
//
// Thread safety: the identifier and key may be read from any thread at any
// time. The identifier is stored before the key, so a reader that sees a
// non-zero key also sees its identifier. The searches and CreateContainerConf
// may be called from any thread; the client thread is started once (Start
// after Stop does nothing) and Stop wakes and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vondle::agentconfig {
class ConfigSource;
}

namespace vondle::kube {

inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr std::string_view kConfName = "container.conf";

// Longer than 5 characters and free of "-".
bool AcceptedId(std::string_view id) noexcept;

struct ScanResult {
  std::optional<std::string> id;
  std::string error;  // a read error (a line over kMaxLine); empty otherwise
};

// The first accepted "container_id", "containerId" or "containerid" line.
ScanResult ScanContainerConf(std::istream& in);
// The first accepted identifier of a control-group line: the text after the
// last "/", of that after the last "-", of that after the last ":", without
// a run of ".scope" at its end.
ScanResult ScanCGroup(std::istream& in);
// The first accepted pod identifier of a mount line: the text after the
// first "/kubelet/pods/" up to the next "/".
ScanResult ScanMountinfo(std::istream& in);
// The candidate of one control-group line (before the acceptance rule).
std::string CGroupCandidate(std::string_view line);

class ContainerIdentity final {
 public:
  struct Options {
    // The shutdown flag and debug_container_conf_detect_enabled; nullptr:
    // the process configuration.
    const agentconfig::ConfigSource* config = nullptr;
    // The environment (VONDLE_CONTAINER_CONF_PATH, VONDLE_HOME); empty:
    // envutil::Getenv.
    std::function<std::string(std::string_view)> env;
    std::string cgroup_path = "/proc/self/cgroup";
    std::string mountinfo_path = "/proc/self/mountinfo";
    std::chrono::milliseconds interval{3000};
  };

  ContainerIdentity();
  explicit ContainerIdentity(Options options);
  ~ContainerIdentity();
  ContainerIdentity(const ContainerIdentity&) = delete;
  ContainerIdentity& operator=(const ContainerIdentity&) = delete;

  std::string ContainerId() const;
  int32_t ContainerKey() const noexcept { return key_.load(std::memory_order_acquire); }

  // VONDLE_CONTAINER_CONF_PATH, else VONDLE_HOME, else "." (empty values
  // count as unset).
  std::string GetContainerConfPath() const;
  bool ContainerConfExists() const;
  // Writes "container_id=<identifier>\n" (mode 0644) into the folder,
  // making it (0755) when missing. Returns "" or the error. Identifiers the
  // reader would refuse are written; those holding control characters
  // (which would add lines) are refused.
  std::string CreateContainerConf(std::string_view identifier) const;

  void LoadContainerConf();
  // The open error, or "".
  std::string LoadFromCGroup();
  // Found, and the error ("key not found in mountinfo" or the open error).
  std::pair<bool, std::string> LoadFromMountinfo();
  // File, control groups, mount table, each only while no key is known.
  void LoadContainerId();

  // LoadContainerId on the caller's thread, then the client thread.
  void StartClient();
  // Idempotent: wakes and joins the client thread.
  void Stop();
  // One pass of the client thread (tests): false once the shutdown flag is
  // set, after its log line.
  bool ClientPass();

 private:
  const agentconfig::ConfigSource& Config() const;
  bool Debug() const;
  std::string Env(std::string_view name) const;
  void Store(const std::string& id);
  void Clear();
  void Loop();

  Options options_;
  mutable std::mutex id_mu_;
  std::string id_;  // guarded by id_mu_
  std::atomic<int32_t> key_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool started_ = false;  // guarded by mu_
  std::thread thread_;
};

// The process's container identity (never destroyed).
ContainerIdentity& GetInstance();
std::string CreateContainerConf(std::string_view identifier);
void StartClient();
std::string GetContainerId();
int32_t GetContainerKey() noexcept;

}  // namespace vondle::kube
