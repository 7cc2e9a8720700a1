/*
 * Keeps a UDP socket open for profilers, receives their datagrams in batches and sends requests
 * back to them. The Keeper thread calls open and reopens a closed socket; the reader thread
 * repeats Pass, which waits for the socket, receives, records the senders and hands copies to the
 * UdpChannel. The two meet at conn_, guarded by sessionLock and signalled through open_cv_. Sender
 * addresses have their own lock and are published as immutable lists, which SendToAll walks
 * without holding it. Stop joins the threads before it closes the socket.
 */
#include "app/extension/udp_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/util/logutil/logutil.h"

namespace vondle::extension {
namespace {

// The number of ports tried, the base included: a base of 7000 covers 7000 to 7099.
constexpr int kPortRange = 100;

std::string ErrnoText(int e) { return std::strerror(e); }

// Writes `content` to `path` through a temporary file beside it, renamed
// over the old one, so a profiler never reads half a file. 0, or errno.
int WriteReplacing(const std::string& path, std::string_view content) {
  // The temporary file lies in the target's directory because rename replaces a file atomically
  // only within one file system. The process id keeps two agents from sharing the name.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL insists on creating the file, so nothing is written into a file or through a link
    // already at that name. Such a leftover is unlinked and the open is tried once more.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    ::unlink(tmp.c_str());  // left by an earlier run of this process id
  }
  if (fd < 0) return errno;
  int err = 0;
  // The umask cuts the mode given to open: 077 would leave 0600, and a profiler under another user
  // could not read the file. fchmod sets 0644 regardless.
  if (::fchmod(fd, 0644) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      // A write may take only part of the data. If 12 of 18 bytes go out, the next round writes
      // the remaining 6.
      done += static_cast<size_t>(n);
    }
  }
  // Close can report a write error that came late, so it counts as a failure and prevents the
  // rename. An earlier error is kept, as it is nearer the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

// Judges the text alone and looks up no names: a host name other than localhost gives false even
// if it resolves to 127.0.0.1. The string is copied because the C functions need a terminating
// null.
bool IsLoopbackHost(std::string_view host) {
  const std::string h(host);
  if (::strcasecmp(h.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

UdpSession::UdpSession(agentconfig::ConfigSource& config, UdpChannel* channel,
                       SessionOptions options)
    : config_(config), channel_(channel), options_(std::move(options)) {
  batch_ = std::make_unique<socket::RecvBatch>(options_.batch_slots == 0 ? 1 : options_.batch_slots,
                                               options_.slot_bytes);
  out_.reserve(batch_->Slots());
  // Starts as an empty list, not null, so that SendToAll can dereference it before any profiler
  // has been heard.
  published_ = std::make_shared<const ClientAddrList>();
}

UdpSession::~UdpSession() { Stop(); }

std::string UdpSession::Home() const {
  return options_.home.empty() ? agentconfig::GetVondleHome() : options_.home;
}

// The parent's process id is in the name, so agents of different parents can share one home
// directory.
std::string UdpSession::PortFilePath(const agentconfig::Config& cfg) const {
  return Home() + "/vondle_port_" + std::to_string(cfg.ParentAppPid);
}

// Does nothing when the socket is already open, so Keeper can call it on every round. sessionLock
// is held throughout, so callers of ServerConn or Close wait while a bind is retried.
bool UdpSession::open() {
  std::lock_guard<std::mutex> guard(sessionLock);
  if (conn_ && !conn_->IsClosed()) return true;
  try {
    const auto cfg = config_.Get();
    return cfg->AgentPerInstanceEnabled ? openDynamic(*cfg) : openDefault(*cfg);
  } catch (const std::exception& e) {
    logutil::Println("KX633", "UDP open Recover: ", e.what());
    CloseLocked();
    return false;
  }
}

// Runs under sessionLock, taken by open, so a reader gets the socket only after its buffer size
// and options are set. The notify wakes a waiting Pass or WaitOpen.
void UdpSession::Adopt(socket::DatagramSocketPtr sock, const agentconfig::Config& cfg, int port) {
  granted_ = sock->SetReceiveBuffer(cfg.NetUdpReadBytes);
  sock->EnableDropCount();
  sock->EnableSendErrors();
  last_bound_port_ = port;
  conn_ = std::move(sock);
  open_cv_.notify_all();
  logutil::Println("KX635", "Net UDP: Listener localhost:", port, ",ReadBuffer=", granted_);
}

socket::BindResult UdpSession::BindLocked(const std::string& host, int port) {
  socket::BindResult r = socket::DatagramSocket::BindUdp(host, static_cast<uint16_t>(port));
  // Our own socket of a moment ago may still be held by a reader leaving
  // its receive: give it a second before taking the port for another
  // process's.
  for (int i = 0; i < 100 && !r.socket && r.code == EADDRINUSE && port == last_bound_port_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = socket::DatagramSocket::BindUdp(host, static_cast<uint16_t>(port));
  }
  return r;
}

// False lets Keeper try again after its retry interval. A port in use is the exception: it goes to
// PortTaken, which by default ends the process.
bool UdpSession::openDefault(const agentconfig::Config& cfg) {
  const int port = config_.NetUdpPort.load(std::memory_order_relaxed);
  logutil::Println("KX632", "Net UDP: Try to.... localhost:", port);
  if (!IsLoopbackHost(cfg.NetUdpHost)) {
    logutil::Infoln("KX632-01", "Net UDP: net_udp_host ", cfg.NetUdpHost,
                    " is not a loopback address: profiler datagrams can come from the network");
  }
  if (port <= 0 || port > 65535) {
    logutil::Println("KX633", "Create UDP Error: ", "invalid port ", port);
    return false;
  }
  socket::BindResult r = BindLocked(cfg.NetUdpHost, port);
  if (r.lookup_failed) {
    logutil::Println("KX633", "Create UDP Error: ", r.error);
    return false;
  }
  if (r.socket) {
    Adopt(std::move(r.socket), cfg, port);
    return true;
  }
  if (r.code == EADDRINUSE) PortTaken(r.error);
  return false;
}

bool UdpSession::openDynamic(const agentconfig::Config& cfg) {
  const int base = config_.NetUdpPort.load(std::memory_order_relaxed);
  if (!IsLoopbackHost(cfg.NetUdpHost)) {
    logutil::Infoln("KX632-01", "Net UDP: net_udp_host ", cfg.NetUdpHost,
                    " is not a loopback address: profiler datagrams can come from the network");
  }
  // The upper limit cuts the range short near the end of the port space: a base of 65500 tries
  // 65500 to 65535.
  for (int port = base; port < base + kPortRange && port <= 65535; ++port) {
    if (port <= 0) continue;
    socket::BindResult r = BindLocked(cfg.NetUdpHost, port);
    if (r.socket) {
      Adopt(std::move(r.socket), cfg, port);
      // The port found becomes the base of the next search: if 7000 was taken and 7001 bound, a
      // reopen starts at 7001. The file is written after the bind, so it names a port already
      // listening. A failed write is logged and the listener stays open.
      config_.NetUdpPort.store(port, std::memory_order_relaxed);
      writePortFile(cfg, port);
      return true;
    }
    if (r.lookup_failed || r.code == EADDRINUSE) continue;
    logutil::Println("KX634-01", "UDP bind error on port", port, ":", r.error);
  }
  logutil::Println("KX634-02", "Failed to find available UDP port in range", base, "-",
                   base + kPortRange - 1);
  return false;
}

bool UdpSession::writePortFile(const agentconfig::Config& cfg, int port) {
  const std::string path = PortFilePath(cfg);
  const int err = WriteReplacing(path, "net_udp_port=" + std::to_string(port) + "\n");
  if (err != 0) {
    logutil::Println("KX634-03", "Failed to write port file:", path, " ", ErrnoText(err));
    return false;
  }
  logutil::Println("KX634-04", "Port file written:", path);
  return true;
}

// Called with sessionLock held, so on_port_taken must not call Close, Stop or anything else here
// that takes this lock: it would deadlock.
void UdpSession::PortTaken(const std::string& error) {
  config_.Shutdown.store(true, std::memory_order_relaxed);
  logutil::Infoln("KX634", "Exit. UDP Bind Listener Error: ", error);
  if (options_.on_port_taken) {
    options_.on_port_taken();
    return;
  }
  // _exit does not flush the stdio buffers, so the last log lines could be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// While Keeper runs, this amounts to a restart: the notify wakes it and it opens the socket again.
// Use Stop to close for good.
void UdpSession::Close() {
  std::lock_guard<std::mutex> guard(sessionLock);
  CloseLocked();
}

void UdpSession::CloseLocked() {
  if (conn_) {
    // A failure while removing the port file is logged here and must not prevent the socket from
    // being closed below.
    try {
      const auto cfg = config_.Get();
      if (cfg->AgentPerInstanceEnabled && cfg->ParentAppPid > 0) {
        const std::string path = PortFilePath(*cfg);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          logutil::Println("KX634-05", "Failed to remove port file:", path, " ", ErrnoText(errno));
        }
      }
    } catch (const std::exception& e) {
      logutil::Println("KX633", "UDP close Recover: ", e.what());
    }
    conn_->Close();
  }
  conn_.reset();
  open_cv_.notify_all();
}

// The caller shares ownership and can use the socket without the lock. It may be closed meanwhile,
// but the object stays alive.
socket::DatagramSocketPtr UdpSession::ServerConn() const {
  std::lock_guard<std::mutex> guard(sessionLock);
  return conn_;
}

bool UdpSession::IsOpen() const {
  std::lock_guard<std::mutex> guard(sessionLock);
  return conn_ && !conn_->IsClosed();
}

// Only waits and opens nothing itself, so Keeper or another caller of open must be at work.
bool UdpSession::WaitOpen(int timeout_ms) const {
  std::unique_lock<std::mutex> lk(sessionLock);
  return open_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return conn_ && !conn_->IsClosed(); });
}

uint32_t UdpSession::KernelDrops() const {
  const auto sock = ServerConn();
  return sock ? sock->KernelDrops() : 0;
}

// Keeps the value of the last socket after a close.
int UdpSession::ReceiveBufferGranted() const {
  std::lock_guard<std::mutex> guard(sessionLock);
  return granted_;
}

std::shared_ptr<const ClientAddrList> UdpSession::GetClientAddrList() const {
  std::lock_guard<std::mutex> guard(addr_mu_);
  return published_;
}

socket::PeerAddress UdpSession::ClientAddr() const {
  std::lock_guard<std::mutex> guard(addr_mu_);
  return client_addr_;
}

// Needs addr_mu_. A new list is built only when the registry's generation has changed, so repeated
// datagrams from known senders cost no copy. The old list is replaced, not edited, because a
// sender may still be walking it.
void UdpSession::PublishLocked() {
  if (registry_.Generation() == published_generation_) return;
  published_generation_ = registry_.Generation();
  published_ = std::make_shared<const ClientAddrList>(registry_.Ordered());
}

void UdpSession::Forget(uint16_t port) {
  std::lock_guard<std::mutex> guard(addr_mu_);
  registry_.Forget(port);
  PublishLocked();
}

// Senders are keyed by source port. The whole batch is noted under one hold of the lock and
// published once; the sender of its last datagram becomes the current client address.
void UdpSession::NoteSenders(const socket::RecvBatch& batch, int count) {
  std::lock_guard<std::mutex> guard(addr_mu_);
  for (int i = 0; i < count; ++i) {
    const socket::PeerAddress& from = batch.From(static_cast<size_t>(i));
    registry_.Note(from.Port(), from);
  }
  if (count > 0) client_addr_ = batch.From(static_cast<size_t>(count - 1));
  PublishLocked();
}

// Returns how many sends the socket accepted, not how many arrived. A failing profiler is logged
// and the others are still served: one failure among three gives 2. It stays listed until Pass
// drains a bounce for it.
int UdpSession::SendToAll(std::span<const uint8_t> payload) {
  const auto list = GetClientAddrList();
  const auto sock = ServerConn();
  if (!sock || list->empty()) {
    logutil::Println("KX637", "session.ClientAddrList len: 0");
    return 0;
  }
  int sent = 0;
  for (const auto& [port, addr] : *list) {
    int e = sock->SendTo(payload, addr);
    // A refusal here is an earlier request's bounce, reported on the next
    // send; it names nobody (the error queue does, for the reader), and the
    // send is tried again.
    if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) e = sock->SendTo(payload, addr);
    if (e == 0) {
      ++sent;
      continue;
    }
    logutil::Println("KX631", "write udp ", addr.Text(), ": ", ErrnoText(e));
  }
  return sent;
}

void UdpSession::StartKeeper() {
  threads_.Spawn([this](std::stop_token st) { Keeper(st); });
}

void UdpSession::InitUdpReceiver() {
  const auto cfg = config_.Get();
  const int count = cfg->QueueUdpReadThreadCount;
  if (cfg->QueueLogEnabled) logutil::Println("KX620", "udp_read_thread_count=", count);
  if (count > 1) {
    // Readers sharing one buffer under one lock take turns anyway; one
    // reader taking whole batches keeps the order and spares the hand-offs.
    logutil::Infoln("KX620-01", "udp_read_thread_count=", count,
                    ", one reader receives in batches");
  }
  // The reader may start before the socket exists, since Pass waits for it.
  threads_.Spawn([this](std::stop_token st) { run(st); });
}

void UdpSession::Stop() {
  // The threads are joined before Close, or Keeper would reopen the socket. The wake takes
  // sessionLock so that a thread between testing its condition and starting to wait cannot miss
  // the notify.
  threads_.Stop([this] {
    std::lock_guard<std::mutex> guard(sessionLock);
    open_cv_.notify_all();
  });
  Close();
}

void UdpSession::Keeper(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const bool ok = open();
    std::unique_lock<std::mutex> lk(sessionLock);
    if (ok) {
      // The condition is tested before waiting, so a close that slipped in after open returned is
      // noticed at once.
      open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.keeper_check_ms),
                        [&] { return !conn_ || conn_->IsClosed(); });
    } else {
      // The constant false lets notifies pass without cutting the retry interval short; a stop
      // request still ends the wait.
      open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.keeper_retry_ms),
                        [] { return false; });
    }
  }
}

