/*
 * Gives blocking calls with absolute deadlines on top of non-blocking sockets: a transfer tries
 * its system call first and polls only when the kernel says it would block. Dial splits an address
 * and passes it to Connect, which resolves the host, tries the addresses in turn and wraps the
 * first connected descriptor in a TcpConnection. Read and Write share WaitFor, which looks at the
 * closed flag and the atomic deadline again on each pass. Close sets that flag before it shuts the
 * socket down, so a thread woken by the shutdown can tell it from the peer's end of stream.
 */
#include "platform/socket/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>

namespace vondle::socket {
namespace {

// Stands for "no deadline". It must be tested before any arithmetic or comparison with the clock,
// as PollMillis and the wait loops do.
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
// Idle time before keep-alive probes start, as other TCP clients of the
// server use, so that a silently dead peer is noticed.
constexpr int kKeepAliveSeconds = 15;

int64_t ToNanos(Deadline d) noexcept {
  // The sentinel is mapped by hand: on a clock with ticks coarser than a nanosecond, converting
  // its maximum would overflow.
  if (d == kNoDeadline) return kNone;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Milliseconds to wait until `deadline` (rounded up, so a wait never ends
// before it); -1 for none; 0 when it has passed.
int PollMillis(int64_t deadline, int64_t now) noexcept {
  if (deadline == kNone) return -1;
  if (deadline <= now) return 0;
  // With 1,500,000 ns left this gives 2 ms, and with 1 ns left it gives 1. Rounding down would
  // give 0 for the last fraction of a millisecond and make the callers' loops spin.
  const int64_t ms = (deadline - now + 999999) / 1000000;
  // A wait above INT_MAX milliseconds (about 24 days) is cut short; the callers treat poll's 0 as
  // a reason to look at the deadline again, so they just wait once more.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Brackets an IPv6 host so that its own colons cannot be taken for the one before the port. Any
// other address family gives an empty text.
std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host) == nullptr) return {};
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host) == nullptr) return {};
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

// The results are ignored, so an option the kernel refuses does not fail a connection that is
// otherwise usable. TCP_NODELAY lets small writes leave without waiting for earlier data to be
// acknowledged.
void SetOptions(int fd) noexcept {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

// Waits for a non-blocking connect to finish; 0, or the errno of the
// failure (ETIMEDOUT when the deadline passed first).
int FinishConnect(int fd, int64_t deadline) noexcept {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int64_t now = NowNanos();
    // Checked before each poll, so repeated signals cannot stretch the wait past the deadline.
    if (deadline != kNone && now >= deadline) return ETIMEDOUT;
    const int r = ::poll(&p, 1, PollMillis(deadline, now));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) continue;  // the loop checks the deadline again
    // A failed connect also makes the socket writable, so readiness alone proves nothing; SO_ERROR
    // holds the outcome, 0 when connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

std::string ErrorText(int err) {
  // Uses the same words as IoResult::Message, so a time-out reads alike whether it struck while
  // dialling or during a transfer.
  if (err == ETIMEDOUT) return "i/o timeout";
  return std::strerror(err);
}

}  // namespace

Deadline DeadlineAfter(std::chrono::milliseconds timeout) noexcept {
  if (timeout.count() <= 0) return kNoDeadline;
  const Deadline now = SteadyClock::now();
  // Compares with the room left on the clock before adding, because now + timeout would overflow
  // for a huge value such as milliseconds::max().
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) {
    return kNoDeadline;
  }
  return now + timeout;
}

std::string IoResult::Message() const {
  switch (status) {
    case IoStatus::kOk:
      return "ok";
    case IoStatus::kTimeout:
      return "i/o timeout";
    case IoStatus::kClosed:
      return "use of closed network connection";
    case IoStatus::kEof:
      return "EOF";
    case IoStatus::kError:
      return std::strerror(error);
  }
  return "unknown";
}

TcpConnection::TcpConnection(int fd) noexcept
    : fd_(fd), read_deadline_(kNone), write_deadline_(kNone) {
  // Sockets made by Connect are non-blocking already; this is for descriptors from elsewhere. On a
  // blocking one, recv and send would wait in the kernel and the deadlines would have no effect.
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpConnection::SetReadDeadline(Deadline d) noexcept {
  read_deadline_.store(ToNanos(d), std::memory_order_release);
}

void TcpConnection::SetWriteDeadline(Deadline d) noexcept {
  write_deadline_.store(ToNanos(d), std::memory_order_release);
}

// Waits until the descriptor is ready for `events`. A closed connection is reported ahead of a
// passed deadline, and `*err` is written only with kError.
TcpConnection::Wait TcpConnection::WaitFor(short events, std::atomic<int64_t>& deadline,
                                           int* err) const noexcept {
  for (;;) {
    if (IsClosed()) return Wait::kClosed;
    // Loaded again on each pass: if the deadline was moved later during a poll, the expired poll
    // leads to another wait, not to a time-out.
    const int64_t d = deadline.load(std::memory_order_acquire);
    const int64_t now = NowNanos();
    if (d != kNone && now >= d) return Wait::kTimeout;
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, PollMillis(d, now));
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Wait::kError;
    }
    // Readiness, a hang-up and an error all let the next call report it.
    if (r > 0) return IsClosed() ? Wait::kClosed : Wait::kReady;
  }
}

