// The self-profiler's cost to the agent: the CPU profiler at its 100 Hz on
// the agent's datagram path at 10 000 datagrams per second, against the
// same load with the profiler off.
//
// The path is the agent's own: a sender in a child process (so that its
// work is not counted, nor sampled) sends one transaction per datagram
// (start, two steps, end) over loopback to the profiler channel (session,
// readers, workers), whose dispatcher hands the items to the tracer (open
// transactions, steps, profile queue and sender, over a sink that drops
// what it is given). What is measured is this process's CPU time per
// second of traffic.
//
// The two cases run in pairs of windows of 1 s (after a warm-up of 3 s),
// so that a drift of the machine's load or clock speed touches both alike;
// the overhead is the median over the pairs of the CPU time with the
// profiler against the time without it;
// each window of the profiler on records a profile of its own, whose
// sample count shows that the profiler did sample.
//
// Counters: cpu_ms_per_s_off / _on (the median window), overhead_pct,
// samples_per_s (profiler on) beside nominal_samples_per_s (100 per second
// of this process's CPU time), rx_per_s (datagrams the channel took).
// Target: overhead_pct under 5.
//
// The profiler's timer counts the whole process's CPU time, and the kernel
// checks it at its clock ticks: on this load of short bursts on several
// threads the samples taken differ from the nominal rate from run to run
// (both reported), and the profiler's cost follows the samples it takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/pprof/cpu_profiler.h"
#include "app/extension/counting_stand_in.h"
#include "app/extension/dispatcher.h"
#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "app/util/logutil/logutil.h"
#include "platform/socket/datagram_socket.h"
#include "tools/test_profiler/profiler.h"
#include "tracer_rig.h"

