// UdpSession: the profilers' UDP listener. A fixed port (net_udp_port), or
// in per-instance mode the first free port of the 100 from it, announced in
// the port file "vondle_port_<ParentAppPid>" of the agent home.
//
// The keeper thread opens the socket and opens it again once it is gone
// (checks every 5 s, retries every 3 s). One reader thread (whatever
// queue_udp_read_thread_count says: readers sharing one buffer under one
// lock only take turns) waits in the receive, takes a batch of up to
// `batch_slots` datagrams with recvmmsg into 64 KiB slots, notes their
// senders, copies each once and hands the batch to the channel under the
// read lock, so the datagrams reach the workers in the order the socket
// gave them.
//
// The client addresses (ClientAddrList) are keyed by source port, at most
// 1024, the address silent longest leaving first; a request that bounces
// (IP_RECVERR: the error queue names its destination) forgets its address.
// The list is published whole: a reader of ClientAddrList holds a snapshot
// that no later change touches.
//
// The fixed port taken by another process ends the process: the shutdown
// flag is set, KX634 is logged, and `on_port_taken` runs (by default it
// flushes standard output and calls _exit(0), skipping every destructor).
//
// Thread safety: every member from any thread. ServerConn is one
// reference replaced whole under the session lock; whoever reads from or
// sends to it holds its own reference for the duration, so Close never
// frees a socket in use.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent/config/config.h"
#include "app/extension/client_registry.h"
#include "app/extension/session_threads.h"
#include "app/extension/udp_channel.h"
#include "platform/socket/datagram_socket.h"

namespace vondle::extension {

// One profiler address, by source port, in order of first arrival.
using ClientAddrList = std::vector<std::pair<uint16_t, socket::PeerAddress>>;

struct SessionOptions {
  // The agent home (port file, socket file); GetVondleHome when empty.
  std::string home;
  // Runs when the fixed port is taken (after KX634); must not return in
  // the agent. Empty: flush standard output and _exit(0).
  std::function<void()> on_port_taken;
  int keeper_check_ms = 5000;
  int keeper_retry_ms = 3000;
  int socket_wait_ms = 1000;  // a reader's wait for the socket to appear
  int recv_wait_ms = 500;     // a receive's wait before it looks at its stop request
  size_t batch_slots = 32;
  size_t slot_bytes = 65536;
  size_t unix_buffer_bytes = size_t{8} << 20;  // the Unix reader's one buffer
};

class UdpSession final {
 public:
  // `channel` takes the datagrams; null discards them (request-only use).
  UdpSession(agentconfig::ConfigSource& config, UdpChannel* channel, SessionOptions options = {});
  ~UdpSession();
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  // True at once when open; else binds (per-instance or fixed).
  bool open();
  // Writes "net_udp_port=<port>\n" through a temporary file renamed over
  // the old one; false (and KX634-03) on failure.
  bool writePortFile(const agentconfig::Config& cfg, int port);
  // Closes the socket (removing the port file in per-instance mode).
  void Close();

  void StartKeeper();
  // Reads and logs queue_udp_read_thread_count (KX620 with queue log) and
  // starts the reader.
  void InitUdpReceiver();
  // Stops and joins the keeper and the readers; closes the socket.
  void Stop();
  // The channel that takes the datagrams (null: they are discarded).
  void SetChannel(UdpChannel* channel) noexcept {
    channel_.store(channel, std::memory_order_release);
  }

  socket::DatagramSocketPtr ServerConn() const;
  bool IsOpen() const;
  // Waits until the socket is bound, at most `timeout_ms`.
  bool WaitOpen(int timeout_ms) const;
  std::shared_ptr<const ClientAddrList> GetClientAddrList() const;
  socket::PeerAddress ClientAddr() const;
  // Forgets the address of a departed profiler.
  void Forget(uint16_t port);
  // Whether a queued send error says the profiler has gone: only a port
  // that refused (the ICMP port-unreachable answer; the error queue's
  // drain reports the error, not the entry's origin). A local error (a
  // full buffer, a datagram too long) or an entry without an error says
  // nothing about the profiler.
  static bool BounceMeansGone(int error) noexcept { return error == ECONNREFUSED; }

  // Sends `payload` as one datagram to every listed address from the
  // listening socket, in list order (KX637 when none, KX631 per failed
  // write). Returns how many writes succeeded.
  int SendToAll(std::span<const uint8_t> payload);

  // The kernel's drop count of the open socket, and the buffer it granted.
  uint32_t KernelDrops() const;
  int ReceiveBufferGranted() const;
  std::string PortFilePath(const agentconfig::Config& cfg) const;
  std::string Home() const;

 private:
  // REQUIRES: sessionLock held (these three).
  bool openDefault(const agentconfig::Config& cfg);
  bool openDynamic(const agentconfig::Config& cfg);
  socket::BindResult BindLocked(const std::string& host, int port);
  void Adopt(socket::DatagramSocketPtr sock, const agentconfig::Config& cfg, int port);
  void CloseLocked();
  void Keeper(std::stop_token stop);
  void run(std::stop_token stop);
  void Pass(std::stop_token& stop);
  void NoteSenders(const socket::RecvBatch& batch, int count);
  void PublishLocked();
  void PortTaken(const std::string& error);

  agentconfig::ConfigSource& config_;
  std::atomic<UdpChannel*> channel_;
  const SessionOptions options_;

  mutable std::mutex sessionLock;
  mutable std::condition_variable_any open_cv_;
  socket::DatagramSocketPtr conn_;  // guarded by sessionLock
  int granted_ = 0;                 // guarded by sessionLock
  int last_bound_port_ = 0;         // guarded by sessionLock

  std::mutex lock;                            // one read at a time on the shared batch
  std::unique_ptr<socket::RecvBatch> batch_;  // guarded by lock
  std::vector<Datagram> out_;                 // guarded by lock

  mutable std::mutex addr_mu_;
  ClientRegistry<uint16_t> registry_;                // guarded by addr_mu_
  std::shared_ptr<const ClientAddrList> published_;  // guarded by addr_mu_
  socket::PeerAddress client_addr_;                  // guarded by addr_mu_
  uint64_t published_generation_ = 0;                // guarded by addr_mu_

  SessionThreads threads_;  // last: the keeper and the readers
};

// True for 127.0.0.0/8, ::1, ::ffff:127.x and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace vondle::extension
