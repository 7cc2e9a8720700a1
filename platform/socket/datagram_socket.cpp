/*
 * Wraps a datagram descriptor for UDP or Unix-domain traffic. A receive waits in WaitReadable with
 * poll, then reads without blocking, notes the kernel's drop count and fills in the sender's
 * address. On a UDP socket with send errors enabled, a kBounce result calls for DrainErrors before
 * the next receive, because queued errors are reported ahead of waiting datagrams. Close may run
 * while another thread receives: it sets the closed flag, wakes the reader and puts a fresh socket
 * under the same number, which the destructor closes.
 */
#include "platform/socket/datagram_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vondle::socket {
namespace {

// Room for one SO_RXQ_OVFL counter (or one extended error) per slot.
constexpr size_t kControlBytes = 64;

size_t UnixPathOffset() noexcept { return offsetof(sockaddr_un, sun_path); }

std::string ErrnoText(int e) { return std::strerror(e); }

// Errors that a queued ICMP report (IP_RECVERR) puts on the next receive;
// they name a peer's fate, not the listener's.
bool IsBounceErrno(int e) noexcept {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN ||
         e == ENOPROTOOPT || e == EPROTO || e == EMSGSIZE;
}

}  // namespace

uint16_t PeerAddress::Port() const noexcept {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

std::string PeerAddress::UnixName() const {
  if (addr.ss_family != AF_UNIX || len <= UnixPathOffset()) return {};
  const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
  const size_t max = static_cast<size_t>(len) - UnixPathOffset();
  // An abstract name may hold NUL bytes anywhere, so the length alone ends it. A path ends at its
  // first NUL: with "/a" reported as 3 bytes, strnlen gives 2.
  if (un->sun_path[0] == '\0') return std::string(un->sun_path, max);
  return std::string(un->sun_path, ::strnlen(un->sun_path, max));
}

std::string PeerAddress::Text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host) == nullptr) return {};
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host) == nullptr) return {};
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  std::string name = UnixName();
  if (!name.empty() && name[0] == '\0') name[0] = '@';
  return name;
}

PeerAddress PeerAddress::Udp4(uint32_t host_order_ip, uint16_t port) noexcept {
  PeerAddress p;
  auto* a = reinterpret_cast<sockaddr_in*>(&p.addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(host_order_ip);
  p.len = sizeof(sockaddr_in);
  return p;
}

PeerAddress PeerAddress::Unix(std::string_view name) noexcept {
  PeerAddress p;
  auto* un = reinterpret_cast<sockaddr_un*>(&p.addr);
  un->sun_family = AF_UNIX;
  const size_t abstract = (!name.empty() && name[0] == '\0') ? 1 : 0;
  const size_t room = sizeof(un->sun_path) - (abstract ? 0 : 1);
  const size_t n = name.size() < room ? name.size() : room;
  std::memcpy(un->sun_path, name.data(), n);
  // The length tells the kernel where an abstract name ends, so it must be exact: a NUL plus "ab"
  // counts 3 bytes, while the path "/ab" counts 4 with its closing NUL, which the zeroed address
  // already holds.
  p.len = static_cast<socklen_t>(UnixPathOffset() + n + (abstract ? 0 : 1));
  return p;
}

std::string RecvResult::Message() const {
  switch (status) {
    case RecvStatus::kOk:
      return {};
    case RecvStatus::kTimeout:
      return "i/o timeout";
    case RecvStatus::kClosed:
      return "use of closed network connection";
    case RecvStatus::kBounce:
    case RecvStatus::kError:
      return ErrnoText(error);
  }
  return {};
}

RecvBatch::RecvBatch(size_t slots, size_t slot_bytes)
    : slot_bytes_(slot_bytes),
      buffer_(slots * slot_bytes),
      headers_(slots),
      iovs_(slots),
      from_(slots),
      control_(slots * kControlBytes) {
  // The headers keep pointers into the other vectors. Those are never resized and the batch cannot
  // be copied, so the pointers hold for its lifetime. With slot_bytes 2048, slot 3 starts at byte
  // 6144 of buffer_ and byte 192 of control_.
  for (size_t i = 0; i < slots; ++i) {
    iovs_[i].iov_base = buffer_.data() + i * slot_bytes;
    iovs_[i].iov_len = slot_bytes;
    msghdr& h = headers_[i].msg_hdr;
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_name = &from_[i].addr;
    h.msg_control = control_.data() + i * kControlBytes;
  }
}

// Needed before each recvmmsg, because the kernel writes the used lengths back into these fields.
// Without the reset, a 16-byte IPv4 sender would leave room for only 16 bytes of the next address
// in that slot. A msg_len of 0 makes slots that stay unfilled read as empty.
void RecvBatch::Prepare(size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    msghdr& h = headers_[i].msg_hdr;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_controllen = kControlBytes;
    h.msg_flags = 0;
    headers_[i].msg_len = 0;
  }
}

