/*
 * Runs a background loop that logs thread and heap figures at each cycle and brings two recorders
 * in line with the configuration: a CPU profile file and the HTTP pages. Run lets one loop exist
 * at a time, process compares the settings with is_start_cpu_ and is_start_http_, and EndLoop
 * turns both recorders off as the loop leaves. The page server has its own thread, which clears
 * its flag when it ends, so a failed bind is tried again at the next cycle while the setting stays
 * on. Stop is final: once stopped_ is set, Run starts nothing more.
 */
#include "app/agent/pprof/self_pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::pprof {
namespace {

constexpr uint64_t kMiB = 1048576;

std::string ErrnoText(int e) { return std::generic_category().message(e); }

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The caller passes only addresses that IsLoopback accepted, so whatever is not AF_INET is
// AF_INET6.
std::string Numeric(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// Makes the folder (0750) with its missing parents.
bool MakeDirs(const std::string& dir, std::string& error) {
  std::string at;
  size_t pos = 0;
  // Each pass makes a longer prefix: "/a/b" gives an empty one, which is skipped, then "/a", then
  // "/a/b".
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    at = dir.substr(0, next);
    pos = next + 1;
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) {
      error = "mkdir " + at + ": " + ErrnoText(errno);
      return false;
    }
  }
  // mkdir reports EEXIST for a plain file as well, so the last component is checked to be a
  // folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "mkdir " + dir + ": not a folder";
    return false;
  }
  return true;
}

std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t at = 0;
  while (at < all.size()) {
    // Each argument ends in NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string ThreadsText() {
  std::string out = gofmt::Sprintf("threads: %d\n", ReadThreadCount());
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; its line then has an empty name.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out += gofmt::Sprintf("%s %s\n", e->d_name, name);
  }
  ::closedir(d);
  return out;
}

std::string MemoryText() {
  const MemUsage m = ReadMemUsage();
  return gofmt::Sprintf("# Alloc = %d\n# TotalAlloc = %d\n# Sys = %d\n# NumGC = %d\n", m.alloc,
                        m.total_alloc, m.sys, m.num_gc);
}

}  // namespace

MemUsage ReadMemUsage() noexcept {
  const struct mallinfo2 mi = ::mallinfo2();
  MemUsage m;
  // uordblks counts the bytes in use inside the arenas and hblkhd the blocks mapped on their own,
  // so large allocations appear only in the second. Both totals need it.
  m.alloc = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
  m.sys = static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
  return m;
}

int64_t ReadThreadCount() noexcept {
  try {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) != 0) continue;
      size_t at = 8;
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      int64_t n = 0;
      std::from_chars(line.data() + at, line.data() + line.size(), n);
      // An unreadable number leaves n at 0. The result is at least 1, since the calling thread
      // exists, and the fallback below gives the same.
      return n < 1 ? 1 : n;
    }
  } catch (...) {
  }
  return 1;
}

std::string CpuProfileFileName(int64_t system_ms) {
  return "cpupprof" + dateutil::Ymdhms(system_ms) + ".pprof";
}

// Splits the address, checks the port, then resolves the host and accepts it only if every address
// found is loopback. A filled error means host and port must not be used.
HttpAddress ResolveLoopback(std::string_view address) {
  HttpAddress out;
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // "[::1]:6060" has its bracket at 4, so the host is the 3 characters from 1 and the port
    // starts at 6. "[::1]" alone ends at the bracket and lacks a port.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      out.error = gofmt::Sprintf("address %s: missing port", address);
      return out;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      out.error = gofmt::Sprintf("address %s: missing port", address);
      return out;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 host needs brackets: "::1:6060" splits at its last colon and leaves "::1", where the
    // end of the host would be a guess.
    if (host.find(':') != std::string_view::npos) {
      out.error = gofmt::Sprintf("address %s: too many colons", address);
      return out;
    }
  }
  int p = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    out.error = gofmt::Sprintf("address %s: invalid port", address);
    return out;
  }
  // ":6060" would mean all interfaces to a listener, so it is refused before any look-up.
  if (host.empty()) {
    out.error = gofmt::Sprintf("listen tcp %s: refused: every interface, not loopback", address);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    out.error = gofmt::Sprintf("listen tcp %s: lookup %s: %s", address, h, ::gai_strerror(rc));
    if (res != nullptr) ::freeaddrinfo(res);
    return out;
  }
  std::string v4;
  std::string v6;
  // One address outside loopback refuses the whole name, even when others would do.
  bool all_loopback = true;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (!IsLoopback(ai->ai_addr)) {
      all_loopback = false;
      break;
    }
    if (ai->ai_family == AF_INET && v4.empty()) v4 = Numeric(ai->ai_addr);
    if (ai->ai_family == AF_INET6 && v6.empty()) v6 = Numeric(ai->ai_addr);
  }
  ::freeaddrinfo(res);
  if (!all_loopback || (v4.empty() && v6.empty())) {
    out.error = gofmt::Sprintf("listen tcp %s: refused: not a loopback address", address);
    return out;
  }
  out.host = v4.empty() ? v6 : v4;
  out.port = p;
  return out;
}

