/*
 * Binds the listener and moves datagrams from it to the channel, on two threads that meet in conn_
 * and open_cv_. Keeper calls open until it succeeds, then sleeps until the socket is gone; unixRun
 * repeats Receive, which sleeps until a socket appears. A receive error ends in Close, whose
 * notify wakes Keeper to bind again; the file left behind is then probed, found stale and
 * unlinked. Receive also feeds the sender registry, and SendToAll writes to a snapshot of it
 * through the same socket. Where the two nest, unixlock is taken before unixSessionLock.
 */
#include "app/extension/unix_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/util/logutil/logutil.h"

namespace vondle::extension {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

enum class Existing { kNone, kStale, kLive, kNotSocket, kUnknown };

// What is at `path`: a stale socket refuses a connection, a live one
// accepts it.
Existing Probe(const std::string& path, int* err) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link at the path is reported as kNotSocket even
  // when it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    *err = errno;
    return errno == ENOENT ? Existing::kNone : Existing::kUnknown;
  }
  if (!S_ISSOCK(st.st_mode)) return Existing::kNotSocket;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return Existing::kUnknown;
  }
  const socket::PeerAddress a = socket::PeerAddress::Unix(path);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  } while (rc != 0 && errno == EINTR);
  *err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0) return Existing::kLive;
  // ECONNREFUSED alone proves that nobody is bound there. With EACCES, for example, the owner may
  // be alive, so the file is not removed.
  return *err == ECONNREFUSED ? Existing::kStale : Existing::kUnknown;
}