DatagramSocket::DatagramSocket(int fd, int family) noexcept : fd_(fd), family_(family) {}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
}

BindResult DatagramSocket::BindUdp(std::string_view host, uint16_t port) {
  BindResult out;
  const std::string h(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    // getaddrinfo has its own error numbers, which are not errno values, so a fixed errno is given
    // and lookup_failed tells this case from a failed bind.
    out.code = EADDRNOTAVAIL;
    out.lookup_failed = true;
    out.error = "listen udp " + h + ":" + service + ": lookup " + h + ": " + ::gai_strerror(rc);
    return out;
  }
  // Only the first address the resolver returns is tried; its family is kept for the options that
  // depend on it.
  const int family = res->ai_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.code = errno;
  } else if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    out.code = errno;
    ::close(fd);
  } else {
    out.socket = std::make_shared<DatagramSocket>(fd, family);
  }
  ::freeaddrinfo(res);
  if (!out.socket) out.error = "listen udp " + h + ":" + service + ": " + ErrnoText(out.code);
  return out;
}

BindResult DatagramSocket::BindUnix(const std::string& path) {
  BindResult out;
  const PeerAddress a = PeerAddress::Unix(path);
  // PeerAddress::Unix cuts a name that is too long, which would bind some other path, so the
  // length is checked before binding. On Linux, where sun_path has 108 bytes, 107 is the longest
  // accepted.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    out.code = ENAMETOOLONG;
    out.error = "listen unixgram " + path + ": " + ErrnoText(out.code);
    return out;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.code = errno;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    out.code = errno;
    ::close(fd);
  } else {
    out.socket = std::make_shared<DatagramSocket>(fd, AF_UNIX);
    return out;
  }
  out.error = "listen unixgram " + path + ": " + ErrnoText(out.code);
  return out;
}

DatagramSocketPtr DatagramSocket::UnixClient() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<DatagramSocket>(fd, AF_UNIX);
}

int DatagramSocket::SetReceiveBuffer(int bytes) noexcept {
  // Zero or a negative size leaves the buffer alone and only reports it. A failure of both calls
  // shows only in the size returned.
  if (bytes > 0) {
    // The forced form passes net.core.rmem_max where the process may; the
    // plain form is capped there silently.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  return ReceiveBufferSize();
}

int DatagramSocket::ReceiveBufferSize() const noexcept {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

bool DatagramSocket::EnableDropCount() noexcept {
  const int one = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0;
}

bool DatagramSocket::EnableSendErrors() noexcept {
  const int one = 1;
  if (family_ == AF_INET) return ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0;
  if (family_ == AF_INET6) {
    return ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one) == 0;
  }
  return false;
}

// The closed flag is read again after poll because the shutdown in Close is what ends a wait, and
// that wake-up would otherwise pass for input. On UDP an error wins over datagrams that are also
// waiting; they stay queued for a later receive.
RecvResult DatagramSocket::WaitReadable(int wait_ms) {
  RecvResult r;
  for (;;) {
    if (IsClosed()) return {RecvStatus::kClosed, 0, 0};
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms < 0 ? -1 : wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {RecvStatus::kError, 0, errno};
    }
    if (IsClosed()) return {RecvStatus::kClosed, 0, 0};
    if (n == 0) return {RecvStatus::kTimeout, 0, 0};
    // A queued send error first: it would fail the next receive.
    if ((p.revents & POLLERR) && family_ != AF_UNIX) return {RecvStatus::kBounce, 0, 0};
    // A Unix socket's pending error is read (and cleared) by the receive.
    if (p.revents & (POLLIN | POLLERR)) return r;
    if (p.revents & (POLLHUP | POLLNVAL)) return {RecvStatus::kClosed, 0, 0};
    return {RecvStatus::kTimeout, 0, 0};
  }
}

void DatagramSocket::NoteDrops(const msghdr& msg) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      // The kernel's count is a running total, so it replaces the old value instead of being
      // added. Relaxed order is enough, as no other data depends on it.
      drops_.store(v, std::memory_order_relaxed);
    }
  }
}

