// The profiler channel under load from the project's own generator
// (tools/udp_blast) on 127.0.0.1: a bare recvmmsg loop beside the listener
// (readers, copy, hand-over, workers with a no-op consumer) in channel and
// queue mode, for 200-byte and 1 KiB datagrams.
//
//   BM_UdpBareRecvmmsg/<size>          flat out, 1 s: the reference rate
//   BM_UdpListener/<mode>/<size>       flat out, 1 s (mode 0 channel, 1 queue)
//   BM_UdpBarePaced/<size>             the bare loop at that pace, 10 s
//   BM_UdpListenerPaced/<mode>/<size>  at 90% of the bare rate, 10 s
//
// Counters: rx_per_s (datagrams the receiver took per second of sending),
// sent, kernel_drops (the socket's count), moved and lost (queue mode),
// and for the listener ratio_to_bare.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "platform/socket/datagram_socket.h"
#include "tools/udp_blast/blast.h"

namespace {

using namespace vondle;

constexpr int kSenderThreads = 3;
// 2 MiB, requested for the bare socket and for the listener alike, so that their drop counts
// compare under the same setting.
constexpr int kReceiveBuffer = 2097152;

// Flat-out bare rates by datagram size, kept for the whole process so that the paced and listener
// benchmarks need not measure them again.
std::map<size_t, double>& BareRates() {
  static std::map<size_t, double> rates;
  return rates;
}

// All zeros is also the result when the socket could not be bound.
struct BareRun {
  double rate = 0;
  uint64_t sent = 0, received = 0, drops = 0;
};

// Runs one reader thread against the generator, which sends from the calling thread's side until
// duration_ms is over. A pace of 0 means flat out.
BareRun RunBare(size_t size, int64_t duration_ms, double pace = 0) {
  BareRun out;
  auto bound = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
  if (!bound.socket) return out;
  auto sock = bound.socket;
  sock->SetReceiveBuffer(kReceiveBuffer);
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    socket::RecvBatch batch(32, 65536);
    // Counted in a local and published once at exit, so the receive loop writes no shared counter.
    // The join below makes the total complete before it is read.
    uint64_t n = 0;
    for (;;) {
      // The wait is bounded so that an idle socket still lets the loop look at the sending flag;
      // otherwise the join could hang.
      const auto r = sock->Receive(batch, 50);
      if (r.status == socket::RecvStatus::kOk) {
        // Touch the bytes as the listener's copy would.
        for (int i = 0; i < r.count; ++i) benchmark::DoNotOptimize(batch.Data(i)[0]);
        n += static_cast<uint64_t>(r.count);
      } else if (!sending.load()) {
        // Reached only when a receive brought nothing and sending is over, so datagrams still in
        // the socket buffer are taken first.
        break;
      }
    }
    received = n;
  });
  udpblast::BlastOptions o;
  o.port = sock->LocalPort();
  o.threads = kSenderThreads;
  o.size = size;
  // A count too large to reach, which leaves the duration to end the run.
  o.count = UINT64_MAX / 2;
  o.duration_ms = duration_ms;
  o.rate = pace;
  const auto res = udpblast::Blast(o);
  sending = false;
  reader.join();
  out.sent = res.sent;
  out.received = received.load();
  out.drops = sock->KernelDrops();
  // Divides by the sending time, not by the time including the drain: 500000 datagrams over
  // 2000000 us give 250000 per second.
  out.rate = res.elapsed_us > 0 ? out.received * 1e6 / static_cast<double>(res.elapsed_us) : 0;
  return out;
}

// Measures a size for one second on first request and answers from the map afterwards, so a
// benchmark that needs the reference also works when it is run on its own.
double BareRate(size_t size) {
  auto& rates = BareRates();
  auto it = rates.find(size);
  if (it != rates.end()) return it->second;
  const double r = RunBare(size, 1000).rate;
  rates[size] = r;
  return r;
}

void BM_UdpBareRecvmmsg(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BareRun run;
  for (auto _ : state) {
    run = RunBare(size, 1000);
    // Reports the nominal sending time, leaving out socket set-up and drain. The measured rate is
    // in the counters.
    state.SetIterationTime(1.0);
  }
  // Stored for the benchmarks that follow, which then skip their own reference run.
  BareRates()[size] = run.rate;
  state.counters["rx_per_s"] = run.rate;
  state.counters["sent"] = static_cast<double>(run.sent);
  state.counters["kernel_drops"] = static_cast<double>(run.drops);
}

// The bare loop at the listener's pace: what the host itself loses there.
void BM_UdpBarePaced(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // A bare rate of 500000 per second gives a pace of 450000. It is settled before the timed loop,
  // so a reference run is not part of the iteration.
  const double pace = 0.9 * BareRate(size);
  BareRun run;
  for (auto _ : state) {
    run = RunBare(size, 10000, pace);
    state.SetIterationTime(10.0);
  }
  state.counters["rx_per_s"] = run.rate;
  state.counters["sent"] = static_cast<double>(run.sent);
  state.counters["kernel_drops"] = static_cast<double>(run.drops);
  state.counters["pace_per_s"] = pace;
}

