// The built agent's counter packs as the collection server receives them:
// the agent runs in the foreground in a temporary home, pointed at the test
// collection server (in this process, on loopback), with the real /proc.
// The process it measures is a burner of this suite's own, whose CPU time
// (getrusage) and resident memory (VmRSS) are what the packs must show.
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

namespace vondle {
namespace {

using std::chrono::milliseconds;
using vondle::testing::ScratchDir;
using Steady = std::chrono::steady_clock;

const std::string kBinary = std::string(VONDLE_BUILD_DIR) + "/vondle";
// The burner's process name: what app_process_name matches.
constexpr char kBurnerName[] = "vbb_burner";
constexpr size_t kBurnerBytes = size_t{200} << 20;
constexpr double kBurnerShare = 0.5;  // of one core

int64_t MonotonicNs() {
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
int64_t OwnVmRssKb() {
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

int64_t OwnCpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
         (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

// The burner's body: 200 MiB touched, then half a core (it spins while its
// CPU time lags half the time since it began, sleeps 1 ms otherwise) until
// its parent goes away.
[[noreturn]] void Burn(BurnerPage* page, pid_t parent) {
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

int FreeUdpPort() {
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

int AffinityCount() {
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

int64_t SystemMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AgentCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary << " not built";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "ev");
    if (with_burner_) ASSERT_NO_FATAL_FAILURE(StartBurner());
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
        const io::Bytes& plain = frames[i].plain;
        // Only counter packs are read back here; the agent also sends packs
        // it never reads itself (statistics), which ToPack does not make.
        if (plain.size() < 2) continue;
        const auto code = static_cast<int16_t>((static_cast<uint8_t>(plain[0]) << 8) |
                                               static_cast<uint8_t>(plain[1]));
        if (code != pack::PACK_COUNTER_1) continue;
        pack::PackPtr p;
        try {
          p = pack::ToPack(frames[i].plain);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "a pack that does not decode: " << e.what();
          continue;
        }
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
int AgentCores() { return std::min(2, AffinityCount()); }

TEST_F(AgentCounters, TheBurnerAsTheAgentMeasuresIt) {
  const int cores = AgentCores();
  ASSERT_GT(cores, 0);
  // The server's clock runs 2345 ms ahead: the agent's slots follow it.
  constexpr int64_t kOffset = 2345;
  server_->SetClockOffset(kOffset);
  ASSERT_NO_FATAL_FAILURE(StartAgent("", cores));
  const std::vector<Arrival> packs = WaitCounterPacks(5, milliseconds(45000));
  ASSERT_EQ(packs.size(), 5u) << AgentLogs();
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].pack.Time % 5000, 0) << i;
    EXPECT_EQ(packs[i].pack.Time - packs[i - 1].pack.Time, 5000) << i;
    // Sent just after its boundary of the server's clock (seen within
    // the test's polling and the link's delay).
    const int64_t late = packs[i].seen_ms + kOffset - packs[i].pack.Time;
    EXPECT_GE(late, 0) << i;
    EXPECT_LT(late, 1000) << i;
  }
  CheckTheBurner(packs, cores);
}

TEST_F(AgentCounters, WithTheCpuProfilerOnNothingIsLost) {
  const int cores = AgentCores();
  ASSERT_GT(cores, 0);
  // Profiles of 2 s every cycle: SIGPROF interrupts the agent's blocking
  // calls while the profiler's traffic keeps it busy.
  ASSERT_NO_FATAL_FAILURE(
      StartAgent("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=2000\n", cores));
  std::vector<Arrival> packs = WaitCounterPacks(1, milliseconds(20000));
  ASSERT_EQ(packs.size(), 1u) << AgentLogs();
  // Transactions from the test profiler for about 10 s.
  testprofiler::ProfilerOptions po;
  po.port = static_cast<uint16_t>(udp_port_);
  po.rate = 400;
  po.count = 4000;
  po.quiet = true;
  po.tag_every = 0;
  testprofiler::Profiler prof(po);
  std::string error;
  ASSERT_TRUE(prof.Open(&error)) << error;
  testprofiler::ProfilerStats sent;
  std::thread sender([&] { sent = prof.Run(); });
  std::vector<Arrival> more = WaitCounterPacks(4, milliseconds(40000));
  sender.join();
  ASSERT_EQ(sent.transactions, po.count);
  ASSERT_EQ(sent.send_errors, 0u);
  // Two more intervals so that the last transactions are counted.
  std::vector<Arrival> tail = WaitCounterPacks(2, milliseconds(20000));
  more.insert(more.end(), tail.begin(), tail.end());
  packs.insert(packs.end(), more.begin(), more.end());
  ASSERT_EQ(packs.size(), 7u) << AgentLogs();
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].pack.Time - packs[i - 1].pack.Time, 5000) << i;
  }
  EXPECT_EQ(Services(packs), static_cast<int64_t>(po.count));
  CheckTheBurner(packs, cores);
  const std::string logs = AgentLogs();
  EXPECT_NE(logs.find("KXPPROF"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Interrupted system call"), std::string::npos) << logs;
  // The agent's stop completes the profile under way.
  ASSERT_TRUE(StopAgent(milliseconds(10000))) << AgentLogs();
  // A CPU profile's header: the words 0, 3 (header words), 0 (version),
  // the sampling period in microseconds (100 Hz) and 0.
  int profiles = 0;
  uint64_t samples = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "home/logs", ec)) {
    if (e.path().filename().string().rfind("cpupprof", 0) != 0) continue;
    const std::string text = ScratchDir::ReadFile(e.path().string());
    ASSERT_GE(text.size(), 5 * sizeof(uintptr_t)) << e.path();
    uintptr_t w[5];
    std::memcpy(w, text.data(), sizeof w);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 3u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 10000u);
    EXPECT_EQ(w[4], 0u);
    // Then records (count, depth, depth addresses) up to the trailer
    // (0, 1, 0): the profiler took samples, so SIGPROF did interrupt.
    const size_t words = text.size() / sizeof(uintptr_t);
    std::vector<uintptr_t> all(words);
    std::memcpy(all.data(), text.data(), words * sizeof(uintptr_t));
    // Every file ends with the trailer, the one under way at the stop too.
    bool trailer = false;
    for (size_t at = 5; at + 2 < words;) {
      const uintptr_t count = all[at];
      const uintptr_t depth = all[at + 1];
      if (count == 0 && depth == 1 && all[at + 2] == 0) {
        trailer = true;
        break;
      }
      samples += count;
      at += 2 + depth;
    }
    EXPECT_TRUE(trailer) << e.path();
    ++profiles;
  }
  EXPECT_GT(profiles, 0);
  EXPECT_GT(samples, 0u);
}