RecvResult DatagramSocket::Receive(RecvBatch& batch, int wait_ms) {
  RecvResult w = WaitReadable(wait_ms);
  if (w.status != RecvStatus::kOk) return w;
  const size_t n = batch.Slots();
  batch.Prepare(n);
  int got;
  do {
    // Takes what is queued now, up to n, without waiting for the batch to fill. MSG_DONTWAIT
    // matters even after poll: Linux may discard a datagram with a bad checksum after reporting it
    // readable, and a blocking call would then outlast wait_ms.
    got = ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int e = errno;
    // Close can land between the poll and this call, so an error seen after it counts as closed.
    if (IsClosed()) return {RecvStatus::kClosed, 0, 0};
    if (e == EAGAIN || e == EWOULDBLOCK) return {RecvStatus::kTimeout, 0, 0};
    if (IsBounceErrno(e)) return {RecvStatus::kBounce, 0, e};
    return {RecvStatus::kError, 0, e};
  }
  for (int i = 0; i < got; ++i) {
    batch.from_[static_cast<size_t>(i)].len =
        batch.headers_[static_cast<size_t>(i)].msg_hdr.msg_namelen;
  }
  // The totals do not fall within a batch, so the last datagram has the newest: 5, 5, 9 stores 9.
  if (got > 0) NoteDrops(batch.headers_[static_cast<size_t>(got - 1)].msg_hdr);
  return {RecvStatus::kOk, got, 0};
}

// Both n and from must be non-null. A datagram of length 0 is still kOk, so the status, not *n,
// tells whether one arrived.
RecvResult DatagramSocket::ReceiveOne(std::span<uint8_t> buf, size_t* n, PeerAddress* from,
                                      int wait_ms) {
  *n = 0;
  RecvResult w = WaitReadable(wait_ms);
  if (w.status != RecvStatus::kOk) return w;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) uint8_t control[kControlBytes];
  msghdr msg{};
  msg.msg_name = &from->addr;
  msg.msg_namelen = sizeof(sockaddr_storage);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int e = errno;
    if (IsClosed()) return {RecvStatus::kClosed, 0, 0};
    if (e == EAGAIN || e == EWOULDBLOCK) return {RecvStatus::kTimeout, 0, 0};
    // Unix errors stay kError, since that family has no queued send errors for DrainErrors to
    // read.
    if (IsBounceErrno(e) && family_ != AF_UNIX) return {RecvStatus::kBounce, 0, e};
    return {RecvStatus::kError, 0, e};
  }
  from->len = msg.msg_namelen;
  *n = static_cast<size_t>(got);
  NoteDrops(msg);
  return {RecvStatus::kOk, 1, 0, (msg.msg_flags & MSG_TRUNC) != 0};
}

int DatagramSocket::SendTo(std::span<const uint8_t> data, const PeerAddress& to) noexcept {
  // After Close the number can belong to an unbound socket that is still able to send from a port
  // the system picks, so the flag is what stops the send.
  if (IsClosed()) return EBADF;
  for (;;) {
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int DatagramSocket::DrainErrors(
    const std::function<void(const PeerAddress& dest, int error)>& on_bounce) {
  int count = 0;
  for (;;) {
    PeerAddress dest;
    // The error queue also hands back the datagram that failed. Its content is not used, so one
    // byte is enough and the rest is cut.
    uint8_t payload[1];
    iovec iov{payload, sizeof payload};
    alignas(cmsghdr) uint8_t control[256];
    msghdr msg{};
    msg.msg_name = &dest.addr;
    msg.msg_namelen = sizeof(sockaddr_storage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return count;
    dest.len = msg.msg_namelen;
    int error = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if ((v4 || v6) && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        // An entry without this extended error is still counted and passed on, with error 0.
        error = static_cast<int>(ee.ee_errno);
      }
    }
    ++count;
    if (on_bounce) on_bounce(dest, error);
  }
}

// The flag is set before the shutdown, so a reader woken by it finds IsClosed true. The exchange
// lets only the first of several callers go on.
void DatagramSocket::Close() noexcept {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a reader in poll.
  ::shutdown(fd_, SHUT_RDWR);
  // Releases the address at once (a keeper binds it again while other
  // holders may still have this object): an unbound socket takes the
  // descriptor number over, so the number stays ours until the last holder
  // closes it and no other file can ever be reached through it.
  const int spare = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With no spare socket the old one stays, shut down, and keeps its address until the destructor
  // runs.
  if (spare >= 0) {
    ::dup2(spare, fd_);
    ::close(spare);
  }
}

uint32_t DatagramSocket::KernelDrops() const noexcept {
  // The larger of two totals wins. The live figure can be ahead of the last datagram's, and after
  // Close it may come from the fresh socket, which starts at 0, so the noted count keeps the
  // result from falling back to nothing.
  uint32_t reported = drops_.load(std::memory_order_relaxed);
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    if (mem[SK_MEMINFO_DROPS] > reported) reported = mem[SK_MEMINFO_DROPS];
  }
  return reported;
}

uint16_t DatagramSocket::LocalPort() const noexcept {
  PeerAddress a;
  // Room for the address on the way in, its real length on the way out. After a bind to port 0
  // this call finds the port chosen.
  a.len = sizeof(sockaddr_storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.addr), &a.len) != 0) return 0;
  return a.Port();
}

}  // namespace vondle::socket
