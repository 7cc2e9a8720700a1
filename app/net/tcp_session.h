// TcpSession: the agent's one persistent connection to the collection
// server, with the two handshakes of every new connection (the optional
// automatic object name and the key reset), the address rotation, the
// resend of unflushed items after a reconnection, and the keeper thread
// that reopens a closed session.
//
// Locks, in the order they may be taken:
//   - the session lock (open_mu_): the whole of one connection attempt, so
//     handshakes never interleave;
//   - the send lock (send_mu_): the writes and the flush of one frame. The
//     buffered writer is not safe for two writers, so frames are written
//     under it whatever net_write_lock_enabled says;
//   - the state lock (state_mu_): the published connection and writer,
//     copied out by every operation, never held while doing I/O.
// Close takes only the state lock, so it may run from any thread, also
// while a write is blocked (the write then fails at once).
//
// Time: socket deadlines come from the real steady clock; the keeper's
// pauses (3 s after a failed open, 5 s between checks) come from the
// injected clock, so tests step them with a ManualClock.
//
// Drops are counted in NetCounters: the data frames the writer still held
// when the session closed are "lost at close" (a time-sync request carries
// no data and is never counted), and an item the resend gave up on after
// kMaxResendAttempts failures is "resend given up". A failed write or read
// closes only the connection it used, never one a reconnection made since.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/secure/security_master.h"
#include "app/net/frame.h"
#include "app/net/net_counters.h"
#include "app/net/packet_meter.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/util/dateutil/clock.h"
#include "platform/socket/tcp_connection.h"

namespace vondle::net {

// One send item: the security flag (the frame code), the pack, and whether
// the writer is flushed after it.
struct TcpSend {
  uint8_t flag = 0;
  pack::PackPtr pack;
  bool flush = false;
  // Resends after a reconnection that this item's frame was the one cut
  // short in; guarded by the session lock (only the resend reads it).
  int resend_failures = 0;
};

// Resends that may fail on one item before it is given up: an item whose
// frame the server always refuses would otherwise go first on every new
// connection and keep the link down for good.
inline constexpr int kMaxResendAttempts = 3;
using TcpSendPtr = std::shared_ptr<TcpSend>;

// What Read returns: the frame code, payload and key field; code 0 with no
// data stands for a frame that delivers nothing.
struct TcpReturn {
  uint8_t Code = 0;
  io::Bytes Data;
  int32_t TransferKey = 0;
};

// The items written since the last successful flush, oldest first, at most
// `capacity` (the oldest is dropped to make room). Thread-safe.
class RetryQueue final {
 public:
  explicit RetryQueue(size_t capacity) : capacity_(capacity) {}
  void Put(TcpSendPtr item);
  std::vector<TcpSendPtr> Snapshot() const;
  // Forgets this very item; false when it is no longer held.
  bool Remove(const TcpSendPtr& item);
  void Clear();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<TcpSendPtr> items_;  // guarded by mu_
};

// A buffered writer on one connection. Writes gather in the buffer; a frame
// larger than the free room flushes what is held and, when it is at least
// the buffer's size, goes straight to the socket. Not thread-safe: the
// session calls it under its send lock. FramesHeld may be read from any
// thread.
class FrameWriter final {
 public:
  FrameWriter(socket::TcpConnectionPtr conn, size_t capacity);
  // Every byte, or the failure that stopped it. `data`: the frame carries a
  // pack; a time-sync request does not, so it is never counted as held or
  // lost.
  socket::IoResult Write(std::span<const uint8_t> frame, bool data = true);
  // Writes what is held; `n` is the number of bytes it held.
  socket::IoResult Flush(size_t* n);
  // Forgets what is held without writing it; returns the frames dropped.
  // Later writes are refused: the session has closed and counted this
  // writer, so a frame parked in it would be lost without a count.
  int64_t Discard() noexcept;
  int64_t FramesHeld() const noexcept { return frames_held_.load(std::memory_order_relaxed); }
  // Frames, of every kind, that reached the socket whole through this
  // writer: after a failure, the index of the frame it cut short.
  int64_t FramesOut() const noexcept { return frames_out_; }
  size_t Buffered() const noexcept { return used_; }
  const socket::TcpConnectionPtr& Conn() const noexcept { return conn_; }

 private:
  socket::TcpConnectionPtr conn_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  struct Held {
    size_t end;  // where the frame ends in buf_
    bool data;
  };
  std::vector<Held> ends_;
  std::atomic<int64_t> frames_held_{0};  // the data frames among ends_
  int64_t frames_out_ = 0;
  bool discarded_ = false;
};

struct TcpSessionOptions {
  // nullptr: the process configuration, identity and session keys.
  agentconfig::ConfigSource* source = nullptr;
  secure::SecurityMaster* master = nullptr;
  secure::SecuritySession* keys = nullptr;
  // Receives the flushed byte counts while meter_self_enabled; may be null.
  PacketMeter* meter = nullptr;
  // The keeper's pauses; nullptr: the agent clock.
  const dateutil::Clock* clock = nullptr;
  // Drop counters; nullptr: the process counters.
  NetCounters* counters = nullptr;
  // Registers the session's Close as the debug close hook (at the first
  // open); empty: the process configuration store's hook.
  std::function<void(std::function<void()>)> register_close_hook;
  // Start the keeper thread at construction (the process session does; the
  // connection test's private session does not).
  bool start_keeper = true;
  // Test hook: runs on the writing thread after a failed write, outside
  // every lock, before the session closes the connection that write used.
  std::function<void()> after_failed_write;
};

class TcpSession final {
 public:
  explicit TcpSession(TcpSessionOptions options);
  ~TcpSession();
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  // Makes the connection and both handshakes; true when the session is
  // open afterwards. Runs under the session lock.
  bool open();
  bool isOpen() const;