// The PHP agent and the extension's stand-in on one shared block: a holder
// that dies with the block's lock neither stops the counter packs nor keeps
// the lock from the next writer.
class PhpAgentCounters : public AgentCounters {
 protected:
  PhpAgentCounters() { with_burner_ = false; }

  // Waits for a pack whose active counts sum to `sum`; the packs seen on
  // the way are appended to `all`.
  bool WaitActiveSum(int sum, std::vector<Arrival>& all, size_t packs) {
    for (size_t i = 0; i < packs; ++i) {
      std::vector<Arrival> one = WaitCounterPacks(1, milliseconds(12000));
      if (one.empty()) return false;
      all.push_back(one[0]);
      int got = 0;
      for (int16_t v : one[0].pack.ActiveStat) got += v;
      if (got == sum) return true;
    }
    return false;
  }

  vondle::testing::ShmKeyScope key_;
};

TEST_F(PhpAgentCounters, AHolderKilledWithTheLockThenRecovery) {
  ASSERT_NO_FATAL_FAILURE(
      StartAgent("shm_key=" + key_.KeyText() + "\n", AgentCores(), {"-t", "4"}));
  // The agent creates the block; the stand-in only opens it.
  const auto deadline = Steady::now() + milliseconds(20000);
  while (vondle::testing::RunTestExtension({"--key", key_.KeyText(), "open"}).status != 0) {
    ASSERT_LT(Steady::now(), deadline) << AgentLogs();
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::vector<Arrival> all;
  const auto set = [&](const char* n) {
    return vondle::testing::RunTestExtension(
        {"--key", key_.KeyText(), "set-counts", n, n, n, n, n});
  };
  auto r = set("1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitActiveSum(5, all, 4)) << AgentLogs();

  vondle::testing::TestExtension dier({"--key", key_.KeyText(), "die-holding"});
  ASSERT_TRUE(dier.WaitForLine("held")) << dier.Output();
  EXPECT_EQ(dier.Wait(), 128 + SIGKILL);
  // The next writer gets the lock (bounded: a lock left held would hang it).
  r = set("3");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitActiveSum(15, all, 4)) << AgentLogs();
  // And the packs never stopped.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].pack.Time - all[i - 1].pack.Time, 5000) << i;
  }
}

}  // namespace
}  // namespace vondle
