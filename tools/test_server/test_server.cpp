/*
 * Plays the collection server towards an agent over loopback sockets. One thread per listening
 * address accepts connections and gives each its own serving thread, which first completes the
 * name and key exchange, then reads frames in a loop, records them and answers time-sync requests.
 * Other threads can push packs through the same connections and poll the records. Shared lists and
 * the fault mode sit under mu_, while each connection has its own write mutex; mu_ is not
 * recursive, so it must be released before a call to WriteFrame or to a predicate that locks it.
 */
#include "tools/test_server/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "commonlib/util/hexa32/hexa32.h"

namespace vondle::testserver {
namespace {

// Head layout, big-endian: byte 0 is written as 0, byte 1 holds the code, 2 to 9 pcode, 10 to 13
// oid, 14 to 17 the key field and 18 to 21 the payload length. WriteFrame and the readers use
// these offsets as literals, so they must change together.
constexpr size_t kHead = 22;
constexpr int64_t kMaxPayload = 8388608;

// Folds n bytes, at most 8, into one number with the first byte highest: 01 02 gives 0x0102 = 258.
// Callers cast the result to get signed values back.
uint64_t BE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

const EVP_CIPHER* CipherOf(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

// Writes in.size() bytes to out, which must have that room. Padding is turned off, so the input
// has to be whole blocks already: ServerEncrypt pads beforehand and ServerDecrypt checks. False
// when no cipher matches the key length or OpenSSL reports an error.
bool RunAes(io::ByteSpan key, int32_t level, io::ByteSpan in, uint8_t* out, bool enc) {
  const size_t n = ecbrule::KeyLength(level);
  const EVP_CIPHER* c = CipherOf(n);
  if (c == nullptr) return false;
  std::vector<uint8_t> k(n);
  ecbrule::FitKey(key, k);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, k.data(), nullptr, enc ? 1 : 0) == 1;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  if (ok && !in.empty()) {
    ok = EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Zero is drawn again, so a transfer key of 0 can only mean that no key reset has set one.
int32_t RandomInt() {
  int32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
  return v;
}

int ListenOn(const std::string& host, uint16_t port, uint16_t* bound) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    throw std::invalid_argument("test server listens on 127.0.0.0/8 only: " + host);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    // close may overwrite errno, so it is saved for the exception.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind " + host);
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

io::Bytes ServerEncrypt(io::ByteSpan key, int32_t level, io::ByteSpan data) {
  if (!ecbrule::Enabled(level)) return io::Bytes(data.begin(), data.end());
  io::Bytes buf(data.begin(), data.end());
  buf.resize(ecbrule::PaddedLength(buf.size(), level), 0);
  io::Bytes out(buf.size());
  if (!RunAes(key, level, buf, out.data(), true)) throw std::runtime_error("server encrypt");
  return out;
}

std::optional<io::Bytes> ServerDecrypt(io::ByteSpan key, int32_t level, io::ByteSpan data) {
  if (!ecbrule::Enabled(level)) return io::Bytes(data.begin(), data.end());
  // On success the zero padding stays in the result, since nothing tells where the data ended;
  // Record strips zeros before it compares packs.
  if (!ecbrule::IsWholeBlocks(data.size())) return std::nullopt;
  io::Bytes out(data.size());
  if (!RunAes(key, level, data, out.data(), false)) return std::nullopt;
  return out;
}

// One accepted connection, held by shared_ptr because SendPack may still be writing to it after
// Serve has removed it from conns_. ReadHandshakes fills the key fields first and then sets keyed
// under mu_, which makes the connection eligible for SendPack.
struct TestServer::Conn {
  int id = 0;
  socket::TcpConnectionPtr sock;
  std::string local_address;
  std::mutex write_mu;
  int32_t level = 0;
  int32_t transfer_key = 0;
  io::Bytes session_key;
  int32_t hide = 0;
  int32_t oid = 0;
  bool keyed = false;
};

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  uint16_t port = options_.port;
  for (const std::string& h : options_.hosts) {
    uint16_t bound = 0;
    const int fd = ListenOn(h, port, &bound);
    // If the first address binds port 0, the port the system picked is carried over to the rest,
    // so all share one.
    port = bound;
    listen_fds_.push_back(fd);
  }
  port_ = port;
  // Accept threads append to threads_ as well, so the lock holds them off until this loop has
  // started them all.
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < listen_fds_.size(); ++i) {
    threads_.emplace_back(
        [this, fd = listen_fds_[i], h = options_.hosts[i]] { AcceptLoop(fd, h); });
  }
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  if (stop_.exchange(true)) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->sock->Close();
    // The threads are moved out and joined without mu_, because Serve and AcceptLoop need that
    // mutex to finish. The sockets are closed first, as ReadOne waits without a deadline.
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& t : threads) t.join();
  // Connections that arrived while stopping.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->sock->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Closed after the joins, as each accept loop polls its descriptor until it ends.
  for (int fd : listen_fds_) ::close(fd);
}

std::string TestServer::MakeAccessKey(int64_t pcode, const std::vector<uint8_t>& key) {
  // The bytes are zero-filled to a multiple of 8 and each group of 8 becomes one hexa32 number: 35
  // bytes would grow to 40 and give five groups.
  io::DataOutputX out;
  out.WriteDecimal(pcode);
  out.WriteBlob(key);
  io::Bytes raw = out.TakeBytes();
  while (raw.size() % 8 != 0) raw.push_back(0);
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 8) {
    if (!text.empty()) text += '-';
    text += hexa32::ToString32(static_cast<int64_t>(BE(raw.data() + i, 8)));
  }
  return text;
}