SelfPProf::SelfPProf(SelfPProfSeams seams) : seams_(std::move(seams)) {
  // Only clock and profiler get defaults here. config and sleeper must be set by the caller, as
  // Run and the loop use them unchecked; home and cmdline have fallbacks where they are used.
  if (seams_.clock == nullptr) seams_.clock = &dateutil::DefaultClock();
  if (seams_.profiler == nullptr) seams_.profiler = &PlatformCpuProfiler();
}

SelfPProf::~SelfPProf() { Stop(); }

void SelfPProf::Run() {
  if (stopped_.load()) return;
  if (!seams_.config->Get()->PProfEnabled) return;
  bool expected = false;
  // Makes repeated calls harmless: while a loop runs the flag is set and the exchange fails.
  if (!is_start_.compare_exchange_strong(expected, true)) return;
  std::lock_guard<std::mutex> lock(loop_mu_);
  // Stop sets stopped_ before it takes loop_mu_, so this second test catches a Stop that came
  // after the first one. Without it a thread could start that nobody joins.
  if (stopped_.load()) {
    Clear(is_start_);
    return;
  }
  // The former loop has cleared the flag as its last step.
  if (loop_thread_.joinable()) loop_thread_.join();
  loop_thread_ = std::thread([this] { run(); });
}

void SelfPProf::run() {
  logutil::Println("KXPPROF001", "Start SelfPProf");
  while (!seams_.config->Shutdown.load() && !stopped_.load()) {
    try {
      // Holding the shared pointer keeps this cycle on one configuration, even if a new one is put
      // in place meanwhile.
      const std::shared_ptr<const agentconfig::Config> cfg = seams_.config->Get();
      if (!cfg->PProfEnabled) {
        logutil::Println("KXPPROF002", "Stop SelfPProf");
        EndLoop();
        return;
      }
      process(*cfg);
      // The lower bound keeps a zero or negative interval from turning the loop into a busy one.
      seams_.sleeper->Sleep(std::max<int64_t>(kMinIntervalMs, cfg->PProfInterval));
    } catch (const std::exception& e) {
      logutil::Println("KXPPROF001-2", "SelfPProf recover ", e.what());
      seams_.sleeper->Sleep(kMinIntervalMs);
    }
  }
  if (!stopped_.load()) logutil::Infoln("KX211-07", "Shutdown SelfPProf");
  EndLoop();
}

void SelfPProf::EndLoop() {
  StopCpuPProf();
  StopHttpPProf();
  logutil::Println("KXPPROF001-1", "Stop SelfPProf");
  // Must come last: it lets Run start a new loop and releases WaitLoopEnded, and both count on the
  // recorders being off.
  Clear(is_start_);
}

void SelfPProf::Clear(std::atomic<bool>& flag) {
  // The store happens under state_mu_ so that a waiter cannot test the flag, miss the notification
  // and then sleep through its whole time.
  std::lock_guard<std::mutex> lock(state_mu_);
  flag.store(false);
  state_cv_.notify_all();
}

bool SelfPProf::WaitLoopEnded(int64_t ms) const {
  std::unique_lock<std::mutex> lock(state_mu_);
  return state_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return !is_start_.load(); });
}

bool SelfPProf::WaitHttpEnded(int64_t ms) const {
  std::unique_lock<std::mutex> lock(state_mu_);
  return state_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return !is_start_http_.load(); });
}

