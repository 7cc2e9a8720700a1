// Loopback peers for tests and the project's test servers: a listener bound
// to 127.0.0.1 on a port the system picks, a connected pair, an accept queue
// filled so that further connection attempts hang, and a reset.
//
// Nothing here ever binds or connects beyond 127.0.0.1.
//
// Thread safety: a LoopbackListener may be accepted on by one thread while
// another calls Close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket/tcp_connection.h"

namespace vondle::socket {

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 on an ephemeral port with the given backlog.
  // Raises std::system_error when the socket cannot be made.
  explicit LoopbackListener(int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const noexcept { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;

  // The next connection, waiting up to `timeout` (0 or less: no limit);
  // null on time-out, after Close, or on an error.
  TcpConnectionPtr Accept(std::chrono::milliseconds timeout);

  // Stops listening and wakes a waiting Accept; idempotent.
  void Close() noexcept;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

struct LoopbackPair {
  TcpConnectionPtr client;
  TcpConnectionPtr server;
};

// A client connected to a fresh listener, and the server side accepted.
// Raises std::system_error when either side fails.
LoopbackPair MakeLoopbackPair();

// Connects to `listener`, which must never accept, until an attempt gets no
// answer within `probe` (its SYN dropped because the accept queue is full);
// the connections returned keep the queue full while they live. At most
// `max_connections` attempts. Raises std::runtime_error when the queue never
// fills, std::system_error when an attempt fails otherwise.
std::vector<TcpConnectionPtr> FillAcceptQueue(const LoopbackListener& listener,
                                              std::chrono::milliseconds probe,
                                              int max_connections = 256);

// Drops `conn` so that its peer sees a reset (RST) rather than an orderly
// end. `conn` must be the last holder.
void ResetAndRelease(TcpConnectionPtr& conn) noexcept;

}  // namespace vondle::socket