std::string TestServer::AccessKey() const {
  return MakeAccessKey(options_.pcode, options_.master_key);
}

bool TestServer::WriteConf(const std::string& dir, const std::string& extra) const {
  std::ofstream f(dir + "/vondle.conf", std::ios::trunc);
  if (!f) return false;
  std::string hosts;
  for (const std::string& h : options_.hosts) hosts += (hosts.empty() ? "" : "/") + h;
  // A PHP agent (type 4) reads its keys with the "vondle." prefix; the
  // others read them bare. Both forms make one home serve every type.
  f << "accesskey=" << AccessKey() << "\n"
    << "vondle.accesskey=" << AccessKey() << "\n"
    << "vondle.server.host=" << hosts << "\n"
    << "vondle.server.port=" << port_ << "\n"
    << "cypher_level=" << options_.level << "\n"
    << "vondle.cypher_level=" << options_.level << "\n"
    << extra;
  return static_cast<bool>(f);
}

void TestServer::SetFault(FaultMode f) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = f;
}

void TestServer::DropConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) c->sock->Close();
}

void TestServer::AcceptLoop(int fd, std::string host) {
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit bounds how long an idle loop takes to notice stop_.
    const int r = ::poll(&p, 1, 20);
    if (r <= 0) continue;
    const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->sock = std::make_shared<socket::TcpConnection>(cfd);
    c->local_address = host;
    c->id = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // Tested again under mu_: Stop sets the flag before it takes the mutex, so a connection is
    // either listed in time for Stop to close it or closed here.
    if (stop_.load()) {
      c->sock->Close();
      break;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

namespace {

// Reads one whole frame; false at the end of the stream or a bad length.
// A payload announced at `refuse_at` bytes or more (when that is not
// negative) is left unread, with `*refused` set.
bool ReadOne(socket::TcpConnection& s, uint8_t head[kHead], io::Bytes& payload,
             int64_t refuse_at = -1, bool* refused = nullptr) {
  s.SetReadDeadline(socket::kNoDeadline);
  if (!s.ReadFull(std::span<uint8_t>(head, kHead)).Ok()) return false;
  const auto n = static_cast<int32_t>(BE(head + 18, 4));
  // Tested before the size limit, so a length above kMaxPayload also counts as refused while the
  // fault is on. A length with its top bit set is negative, never matches here and fails the next
  // test.
  if (refuse_at >= 0 && n >= refuse_at) {
    *refused = true;
    return false;
  }
  if (n < 0 || n > kMaxPayload) return false;
  payload.resize(static_cast<size_t>(n));
  return s.ReadFull(payload).Ok();
}

}  // namespace

// Builds head and payload in one buffer and writes it under write_mu, so a time-sync answer from
// Serve and a pack from SendPack cannot interleave. False after a cut or a failed write.
bool TestServer::WriteFrame(Conn& c, uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                            io::ByteSpan payload) {
  io::Bytes f(kHead + payload.size());
  f[0] = 0;
  f[1] = code;
  PutBE(f.data() + 2, static_cast<uint64_t>(pcode), 8);
  PutBE(f.data() + 10, static_cast<uint32_t>(oid), 4);
  PutBE(f.data() + 14, static_cast<uint32_t>(key), 4);
  PutBE(f.data() + 18, payload.size(), 4);
  if (!payload.empty()) std::memcpy(f.data() + kHead, payload.data(), payload.size());
  FaultMode fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
    // Read and cleared under one lock, so a single frame is cut. Frames sent before keyed is set
    // are spared, which lets the handshake finish.
    if (fault.kind == Fault::kCutAt && c.keyed) fault_ = FaultMode{};
  }
  std::lock_guard<std::mutex> w(c.write_mu);
  c.sock->SetWriteDeadline(socket::DeadlineAfter(std::chrono::milliseconds(5000)));
  if (fault.kind == Fault::kCutAt && c.keyed) {
    // An arg of 10 sends 10 of the 22 head bytes; an arg beyond the frame's end sends it whole
    // before the close.
    const size_t n = std::min<size_t>(static_cast<size_t>(fault.arg), f.size());
    c.sock->Write(std::span<const uint8_t>(f.data(), n));
    c.sock->Close();
    return false;
  }
  return c.sock->Write(f).Ok();
}

// Answers name requests (252) until a key reset (253 or 255) arrives and is answered. Another code
// or a failed check returns false, and undecodable text may throw; Serve closes the connection in
// both cases.
bool TestServer::ReadHandshakes(Conn& c) {
  uint8_t head[kHead];
  io::Bytes payload;
  bool auto_oname = false;
  for (;;) {
    if (!ReadOne(*c.sock, head, payload)) return false;
    const uint8_t code = head[1];
    const auto pcode = static_cast<int64_t>(BE(head + 2, 8));
    const auto oid = static_cast<int32_t>(BE(head + 10, 4));
    const auto key_field = static_cast<int32_t>(BE(head + 14, 4));
    if (code == 252) {
      auto plain = ServerDecrypt(options_.master_key, options_.level, payload);
      if (!plain) return false;
      io::DataInputX in(*plain);
      const std::string prefix = in.ReadText();
      const std::string name =
          options_.assigned_oname.empty() ? prefix + "-1" : options_.assigned_oname;
      io::DataOutputX out;
      out.WriteText(name);
      const io::Bytes enc = ServerEncrypt(options_.master_key, options_.level, out.ToByteArray());
      WriteFrame(c, 252, pcode, 0, 0, enc);
      auto_oname = true;
      continue;
    }
    if (code != 253 && code != 255) return false;
    int32_t level = 128;
    // Bits 16 to 23 hold the level divided by 8: 0x00100000 gives 16 * 8 = 128 and 0x00200000
    // gives 256. Code 255 carries no level and keeps 128.
    if (code == 253) level = key_field == 0 ? 0 : ((key_field >> 16) & 0xFF) * 8;
    auto plain = ServerDecrypt(options_.master_key, level, payload);
    if (!plain) return false;
    io::DataInputX in(*plain);
    const std::string greeting = in.ReadText();
    // AES without padding reports no error for a wrong master key, so the greeting is what reveals
    // one.
    if (greeting != ecbrule::GREETING) return false;
    Handshake hs;
    hs.connection = c.id;
    hs.code = code;
    hs.key_field = key_field;
    hs.level = level;
    hs.oname = in.ReadText();
    hs.local_address = c.local_address;
    hs.auto_oname = auto_oname;
    c.level = level;
    c.oid = oid;
    c.transfer_key = RandomInt();
    c.hide = RandomInt();
    c.session_key.resize(level > 0 ? ecbrule::KeyLength(level) : 16);
    RAND_bytes(c.session_key.data(), static_cast<int>(c.session_key.size()));
    io::DataOutputX out;
    out.WriteInt(c.transfer_key);
    out.WriteBlob(c.session_key);
    out.WriteInt(c.hide);
    out.WriteInt(0x7F000001);
    const io::Bytes enc = ServerEncrypt(options_.master_key, level, out.ToByteArray());
    FaultMode fault;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fault = fault_;
    }
    const int64_t answer_pcode =
        fault.kind == Fault::kLiePcode ? options_.pcode + 1 : options_.pcode;
    const int32_t answer_oid = fault.kind == Fault::kLieOid ? oid + 1 : oid;
    (void)pcode;
    // Written before keyed is set: a cut fault must not hit this answer, and SendPack must not
    // slip a pack in ahead of the keys the agent needs to read it.
    if (!WriteFrame(c, code, answer_pcode, answer_oid, 0, enc)) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      c.keyed = true;
      handshakes_.push_back(std::move(hs));
      cv_.notify_all();
    }
    return true;
  }
}

