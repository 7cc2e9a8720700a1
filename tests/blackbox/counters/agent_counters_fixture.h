// The built agent in a temporary home against the test collection server
// in this process, with a burner of the suite's own to measure: shared by
// the suites that run the binary.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/test_extension_runner.h"
#include "tools/test_profiler/profiler.h"
#include "tools/test_server/test_server.h"

extern char** environ;

namespace vondle::bbagent {

using std::chrono::milliseconds;
using vondle::testing::ScratchDir;
using Steady = std::chrono::steady_clock;

const std::string kBinary = std::string(VONDLE_BUILD_DIR) + "/vondle";
// The burner's process name: what app_process_name matches.
constexpr char kBurnerName[] = "vbb_burner";
constexpr size_t kBurnerBytes = size_t{200} << 20;
constexpr double kBurnerShare = 0.5;  // of one core

inline int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What the burner publishes about itself, in a shared page.
struct BurnerPage {
  std::atomic<int64_t> steady_ns{0};
  std::atomic<int64_t> cpu_ns{0};  // getrusage: user + system
  std::atomic<int64_t> rss_kb{0};  // VmRSS of /proc/self/status
  std::atomic<int> ready{0};
};

// VmRSS in KiB, read without allocating (the burner is a forked child).
inline int64_t OwnVmRssKb() {
  char buf[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = 0;
  size_t got = 0;
  while (got < sizeof buf - 1 && (n = ::read(fd, buf + got, sizeof buf - 1 - got)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  const char* at = std::strstr(buf, "VmRSS:");
  if (at == nullptr) return -1;
  return std::strtoll(at + 6, nullptr, 10);
}

inline int64_t OwnCpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

// The burner's body: 200 MiB touched, then half a core (it spins while its
// CPU time lags half the time since it began, sleeps 1 ms otherwise) until
// its parent goes away.
[[noreturn]] inline void Burn(BurnerPage* page, pid_t parent) {
  ::prctl(PR_SET_NAME, kBurnerName);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  void* mem =
      ::mmap(nullptr, kBurnerBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) ::_exit(3);
  auto* bytes = static_cast<volatile uint8_t*>(mem);
  for (size_t i = 0; i < kBurnerBytes; i += 4096) bytes[i] = 1;
  const int64_t t0 = MonotonicNs();
  const int64_t c0 = OwnCpuNs();
  int64_t last_rss = 0;
  page->ready.store(1);
  while (::getppid() == parent) {
    const int64_t now = MonotonicNs();
    const int64_t cpu = OwnCpuNs();
    if (now - last_rss > 100000000) {
      page->rss_kb.store(OwnVmRssKb());
      last_rss = now;
    }
    page->cpu_ns.store(cpu);
    page->steady_ns.store(now);
    if (static_cast<double>(cpu - c0) < kBurnerShare * static_cast<double>(now - t0)) {
      const int64_t until = now + 1000000;
      uint64_t x = 0;
      while (MonotonicNs() < until) x = x * 6364136223846793005ull + 1;
      bytes[x % kBurnerBytes] = static_cast<uint8_t>(x);
    } else {
      timespec d{0, 1000000};
      ::nanosleep(&d, nullptr);
    }
  }
  ::_exit(0);
}

struct Sample {
  int64_t steady_ns = 0;
  int64_t cpu_ns = 0;
  int64_t rss_kb = 0;
};

inline int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// One counter pack as it arrived, with the burner's figures at its arrival.
struct Arrival {
  pack::CounterPack1 pack;
  Sample burner;
  int64_t seen_ms = 0;  // system clock when the test saw it
};

inline int64_t SystemMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A pack as the server would read it; nullptr for the statistics and
// split-step packs that the agent writes but the pack factory never reads
// (a failure for any other pack that does not decode).
inline pack::PackPtr ReadablePack(const io::Bytes& plain) {
  if (plain.size() < 2) return nullptr;
  const auto code = static_cast<int16_t>((plain[0] << 8) | plain[1]);
  if (code == pack::PACK_PROFILE_STEP_SPLIT || code == pack::PACK_STAT_SERVICE_1 ||
      code == pack::PACK_STAT_GENERAL_1) {
    return nullptr;
  }
  try {
    return pack::ToPack(plain);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a pack that does not decode: " << e.what();
    return nullptr;
  }
}

class AgentCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary << " not built";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "ev");
    if (with_burner_) {
      ASSERT_NO_FATAL_FAILURE(StartBurner());
    }
    testserver::ServerOptions o;
    server_ = std::make_unique<testserver::TestServer>(o);
    udp_port_ = FreeUdpPort();
    ASSERT_GT(udp_port_, 0);
  }

  // The burner is forked while this process has one thread.
  void StartBurner() {
    void* shared = ::mmap(nullptr, sizeof(BurnerPage), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    page_ = new (shared) BurnerPage();
    const pid_t parent = ::getpid();
    burner_ = ::fork();
    ASSERT_GE(burner_, 0);
    if (burner_ == 0) Burn(page_, parent);
    const auto deadline = Steady::now() + milliseconds(10000);
    while (page_->ready.load() == 0 || page_->rss_kb.load() <= 0) {
      ASSERT_LT(Steady::now(), deadline) << "the burner did not start";
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  void TearDown() override {
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    if (burner_ > 0) {
      ::kill(burner_, SIGKILL);
      ::waitpid(burner_, nullptr, 0);
    }
    server_.reset();
    if (page_ != nullptr) ::munmap(page_, sizeof(BurnerPage));
  }

  // The agent in the foreground with `extra` configuration lines, bound to
  // the first `cpus` processors this process may use.
  void StartAgent(const std::string& extra, int cpus, const std::vector<std::string>& flags = {}) {
    ASSERT_NO_FATAL_FAILURE(WriteConf(extra));
    std::vector<std::string> args = {kBinary};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("foreground");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "TZ=UTC",
                                    "VONDLE_HOME=" + dir_ / "home",
                                    "VONDLE_SERVICE_ROOT=" + dir_ / "svc",
                                    "VONDLE_SERVICE_MANAGER=folder",
                                    "VONDLE_EVENTLOG_DIR=" + dir_ / "ev"};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = dir_ / "agent.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The child takes the affinity of the thread that spawns it: a thread
    // of its own, narrowed to `cpus` processors.
    int rc = -1;
    std::thread spawner([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      ::sched_getaffinity(0, sizeof set, &set);
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      int kept = 0;
      for (int c = 0; c < CPU_SETSIZE && kept < cpus; ++c) {
        if (CPU_ISSET(c, &set)) {
          CPU_SET(c, &narrow);
          ++kept;
        }
      }
      ::sched_setaffinity(0, sizeof narrow, &narrow);
      rc = ::posix_spawn(&agent_, kBinary.c_str(), &fa, &attr, argv.data(), envp.data());
    });
    spawner.join();
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
  }

  // Each line bare and behind the "vondle." prefix of the PHP agent.
  void WriteConf(const std::string& extra) {
    const std::string lines = "cloud_metadata_url=off\nnet_udp_port=" + std::to_string(udp_port_) +
                              "\napp_process_name=" + kBurnerName + "\n" + extra;
    std::string conf;
    size_t at = 0;
    while (at < lines.size()) {
      const size_t nl = lines.find('\n', at);
      const std::string l = lines.substr(at, nl - at);
      if (!l.empty()) conf += l + "\nvondle." + l + "\n";
      at = nl == std::string::npos ? lines.size() : nl + 1;
    }
    ASSERT_TRUE(server_->WriteConf(dir_ / "home", conf));
  }

  bool WaitForText(const std::string& text, milliseconds limit) const {
    const auto deadline = Steady::now() + limit;
    while (AgentLogs().find(text) == std::string::npos) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
  }

  // SIGINT, then waits for the end; false on time-out.
  bool StopAgent(milliseconds limit) {
    if (agent_ <= 0) return false;
    ::kill(agent_, SIGINT);
    const auto deadline = Steady::now() + limit;
    while (Steady::now() < deadline) {
      if (::waitpid(agent_, nullptr, WNOHANG) == agent_) {
        agent_ = -1;
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  Sample Burner() const {
    if (page_ == nullptr) return {};
    return {page_->steady_ns.load(), page_->cpu_ns.load(), page_->rss_kb.load()};
  }

  // Waits until `n` more counter packs have arrived (bounded), noting the
  // burner's figures as each one is seen.
  std::vector<Arrival> WaitCounterPacks(size_t n, milliseconds limit) {
    std::vector<Arrival> got;
    size_t& seen_frames = seen_frames_;
    const auto deadline = Steady::now() + limit;
    while (got.size() < n && Steady::now() < deadline) {
      const std::vector<testserver::FrameRecord> frames = server_->Frames();
      const Sample s = Burner();
      for (size_t i = seen_frames; i < frames.size(); ++i) {
        if (frames[i].plain.empty()) continue;
        pack::PackPtr p = ReadablePack(frames[i].plain);
        if (auto* c = dynamic_cast<pack::CounterPack1*>(p.get()))
          got.push_back({*c, s, SystemMs()});
      }
      seen_frames = frames.size();
      std::this_thread::sleep_for(milliseconds(20));
    }
    return got;
  }

  std::string AgentLogs() const {
    std::string all = ScratchDir::ReadFile(dir_ / "agent.out");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "home/logs", ec)) {
      if (e.path().extension() == ".log" || e.path().string().find(".log") != std::string::npos) {
        all += ScratchDir::ReadFile(e.path().string());
      }
    }
    return all;
  }

  // Sums of the service counts of the packs.
  static int64_t Services(const std::vector<Arrival>& a) {
    int64_t n = 0;
    for (const Arrival& x : a) n += x.pack.ServiceCount;
    return n;
  }

  void CheckTheBurner(const std::vector<Arrival>& packs, int cores) {
    // Pack 1 takes the first process sample, pack 2 the first CPU times;
    // rates come from pack 3 on.
    ASSERT_GE(packs.size(), 4u);
    for (size_t i = 2; i < packs.size(); ++i) {
      SCOPED_TRACE(i);
      const pack::CounterPack1& p = packs[i].pack;
      const Sample& a = packs[i - 1].burner;
      const Sample& b = packs[i].burner;
      ASSERT_GT(b.steady_ns, a.steady_ns);
      const double rate =
          static_cast<double>(b.cpu_ns - a.cpu_ns) / static_cast<double>(b.steady_ns - a.steady_ns);
      // The burner got about its half core (a loaded machine may give less;
      // what matters is that the agent saw what it got).
      EXPECT_GT(rate, 0.2);
      EXPECT_EQ(p.CpuCores, cores);
      const double cpu_proc = rate * 100.0 / cores;
      EXPECT_NEAR(p.CpuProc, cpu_proc, 0.1 * cpu_proc) << "burner rate " << rate;
      EXPECT_NEAR(p.Cputime, rate * 1000.0, 0.1 * rate * 1000.0) << "burner rate " << rate;
      const double rss = static_cast<double>(b.rss_kb) * 1024.0;
      EXPECT_NEAR(static_cast<double>(p.HeapUse), rss, 0.1 * rss);
    }
  }

  bool with_burner_ = true;
  ScratchDir dir_;
  BurnerPage* page_ = nullptr;
  pid_t burner_ = -1;
  pid_t agent_ = -1;
  std::unique_ptr<testserver::TestServer> server_;
  int udp_port_ = 0;
  size_t seen_frames_ = 0;  // frames already looked at
};

// The affinity the agent gets: two processors (one when this process has
// only one), so that the processor count it reports is not the machine's.
inline int AgentCores() { return std::min(2, AffinityCount()); }

}  // namespace vondle::bbagent