void SelfPProf::process(const agentconfig::Config& cfg) {
  logutil::Println("KXPPROF003", "Threads: ", ReadThreadCount(), ", NativeCalls: ", 0);
  PrintMemUsage();

  // The flag is set only by a start that worked, so a failed start is repeated each cycle, while a
  // running profile keeps its one file until it is switched off.
  if (cfg.PProfCpuEnabled && !is_start_cpu_.load()) {
    StartCpuPProf();
  } else if (!cfg.PProfCpuEnabled && is_start_cpu_.load()) {
    StopCpuPProf();
  }

  if (cfg.PProfHttpEnabled && !is_start_http_.load()) {
    bool expected = false;
    if (is_start_http_.compare_exchange_strong(expected, true)) {
      std::lock_guard<std::mutex> lock(http_mu_);
      // The former server thread may have ended by itself and still be joinable; assigning a new
      // thread over it would terminate the process.
      ReapHttpLocked();
      if (http_srv_ != nullptr) {
        http_srv_->Close();
        http_srv_.reset();
      }
      PageSources src;
      src.profiler = seams_.profiler;
      // Capturing this is sound because Stop, which the destructor calls, closes the server and
      // joins its thread first.
      src.temp_dir = [this] { return LogsDir(); };
      src.cmdline = seams_.cmdline ? seams_.cmdline : ReadProcCmdline;
      src.threads_text = ThreadsText;
      src.memory_text = MemoryText;
      http_srv_ = std::make_shared<PProfPages>(std::move(src));
      // The thread holds its own reference to the server and a copy of the address, since cfg
      // belongs to this cycle only.
      http_thread_ = std::thread([this, srv = http_srv_, address = cfg.PProfHttpAddress] {
        StartHttpPProf(address, srv);
      });
    }
  } else if (!cfg.PProfHttpEnabled && is_start_http_.load()) {
    StopHttpPProf();
  }
}

void SelfPProf::PrintMemUsage() {
  const MemUsage m = ReadMemUsage();
  logutil::Printf("KXPPROF005", "Alloc = %v MiB\tTotalAlloc = %v MiB\tSys = %v MiB\tNumGC = %v\n",
                  m.alloc / kMiB, m.total_alloc / kMiB, m.sys / kMiB, m.num_gc);
}

std::string SelfPProf::LogsDir() const {
  std::string home = seams_.home ? seams_.home() : agentconfig::GetVondleHome();
  // An empty home means the working folder. Trailing slashes go, but a lone "/" stays: "/opt/v//"
  // gives "/opt/v/logs".
  if (home.empty()) home = ".";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/logs";
}

void SelfPProf::StartCpuPProf() {
  CpuProfiler& prof = *seams_.profiler;
  if (!prof.Available()) {
    logutil::Println("KXPPROF102", "Error Start cpu pprof ", "profiler not available");
    return;
  }
  // One profiler per process: a profile page under way goes first, and
  // this start is tried again at the next cycle.
  if (prof.Owner() == ProfileOwner::kPage) {
    logutil::Println("KXPPROF102", "Error Start cpu pprof ", "a profile page is recording");
    return;
  }
  std::lock_guard<std::mutex> lock(cpu_mu_);
  const std::string dir = LogsDir();
  std::string error;
  const std::string path = dir + "/" + CpuProfileFileName(seams_.clock->SystemNow());
  logutil::Println("KXPROF10001", "Start CpuPProf file=", path);
  if (!MakeDirs(dir, error)) {
    pprof_fd_ = -1;
    logutil::Println("KXPPROF100", "Error Start open file ", error);
    return;
  }
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so the truncation
    // cannot reach a file elsewhere.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    pprof_fd_ = -1;
    logutil::Println("KXPPROF100", "Error Start open file ",
                     "open " + path + ": " + ErrnoText(errno));
    return;
  }
  // A file that existed keeps its mode through O_TRUNC.
  ::fchmod(fd, 0640);
  // A page may have begun since the owner test above, so kBusy is still possible here. The new
  // file is then removed, so that no empty profile stays behind.
  switch (prof.StartInto(fd, ProfileOwner::kFile, error)) {
    case CpuProfiler::Start::kStarted:
      break;
    case CpuProfiler::Start::kBusy:
    case CpuProfiler::Start::kFailed:
      logutil::Println("KXPPROF102", "Error Start cpu pprof ", error);
      ::close(fd);
      ::unlink(path.c_str());
      pprof_fd_ = -1;
      return;
  }
  // From here on a descriptor of 0 or more means that this object owns a recording; the stop paths
  // go by it.
  pprof_fd_ = fd;
  pprof_path_ = path;
  logutil::Println("KXPPROF101", "Start cpu pprof");
  is_start_cpu_.store(true);
}

// Also called by EndLoop when nothing records: the descriptor is then -1, and only the flag and
// the path are reset.
void SelfPProf::StopCpuPProf() {
  logutil::Println("KXPPROF104", "Stop cpu pprof");
  try {
    std::lock_guard<std::mutex> lock(cpu_mu_);
    if (pprof_fd_ >= 0) seams_.profiler->Stop(ProfileOwner::kFile);
    is_start_cpu_.store(false);
    if (pprof_fd_ >= 0) ::close(pprof_fd_);
    pprof_fd_ = -1;
    pprof_path_.clear();
  } catch (const std::exception& e) {
    logutil::Println("KXPPROF002", "Stop cpu pprof recover ", e.what());
  }
}