// Adds to the bare figures the channel's moved and lost counts and the receive buffer size the
// session reports as granted.
struct ListenerRun {
  double rate = 0;
  uint64_t sent = 0, received = 0, drops = 0, moved = 0, lost = 0;
  int granted = 0;
};

// Sets up a complete session and channel for one run, blasts its port, waits for the count to
// settle and takes everything down again.
ListenerRun RunListener(bool queue_mode, size_t size, int64_t duration_ms, double pace) {
  ListenerRun out;
  // The process id in the name keeps benchmark processes running side by side out of each other's
  // directory.
  const std::string home =
      (std::filesystem::temp_directory_path() / ("vondle-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(home);
  // A port the system picks, then given to the listener as its fixed port.
  uint16_t port = 0;
  {
    // The probe lives only in this block, so its socket is released before the session binds the
    // same port.
    auto probe = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
    if (!probe.socket) return out;
    port = probe.socket->LocalPort();
  }
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) +
                                  "\nnet_udp_read_bytes=" + std::to_string(kReceiveBuffer) + "\n"));
  extension::NoopDatagramHandler handler;
  extension::ChannelOptions co = extension::ChannelOptions::From(*source.Get());
  // Set after From, so the benchmark's argument decides the mode whatever the configuration
  // yields.
  co.queue_mode = queue_mode;
  extension::UdpChannel channel(source, handler, co);
  extension::SessionOptions so;
  so.home = home;
  so.on_port_taken = [] {};
  // Holds a pointer to the channel, so it is declared after it and destroyed before it.
  extension::UdpSession session(source, &channel, so);
  // The channel runs before the session opens the socket, so there is something to take the first
  // datagrams.
  channel.Start();
  session.StartKeeper();
  session.InitUdpReceiver();
  // Sending starts only once the socket is open; earlier datagrams would count as sent with nobody
  // to receive them.
  if (!session.WaitOpen(10000)) return out;

  udpblast::BlastOptions o;
  o.port = port;
  o.threads = kSenderThreads;
  o.size = size;
  o.count = UINT64_MAX / 2;
  o.duration_ms = duration_ms;
  o.rate = pace;
  const auto res = udpblast::Blast(o);
  // Let the readers drain the socket buffer.
  uint64_t last = ~uint64_t{0};
  // Stops when two readings 20 ms apart agree, or after 200 rounds, about 4 s. The initial value
  // of last is the largest uint64_t, so a first reading of 0 does not pass for a settled count.
  for (int i = 0; i < 200; ++i) {
    const uint64_t now = channel.Stats().received;
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stats = channel.Stats();
  out.sent = res.sent;
  out.received = stats.received;
  out.drops = session.KernelDrops();
  out.moved = stats.moved;
  out.lost = stats.lost;
  out.granted = session.ReceiveBufferGranted();
  out.rate = res.elapsed_us > 0 ? out.received * 1e6 / static_cast<double>(res.elapsed_us) : 0;
  // The source of datagrams stops before the channel that consumes them; the directory goes once
  // both are down.
  session.Stop();
  channel.Stop();
  std::filesystem::remove_all(home);
  return out;
}

void Report(benchmark::State& state, const ListenerRun& run, double bare) {
  state.counters["rx_per_s"] = run.rate;
  state.counters["sent"] = static_cast<double>(run.sent);
  state.counters["kernel_drops"] = static_cast<double>(run.drops);
  state.counters["moved"] = static_cast<double>(run.moved);
  state.counters["lost"] = static_cast<double>(run.lost);
  // 400000 received per second against a bare 500000 gives 0.8. Without a bare rate the ratio is
  // reported as 0. Paced runs are sent at 0.9 of the bare rate, so about 0.9 is their full mark.
  state.counters["ratio_to_bare"] = bare > 0 ? run.rate / bare : 0;
  state.counters["rcvbuf"] = run.granted;
}

void BM_UdpListener(benchmark::State& state) {
  const bool queue_mode = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  const double bare = BareRate(size);
  ListenerRun run;
  for (auto _ : state) {
    run = RunListener(queue_mode, size, 1000, 0);
    state.SetIterationTime(1.0);
  }
  Report(state, run, bare);
}

void BM_UdpListenerPaced(benchmark::State& state) {
  const bool queue_mode = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  const double bare = BareRate(size);
  ListenerRun run;
  for (auto _ : state) {
    run = RunListener(queue_mode, size, 10000, 0.9 * bare);
    state.SetIterationTime(10.0);
  }
  Report(state, run, bare);
  state.counters["pace_per_s"] = 0.9 * bare;
}

// One iteration each, since a run has a fixed length of its own. The bare benchmark is registered
// first and so fills the rate map for the others.
BENCHMARK(BM_UdpBareRecvmmsg)->Arg(200)->Arg(1024)->Iterations(1)->UseManualTime();
// Two modes by two sizes, four runs.
BENCHMARK(BM_UdpListener)->ArgsProduct({{0, 1}, {200, 1024}})->Iterations(1)->UseManualTime();
BENCHMARK(BM_UdpBarePaced)->Arg(200)->Arg(1024)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UdpListenerPaced)->ArgsProduct({{0, 1}, {200, 1024}})->Iterations(1)->UseManualTime();

}  // namespace
