/*
 * Finds the container's identifier, hashes it to a numeric key and keeps both for readers on other
 * threads. The scanners take a stream and return the first accepted identifier or a line-length
 * error; the load methods open a source, run its scanner, then store or clear the pair. A key of 0
 * means nothing is known and gates the searches of LoadContainerId and of the client thread, which
 * retries the configuration file alone. StartClient searches once on the caller's thread before
 * the loop begins, and Stop ends it. CreateContainerConf writes the file LoadContainerConf reads,
 * leaving the stored pair alone.
 */
#include "app/agent/kube/kube.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::kube {
namespace {

constexpr std::string_view kTooLong = "line longer than 65536 bytes";

enum class Line { kOk, kEnd, kTooLong };

// One line without its end ("\n", and a "\r" before it), at most kMaxLine
// bytes. A last line without "\n" counts.
Line ReadLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return Line::kEnd;
  // Tells an empty line from the end of input: "\n" alone sets it and gives kOk with an empty
  // line, while no byte at all gives kEnd.
  bool any = false;
  for (;;) {
    const int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    // Tested after the newline check, so exactly 65536 bytes followed by "\n" still pass. A "\r"
    // before the newline counts towards the limit, because it is dropped only later.
    if (line.size() >= kMaxLine) return Line::kTooLong;
    line += static_cast<char>(c);
  }
  if (!any) return Line::kEnd;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Line::kOk;
}

// Without the separator the whole text comes back, which lets CGroupCandidate chain three cuts
// without testing each one.
std::string_view After(std::string_view s, char sep) {
  const size_t at = s.rfind(sep);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p with mode 0755.
bool MakeFolders(const std::string& folder, std::string& error) {
  std::string path;
  size_t pos = 0;
  // Makes each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". Setting pos one past
  // the end stops the loop after the last part.
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    path = folder.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "mkdir " + path + ": " + ErrnoText(errno);
      return false;
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "mkdir " + folder + ": not a directory";
    return false;
  }
  return true;
}

// Reads a whole regular file, at most kMaxConfBytes of it. Anything else
// is refused without blocking: a FIFO would wait for a writer forever and
// a device may never end.
std::string ReadRegularFile(const std::string& path, std::string& out) {
  constexpr size_t kMaxConfBytes = size_t{16} << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "open " + path + ": " + ErrnoText(errno);
  struct stat st;
  // Checks the open descriptor rather than the path, so the file tested is the very one read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "open " + path + ": not a regular file";
  }
  char buf[65536];
  // The request shrinks near the cap, so out never grows past 16777216 bytes; a longer file is cut
  // there without an error.
  while (out.size() < kMaxConfBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxConfBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string cause = "read " + path + ": " + ErrnoText(errno);
      ::close(fd);
      return cause;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

bool AcceptedId(std::string_view id) noexcept {
  return id.size() > 5 && id.find('-') == std::string_view::npos;
}

ScanResult ScanContainerConf(std::istream& in) {
  ScanResult r;
  std::string line;
  for (;;) {
    const Line l = ReadLine(in, line);
    if (l == Line::kEnd) break;
    if (l == Line::kTooLong) {
      r.error = std::string(kTooLong);
      break;
    }
    const std::string_view t = stringutil::TrimEmptyView(line);
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first "=", so any later "=" stays in the value.
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = stringutil::TrimEmptyView(t.substr(0, eq));
    if (key != "container_id" && key != "containerId" && key != "containerid") continue;
    const std::string_view value = stringutil::TrimEmptyView(t.substr(eq + 1));
    // A refused value does not end the scan: after "container_id=abc" (3 characters) a later line
    // with an accepted value still wins.
    if (!AcceptedId(value)) continue;
    r.id = std::string(value);
    break;
  }
  return r;
}

// For example "0::/system.slice/docker-abc123def.scope" becomes "docker-abc123def.scope", then
// "abc123def.scope", has no ":" to cut at, and ends as "abc123def". A line ending in "/" gives an
// empty candidate, which the length rule refuses.
std::string CGroupCandidate(std::string_view line) {
  std::string_view s = After(After(After(line, '/'), '-'), ':');
  constexpr std::string_view kScope = ".scope";
  while (s.ends_with(kScope)) s.remove_suffix(kScope.size());
  return std::string(s);
}

ScanResult ScanCGroup(std::istream& in) {
  ScanResult r;
  std::string line;
  for (;;) {
    const Line l = ReadLine(in, line);
    if (l == Line::kEnd) break;
    if (l == Line::kTooLong) {
      r.error = std::string(kTooLong);
      break;
    }
    if (line.empty()) continue;
    std::string id = CGroupCandidate(line);
    // The candidate was already cut after its last "-", so here it is the length that decides.
    if (AcceptedId(id)) {
      r.id = std::move(id);
      break;
    }
  }
  return r;
}

ScanResult ScanMountinfo(std::istream& in) {
  constexpr std::string_view kPods = "/kubelet/pods/";
  ScanResult r;
  std::string line;
  for (;;) {
    const Line l = ReadLine(in, line);
    if (l == Line::kEnd) break;
    if (l == Line::kTooLong) {
      r.error = std::string(kTooLong);
      break;
    }
    const size_t at = line.find(kPods);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + kPods.size());
    // With no further "/" find returns npos and the rest of the line is kept. One marker is tried
    // per line; a refused identifier moves the scan on to the next line.
    rest = rest.substr(0, rest.find('/'));
    if (AcceptedId(rest)) {
      r.id = std::string(rest);
      break;
    }
  }
  return r;
}