// Runs on http_thread_ and must not take http_mu_, because StopHttpPProf, Stop and process hold it
// while they join this thread. The "Error" line is written after an ordinary close too, with
// "server closed".
void SelfPProf::StartHttpPProf(const std::string& address, const std::shared_ptr<PProfPages>& srv) {
  logutil::Println("KXPPROF105", "Start http pprof ", address);
  const HttpAddress a = ResolveLoopback(address);
  std::string error = a.error;
  if (error.empty()) error = srv->ListenAndServe(a.host, a.port);
  logutil::Println("KXPPROF105-1", "Error ", error);
  logutil::Println("KXPPROF105-2", "Close http pprof");
  // Cleared after the lines, so that a waiter finds them written; the next
  // cycle's start joins this thread before it makes another.
  Clear(is_start_http_);
}

void SelfPProf::StopHttpPProf() {
  logutil::Println("KXPPROF106", "Stop http pprof");
  try {
    std::lock_guard<std::mutex> lock(http_mu_);
    if (http_srv_ != nullptr) {
      // Close comes before the join, since the thread stays in ListenAndServe until the server is
      // closed.
      http_srv_->Close();
      if (http_thread_.joinable()) http_thread_.join();
      http_srv_.reset();
      Clear(is_start_http_);
    }
  } catch (const std::exception& e) {
    logutil::Println("KXPPROF107", "Stop http pprof recover ", e.what());
  }
}

// The caller holds http_mu_. The join ends only if the server has been closed or has ended by
// itself.
void SelfPProf::ReapHttpLocked() {
  if (http_thread_.joinable()) http_thread_.join();
}

void SelfPProf::Stop() {
  // Set before the wake-up, so that a loop roused from its sleep finds it and leaves.
  stopped_.store(true);
  if (seams_.sleeper != nullptr) seams_.sleeper->Wake();
  {
    // The loop takes cpu_mu_ and http_mu_ in EndLoop while this join holds loop_mu_. Code holding
    // either of those must therefore never wait for loop_mu_, and the locks here are taken one
    // after another.
    std::lock_guard<std::mutex> lock(loop_mu_);
    if (loop_thread_.joinable()) loop_thread_.join();
  }
  // A loop never started, or ended before a server thread it made.
  {
    std::lock_guard<std::mutex> lock(http_mu_);
    if (http_srv_ != nullptr) http_srv_->Close();
    ReapHttpLocked();
    http_srv_.reset();
  }
  std::lock_guard<std::mutex> lock(cpu_mu_);
  if (pprof_fd_ >= 0) {
    seams_.profiler->Stop(ProfileOwner::kFile);
    ::close(pprof_fd_);
    pprof_fd_ = -1;
    is_start_cpu_.store(false);
  }
}

std::string SelfPProf::ProfilePath() const {
  std::lock_guard<std::mutex> lock(cpu_mu_);
  return pprof_path_;
}

int SelfPProf::WaitHttpPort(int64_t ms) const {
  std::shared_ptr<PProfPages> srv;
  {
    std::lock_guard<std::mutex> lock(http_mu_);
    // Copied so that the wait runs without http_mu_; a stop can then take the lock and close the
    // server, which also ends the wait. The result is 0 without a server, after a timeout or after
    // a close.
    srv = http_srv_;
  }
  if (srv == nullptr || !srv->WaitListening(ms)) return 0;
  return srv->Port();
}

SelfPProf& GetSlefPProf() {
  // Built once, at the first call, and never deleted, so the loop thread and the registered
  // observer can use it until the process ends.
  static SelfPProf* self = [] {
    SelfPProfSeams s;
    s.config = &agentconfig::GetConfigSource();
    s.clock = &dateutil::DefaultClock();
    s.sleeper = new counter::WakeableSleeper();
    s.profiler = &PlatformCpuProfiler();
    s.home = [] { return agentconfig::GetVondleHome(); };
    auto* p = new SelfPProf(std::move(s));
    p->Run();
    AddSelfPProfObserver(*p, conf::DefaultObservers());
    return p;
  }();
  return *self;
}

void AddSelfPProfObserver(SelfPProf& p, conf::ObserverRegistry& registry) {
  // The callback keeps a reference, so p must outlive its entry in the registry. A call while the
  // loop runs does nothing; after the loop has ended through the setting, it can start a new one.
  registry.Add("SelfPProf", [&p] { p.Run(); });
}

}  // namespace vondle::pprof