// The flock beside the socket, taken without waiting; -1 (and `*err`) when
// it cannot be had: EWOULDBLOCK while another instance holds it. The path
// is in a directory others may write to: a link is not followed (the agent
// would create or lock a file of the link's choosing) and a FIFO neither
// blocks the open nor passes for the lock.
int TakeLock(const std::string& lock_path, int* err) {
  int fd;
  do {
    // O_CLOEXEC matters for the lock too: an flock belongs to the open file, so a program started
    // by this process would otherwise inherit the descriptor and keep the lock after it is closed
    // here.
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    *err = stat_ok ? EINVAL : errno;
    ::close(fd);
    return -1;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the lock's descriptor (so releases the lock) unless kept.
struct LockHold {
  // Covers the early returns and exceptions of open: until Keep hands the descriptor over, leaving
  // the scope gives the lock back.
  int fd = -1;
  ~LockHold() {
    if (fd >= 0) ::close(fd);
  }
  int Keep() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

bool IsPlainFileName(const std::string& name) {
  // The name is joined to the home directory, so a slash could lead outside it, and a NUL byte
  // would end the path early in c_str().
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

UnixSession::UnixSession(agentconfig::ConfigSource& config, UdpChannel* channel,
                         SessionOptions options)
    : config_(config), channel_(channel), options_(std::move(options)) {
  published_ = std::make_shared<const ClientAddrMap>();
}

UnixSession::~UnixSession() { Stop(); }

std::string UnixSession::SocketPath() const {
  const std::string home = options_.home.empty() ? agentconfig::GetVondleHome() : options_.home;
  return home + "/" + config_.Get()->UnixSocket;
}

bool UnixSession::open() {
  // Held to the end, file checks included, so two callers cannot both bind; after a success the
  // second finds conn_ open and returns true.
  std::lock_guard<std::mutex> guard(unixSessionLock);
  if (conn_ && !conn_->IsClosed()) return true;
  try {
    const auto cfg = config_.Get();
    if (!IsPlainFileName(cfg->UnixSocket)) {
      logutil::Println("KX883", "Unix open Recover: ", "unix_socket must be a plain file name: ",
                       cfg->UnixSocket);
      return false;
    }
    const std::string path = SocketPath();
    // The terminating NUL needs a byte too: where sun_path has 108 bytes, as on Linux, a path of
    // 107 passes and one of 108 is refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      logutil::Println("KX883-01", "Unix open Recover: ", "socket path too long (", path.size(),
                       " bytes, at most ", sizeof(sockaddr_un::sun_path) - 1, "): ", path);
      return false;
    }
    int err = 0;
    LockHold lock;
    // A lock still held from an earlier open is reused. Opening the file again would give a second
    // open file whose flock conflicts with the first, and the session would shut itself out with
    // EWOULDBLOCK.
    if (lock_fd_ < 0) {
      const std::string lock_path = path + ".lock";
      lock.fd = TakeLock(lock_path, &err);
      if (lock.fd < 0) {
        if (err == EWOULDBLOCK) {
          logutil::Println("KX884", "Unix Bind Listener Error: ", path,
                           " is being checked or held by another process (", lock_path,
                           " is locked)");
        } else {
          logutil::Println("KX884", "Unix Bind Listener Error: ", "lock ", lock_path, ": ",
                           ErrnoText(err));
        }
        return false;
      }
    }
    // Needs the lock held: otherwise another instance could bind between the probe and the unlink
    // and lose its new socket file.
    switch (Probe(path, &err)) {
      case Existing::kNone:
        break;
      case Existing::kStale:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          logutil::Println("KX884", "Unix Bind Listener Error: ", "remove ", path, ": ",
                           ErrnoText(errno));
          return false;
        }
        break;
      case Existing::kLive:
        logutil::Println("KX884", "Unix Bind Listener Error: ", path,
                         " is the live socket of another process");
        return false;
      case Existing::kNotSocket:
        logutil::Println("KX884", "Unix Bind Listener Error: ", path,
                         " is not a socket, left in place");
        return false;
      case Existing::kUnknown:
        logutil::Println("KX884", "Unix Bind Listener Error: ", path, ": ", ErrnoText(err));
        return false;
    }
    logutil::Println("KX882", "Net UDP: Try to.... localhost:", path);
    socket::BindResult r = socket::DatagramSocket::BindUnix(path);
    if (!r.socket) {
      if (r.code == EADDRINUSE) logutil::Println("KX884", "Unix Bind Listener Error: ", r.error);
      return false;
    }
    // As reachable as the loopback port: any local profiler may send.
    ::chmod(path.c_str(), 0666);
    const int granted = r.socket->SetReceiveBuffer(cfg->NetUdpReadBytes);
    r.socket->EnableDropCount();
    conn_ = std::move(r.socket);
    // From here the lock is held until CloseLocked releases it. The failure returns above leave it
    // in LockHold, which lets go at once.
    if (lock.fd >= 0) lock_fd_ = lock.Keep();
    open_cv_.notify_all();
    logutil::Println("KX885", "Net UNIX: Listener localhost:", path, ",ReadBuffer=", granted);
    return true;
  } catch (const std::exception& e) {
    logutil::Println("KX883", "Unix open Recover: ", e.what());
    CloseLocked();
    return false;
  }
}

void UnixSession::Close() {
  std::lock_guard<std::mutex> guard(unixSessionLock);
  CloseLocked();
}

void UnixSession::CloseLocked() {
  // The socket goes before the lock: released first, the lock would let another instance probe a
  // path that still accepts.
  if (conn_) conn_->Close();
  conn_.reset();
  // The file stays; another instance may now check it and take it over.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  open_cv_.notify_all();
}

socket::DatagramSocketPtr UnixSession::ServerConn() const {
  std::lock_guard<std::mutex> guard(unixSessionLock);
  return conn_;
}

bool UnixSession::IsOpen() const {
  std::lock_guard<std::mutex> guard(unixSessionLock);
  return conn_ && !conn_->IsClosed();
}

bool UnixSession::WaitOpen(int timeout_ms) const {
  std::unique_lock<std::mutex> lk(unixSessionLock);
  return open_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return conn_ && !conn_->IsClosed(); });
}

uint32_t UnixSession::KernelDrops() const {
  const auto sock = ServerConn();
  return sock ? sock->KernelDrops() : 0;
}

std::shared_ptr<const ClientAddrMap> UnixSession::GetClientAddrMap() const {
  std::lock_guard<std::mutex> guard(addr_mu_);
  return published_;
}

void UnixSession::PublishLocked() {
  if (registry_.Generation() == published_generation_) return;
  published_generation_ = registry_.Generation();
  auto m = std::make_shared<ClientAddrMap>();
  for (auto& [name, addr] : registry_.Ordered()) m->emplace(name, addr);
  published_ = std::move(m);
}

void UnixSession::NoteSender(const socket::PeerAddress& from) {
  std::string name = from.UnixName();
  if (name.empty()) return;  // an unnamed sender cannot be answered
  std::lock_guard<std::mutex> guard(addr_mu_);
  if (registry_.Note(name, from)) PublishLocked();
}

void UnixSession::Forget(const std::string& name) {
  std::lock_guard<std::mutex> guard(addr_mu_);
  registry_.Forget(name);
  PublishLocked();
}