void TestServer::Record(Conn& c, uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                        io::Bytes payload) {
  FrameRecord r;
  r.connection = c.id;
  r.code = code;
  r.pcode = pcode;
  r.oid = oid;
  r.key = key;
  r.size = payload.size();
  // 254 & 3 is 2, so without this case a time-sync body would be decrypted and decoded as a pack.
  if (code == 254) {
    // Answered by the caller.
  } else {
    io::Bytes plain = std::move(payload);
    // The low two bits choose the coding: 1 is hidden, 2 is encrypted, and the rest is taken as it
    // stands, as is everything at level 0.
    if (c.level > 0 && (code & 3) == 1) {
      ecbrule::XorHide(plain, c.hide);
    } else if (c.level > 0 && (code & 3) == 2) {
      auto d = ServerDecrypt(c.session_key, c.level, plain);
      if (d) {
        plain = std::move(*d);
      } else {
        r.error = "not whole blocks";
      }
    }
    if (r.error.empty()) {
      try {
        pack::PackPtr p = pack::ToPack(plain);
        r.pack_type = p->GetPackType();
        r.pack_name = std::string(pack::GetPackTypeString(r.pack_type));
      } catch (const std::exception& e) {
        r.error = e.what();
      }
    }
    // Trailing zero padding of an encrypted pack does not make two packs
    // differ; strip it before comparing.
    r.plain = std::move(plain);
  }
  if (options_.print) {
    std::printf("code=%u flag=%u pack=%s size=%zu pcode=%lld oid=%d key=%08x%s%s\n", r.code,
                r.code & 3u, r.code == 254 ? "TimeSync" : r.pack_name.c_str(), r.size,
                static_cast<long long>(r.pcode), r.oid, static_cast<unsigned>(r.key),
                r.error.empty() ? "" : " error=", r.error.c_str());
    std::fflush(stdout);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (code != 254 && r.error.empty()) {
    io::Bytes unpadded = r.plain;
    while (!unpadded.empty() && unpadded.back() == 0) unpadded.pop_back();
    // insert reports false when equal bytes are already in the set. Only this stripped copy is
    // compared; r.plain keeps its padding.
    if (!seen_.insert(std::move(unpadded)).second) {
      r.duplicate = true;
      duplicates_.fetch_add(1);
    }
  }
  frames_.push_back(std::move(r));
  cv_.notify_all();
}

void TestServer::Serve(std::shared_ptr<Conn> c) {
  bool keyed = false;
  try {
    keyed = ReadHandshakes(*c);
  } catch (const std::exception& e) {
    // Bytes that do not decode (a wrong master key): refuse the agent.
    if (options_.print) std::printf("handshake refused: %s\n", e.what());
  }
  if (!keyed) {
    c->sock->Close();
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
    return;
  }
  uint8_t head[kHead];
  io::Bytes payload;
  while (!stop_.load()) {
    FaultMode fault;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // This snapshot serves the stall and refuse-size faults, which act before or during the
      // read. ReadOne can block for long, so the mode is read again afterwards for the others.
      fault = fault_;
    }
    if (fault.kind == Fault::kStall) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.arg);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared before the sleep so that later passes do not stall again. The kind is tested
        // once more because SetFault may have stored a new mode since the snapshot, and that one
        // must survive.
        if (fault_.kind == Fault::kStall) fault_ = FaultMode{};
      }
      while (std::chrono::steady_clock::now() < until && !stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    bool refused = false;
    const int64_t refuse_at = fault.kind == Fault::kRefuseSize ? fault.arg : -1;
    if (!ReadOne(*c->sock, head, payload, refuse_at, &refused)) {
      if (refused) {
        // A reset, so that the agent's write of the rest fails at once.
        refused_.fetch_add(1);
        linger l{1, 0};
        ::setsockopt(c->sock->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      }
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      fault = fault_;
      if (fault.kind == Fault::kReset) fault_ = FaultMode{};
    }
    if (fault.kind == Fault::kReset) {
      // Linger switched on with zero time makes close send a reset instead of an orderly end of
      // stream.
      linger l{1, 0};
      ::setsockopt(c->sock->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      ::shutdown(c->sock->Fd(), SHUT_RD);
      c->sock->Close();
      break;
    }
    const uint8_t code = head[1];
    const auto pcode = static_cast<int64_t>(BE(head + 2, 8));
    const auto oid = static_cast<int32_t>(BE(head + 10, 4));
    const auto key = static_cast<int32_t>(BE(head + 14, 4));
    // Copied ahead of Record, which takes the payload by move.
    io::Bytes echoed = code == 254 ? payload : io::Bytes{};
    if (options_.record) Record(*c, code, pcode, oid, key, std::move(payload));
    // Counted after Record, so whoever sees the new count also finds the frame in frames_ when
    // recording is on.
    drained_.fetch_add(1, std::memory_order_release);
    if (code == 254 && fault.kind != Fault::kNoTimeSync) {
      if (fault.kind == Fault::kDelay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.arg));
      }
      uint8_t answer[16] = {};
      // The answer is the first 8 request bytes, zero-filled if fewer came, followed by the server
      // clock plus the offset.
      std::memcpy(answer, echoed.data(), std::min<size_t>(echoed.size(), 8));
      PutBE(answer + 8, static_cast<uint64_t>(dateutil::SystemNow() + clock_offset_.load()), 8);
      if (!WriteFrame(*c, 254, pcode, oid, 0, io::ByteSpan(answer, sizeof(answer)))) break;
    }
  }
  c->sock->Close();
  // Forget the connection so its descriptor is released.
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
}