  // Frames `payload` with `code` and the agent's ids and transfer key, and
  // writes it. False (the session closed) on any failure.
  bool Send(uint8_t code, io::ByteSpan payload, bool flush);
  // The same for a frame built in place: `frame` holds 22 bytes of room in
  // front of the payload, which this fills. The sender's path: no copy
  // besides the one into the writer. `no_session` (optional) is set when
  // the frame was not even tried because no session was open, so the
  // caller may keep it for the next one.
  bool SendFrame(uint8_t code, std::span<uint8_t> frame, bool flush, bool* no_session = nullptr);

  // Reads one frame before tcp_so_timeout; the empty result for a frame of
  // another project or object, and (after closing the session) on a fault.
  TcpReturn Read();

  void Close();
  // Returns once the session is open, checking every second; false when
  // shutdown or `stop` is seen first.
  bool WaitForConnection(std::stop_token stop = {});
  // As WaitForConnection, giving up after `timeout_ms` of real time.
  bool WaitForConnectionFor(int64_t timeout_ms);

  // The keeper thread; Stop wakes and joins it (idempotent). The keeper's
  // pauses are taken from the options' clock.
  void StartKeeper();
  void StopKeeper();

  // The self meter of the flushed bytes (boot sets the process session's
  // before StartNet); null: none.
  void SetPacketMeter(PacketMeter* meter) noexcept { meter_.store(meter); }

  RetryQueue& Retry() noexcept { return retry_; }
  int64_t LastConnectedTime() const noexcept { return last_connected_.load(); }
  // The index of the address used by the last attempt.
  int dest() const noexcept { return dest_.load(); }
  // The cypher_level of the handshake of the open connection.
  int32_t HandshakeLevel() const noexcept { return handshake_level_.load(); }
  // Connection attempts made so far (for tests and the statistics).
  int64_t Attempts() const noexcept { return attempts_.load(); }
  // A sender's item in RetryQueue found no session for its write: takes it
  // back out, so that it is written once, by the sender, after the resend.
  // False when a reconnection resent it already (or gave it up), and the
  // sender must drop it.
  bool TakeBackUnwritten(const TcpSendPtr& item);

  agentconfig::ConfigSource& Source() const noexcept { return *source_; }
  secure::SecurityMaster& Master() const noexcept { return *master_; }
  secure::SecuritySession& Keys() const noexcept { return *keys_; }
  NetCounters& Counters() const noexcept { return *counters_; }

 private:
  // The key-reset request frame (keyReset).
  io::Bytes keyReset(const agentconfig::Config& cfg);
  // The key-reset answer's payload (readKeyReset).
  io::Bytes readKeyReset(socket::TcpConnection& conn);
  void prepareAutoOnameByServer(socket::TcpConnection& conn, const agentconfig::Config& cfg,
                                const std::string& local_ip);
  // Resends RetryQueue on a connection not yet published; `sent`: the items
  // it took (those put meanwhile are their senders' to write).
  bool SendFailover(FrameWriter& w, const agentconfig::Config& cfg, std::vector<TcpSendPtr>* sent);
  // The resend failed in `item`'s frame: counts it, and gives the item up
  // once it has failed kMaxResendAttempts times. REQUIRES: open_mu_ held.
  void ResendFailed(const TcpSendPtr& item, int64_t size);
  bool WriteFrame(const std::shared_ptr<FrameWriter>& w, std::span<const uint8_t> frame, bool flush,
                  bool data, const agentconfig::Config& cfg);
  // Close, but only while `conn` is still the session's connection: a
  // failed write or read must not close the one a reconnection made since.
  void CloseConnection(const socket::TcpConnectionPtr& conn);
  void AfterFlush(size_t n, const agentconfig::Config& cfg);
  void KeeperLoop(std::stop_token stop);
  // Waits until the injected clock's steady time `until` (less when
  // `until_closed` and the session closes); false when stopped or shut
  // down.
  bool Pause(std::stop_token& stop, int64_t until, bool until_closed = false);
  // REQUIRES: open_mu_ held.
  bool OpenLocked();
  bool ShutdownSeen() const noexcept { return source_->Shutdown.load(); }

  TcpSessionOptions options_;
  agentconfig::ConfigSource* source_;
  secure::SecurityMaster* master_;
  secure::SecuritySession* keys_;
  const dateutil::Clock* clock_;
  NetCounters* counters_;

  std::mutex open_mu_;  // the session lock
  std::mutex send_mu_;  // the send lock
  mutable std::mutex state_mu_;
  std::condition_variable_any state_cv_;  // open/close, keeper wake-ups
  socket::TcpConnectionPtr client_;       // guarded by state_mu_
  std::shared_ptr<FrameWriter> wr_;       // guarded by state_mu_
  std::atomic<int> dest_{0};
  std::atomic<int64_t> last_connected_{0};
  std::atomic<int32_t> handshake_level_{0};
  std::atomic<int64_t> attempts_{0};
  // Steady time of the last close or failed attempt: the keeper's 3 s run
  // from it.
  std::atomic<int64_t> ended_{0};
  std::atomic<int64_t> opened_{0};  // steady time of the last open
  std::atomic<PacketMeter*> meter_{nullptr};
  int32_t AutoOnameReset_ = 0;  // guarded by open_mu_
  std::atomic<int32_t> VondleNameReset_{0};
  bool hook_registered_ = false;  // guarded by open_mu_
  RetryQueue retry_{256};
  std::jthread keeper_;  // last: started after every other member exists
};

// The process session: made on first use (which starts the keeper).
TcpSession& GetTcpSession();

}  // namespace vondle::net