// A failed read is logged and the loop goes on, so one error does not end the reader.
void UdpSession::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      Pass(stop);
    } catch (const std::exception& e) {
      logutil::Printf("KX621", "Read Error %s\r\n stack=%s", e.what(), "");
    }
  }
}

void UdpSession::Pass(std::stop_token& stop) {
  if (UdpChannel* ch = channel_.load(std::memory_order_acquire))
    ch->CheckFull("KX612-04", "KX620-00");
  // Held from the receive to the hand-over, which keeps batches in order and protects batch_ and
  // out_, both reused by the next pass.
  std::lock_guard<std::mutex> read_guard(lock);
  socket::DatagramSocketPtr sock;
  {
    std::unique_lock<std::mutex> lk(sessionLock);
    while (!conn_ || conn_->IsClosed()) {
      if (stop.stop_requested()) return;
      open_cv_.wait_for(lk, stop, std::chrono::milliseconds(options_.socket_wait_ms),
                        [&] { return conn_ && !conn_->IsClosed(); });
    }
    // Taking a copy lets sessionLock go before the receive, so Close need not wait for it and the
    // socket object outlives the call.
    sock = conn_;
  }
  const socket::RecvResult r = sock->Receive(*batch_, options_.recv_wait_ms);
  switch (r.status) {
    case socket::RecvStatus::kTimeout:
    case socket::RecvStatus::kClosed:
      return;
    case socket::RecvStatus::kBounce:
      // A request to a profiler that has gone: forget it, not a failed read.
      sock->DrainErrors([this](const socket::PeerAddress& dest, int error) {
        if (BounceMeansGone(error)) Forget(dest.Port());
      });
      return;
    case socket::RecvStatus::kError:
      logutil::Println("KX622", "Recv error: ", r.Message());
      throw std::runtime_error("read udp: " + r.Message());
    case socket::RecvStatus::kOk:
      break;
  }
  // Comes before the length check, so a profiler whose datagram is dropped as too long is still
  // recorded.
  NoteSenders(*batch_, r.count);
  for (int i = 0; i < r.count; ++i) {
    const auto data = batch_->Data(static_cast<size_t>(i));
    if (batch_->Truncated(static_cast<size_t>(i))) {
      // Only part of it arrived: handed over, it would parse as a cut frame.
      logutil::Println("KX622-02", "Recv: datagram longer than ", data.size(), " bytes from ",
                       batch_->From(static_cast<size_t>(i)).Text(), " dropped");
      continue;
    }
    // Copied out because the next receive reuses the batch's slots, while a worker may process the
    // datagram later.
    out_.emplace_back(data.begin(), data.end());
  }
  if (UdpChannel* ch = channel_.load(std::memory_order_acquire)) {
    ch->HandOver(out_, stop);
    ch->NoteKernelDrops(sock->KernelDrops());
  }
  // Matters when no channel is set: the datagrams are then discarded here, though their senders
  // have been recorded.
  out_.clear();
}

}  // namespace vondle::extension
