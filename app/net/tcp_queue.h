// The send queue of the server link (TcpQueue, two lanes, lane 1 first),
// the sender threads that write its items through the session, Encode, and
// the start of the link (StartNet).
//
// A sender pass runs under the package lock (at most one sender works at a
// time): it takes an item, waits for an open session, sends a time-sync
// request when the interval has passed, serialises the pack into its own
// reused buffer behind 22 bytes of header room, hides or pads and encrypts
// it in place, and hands the frame to the session, which copies it once
// into its buffered writer.
//
// A sender that sees cypher_level differ from the level of the open
// connection's handshake closes that connection once and keeps the item
// in hand for the next one, so a level change loses nothing and a fresh
// connection made at the new level is never closed again.
//
// Thread safety: Send and SendProfile may be called from any thread; a
// refused item is counted (NetCounters) and destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/net/tcp_session.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/util/queue/request_double_queue.h"

namespace vondle::net {

class TcpQueue final {
 public:
  TcpQueue(int64_t capacity1, int64_t capacity2, NetCounters& counters)
      : queue_(capacity1, capacity2), counters_(counters) {}
  TcpQueue(const TcpQueue&) = delete;
  TcpQueue& operator=(const TcpQueue&) = delete;

  // Offer to lane 1 (Put1) or lane 2; false (counted) when the lane is full
  // or the queue is shut.
  bool Put1(TcpSendPtr item);
  bool Put2(TcpSendPtr item);
  // The next item, lane 1 first, within `timeout_ms`; null when none.
  TcpSendPtr Get(int64_t timeout_ms) { return queue_.GetTimeout(timeout_ms); }
  // Refuses later puts and drops what is queued (counted).
  void Shut();
  void SetCapacity(int64_t c1, int64_t c2) noexcept { queue_.SetCapacity(c1, c2); }
  int64_t Size1() const noexcept { return queue_.Size1(); }
  int64_t Size2() const noexcept { return queue_.Size2(); }
  int64_t GetCapacity1() const noexcept { return queue_.GetCapacity1(); }
  int64_t GetCapacity2() const noexcept { return queue_.GetCapacity2(); }
  NetCounters& Counters() noexcept { return counters_; }

 private:
  bool PutLane(TcpSendPtr item, bool lane1);
  queue::RequestDoubleQueue<TcpSendPtr> queue_;
  NetCounters& counters_;
  std::atomic<bool> shut_{false};
};

// Encode: serialises `item` into `out` (cleared first) behind 22 bytes of
// header room and transforms the payload in place by the item's flag and
// `level` (the table of the sender). `keys` gives the session cipher (may
// be absent). Returns the encoded payload size, or -1 when encryption was
// asked for and failed (the item must be dropped, never sent plain).
// `debug` receives the debug text of the row taken.
int64_t Encode(io::DataOutputX& out, TcpSend& item, int32_t level, const secure::SessionKeys& keys,
               const char** debug = nullptr);

struct SenderOptions {
  TcpQueue* queue = nullptr;
  TcpSession* session = nullptr;
  // The time-sync requests' clock (SystemNow); nullptr: the agent clock.
  const dateutil::Clock* clock = nullptr;
  // Serialises the passes; nullptr: a lock of the senders' own.
  std::mutex* package_lock = nullptr;
  int threads = 1;
  // Test hook: runs on the sender thread between the item's entry into
  // RetryQueue and its write, under the package lock.
  std::function<void()> before_write;
};

// The sender threads. Stop wakes and joins them (idempotent); after Stop
// the queue is shut.
class Senders final {
 public:
  explicit Senders(SenderOptions options);
  ~Senders();
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  void Stop();

 private:
  struct PerThread {
    int32_t level = 0;
    int64_t capacity1 = 0;
    int64_t capacity2 = 0;
    int64_t last_sync = 0;
    io::DataOutputX buf;
    TcpSendPtr in_hand;
  };
  void Loop(std::stop_token stop);
  void Pass(PerThread& t, std::stop_token& stop);
  void TimeSync(PerThread& t, const agentconfig::Config& cfg);
  void Oversize(int64_t size, const agentconfig::Config& cfg);

  SenderOptions options_;
  const dateutil::Clock* clock_;
  std::mutex own_lock_;
  std::mutex* lock_;
  std::vector<std::jthread> threads_;  // last
};

// Process-wide link (the package of the agent's one session).
// The process queue, made by InitSender.
TcpQueue& GetTcpQueue();
// Makes the queue and starts queue_tcp_sender_thread_count senders, once.
void InitSender();
// Offers an item to lane 1 (Send) or lane 2 (SendProfile); whether the
// lane took it.
bool Send(uint8_t flag, pack::PackPtr p, bool flush);
bool SendProfile(uint8_t flag, pack::PackPtr p, bool flush);
// Boot step: session keys, senders, receiver, then waits until the first
// session is open (false on shutdown); registers the "TcpManager" observer.
bool StartNet();
// The "TcpManager" observer's action: the lane capacities follow the
// configuration.
void ApplyQueueCapacities(TcpQueue& queue, const agentconfig::Config& cfg);

}  // namespace vondle::net