int UnixSession::SendToAll(std::span<const uint8_t> payload) {
  // The loop walks its own snapshot, so Forget can publish a new map without disturbing the
  // iteration or the name it is given.
  const auto map = GetClientAddrMap();
  const auto sock = ServerConn();
  if (!sock || map->empty()) {
    logutil::Println("KX887", "unixSession.ClientAddrMap len: 0");
    return 0;
  }
  int sent = 0;
  for (const auto& [name, addr] : *map) {
    const int e = sock->SendTo(payload, addr);
    if (e == 0) {
      ++sent;
      continue;
    }
    logutil::Println("KX881", "write unixgram ", addr.Text(), ": ", ErrnoText(e));
    // Other errors, such as a full buffer, do not show that the peer is gone, so its address stays
    // for the next send.
    if (e == ECONNREFUSED || e == ENOENT) Forget(name);
  }
  return sent;
}

void UnixSession::StartKeeper() {
  threads_.Spawn([this](std::stop_token st) { Keeper(st); });
}

void UnixSession::InitUnixReceiver() {
  threads_.Spawn([this](std::stop_token st) { unixRun(st); });
}

void UnixSession::Stop() {
  // The callback wakes threads sleeping on open_cv_. Close follows the stop of the threads, since
  // a running Keeper would bind again.
  threads_.Stop([this] {
    std::lock_guard<std::mutex> guard(unixSessionLock);
    open_cv_.notify_all();
  });
  Close();
}

void UnixSession::Keeper(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const bool ok = open();
    std::unique_lock<std::mutex> lk(unixSessionLock);
    if (ok) {
      // The predicate is tested before the first wait, so a socket closed since open returned is
      // noticed at once; the notify in Close ends the wait early too.
      open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.keeper_check_ms),
                        [&] { return !conn_ || conn_->IsClosed(); });
    } else {
      // The false predicate ignores notifications, so a failed open is retried after the full
      // delay; only a stop request cuts it short.
      open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.keeper_retry_ms),
                        [] { return false; });
    }
  }
}

bool UnixSession::Receive(std::stop_token& stop, std::string* error) {
  std::lock_guard<std::mutex> read_guard(unixlock);
  try {
    socket::DatagramSocketPtr sock;
    {
      std::unique_lock<std::mutex> lk(unixSessionLock);
      // Each wait is bounded but the loop is not: without a socket, Receive stays here until one
      // is bound or a stop is requested.
      while (!conn_ || conn_->IsClosed()) {
        if (stop.stop_requested()) return true;
        open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.socket_wait_ms),
                          [&] { return conn_ && !conn_->IsClosed(); });
      }
      // The receive runs on this reference with unixSessionLock released, so Close and senders
      // need not wait for it.
      sock = conn_;
    }
    if (buff_.empty()) buff_.resize(options_.unix_buffer_bytes);
    size_t n = 0;
    socket::PeerAddress from;
    const socket::RecvResult r = sock->ReceiveOne(buff_, &n, &from, options_.recv_wait_ms);
    switch (r.status) {
      case socket::RecvStatus::kTimeout:
      case socket::RecvStatus::kClosed:
      case socket::RecvStatus::kBounce:
        return true;
      case socket::RecvStatus::kError:
        logutil::Println("KX886", "Recv Error:", r.Message());
        logutil::Println("KX822", "Recv error: ", r.Message());
        *error = r.Message();
        return false;
      case socket::RecvStatus::kOk:
        break;
    }
    // Comes before the truncation check, so a sender whose datagram is dropped can still be
    // reached by SendToAll.
    NoteSender(from);
    if (r.truncated) {
      // Only part of it arrived: handed over, it would parse as a cut frame.
      logutil::Println("KX886-01", "Recv: datagram longer than ", n, " bytes from ", from.Text(),
                       " dropped");
      return true;
    }
    out_.emplace_back(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(n));
    if (UdpChannel* ch = channel_.load(std::memory_order_acquire)) {
      ch->HandOver(out_, stop);
      ch->NoteKernelDrops(sock->KernelDrops());
    }
    out_.clear();
    return true;
  } catch (const std::exception& e) {
    // Otherwise a datagram left here by the throw would be handed over with the next one.
    out_.clear();
    logutil::Printf("KX821", "Read Error %s\r\n stack=%s", e.what(), "");
    *error = std::string("KX821 Read Error ") + e.what();
    return false;
  }
}

void UnixSession::unixRun(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Runs once per receive, so with a bound but quiet socket it comes about every recv_wait_ms,
    // 500 ms by default.
    if (UdpChannel* ch = channel_.load(std::memory_order_acquire))
      ch->CheckFull("KX812-04", "KX820-00");
    std::string error;
    if (!Receive(stop, &error)) {
      logutil::Printf("KX812-05", "Recv Error %s\r\n", error);
      Close();
    }
  }
}

}  // namespace vondle::extension
