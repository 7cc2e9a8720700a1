/*
 * Keeps one TCP connection to a configured server open and moves frames over it in both
 * directions. A keeper thread calls open, which connects, performs the key exchange and resends
 * held items before it publishes the connection and its FrameWriter together. Senders then go
 * through SendFrame and WriteFrame, while Read takes frames off the same connection. open_mu_
 * serialises opens, send_mu_ the writer, and state_mu_ the published pair, whose changes are
 * signalled on state_cv_. Whichever thread sees a failure closes the connection it was using, and
 * the keeper opens the next one after a pause.
 */
#include "app/net/tcp_session.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "app/agent/config/config_store.h"
#include "app/util/logutil/logutil.h"
#include "app/util/oidutil/oidutil.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::net {
namespace {

using std::chrono::milliseconds;

socket::Deadline After(int64_t ms) { return socket::DeadlineAfter(milliseconds(ms)); }

std::string LocalIp(const socket::TcpConnection& conn) {
  std::string a = conn.LocalAddress();
  const size_t colon = a.find(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

// The four octets of a dotted address, first octet in the top byte; 0 when
// the text is not one.
int32_t Ipv4ToInt(std::string_view ip) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  // The bound includes ip.size() so that a trailing dot yields one more, empty piece, which is
  // rejected: "1.2.3." returns 0.
  while (i <= ip.size() && parts < 4) {
    size_t j = ip.find('.', i);
    if (j == std::string_view::npos) j = ip.size();
    const std::string_view p = ip.substr(i, j - i);
    // At most three digits per piece also keeps n at 999 or less, so the sum below cannot
    // overflow.
    if (p.empty() || p.size() > 3) return 0;
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return 0;
    v = (v << 8) | static_cast<uint32_t>(n);
    ++parts;
    i = j + 1;
  }
  return parts == 4 ? static_cast<int32_t>(v) : 0;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shared by all sessions of the process, so the warning in OpenLocked is printed once and not at
// each reconnect.
std::atomic<bool> g_port_piece_warned{false};

}  // namespace

// ---- RetryQueue ------------------------------------------------------------

void RetryQueue::Put(TcpSendPtr item) {
  // A capacity_ of 0 means no limit. Otherwise the oldest items make room: with a capacity of 3
  // and three items held, one is dropped from the front before the new one goes in.
  std::lock_guard<std::mutex> lock(mu_);
  while (capacity_ > 0 && items_.size() >= capacity_) items_.pop_front();
  items_.push_back(std::move(item));
}

// Returns false when the item is no longer held, for instance because a flush cleared it or Put
// pushed it out. Callers use this to learn whether the item is still theirs to handle.
bool RetryQueue::Remove(const TcpSendPtr& item) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

// Copies the list, so a caller can walk it without holding mu_ while other threads put and remove
// items.
std::vector<TcpSendPtr> RetryQueue::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {items_.begin(), items_.end()};
}

void RetryQueue::Clear() {
  // Runs after every flush: an empty queue costs nothing (a std::deque
  // allocates as it is made, so none is made for it).
  std::vector<TcpSendPtr> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return;
    gone.reserve(items_.size());
    for (auto& i : items_) gone.push_back(std::move(i));
    items_.clear();
  }
  // The items are freed here, after the lock.
}

size_t RetryQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

// ---- FrameWriter -----------------------------------------------------------

FrameWriter::FrameWriter(socket::TcpConnectionPtr conn, size_t capacity)
    : conn_(std::move(conn)), buf_(std::max<size_t>(capacity, 1)) {
  ends_.reserve(1024);
}