namespace {

using namespace vondle;

constexpr int kPerSecond = 10000;
constexpr int kTickMs = 1;  // the sender's pace: 10 datagrams every ms
constexpr int kWindowMs = 1000;
constexpr int kPairs = 20;
constexpr int kReceiveBuffer = 4194304;

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The sender's body (a forked child: nothing here allocates).
[[noreturn]] void Send(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams,
                       int64_t duration_ms, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
  constexpr int kPerTick = kPerSecond * kTickMs / 1000;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const int64_t ticks = duration_ms / kTickMs;
  size_t at = 0;
  for (int64_t t = 0; t < ticks && ::getppid() == parent; ++t) {
    for (int i = 0; i < kPerTick; ++i) {
      const std::vector<uint8_t>& d = datagrams[at++ % datagrams.size()];
      while (::send(fd, d.data(), d.size(), 0) < 0 && errno == EINTR) {
      }
    }
    next.tv_nsec += kTickMs * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  ::_exit(0);
}

// The samples of a CPU profile: records (count, depth, addresses) after the
// five header words, up to the trailer (0, 1, 0).
uint64_t ProfileSamples(int fd) {
  std::vector<uintptr_t> w;
  uintptr_t buf[4096];
  ssize_t n = 0;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    w.insert(w.end(), buf, buf + n / static_cast<ssize_t>(sizeof(uintptr_t)));
    off += n;
  }
  uint64_t samples = 0;
  for (size_t at = 5; at + 2 < w.size();) {
    if (w[at] == 0 && w[at + 1] == 1 && w[at + 2] == 0) break;
    samples += w[at];
    at += 2 + w[at + 1];
  }
  return samples;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DatagramPathWithCpuProfiler(benchmark::State& state) {
  pprof::CpuProfiler& prof = pprof::PlatformCpuProfiler();
  if (!prof.Available()) {
    state.SkipWithError("built without a CPU profiler");
    return;
  }
  logutil::SetLogStdoutEnabled(false);
  uint16_t port = 0;
  {
    auto probe = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
    if (!probe.socket) {
      state.SkipWithError("no loopback UDP port");
      return;
    }
    port = probe.socket->LocalPort();
  }
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < 1024; ++i) {
    datagrams.push_back(testprofiler::TransactionDatagram(7000000 + i, 50100, 2));
  }
  const int64_t total_ms = int64_t{kWindowMs} * (2 * kPairs + 2) + 5000;

  for (auto _ : state) {
    const pid_t parent = ::getpid();
    const pid_t sender = ::fork();
    if (sender < 0) {
      state.SkipWithError("fork failed");
      return;
    }
    if (sender == 0) Send(port, datagrams, total_ms, parent);

    const std::string home = (std::filesystem::temp_directory_path() /
                              ("vondle-pprof-bench-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::create_directories(home);
    agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(
        "net_udp_port=" + std::to_string(port) +
            "\nnet_udp_read_bytes=" + std::to_string(kReceiveBuffer) + "\n",
        7));
    benchsupport::TracerRig rig(false);
    rig.sender->Start();
    extension::CountingStandIn stand_in;
    benchsupport::NullSink sink;
    struct NullMeters final : meter::LLMCounter, meter::ExtHttpcReport {
      void Add(int64_t) override {}
      void SetExtHttpc(int32_t, int32_t, std::span<const int16_t>) override {}
    } meters;
    queue::Channel<extension::ActiveStats> stats(4);
    extension::Dispatcher dispatcher(extension::DispatcherSeams{
        source, sink, *rig.mgr, stand_in.Missing(), stand_in, meters, meters, stats});
    extension::ChannelOptions co = extension::ChannelOptions::From(*source.Get());
    extension::UdpChannel channel(source, dispatcher, co);
    extension::SessionOptions so;
    so.home = home;
    so.on_port_taken = [] {};
    extension::UdpSession session(source, &channel, so);
    channel.Start();
    session.StartKeeper();
    session.InitUdpReceiver();
    if (!session.WaitOpen(10000)) {
      state.SkipWithError("the channel did not open");
    } else {
      // Warm-up: pools, caches and the open-transaction table fill.
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      std::vector<double> off, on;
      double samples = 0, on_seconds = 0;
      const uint64_t rx0 = channel.Stats().received;
      const double w0 = WallSeconds();
      // Each pair runs its two windows in an order of its own (a fixed
      // pseudo-random sequence): work the agent does on a period of its own
      // (the session keeper, the profile sender) then falls into both cases
      // alike instead of always into the same one.
      uint32_t order = 0x9e3779b9u;
      std::vector<double> ratios;
      bool failed = false;
      for (int pair = 0; pair < kPairs && !failed; ++pair) {
        order = order * 1664525u + 1013904223u;
        const bool on_first = (order >> 31) != 0;
        double pair_on = 0, pair_off = 0;
        for (int half = 0; half < 2; ++half) {
          const bool profile = (half == 0) == on_first;
          int fd = -1;
          if (profile) {
            fd = ::open(home.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            std::string error;
            if (fd < 0 || prof.StartInto(fd, pprof::ProfileOwner::kFile, error) !=
                              pprof::CpuProfiler::Start::kStarted) {
              state.SkipWithError(("profiler did not start: " + error).c_str());
              if (fd >= 0) ::close(fd);
              failed = true;
              break;
            }
          }
          const double c0 = ProcessCpuSeconds(), t0 = WallSeconds();
          std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
          const double c1 = ProcessCpuSeconds(), t1 = WallSeconds();
          const double ms_per_s = (c1 - c0) / (t1 - t0) * 1000.0;
          if (profile) {
            prof.Stop(pprof::ProfileOwner::kFile);
            samples += static_cast<double>(ProfileSamples(fd));
            on_seconds += t1 - t0;
            ::close(fd);
            on.push_back(ms_per_s);
            pair_on = ms_per_s;
          } else {
            off.push_back(ms_per_s);
            pair_off = ms_per_s;
          }
        }
        if (!failed && pair_off > 0) ratios.push_back(pair_on / pair_off - 1);
      }
      const double rx = static_cast<double>(channel.Stats().received - rx0) / (WallSeconds() - w0);
      const double m_off = Median(off), m_on = Median(on);
      state.counters["cpu_ms_per_s_off"] = m_off;
      state.counters["cpu_ms_per_s_on"] = m_on;
      state.counters["overhead_pct"] = Median(ratios) * 100.0;
      state.counters["samples_per_s"] = on_seconds > 0 ? samples / on_seconds : 0;
      // What 100 Hz of this process's CPU time would give.
      state.counters["nominal_samples_per_s"] = m_on / 10.0;
      state.counters["rx_per_s"] = rx;
    }
    state.SetIterationTime(static_cast<double>(2 * kPairs * kWindowMs) / 1000.0);
    session.Stop();
    channel.Stop();
    rig.sender->Stop();
    ::kill(sender, SIGKILL);
    ::waitpid(sender, nullptr, 0);
    std::filesystem::remove_all(home);
  }
}
BENCHMARK(BM_DatagramPathWithCpuProfiler)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