ContainerIdentity::ContainerIdentity() : ContainerIdentity(Options{}) {}

ContainerIdentity::ContainerIdentity(Options options) : options_(std::move(options)) {}

// Joins the client thread while the mutexes and other members it uses still exist.
ContainerIdentity::~ContainerIdentity() { Stop(); }

// Resolved at each call, so the process configuration is not touched until a method first needs
// it.
const agentconfig::ConfigSource& ContainerIdentity::Config() const {
  return options_.config != nullptr ? *options_.config : agentconfig::GetConfigSource();
}

bool ContainerIdentity::Debug() const { return Config().Get()->DebugContainerConfDetectEnabled; }

std::string ContainerIdentity::Env(std::string_view name) const {
  return options_.env ? options_.env(name) : envutil::Getenv(name);
}

std::string ContainerIdentity::ContainerId() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return id_;
}

void ContainerIdentity::Store(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(id_mu_);
    id_ = id;
  }
  // The release store pairs with the acquire load in ContainerKey. Publishing the key first would
  // let a reader see it while the identifier was still the old one.
  key_.store(hash::HashStr(id), std::memory_order_release);
}

void ContainerIdentity::Clear() {
  // The reverse order of Store: the key drops to 0 before the identifier is emptied.
  key_.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> lock(id_mu_);
  id_.clear();
}

std::string ContainerIdentity::GetContainerConfPath() const {
  for (std::string_view name : {"VONDLE_CONTAINER_CONF_PATH", "VONDLE_HOME"}) {
    std::string v = Env(name);
    if (!v.empty()) return v;
  }
  return ".";
}

bool ContainerIdentity::ContainerConfExists() const {
  const std::string path = GetContainerConfPath() + "/" + std::string(kConfName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (Debug()) {
      logutil::Infoln("KX211-31", "container.conf not found, path:", path,
                      "error:", "stat " + path + ": " + ErrnoText(errno));
    }
    return false;
  }
  if (Debug()) {
    logutil::Infoln("KX211-30", "container.conf exists, path:", path,
                    "size:", static_cast<int64_t>(st.st_size));
  }
  return true;
}

std::string ContainerIdentity::CreateContainerConf(std::string_view identifier) const {
  const std::string folder = GetContainerConfPath();
  const bool debug = Debug();
  if (debug) {
    logutil::Infoln("KX211-50", "CreateContainerConf containerID:", identifier, "path:", folder);
  }
  // A newline in the identifier would end its line early and turn the remainder into a line of its
  // own for ScanContainerConf.
  if (HasControl(identifier)) {
    return "failed to write container.conf: the identifier holds a control character";
  }
  std::string cause;
  if (!MakeFolders(folder, cause)) {
    return "failed to create directory " + folder + ": " + cause;
  }
  const std::string path = folder + "/" + std::string(kConfName);
  const std::string line = "container_id=" + std::string(identifier) + "\n";
  // O_NONBLOCK: a FIFO in the file's place fails at once instead of
  // waiting for a reader; anything but a regular file is refused.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // Holds the first failure of open, check, write or close; 0 at the end means the whole line was
  // written.
  int err = 0;
  struct stat st;
  if (fd < 0) {
    err = errno;
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    ::close(fd);
  } else {
    ::fchmod(fd, 0644);
    std::string_view rest = line;
    // write may take fewer bytes than asked, so the rest is offered again until nothing is left;
    // an interrupted call is repeated.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A close error counts too, since some file systems report a failed write only then, but it
    // does not replace an earlier cause.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    const std::string text = "open " + path + ": " + ErrnoText(err);
    if (debug) {
      logutil::Infoln("KX211-51", "Failed to write container.conf:", path, "error:", text);
    }
    return "failed to write container.conf: " + text;
  }
  if (debug) {
    logutil::Infoln("KX211-52", "Created container.conf:", path, "containerID:", identifier);
  }
  return {};
}