// Copies the frame into the buffer, flushing first when it does not fit. An Ok result therefore
// means accepted, not sent. The caller must keep other threads off the writer; WriteFrame does so
// with send_mu_.
socket::IoResult FrameWriter::Write(std::span<const uint8_t> frame, bool data) {
  if (discarded_) return socket::IoResult{0, socket::IoStatus::kClosed, 0};
  // With a 4096-byte buffer and 4000 bytes used, a frame of 97 bytes no longer fits into the 96
  // left. The held bytes must go out first to keep the frames in order.
  if (frame.size() > buf_.size() - used_) {
    size_t n = 0;
    socket::IoResult r = Flush(&n);
    if (!r.Ok()) return r;
    // A frame as large as the whole buffer gains nothing from a copy and goes straight to the
    // socket. It never enters ends_ or frames_held_, so a failure here has to be counted by the
    // caller.
    if (frame.size() >= buf_.size()) {
      r = conn_->Write(frame);
      if (r.Ok()) ++frames_out_;
      return r;
    }
  }
  std::memcpy(buf_.data() + used_, frame.data(), frame.size());
  used_ += frame.size();
  // The ends are running offsets into the buffer: frames of 100 and 50 bytes give 100 and 150.
  // Flush needs them to tell which frames a partial write completed.
  ends_.push_back(Held{used_, data});
  if (data) frames_held_.fetch_add(1, std::memory_order_relaxed);
  return socket::IoResult{frame.size(), socket::IoStatus::kOk, 0};
}

socket::IoResult FrameWriter::Flush(size_t* n) {
  *n = used_;
  // An empty buffer is no error: the caller gets a byte count of 0 and the socket is not touched.
  if (used_ == 0) return {};
  const socket::IoResult r = conn_->Write(std::span<const uint8_t>(buf_.data(), used_));
  if (r.Ok()) {
    frames_out_ += static_cast<int64_t>(ends_.size());
    used_ = 0;
    ends_.clear();
    frames_held_.store(0, std::memory_order_relaxed);
    return r;
  }
  // The frames that reached the socket whole before the failure are gone
  // from the buffer's account; the rest (the one cut short included) are
  // still held and lost when the session closes.
  const auto whole_end = std::upper_bound(ends_.begin(), ends_.end(), r.n,
                                          [](size_t n, const Held& h) { return n < h.end; });
  // With ends 100, 150 and 300 and a failure after 200 bytes, the first two frames count as out
  // and the third stays held. A frame ending exactly at the failure point counts as whole. used_
  // and the remaining offsets are not shifted, so after a failure the writer is fit only for
  // Discard.
  const auto data = std::count_if(ends_.begin(), whole_end, [](const Held& h) { return h.data; });
  frames_out_ += whole_end - ends_.begin();
  ends_.erase(ends_.begin(), whole_end);
  frames_held_.fetch_sub(data, std::memory_order_relaxed);
  return r;
}

// Returns the number of data frames that were still held. The exchange sets the count to zero, so
// a second call returns 0 and no loss is counted twice. Later writes are refused as closed.
int64_t FrameWriter::Discard() noexcept {
  discarded_ = true;
  used_ = 0;
  ends_.clear();
  return frames_held_.exchange(0, std::memory_order_relaxed);
}

// ---- TcpSession ------------------------------------------------------------

TcpSession::TcpSession(TcpSessionOptions options)
    : options_(std::move(options)),
      source_(options_.source != nullptr ? options_.source : &agentconfig::GetConfigSource()),
      master_(options_.master != nullptr ? options_.master : &secure::GetSecurityMaster()),
      keys_(options_.keys != nullptr ? options_.keys : &secure::GetSecuritySession()),
      clock_(options_.clock),
      counters_(options_.counters != nullptr ? options_.counters : &GetNetCounters()) {
  static const dateutil::AgentClock agent_clock;
  if (clock_ == nullptr) clock_ = &agent_clock;
  // The value at construction is the baseline: the first open clears the configured names only if
  // the setting has changed since.
  VondleNameReset_ = source_->Get()->VondleNameReset;
  meter_ = options_.meter;
  // The keeper starts last, because its thread uses the members set above as soon as it runs.
  if (options_.start_keeper) StartKeeper();
}

TcpSession::~TcpSession() {
  // The keeper must end before the close, or it would take the close for a lost connection and
  // open a new one.
  StopKeeper();
  Close();
}

bool TcpSession::isOpen() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return client_ != nullptr;
}

