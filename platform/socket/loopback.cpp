/*
 * Provides TCP endpoints on the loopback address: a listener on a port the system picks, a
 * connected pair, and a way to fill a listener's accept queue. Connections are opened with Dial
 * and taken with Accept, which alternates a non-blocking accept4 with poll until a connection, the
 * deadline, a failure or Close ends it. Close may be called while Accept waits, and the destructor
 * closes the descriptor.
 */
#include "platform/socket/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vondle::socket {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) ThrowErrno("loopback socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // getsockname comes last because it reads back the port that bind chose for port 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // with errno saved first because close may change it.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "loopback listen");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

TcpConnectionPtr LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  const Deadline deadline = DeadlineAfter(timeout);
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<TcpConnection>(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return nullptr;
    int wait_ms = -1;
    if (deadline != kNoDeadline) {
      // Rounded up: with 0.4 ms left, a wait of 0 would make the loop spin until the deadline, so
      // it waits 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return nullptr;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return nullptr;
  }
}

void LoopbackListener::Close() noexcept {
  if (closed_.exchange(true)) return;
  // shutdown wakes a poll on a listening socket; the descriptor stays open
  // until destruction so that a waiting Accept never sees a reused number.
  ::shutdown(fd_, SHUT_RDWR);
}

LoopbackPair MakeLoopbackPair() {
  LoopbackListener listener(1);
  // One thread is enough for both ends, because the kernel completes the handshake into the
  // backlog before Accept runs.
  DialResult d = Dial(listener.Address(), std::chrono::seconds(5));
  if (!d.conn) throw std::system_error(ECONNREFUSED, std::generic_category(), d.error);
  TcpConnectionPtr server = listener.Accept(std::chrono::seconds(5));
  if (!server) throw std::system_error(ETIMEDOUT, std::generic_category(), "loopback accept");
  return {std::move(d.conn), std::move(server)};
}

// Nothing may accept from the listener meanwhile, and one attempt beyond the queue's room is
// needed. If it holds 2, a max_connections of 2 throws, while 3 returns both connections when the
// third attempt times out.
std::vector<TcpConnectionPtr> FillAcceptQueue(const LoopbackListener& listener,
                                              std::chrono::milliseconds probe,
                                              int max_connections) {
  std::vector<TcpConnectionPtr> held;
  for (int i = 0; i < max_connections; ++i) {
    DialResult d = Dial(listener.Address(), probe);
    if (!d.conn) {
      if (d.code == ETIMEDOUT) return held;  // this attempt's SYN went unanswered
      throw std::system_error(d.code, std::generic_category(), d.error);
    }
    held.push_back(std::move(d.conn));
  }
  throw std::runtime_error("accept queue never filled");
}

void ResetAndRelease(TcpConnectionPtr& conn) noexcept {
  if (!conn) return;
  // Linger switched on with a time of 0 makes close send a reset instead of an orderly end. It
  // must be set before the pointer is dropped, and acts once the last holder lets go.
  const linger l{1, 0};
  ::setsockopt(conn->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  conn.reset();
}

}  // namespace vondle::socket
