// DatagramSocket: one bound datagram socket (UDP or Unix-domain), shared
// through DatagramSocketPtr, for the profiler channel's listeners.
//
// Receives wait with poll for at most a given time, so a reader notices a
// Close without a signal; a batch receive (recvmmsg) fills many slots in one
// call. Sends never wait (MSG_DONTWAIT) and never raise SIGPIPE. Every call
// retries on EINTR.
//
// Kernel drops: with the drop counter on (SO_RXQ_OVFL), each receive notes
// the kernel's count of datagrams that the full receive buffer turned away,
// as the last datagram received carries it. Bounces: with IP_RECVERR on, a
// datagram sent to a UDP port that nobody holds any more comes back as an
// entry of the socket's error queue naming the destination; DrainErrors
// hands those destinations over, and a receive that only met such an error
// is reported as kBounce, never as a failed receive.
//
// Close shuts the socket down, marks it closed and releases its address at
// once (so the port or path can be bound again while holders remain); the
// descriptor number is closed only when the last holder drops its pointer,
// so no thread ever reads from a number the system has since given to
// another file.
//
// Thread safety: one receiving thread at a time; sends, Close and the
// accessors from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::socket {

// A peer's address as the system gives it.
struct PeerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;

  uint16_t Port() const noexcept;  // UDP only; 0 otherwise
  // "a.b.c.d:port" for UDP, the socket path for a Unix peer ("@name" for an
  // abstract one); empty when unnamed.
  std::string Text() const;
  // The Unix peer's name as raw bytes (abstract names keep their leading
  // NUL); empty for an unnamed peer or a UDP one.
  std::string UnixName() const;
  static PeerAddress Udp4(uint32_t host_order_ip, uint16_t port) noexcept;
  static PeerAddress Unix(std::string_view name) noexcept;
};

enum class RecvStatus : uint8_t {
  kOk,       // at least one datagram
  kTimeout,  // nothing within the wait
  kClosed,   // Close was called
  kBounce,   // only a queued send error (see DrainErrors)
  kError,    // a system error; see RecvResult::error
};

struct RecvResult {
  RecvStatus status = RecvStatus::kOk;
  int count = 0;  // datagrams received
  int error = 0;  // errno, for kError and kBounce
  // ReceiveOne: the datagram was longer than the buffer and arrived cut.
  bool truncated = false;
  std::string Message() const;
};

// The slots of one batch receive: `slots` buffers of `slot_bytes` each. A
// datagram longer than a slot is cut to it and flagged as truncated.
class RecvBatch {
 public:
  RecvBatch(size_t slots, size_t slot_bytes);
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  size_t Slots() const noexcept { return headers_.size(); }
  std::span<const uint8_t> Data(size_t i) const noexcept {
    return {buffer_.data() + i * slot_bytes_, headers_[i].msg_len};
  }
  const PeerAddress& From(size_t i) const noexcept { return from_[i]; }
  bool Truncated(size_t i) const noexcept { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC); }

 private:
  friend class DatagramSocket;
  void Prepare(size_t n) noexcept;

  size_t slot_bytes_;
  std::vector<uint8_t> buffer_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovs_;
  std::vector<PeerAddress> from_;
  std::vector<uint8_t> control_;  // one control area per slot
};

class DatagramSocket;
using DatagramSocketPtr = std::shared_ptr<DatagramSocket>;

struct BindResult {
  DatagramSocketPtr socket;    // null on failure
  int code = 0;                // errno of the failure
  bool lookup_failed = false;  // the host did not resolve
  std::string error;           // "listen udp host:port: reason" on failure
};

class DatagramSocket {
 public:
  // Takes ownership of a bound datagram socket.
  explicit DatagramSocket(int fd, int family) noexcept;
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Binds UDP on `host` (a numeric IPv4 or IPv6 address, or a name the
  // resolver knows) and `port` (0: the system picks one).
  static BindResult BindUdp(std::string_view host, uint16_t port);
  // Binds a Unix-domain datagram socket at `path` (nothing is removed).
  static BindResult BindUnix(const std::string& path);
  // An unbound Unix-domain datagram socket (bound later, or used to send).
  static DatagramSocketPtr UnixClient();

  // Asks for a receive buffer of `bytes` (past the system's cap where the
  // process may) and returns the size the system granted (as getsockopt
  // reports it; Linux doubles the request for its own bookkeeping).
  int SetReceiveBuffer(int bytes) noexcept;
  int ReceiveBufferSize() const noexcept;
  // SO_RXQ_OVFL; false when the system refuses it.
  bool EnableDropCount() noexcept;
  // IP_RECVERR (IPV6_RECVERR for IPv6); UDP only.
  bool EnableSendErrors() noexcept;

  // Receives up to batch.Slots() datagrams, waiting at most `wait_ms` for
  // the first (never blocking inside the call itself).
  RecvResult Receive(RecvBatch& batch, int wait_ms);
  // One datagram into `buf`; `*n` is its length (cut to the buffer).
  RecvResult ReceiveOne(std::span<uint8_t> buf, size_t* n, PeerAddress* from, int wait_ms);

  // Sends one datagram without waiting: 0, or the errno of the failure
  // (EAGAIN when the send buffer is full).
  int SendTo(std::span<const uint8_t> data, const PeerAddress& to) noexcept;

  // Reads the error queue: each bounced destination once. Returns how many.
  int DrainErrors(const std::function<void(const PeerAddress& dest, int error)>& on_bounce);

  // The kernel's count of datagrams this socket dropped (a full receive
  // buffer): read live from the socket's memory figures where the system
  // gives them, else as the last datagram received reported it (each
  // datagram carries the count as it stood when it was queued).
  uint32_t KernelDrops() const noexcept;

  void Close() noexcept;
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  uint16_t LocalPort() const noexcept;
  int Fd() const noexcept { return fd_; }

 private:
  // Waits for input; kOk when readable, else the status to report.
  RecvResult WaitReadable(int wait_ms);
  void NoteDrops(const msghdr& msg) noexcept;

  const int fd_;
  const int family_;
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> drops_{0};
};

}  // namespace vondle::socket