// A null argument means whichever connection is current.
void TcpSession::Close() { CloseConnection(nullptr); }

// Takes the connection out under state_mu_ and closes it outside that lock. Of several threads
// closing the same one, the first gets the pointer and the others return early, so the loss is
// counted once. The caller must not hold send_mu_, which is taken below.
void TcpSession::CloseConnection(const socket::TcpConnectionPtr& only) {
  socket::TcpConnectionPtr conn;
  std::shared_ptr<FrameWriter> w;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // Another thread closed this connection already, and the session may
    // hold a newer one by now.
    if (only && client_ != only) return;
    // Set only when a connection really ends, so repeated closes do not push back the keeper's
    // reopen time.
    if (client_) ended_ = clock_->SteadyNow();
    conn = std::move(client_);
    client_.reset();
    w = wr_;
    last_connected_ = 0;
    state_cv_.notify_all();
  }
  if (!conn) return;
  logutil::Infoln("KX181", " Close TCP connection");
  // Shut the socket first: a write blocked under the send lock fails at
  // once, so taking the lock below cannot wait for a deadline.
  conn->Close();
  // wr_ is not cleared by a close and may belong to an earlier connection; the comparison keeps
  // the count to the writer of the connection closed here.
  if (w && w->Conn() == conn) {
    std::lock_guard<std::mutex> send(send_mu_);
    counters_->lost_at_close.fetch_add(static_cast<uint64_t>(w->Discard()));
  }
}

bool TcpSession::open() {
  // Callers that arrive during an attempt wait here, then find the session open and return without
  // a second handshake.
  std::lock_guard<std::mutex> session(open_mu_);
  if (isOpen()) return true;
  const bool ok = OpenLocked();
  // ended_ is stored before the attempt counter moves, so whoever sees the new count also finds
  // the matching end time.
  if (!ok) ended_ = clock_->SteadyNow();
  attempts_.fetch_add(1);
  return ok;
}

// True hands the item back to the caller, who may send it again. False means it is no longer held
// here, and sending it again could deliver it twice.
bool TcpSession::TakeBackUnwritten(const TcpSendPtr& item) {
  // Under the open lock, so that no resend is under way: either it has
  // taken the item (and the open removed it), or it never will.
  std::lock_guard<std::mutex> session(open_mu_);
  return retry_.Remove(item);
}

