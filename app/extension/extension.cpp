/*
 * Keeps the process-wide state of the profiler channel and brings it up. StartUdp builds and
 * starts the channel once, then opens either the Unix or the UDP session as configured. Datagrams
 * pass through ForwardingHandler to whatever SetDatagramHandler stored last. Sessions are made on
 * first request under their own lock and published through atomics, so the Has queries read them
 * without locking.
 */
#include "app/extension/extension.h"

#include <atomic>
#include <mutex>

#include "app/lang/conf/conf.h"
#include "app/util/logutil/logutil.h"

namespace vondle::extension {
namespace {

// Made at program start, before the boot sequence, and never destroyed.
queue::Channel<ActiveStats>* const g_active_stats =
    new queue::Channel<ActiveStats>(kActiveStatsChanSize);

// While this is null, datagrams are dropped without a log line.
std::atomic<DatagramHandler*> g_handler{nullptr};

// Reaches the registered handler at each call, so that a handler set after
// the workers started still gets every later datagram.
class ForwardingHandler final : public DatagramHandler {
 public:
  void Process(std::span<const uint8_t> d) override {
    // The acquire load pairs with the release store in SetDatagramHandler, so the worker sees a
    // fully built handler.
    if (DatagramHandler* h = g_handler.load(std::memory_order_acquire)) h->Process(d);
  }
  void ProcessTxEnds(std::span<const uint8_t> d) override {
    if (DatagramHandler* h = g_handler.load(std::memory_order_acquire)) h->ProcessTxEnds(d);
  }
};

std::mutex g_start_mu;
bool g_started = false;  // guarded by g_start_mu
std::atomic<bool> g_unix_mode{false};
std::atomic<UdpChannel*> g_channel{nullptr};

std::mutex sessionLock;
std::atomic<UdpSession*> g_udp{nullptr};
std::mutex unixSessionLock;
std::atomic<UnixSession*> g_unix{nullptr};

}  // namespace

queue::Channel<ActiveStats>& ActiveStatsChan() { return *g_active_stats; }

void SetDatagramHandler(DatagramHandler* handler) noexcept {
  g_handler.store(handler, std::memory_order_release);
}

UdpSession& GetUdpSession() {
  std::lock_guard<std::mutex> guard(sessionLock);
  UdpSession* s = g_udp.load(std::memory_order_acquire);
  if (s == nullptr) {
    // The channel is null here if the session is requested before StartUdp has published it;
    // StartUdp passes it later through SetChannel.
    s = new UdpSession(agentconfig::GetConfigSource(), g_channel.load(std::memory_order_acquire));
    conf::AddConfObserver("UdpSession", [] {});
    s->StartKeeper();
    // Stored after StartKeeper, so HasUdpSession does not turn true before that call has returned.
    g_udp.store(s, std::memory_order_release);
  }
  return *s;
}

UnixSession& GetUnixSession() {
  std::lock_guard<std::mutex> guard(unixSessionLock);
  UnixSession* s = g_unix.load(std::memory_order_acquire);
  if (s == nullptr) {
    s = new UnixSession(agentconfig::GetConfigSource(), g_channel.load(std::memory_order_acquire));
    s->StartKeeper();
    g_unix.store(s, std::memory_order_release);
  }
  return *s;
}

bool HasUdpSession() noexcept { return g_udp.load(std::memory_order_acquire) != nullptr; }
bool HasUnixSession() noexcept { return g_unix.load(std::memory_order_acquire) != nullptr; }
bool UnixMode() noexcept { return g_unix_mode.load(std::memory_order_acquire); }
UdpChannel* GetUdpChannel() noexcept { return g_channel.load(std::memory_order_acquire); }

void StartUdp() {
  auto& source = agentconfig::GetConfigSource();
  const auto cfg = source.Get();
  {
    std::lock_guard<std::mutex> guard(g_start_mu);
    // A repeated call returns here and does not wait for the session that the first call may still
    // be opening.
    if (g_started) return;
    g_started = true;
    // Static, because the channel is never deleted and its workers go on calling the handler after
    // StartUdp returns.
    static ForwardingHandler forwarding;
    auto* ch = new UdpChannel(source, forwarding, ChannelOptions::From(*cfg));
    ch->Start();
    g_channel.store(ch, std::memory_order_release);
    g_unix_mode.store(cfg->UnixSocketEnabled, std::memory_order_release);
  }
  UdpChannel* ch = g_channel.load(std::memory_order_acquire);
  if (cfg->UnixSocketEnabled) {
    UnixSession& s = GetUnixSession();
    s.SetChannel(ch);
    s.InitUnixReceiver();
    // In Unix mode StartUdp blocks until the session reports open, however many waits that takes.
    // g_start_mu is already released by then.
    while (!s.WaitOpen(1000)) {
    }
    return;
  }
  UdpSession& s = GetUdpSession();
  s.SetChannel(ch);
  s.InitUdpReceiver();
}

}  // namespace vondle::extension