bool TestServer::SendPack(pack::Pack& p, uint8_t code, std::optional<int32_t> key_field) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Searches from the newest back, past connections that are closed or still in their handshake.
    // The shared_ptr copy keeps the chosen one alive once mu_ is released.
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
      if ((*it)->keyed && !(*it)->sock->IsClosed()) {
        c = *it;
        break;
      }
    }
  }
  if (!c) return false;
  io::DataOutputX out;
  pack::WritePack(out, p);
  io::Bytes body = out.TakeBytes();
  if (c->level > 0 && (code & 3) == 1) ecbrule::XorHide(body, c->hide);
  if (c->level > 0 && (code & 3) == 2) body = ServerEncrypt(c->session_key, c->level, body);
  return WriteFrame(*c, code, options_.pcode, c->oid, key_field.value_or(c->transfer_key), body);
}

// Takes the newest connection as it is, even before its key reset, and adds no head, so the bytes
// need not form a valid frame.
bool TestServer::SendRaw(io::ByteSpan bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conns_.empty()) c = conns_.back();
  }
  if (!c) return false;
  std::lock_guard<std::mutex> w(c->write_mu);
  return c->sock->Write(bytes).Ok();
}

int32_t TestServer::TransferKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.empty() ? 0 : conns_.back()->transfer_key;
}

std::vector<FrameRecord> TestServer::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::vector<Handshake> TestServer::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

// Frames that failed to decode are left out. With options_.record off nothing is stored and this
// stays 0, while Drained still counts.
size_t TestServer::PackCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& f : frames_) n += f.code != 254 && f.error.empty() ? 1 : 0;
  return n;
}

size_t TestServer::TimeSyncCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& f : frames_) n += f.code == 254 ? 1 : 0;
  return n;
}

// pred runs without mu_, since PackCount and Handshakes lock it. A notify that lands between the
// test and the wait is missed, and the 10 ms limit makes up for it. The last call after the
// deadline gives even a timeout of 0 one try.
bool TestServer::WaitFor(const std::function<bool()>& pred, int64_t timeout_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return pred();
}

bool TestServer::WaitForPacks(size_t n, int64_t timeout_ms) const {
  return WaitFor([&] { return PackCount() >= n; }, timeout_ms);
}

bool TestServer::WaitForHandshakes(size_t n, int64_t timeout_ms) const {
  return WaitFor([&] { return Handshakes().size() >= n; }, timeout_ms);
}

}  // namespace vondle::testserver