// Runs with open_mu_ held, which also guards AutoOnameReset_ and hook_registered_. One
// configuration snapshot serves the attempt from host choice to publication, so a reload midway
// cannot mix two cipher levels. The connection stays local until the end, and senders cannot see
// it before the resend is done.
bool TcpSession::OpenLocked() {
  const secure::IdentityPtr id = master_->Get();
  if (id->PCODE == 0) {
    Close();
    return false;
  }
  if (!hook_registered_) {
    hook_registered_ = true;
    // The hook captures a bare this, so the session must outlive whatever keeps the hook.
    auto close = [this] { Close(); };
    if (options_.register_close_hook) {
      options_.register_close_hook(close);
    } else if (options_.source == nullptr) {
      agentconfig::GetConfigStore().SetDebugCloseTcpFunc(close);
    }
  }
  const std::shared_ptr<const agentconfig::Config> cfg = source_->Get();
  const std::vector<std::string>& hosts = cfg->VondleHost;
  if (hosts.empty()) {
    logutil::Println("KX173-01", "vondle.server.host is not set. value is ", hosts);
    Close();
    return false;
  }
  for (const std::string& h : hosts) {
    // The digit test comes first, so the flag is used up only when there is something to warn
    // about.
    if (AllDigits(h) && !g_port_piece_warned.exchange(true)) {
      logutil::Println("KX173-02", "vondle.server.host holds a piece of digits only: ", h,
                       " (a port belongs in vondle.server.port)");
    }
  }
  // Each attempt moves to the next host, whether or not the last one succeeded. With three hosts
  // and dest_ at 2, d becomes 3 and wraps to 0; the same test covers a list that has become
  // shorter.
  int d = dest_.load() + 1;
  if (d >= static_cast<int>(hosts.size())) d = 0;
  dest_ = d;
  const std::string& host = hosts[static_cast<size_t>(d)];
  const auto port = static_cast<uint16_t>(cfg->VondlePort);
  const std::string address = gofmt::Sprintf("%s:%d", host, cfg->VondlePort);

  socket::DialResult dial = socket::Connect(host, port, milliseconds(cfg->TcpConnectionTimeout));
  if (!dial.conn) {
    logutil::Println("KX173", "Connection error. (invalid vondle.server.host key error.) ",
                     dial.error);
    Close();
    return false;
  }
  socket::TcpConnectionPtr conn = std::move(dial.conn);
  try {
    const std::string local_ip = LocalIp(*conn);
    // The server is asked for a name only when none is set and the reset value differs from the
    // one last handled. That value is recorded even if the exchange fails, so a failure is not
    // repeated at each reconnect.
    if (cfg->AutoOnameEnabled &&
        stringutil::TrimEmptyView(envutil::Getenv("vondle.oname")).empty() &&
        AutoOnameReset_ != cfg->AutoOnameReset) {
      conn->SetDeadline(After(cfg->AutoOnameSoTimeout));
      prepareAutoOnameByServer(*conn, *cfg, local_ip);
      AutoOnameReset_ = cfg->AutoOnameReset;
    }
    if (VondleNameReset_ != cfg->VondleNameReset) {
      envutil::Unsetenv("vondle.name");
      envutil::Unsetenv("vondle.oname");
      envutil::Unsetenv("vondle.oid");
      VondleNameReset_ = cfg->VondleNameReset;
    }
    // The name and OID must be settled before keyReset, which sends both, and before readKeyReset,
    // which compares the OID of the answer.
    master_->DecideAgentOnameOid(local_ip);
    conn->SetDeadline(After(cfg->TcpSoTimeout));

    // Waits in steps of one second so that a shutdown is noticed while the master cipher is still
    // missing.
    while (!master_->WaitForInitFor(1.0)) {
      if (ShutdownSeen()) throw NetError("shutdown before the master cipher exists");
    }
    const io::Bytes request = keyReset(*cfg);
    const socket::IoResult wr = conn->Write(request);
    if (!wr.Ok()) throw NetError("write key reset: " + wr.Message());
    const io::Bytes answer = readKeyReset(*conn);
    secure::UpdateNetCypherKey(*master_, *keys_, answer, cfg->CypherLevel);
    // Records the level this connection was really made with; senders compare their own level with
    // it to decide whether to close.
    handshake_level_ = cfg->CypherLevel;

    const int64_t size = cfg->NetWriteBufferSize < 1 ? 4096 : cfg->NetWriteBufferSize;
    auto writer = std::make_shared<FrameWriter>(conn, static_cast<size_t>(size));
    const secure::IdentityPtr now_id = master_->Get();
    logutil::Infoln("KX171", "PCODE=", now_id->PCODE, " OID=", now_id->OID,
                    " ONAME=", now_id->ONAME);
    logutil::Infoln("KX174", "Net TCP: Connect to ", address);
    // Held items are written before client_ is set, so no sender can get a newer frame in front of
    // them.
    if (cfg->ConfFailover.NetFailoverRetrySendDataEnabled) {
      conn->SetWriteDeadline(After(cfg->TcpSoSendTimeout));
      std::vector<TcpSendPtr> resent;
      if (!SendFailover(*writer, *cfg, &resent)) {
        // The unsent items stay for the next connection.
        conn->Close();
        Close();
        return false;
      }
      // Only what went out: an item a sender put meanwhile is written by
      // that sender, and stays held until a flush.
      for (const TcpSendPtr& item : resent) retry_.Remove(item);
    } else {
      retry_.Clear();
    }
    {
      // Both pointers change under one lock, so SendFrame never pairs a connection with the writer
      // of another. The notification wakes the threads in WaitForConnection.
      std::lock_guard<std::mutex> lock(state_mu_);
      last_connected_ = clock_->SystemNow();
      opened_ = clock_->SteadyNow();
      client_ = conn;
      wr_ = std::move(writer);
      state_cv_.notify_all();
    }
    return true;
  } catch (const std::exception& e) {
    logutil::Println("KX172", e.what());
  } catch (...) {
    logutil::Println("KX172", "unknown fault");
  }
  // The failed connection was never published, so Close alone would not reach it.
  conn->Close();
  Close();
  return false;
}

