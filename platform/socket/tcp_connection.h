// TcpConnection: one connected TCP socket, shared through TcpConnectionPtr.
//
// Reads and writes wait with poll against absolute deadlines on the steady
// clock (SetReadDeadline, SetWriteDeadline); a deadline applies to every later
// operation until it is changed, and a change takes effect at the next wait.
// Every blocking call retries on EINTR, and every send carries MSG_NOSIGNAL,
// so a peer's reset is an error result, never a signal.
//
// Close is shutdown: it wakes any thread waiting on the connection and marks
// it closed, after which every operation returns IoStatus::kClosed at once.
// The descriptor itself is closed only when the last holder drops its
// pointer, so no thread can ever read or write a descriptor number that the
// system has since given to another file.
//
// Thread safety: one reader and one writer may run at the same time; Close,
// the deadline setters and IsClosed may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vondle::socket {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Now + `timeout`; kNoDeadline for a time-out of 0 or less.
Deadline DeadlineAfter(std::chrono::milliseconds timeout) noexcept;

enum class IoStatus : uint8_t {
  kOk,
  kTimeout,  // the deadline passed first
  kClosed,   // Close was called on this connection
  kEof,      // the peer closed its side
  kError,    // a system error; see IoResult::error
};

struct IoResult {
  size_t n = 0;  // bytes read or written before the status
  IoStatus status = IoStatus::kOk;
  int error = 0;  // errno, for kError

  bool Ok() const noexcept { return status == IoStatus::kOk; }
  // "i/o timeout", "use of closed network connection", "EOF" or the system
  // error's text.
  std::string Message() const;
};

class TcpConnection {
 public:
  // Takes ownership of a connected stream socket and makes it non-blocking.
  explicit TcpConnection(int fd) noexcept;
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  void SetDeadline(Deadline d) noexcept {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  void SetReadDeadline(Deadline d) noexcept;
  void SetWriteDeadline(Deadline d) noexcept;

  // At least one byte (an empty buffer returns kOk with 0 at once).
  IoResult Read(std::span<uint8_t> buf);
  // Every byte of `buf`, or the status that stopped it with the count so far.
  IoResult ReadFull(std::span<uint8_t> buf);
  // Every byte of `buf`, or the status that stopped it with the count so far.
  IoResult Write(std::span<const uint8_t> buf);

  // Shuts the connection down and marks it closed; idempotent.
  void Close() noexcept;
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // "a.b.c.d:port" ("[v6]:port" for IPv6); empty when unknown.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  // The descriptor, valid while this object lives; for socket options only,
  // never for closing.
  int Fd() const noexcept { return fd_; }

 private:
  enum class Wait : uint8_t { kReady, kTimeout, kClosed, kError };
  Wait WaitFor(short events, std::atomic<int64_t>& deadline, int* err) const noexcept;

  const int fd_;
  std::atomic<bool> closed_{false};
  // Deadlines as steady-clock nanoseconds since its epoch; INT64_MAX is none.
  std::atomic<int64_t> read_deadline_;
  std::atomic<int64_t> write_deadline_;
};

using TcpConnectionPtr = std::shared_ptr<TcpConnection>;

struct DialResult {
  TcpConnectionPtr conn;  // null on failure
  std::string error;      // "dial tcp host:port: reason" on failure
  int code = 0;           // errno of the failure; ETIMEDOUT when time ran out
};

// Resolves `host` and connects to the first of its addresses that answers,
// the attempts within `timeout` (0 or less: no time-out of our own). A host
// name is looked up by the system resolver, whose own wait is not bounded
// by `timeout`; a numeric address needs no lookup.
DialResult Connect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);
// The same for "host:port" ("[v6]:port" for IPv6).
DialResult Dial(std::string_view address, std::chrono::milliseconds timeout);

// Sets SIGPIPE to be ignored for the whole process; the entry point calls it
// at start. Idempotent.
void IgnoreSigpipe() noexcept;

}  // namespace vondle::socket
