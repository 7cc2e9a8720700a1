// UnixSession: the profilers' Unix-domain datagram listener, the socket
// file <agent home>/<unix_socket>, in place of UDP with unix_socket_enabled.
//
// unix_socket must be a plain file name. A file already at the path is
// removed only when it is a socket that refuses a connection (left by an
// earlier run); a live socket of another instance, a regular file or any
// other kind of file is left alone and the bind is not attempted. After the
// bind the socket file's mode is 0666, the same reach as the loopback UDP
// port. Closing leaves the file in place.
//
// Two instances may find one stale file at the same moment: each takes an
// exclusive flock on <socket path>.lock before it looks at the path, and
// holds it while its socket is bound. An instance that cannot take it
// leaves the path alone (another is checking, removing or bound there).
// The lock file itself stays in place.
//
// One reader thread receives into one 8 MiB buffer, copies each datagram
// once and hands it to the channel. It keeps the address registry itself
// (by socket name, at most 1024, the address silent longest leaving first)
// and publishes a new ClientAddrMap only when an address is new;
// Forget(name), called when a send to that name finds nobody there
// (ECONNREFUSED, ENOENT), removes it and publishes again. A failed receive
// closes the listener; the keeper binds it again.
//
// Thread safety: every member from any thread; ClientAddrMap snapshots
// never change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/extension/client_registry.h"
#include "app/extension/session_threads.h"
#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "platform/socket/datagram_socket.h"

namespace vondle::extension {

// Socket name (raw bytes) to address.
using ClientAddrMap = std::map<std::string, socket::PeerAddress>;

class UnixSession final {
 public:
  UnixSession(agentconfig::ConfigSource& config, UdpChannel* channel, SessionOptions options = {});
  ~UnixSession();
  UnixSession(const UnixSession&) = delete;
  UnixSession& operator=(const UnixSession&) = delete;

  bool open();
  void Close();
  void StartKeeper();
  // Starts the one reader thread.
  void InitUnixReceiver();
  void Stop();
  // The channel that takes the datagrams (null: they are discarded).
  void SetChannel(UdpChannel* channel) noexcept {
    channel_.store(channel, std::memory_order_release);
  }

  socket::DatagramSocketPtr ServerConn() const;
  bool IsOpen() const;
  bool WaitOpen(int timeout_ms) const;
  // The socket path of the current configuration.
  std::string SocketPath() const;

  std::shared_ptr<const ClientAddrMap> GetClientAddrMap() const;
  void Forget(const std::string& name);
  // One datagram to every known address (KX887 when none, KX881 per failed
  // write; a departed peer is forgotten). Returns how many writes succeeded.
  int SendToAll(std::span<const uint8_t> payload);

  uint32_t KernelDrops() const;

 private:
  void CloseLocked();
  void Keeper(std::stop_token stop);
  void unixRun(std::stop_token stop);
  // One receive; false when it ended with an error.
  bool Receive(std::stop_token& stop, std::string* error);
  void NoteSender(const socket::PeerAddress& from);
  void PublishLocked();

  agentconfig::ConfigSource& config_;
  std::atomic<UdpChannel*> channel_;
  const SessionOptions options_;

  mutable std::mutex unixSessionLock;
  mutable std::condition_variable_any open_cv_;
  socket::DatagramSocketPtr conn_;  // guarded by unixSessionLock
  int lock_fd_ = -1;                // guarded by unixSessionLock: the held flock

  std::mutex unixlock;         // one read at a time on buff_
  std::vector<uint8_t> buff_;  // guarded by unixlock
  std::vector<Datagram> out_;  // guarded by unixlock

  mutable std::mutex addr_mu_;
  ClientRegistry<std::string> registry_;            // guarded by addr_mu_
  std::shared_ptr<const ClientAddrMap> published_;  // guarded by addr_mu_
  uint64_t published_generation_ = 0;               // guarded by addr_mu_

  SessionThreads threads_;  // last: the keeper and the reader
};

// True when `name` may name the socket file: not empty, no "/", not "." or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace vondle::extension