io::Bytes TcpSession::keyReset(const agentconfig::Config& cfg) {
  const int32_t level = cfg.CypherLevel;
  const secure::IdentityPtr id = master_->Get();
  io::DataOutputX body;
  body.WriteText(ecbrule::GREETING);
  body.WriteText(id->ONAME);
  body.WriteInt(id->IP);
  io::Bytes payload = body.TakeBytes();
  if (level > 0) {
    const crypto::CypherPtr c = master_->Cypher();
    if (!c) throw NetError("key reset: no master cipher");
    std::optional<io::Bytes> enc = c->Encrypt(payload);
    if (!enc) throw NetError("key reset: the request cannot be encrypted");
    payload = std::move(*enc);
  }
  FrameHeader h;
  h.source = kSourceAgent;
  h.code = level == 128 ? NET_KEY_RESET : NET_KEY_EXTENSION;
  h.pcode = id->PCODE;
  h.oid = id->OID;
  // The second-highest byte carries level / 8 and the highest is 1: level 256 gives 32, hence
  // 0x01200000. Levels 128 and 0 leave the key field at its default.
  if (level != 128 && level != 0) {
    h.key = static_cast<int32_t>((1u << 24) | ((static_cast<uint32_t>(level / 8) & 0xFFu) << 16));
  }
  // Taken after encryption, which can change the size of the payload.
  h.length = static_cast<int32_t>(payload.size());
  io::Bytes frame(kFrameHeaderSize + payload.size());
  EncodeFrameHeader(frame, h);
  std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

io::Bytes TcpSession::readKeyReset(socket::TcpConnection& conn) {
  Frame f;
  try {
    f = ReadFrame(conn, kMaxKeyResetPayload);
  } catch (const std::exception& e) {
    throw NetError(std::string("invalid license key error. ") + e.what());
  }
  const secure::IdentityPtr id = master_->Get();
  // An answer for another PCODE or OID becomes an empty result, not an exception;
  // UpdateNetCypherKey then receives no bytes.
  if (f.header.pcode != id->PCODE || f.header.oid != id->OID) return {};
  return std::move(f.payload);
}

// Asks the server for a name and stores it in the environment, where DecideAgentOnameOid runs
// next. Each failure simply returns, since the name is optional and must not stop the open.
void TcpSession::prepareAutoOnameByServer(socket::TcpConnection& conn,
                                          const agentconfig::Config& cfg,
                                          const std::string& local_ip) {
  try {
    std::string prefix = cfg.AutoOnamePrefix;
    if (prefix.find('{') != std::string::npos) {
      oidutil::SetIp(local_ip);
      prefix = oidutil::MakeOname(cfg.AutoOnamePrefix);
    }
    io::DataOutputX body;
    body.WriteText(prefix);
    body.WriteInt(Ipv4ToInt(local_ip));
    io::Bytes payload = body.TakeBytes();
    const int32_t level = cfg.CypherLevel;
    if (level >= 1) {
      const crypto::CypherPtr c = master_->Cypher();
      if (!c) return;
      std::optional<io::Bytes> enc = c->Encrypt(payload);
      if (!enc) return;
      payload = std::move(*enc);
    }
    FrameHeader h;
    h.source = kSourceAgent;
    h.code = NET_PREPARE_AGENT;
    h.pcode = master_->PCODE();
    // No OID is sent, because it is decided only after this exchange.
    h.oid = 0;
    // 0x01100000 follows the same layout as in keyReset: 128 / 8 is 16, or 0x10.
    h.key = level == 128 ? 0x01100000 : 0;
    h.length = static_cast<int32_t>(payload.size());
    io::Bytes frame(kFrameHeaderSize + payload.size());
    EncodeFrameHeader(frame, h);
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
    if (!conn.Write(frame).Ok()) return;
    Frame answer = ReadFrame(conn, kMaxPayload);
    if (level >= 1) {
      const crypto::CypherPtr c = master_->Cypher();
      if (!c->DecryptInPlace(answer.payload)) return;
    }
    const std::optional<std::string> name = ParseAutoOname(answer.payload);
    if (!name) return;
    // A name set here also keeps later opens from asking again, until KeeperLoop removes it after
    // a change of the reset value.
    envutil::Setenv("vondle.oname", *name);
    envutil::Setenv("vondle.autoname", "true");
    logutil::Infoln("TcpPre", "AUTO ONAME : ", *name);
  } catch (...) {
    // A failed exchange leaves the name to the pattern; the open goes on.
  }
}

bool TcpSession::Send(uint8_t code, io::ByteSpan payload, bool flush) {
  io::Bytes frame(kFrameHeaderSize + payload.size());
  // The pointer of an empty span may be null, which memcpy does not accept even for zero bytes.
  if (!payload.empty())
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return SendFrame(code, frame, flush);
}

// `frame` must start with kFrameHeaderSize bytes of room, which the header overwrites; a shorter
// span would make the length wrap around. `no_session` becomes true only when there was no
// connection to try, so the caller can tell that from a failed write.
bool TcpSession::SendFrame(uint8_t code, std::span<uint8_t> frame, bool flush, bool* no_session) {
  if (no_session != nullptr) *no_session = false;
  socket::TcpConnectionPtr used;
  try {
    const secure::IdentityPtr id = master_->Get();
    FrameHeader h;
    h.source = kSourceAgent;
    h.code = code;
    h.pcode = id->PCODE;
    h.oid = id->OID;
    h.key = keys_->TRANSFER_KEY();
    h.length = static_cast<int32_t>(frame.size() - kFrameHeaderSize);
    EncodeFrameHeader(frame, h);
    socket::TcpConnectionPtr conn;
    std::shared_ptr<FrameWriter> w;
    {
      // The copied shared pointers keep the connection and its writer alive if another thread
      // closes the session during the write.
      std::lock_guard<std::mutex> lock(state_mu_);
      conn = client_;
      w = wr_;
    }
    if (!conn || !w) {
      logutil::Println("KX176-01", " this.client is nil ");
      if (no_session != nullptr) *no_session = true;
      return false;
    }
    const std::shared_ptr<const agentconfig::Config> cfg = source_->Get();
    conn->SetWriteDeadline(After(cfg->TcpSoSendTimeout));
    // From here on an exception closes this connection only, not a newer one that may have
    // replaced it.
    used = conn;
    return WriteFrame(w, frame, flush, code != NET_TIME_SYNC, *cfg);
  } catch (const std::exception& e) {
    logutil::Println("KX176", " Send Recover ", e.what());
    if (used) {
      CloseConnection(used);
    } else {
      Close();
    }
    return false;
  }
}

// True without `flush` means the frame is in the buffer, not yet on the wire. The flag `data` is
// false for time-sync requests, which are left out of the loss count.
bool TcpSession::WriteFrame(const std::shared_ptr<FrameWriter>& w, std::span<const uint8_t> frame,
                            bool flush, bool data, const agentconfig::Config& cfg) {
  size_t flushed = 0;
  bool failed = false;
  {
    std::lock_guard<std::mutex> send(send_mu_);
    // Nothing held and a flush asked for: the frame goes straight to the
    // socket, without the copy into the buffer.
    const bool direct = flush && w->Buffered() == 0;
    const socket::IoResult r = direct ? w->Conn()->Write(frame) : w->Write(frame, data);
    if (!r.Ok()) {
      if (cfg.NetWriteLockEnabled) {
        logutil::Println("KX179-0201", " Write Lock Error", r.Message());
      } else {
        logutil::Println("KX179-02", " Write Error", r.Message());
      }
      // The frame in hand never arrives whole; a time-sync request carries
      // no data to lose.
      if (data) counters_->lost_at_close.fetch_add(1);
      failed = true;
    } else if (direct) {
      flushed = frame.size();
    } else if (flush) {
      // The flush covers older frames too: 300 bytes held plus this frame of 100 report 400.
      const socket::IoResult f = w->Flush(&flushed);
      if (!f.Ok()) {
        logutil::Println("KX179-03", " Flush Error", f.Message());
        failed = true;
      }
    }
  }
  // Closed outside the send lock, which Close takes to count what the
  // writer still holds.
  if (failed) {
    if (options_.after_failed_write) options_.after_failed_write();
    CloseConnection(w->Conn());
    return false;
  }
  if (flush) AfterFlush(flushed, cfg);
  return true;
}

void TcpSession::AfterFlush(size_t n, const agentconfig::Config& cfg) {
  counters_->flushed_bytes.fetch_add(n);
  // The pointer is loaded once, so the test and the call see the same meter even if it is
  // exchanged meanwhile.
  if (PacketMeter* m = meter_.load(); cfg.MeterSelfEnabled && m != nullptr) {
    m->AddMeterSelfPacket(static_cast<int64_t>(n));
  }
  if (cfg.DebugTcpSendEnabled || cfg.ConfFailover.DebugTcpFailoverEnabled) {
    logutil::Infoln("KX174-D-03", "flush=", n, ", retry queue reset sz=", retry_.Size());
  }
  // Drops all held items, not just those this flush carried. A sender must therefore not have an
  // unwritten item in here while another one flushes; the package lock ensures that between sender
  // passes.
  retry_.Clear();
}

// An empty result can mean no connection, a frame for another identity, or a failure that closed
// the connection. The payload is handed on as received, with the header's key beside it.
TcpReturn TcpSession::Read() {
  socket::TcpConnectionPtr conn;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    conn = client_;
  }
  if (!conn) return {};
  try {
    const std::shared_ptr<const agentconfig::Config> cfg = source_->Get();
    conn->SetReadDeadline(After(cfg->TcpSoTimeout));
    Frame f = ReadFrame(*conn, kMaxPayload);
    if (cfg->DebugTcpReadEnabled) {
      logutil::Infoln("KX182-02", "Tcp Receive ", f.header.source, ", ", f.header.code, ", ",
                      f.header.pcode, ", ", f.header.oid, ", ", f.header.key);
    }
    const secure::IdentityPtr id = master_->Get();
    // A frame for another identity is skipped, and the connection stays open.
    if (f.header.pcode != id->PCODE || f.header.oid != id->OID) return {};
    return TcpReturn{f.header.code, std::move(f.payload), f.header.key};
  } catch (const std::exception& e) {
    logutil::Println("KX183", "Read Recover ", e.what());
  }
  // Close only the connection that failed: the keeper may have opened a
  // new one meanwhile.
  CloseConnection(conn);
  return {};
}