void ContainerIdentity::LoadContainerConf() {
  // A missing or unreadable file returns before Store or Clear, so the current identifier and key
  // stay as they were. A file that was read but holds no accepted identifier clears them.
  if (!ContainerConfExists()) return;
  const std::string path = GetContainerConfPath() + "/" + std::string(kConfName);
  std::string text;
  const std::string cause = ReadRegularFile(path, text);
  if (!cause.empty()) {
    logutil::Printf("KX211-21", "Failed to open container.conf: %v", cause);
    return;
  }
  std::istringstream in(text);
  const ScanResult r = ScanContainerConf(in);
  if (r.id) {
    Store(*r.id);
    logutil::Printf("KX211-22", "Loaded containerId from container.conf: %s, containerKey: %d",
                    *r.id, ContainerKey());
    return;
  }
  if (!r.error.empty()) logutil::Printf("KX211-23", "Error reading container.conf: %v", r.error);
  Clear();
}

std::string ContainerIdentity::LoadFromCGroup() {
  // Opened afresh at each call. If that fails, the stored pair is left untouched; a scan that
  // finds nothing clears it.
  std::ifstream in(options_.cgroup_path, std::ios::binary);
  if (!in) return "open " + options_.cgroup_path + ": " + ErrnoText(errno);
  const ScanResult r = ScanCGroup(in);
  if (r.id) {
    Store(*r.id);
    logutil::Printf("KX211-24", "Loaded containerId from cgroup: %s, containerKey: %d", *r.id,
                    ContainerKey());
    return {};
  }
  Clear();
  return {};
}

std::pair<bool, std::string> ContainerIdentity::LoadFromMountinfo() {
  std::ifstream in(options_.mountinfo_path, std::ios::binary);
  if (!in) return {false, "open " + options_.mountinfo_path + ": " + ErrnoText(errno)};
  const ScanResult r = ScanMountinfo(in);
  if (r.id) {
    Store(*r.id);
    logutil::Printf("KX211-25", "Loaded containerId from mountinfo: %s, containerKey: %d", *r.id,
                    ContainerKey());
    return {true, {}};
  }
  Clear();
  return {false, r.error.empty() ? std::string("key not found in mountinfo") : r.error};
}

// The order is the precedence: a source is tried only while the ones before it left the key at 0.
// Errors the searches return are dropped, as a missing source just means trying the next.
void ContainerIdentity::LoadContainerId() {
  if (ContainerKey() == 0) LoadContainerConf();
  if (ContainerKey() == 0) LoadFromCGroup();
  if (ContainerKey() == 0) LoadFromMountinfo();
}

bool ContainerIdentity::ClientPass() {
  if (Config().Shutdown.load()) {
    logutil::Infoln("KX211-06", "Shutdown kubeclient");
    return false;
  }
  if (ContainerKey() == 0) LoadContainerConf();
  return true;
}

void ContainerIdentity::Loop() {
  try {
    for (;;) {
      // Runs without mu_, so Stop can set its flag while the file is being read.
      if (!ClientPass()) return;
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate is checked before sleeping, so a Stop that came during the pass is seen at
      // once. True means stop; false means the interval ran out and another pass is due.
      if (cv_.wait_for(lock, options_.interval, [this] { return stop_; })) return;
    }
  } catch (const std::exception& e) {
    logutil::Println("KubeClient", "Recover ", e.what());
  } catch (...) {
    logutil::Println("KubeClient", "Recover ", "unknown fault");
  }
}

void ContainerIdentity::StartClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Claiming started_ under the lock lets one caller through; others return at once, perhaps
    // before the first search is done.
    if (started_ || stop_) return;
    started_ = true;
  }
  LoadContainerId();
  std::lock_guard<std::mutex> lock(mu_);
  // Stop may have run during the search above, which holds no lock. A thread started now would
  // have nobody left to join it, and destroying a joinable std::thread ends the process.
  if (stop_) return;
  thread_ = std::thread([this] { Loop(); });
}

void ContainerIdentity::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Taking the thread out under the lock lets the join happen without mu_, which the loop needs
    // in order to wake and see stop_. It also leaves a later Stop nothing to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

ContainerIdentity& GetInstance() {
  // The first caller constructs it, and construction starts no search or thread; until StartClient
  // or a load method runs, the free functions below report an empty identifier and key 0.
  static ContainerIdentity* const instance = new ContainerIdentity();
  return *instance;
}

std::string CreateContainerConf(std::string_view identifier) {
  return GetInstance().CreateContainerConf(identifier);
}

void StartClient() { GetInstance().StartClient(); }

std::string GetContainerId() { return GetInstance().ContainerId(); }

int32_t GetContainerKey() noexcept { return GetInstance().ContainerKey(); }

}  // namespace vondle::kube