// Since recv comes before any look at the deadline, bytes that have already arrived are returned
// even when the deadline has passed.
IoResult TcpConnection::Read(std::span<uint8_t> buf) {
  if (IsClosed()) return {0, IoStatus::kClosed, 0};
  // Must come before recv, whose result of 0 for an empty buffer would be taken for the peer's end
  // of stream.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
    if (r > 0) return {static_cast<size_t>(r), IoStatus::kOk, 0};
    // Both the peer's orderly end and our own shutdown make recv return 0; the flag tells them
    // apart.
    if (r == 0) return {0, IsClosed() ? IoStatus::kClosed : IoStatus::kEof, 0};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return {0, IsClosed() ? IoStatus::kClosed : IoStatus::kError, e};
    }
    int err = 0;
    switch (WaitFor(POLLIN, read_deadline_, &err)) {
      case Wait::kReady:
        // Goes back to recv, which may still find nothing and lead to another wait.
        break;
      case Wait::kTimeout:
        return {0, IoStatus::kTimeout, 0};
      case Wait::kClosed:
        return {0, IoStatus::kClosed, 0};
      case Wait::kError:
        return {0, IoStatus::kError, err};
    }
  }
}

IoResult TcpConnection::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = Read(buf.subspan(got));
    got += r.n;
    if (!r.Ok()) {
      // The last Read counted only its own piece. If 10 bytes are asked and the peer ends after 4,
      // the caller gets n = 4 with kEof.
      r.n = got;
      return r;
    }
  }
  return {got, IoStatus::kOk, 0};
}

// The deadline matters only while the send buffer is full; data the kernel accepts at once is sent
// without consulting it. Being absolute, it covers all the partial sends together, not each one
// afresh.
IoResult TcpConnection::Write(std::span<const uint8_t> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    if (IsClosed()) return {sent, IoStatus::kClosed, 0};
    const ssize_t r = ::send(fd_, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return {sent, IsClosed() ? IoStatus::kClosed : IoStatus::kError, e};
    }
    int err = 0;
    switch (WaitFor(POLLOUT, write_deadline_, &err)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return {sent, IoStatus::kTimeout, 0};
      case Wait::kClosed:
        return {sent, IoStatus::kClosed, 0};
      case Wait::kError:
        return {sent, IoStatus::kError, err};
    }
  }
  return {sent, IoStatus::kOk, 0};
}

void TcpConnection::Close() noexcept {
  // The exchange lets only the first caller reach shutdown, even when several threads close at
  // once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string TcpConnection::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(ss);
}

std::string TcpConnection::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(ss);
}

DialResult Connect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  const std::string host_text(host);
  const std::string target =
      (host_text.find(':') != std::string::npos ? "[" + host_text + "]" : host_text) + ":" +
      std::to_string(port);
  auto fail = [&](const std::string& why, int code) {
    return DialResult{nullptr, "dial tcp " + target + ": " + why, code};
  };
  if (host_text.empty()) return fail("missing address", EINVAL);
  // Fixed before the lookup, so time spent in the resolver is taken from what the connection
  // attempts have left.
  const int64_t deadline = ToNanos(DeadlineAfter(timeout));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    // Resolver codes are not errno values. Only EAI_SYSTEM leaves the cause in errno; the others
    // keep the resolver's text but are given EHOSTUNREACH as their code.
    const int e = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return fail(gai == EAI_SYSTEM ? std::strerror(e) : ::gai_strerror(gai), e);
  }

  int last_error = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (deadline != kNone && NowNanos() >= deadline) {
      last_error = ETIMEDOUT;
      break;
    }
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      // One address may need a family this host does not support, so the next is still tried; the
      // last failure is the one reported.
      last_error = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // An interrupted non-blocking connect goes on in the background.
      if (err == EINPROGRESS || err == EINTR) err = FinishConnect(fd, deadline);
    }
    if (err == 0) {
      ::freeaddrinfo(list);
      SetOptions(fd);
      return DialResult{std::make_shared<TcpConnection>(fd), {}, 0};
    }
    ::close(fd);
    last_error = err;
    // The addresses share one deadline, so once it has passed the rest are not tried.
    if (err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(list);
  return fail(ErrorText(last_error), last_error);
}

DialResult Dial(std::string_view address, std::chrono::milliseconds timeout) {
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. A bracket with no colon right after it is refused.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return DialResult{nullptr, "dial tcp " + std::string(address) + ": missing port", EINVAL};
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" is read as host "::1" and port
    // 80.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return DialResult{nullptr, "dial tcp " + std::string(address) + ": missing port", EINVAL};
    }
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  uint32_t port = 0;
  // The length limit also covers overflow: "4294967376" would wrap to 80 in the loop below, but
  // `ok` is already false.
  bool ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  // Five digits can still exceed the range, as "65536" does, and must be stopped before the
  // narrowing to uint16_t.
  if (!ok || port > 65535) {
    return DialResult{nullptr, "dial tcp " + std::string(address) + ": invalid port", EINVAL};
  }
  return Connect(host, static_cast<uint16_t>(port), timeout);
}

// Covers writes that carry no MSG_NOSIGNAL, such as one to a pipe whose reader has gone; they then
// fail with EPIPE instead of ending the process.
void IgnoreSigpipe() noexcept {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace vondle::socket