bool TcpSession::WaitForConnection(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(state_mu_);
  while (client_ == nullptr) {
    if (ShutdownSeen()) {
      logutil::Infoln("KX211-17-03", "Shutdown net.TcpSession WaitForConnection");
      return false;
    }
    if (stop.stop_requested()) return false;
    // A stop request or a new connection ends the wait at once. The limit of one second is for
    // ShutdownSeen, which is only polled.
    state_cv_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return client_ != nullptr; });
  }
  return true;
}

// Unlike WaitForConnection, this looks at neither shutdown nor a stop request; the timeout is its
// only other way out.
bool TcpSession::WaitForConnectionFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(state_mu_);
  return state_cv_.wait_for(lock, milliseconds(timeout_ms), [&] { return client_ != nullptr; });
}

void TcpSession::StartKeeper() {
  if (keeper_.joinable()) return;
  keeper_ = std::jthread([this](std::stop_token stop) { KeeperLoop(stop); });
}

// Must not be called on the keeper thread, which would then join itself. After the join a new
// keeper can be started.
void TcpSession::StopKeeper() {
  if (!keeper_.joinable()) return;
  keeper_.request_stop();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    state_cv_.notify_all();
  }
  keeper_.join();
}

// Waits until `until` on the steady clock, or with `until_closed` until the connection is gone.
// False means stop or shutdown, so a close during the pause still returns true.
bool TcpSession::Pause(std::stop_token& stop, int64_t until, bool until_closed) {
  std::unique_lock<std::mutex> lock(state_mu_);
  while (clock_->SteadyNow() < until) {
    if (stop.stop_requested() || ShutdownSeen()) return false;
    if (until_closed && client_ == nullptr) break;
    // The injected clock does not notify: look again every few ms.
    const int64_t left = until - clock_->SteadyNow();
    // The lower bound of 1 matters when the clock passes `until` between the loop test and the
    // subtraction, which leaves zero or less.
    state_cv_.wait_for(lock, stop, milliseconds(std::clamp<int64_t>(left, 1, 10)),
                       [&] { return until_closed && client_ == nullptr; });
  }
  return !stop.stop_requested() && !ShutdownSeen();
}

void TcpSession::KeeperLoop(std::stop_token stop) {
  // Run when the keeper ends: without wr_, SendFrame reports no session even if client_ is still
  // set.
  auto drop_writer = [this] {
    std::lock_guard<std::mutex> lock(state_mu_);
    wr_.reset();
  };
  while (!stop.stop_requested() && !ShutdownSeen()) {
    while (!open()) {
      // Measured from the end of the failed attempt, which is when the
      // attempt counter moved.
      if (!Pause(stop, ended_.load() + 3000)) {
        logutil::Infoln("KX211-17-01", "Shutdown net.TcpSession.open");
        drop_writer();
        return;
      }
    }
    VondleNameReset_ = source_->Get()->VondleNameReset;
    // The checks run every 5 s from the moment the connection opened.
    int64_t next_check = opened_.load() + 5000;
    while (isOpen()) {
      // A close ends the pause at once, so the reopen below starts from
      // the moment of the close.
      if (stop.stop_requested() || ShutdownSeen() || !Pause(stop, next_check, true)) {
        logutil::Infoln("KX211-17-02", "Shutdown net.TcpSession.open");
        drop_writer();
        return;
      }
      // Advancing from the planned time keeps the rhythm: opened at 10000, the checks fall at
      // 15000 and 20000, however long each one takes.
      next_check += 5000;
      const std::shared_ptr<const agentconfig::Config> cfg = source_->Get();
      bool reset_oname = false;
      {
        // OpenLocked writes AutoOnameReset_ under this lock. It is released before Close, so a
        // slow close does not hold up an open.
        std::lock_guard<std::mutex> session(open_mu_);
        reset_oname = cfg->AutoOnameEnabled && AutoOnameReset_ != cfg->AutoOnameReset;
      }
      if (reset_oname) {
        // The name has to go before the reopen, because OpenLocked asks the server only when none
        // is set.
        envutil::Unsetenv("vondle.oname");
        Close();
      }
      // VondleNameReset_ must keep its old value here: the next open detects the change by it and
      // clears the names.
      if (VondleNameReset_ != cfg->VondleNameReset) Close();
    }
    // Closed: reopen 3 s later, so a server that accepts and then cuts
    // every connection is not met with a storm of handshakes.
    if (!Pause(stop, ended_.load() + 3000)) break;
  }
  logutil::Infoln("KX211-17", "Shutdown net.TcpSession.open");
  drop_writer();
}

TcpSession& GetTcpSession() {
  // Created on first use and never deleted, so threads still running at process exit do not meet a
  // destroyed session.
  static TcpSession* session = new TcpSession(TcpSessionOptions{});
  return *session;
}

NetCounters& GetNetCounters() {
  static NetCounters* counters = new NetCounters();
  return *counters;
}

}  // namespace vondle::net
