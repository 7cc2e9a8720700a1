/*
 * Builds datagrams of framed items, sends them to the agent at a set pace and answers the text
 * requests that come back. Open must succeed before Run, which does all the sending, receiving and
 * printing in one loop on the calling thread and closes the socket at the end, so a Profiler runs
 * once. One socket serves both directions, which lets the agent reply to the address a datagram
 * came from. The counters live in a ProfilerStats that Run owns and passes to its helpers; stop_
 * is the one field meant to be set from outside the loop.
 */
#include "tools/test_profiler/profiler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"

namespace vondle::testprofiler {
namespace {

// Most significant byte first: 50100 becomes 00 00 C3 B4.
void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Frames one item as a type byte, a four-byte version, a four-byte body length and the body. The
// length tells a reader where the next item starts, so items can simply follow each other in one
// datagram.
void AppendItem(Bytes& out, uint8_t type, int32_t version, const Bytes& body) {
  out.push_back(type);
  PutBe32(out, static_cast<uint32_t>(version));
  PutBe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Wall-clock time, for the time stamps inside packs. Pacing and time limits use steady_clock
// instead, so a clock change does not disturb them.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills the fields that the transaction packs share. ThreadId comes from the low eight bits of the
// transaction id, so it stays the same for all packs of a transaction: txid 300 gives 1044.
void FillHead(udp::AbstractPack& p, int64_t txid, int32_t elapsed) {
  p.Txid = txid;
  p.Time = NowMs();
  p.Elapsed = elapsed;
  p.Pid = static_cast<int32_t>(::getpid());
  p.ThreadId = 1000 + (txid & 0xFF);
}

// Takes the body from the pack's own writer. The builders set the version on the pack before
// calling this and give AppendItem the same one, so header and body agree.
Bytes Body(udp::UdpPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.TakeBytes();
}

// Writes the texts one after another with no count in front, so a reader has to know how many
// texts the item type carries.
Bytes Texts(std::initializer_list<std::string_view> texts) {
  io::DataOutputX out;
  for (std::string_view t : texts) out.WriteTextShortLength(t);
  return out.TakeBytes();
}

// True only when the number fills the whole text. from_chars takes no leading blank or plus sign,
// and empty or overflowing text fails. After a failure v may already hold the leading digits, so
// callers must not use it.
template <class T>
bool ParseNum(std::string_view s, T& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Bytes TransactionDatagram(int64_t txid, int32_t version, int steps) {
  Bytes d;
  udp::UdpTxStartPack start;
  start.SetVersion(version);
  FillHead(start, txid, 0);
  start.Host = "127.0.0.1";
  // Spreads transactions over seven addresses: txid 15 gives "/test/1".
  start.Uri = "/test/" + std::to_string(txid % 7);
  start.HttpMethod = "GET";
  AppendItem(d, udp::TX_START, version, Body(start));
  // Even steps are SQL and odd ones methods, so 3 steps give SQL, method, SQL and, with start and
  // end, five items.
  for (int i = 0; i < steps; ++i) {
    if (i % 2 == 0) {
      udp::UdpTxSqlPack sql;
      sql.SetVersion(version);
      FillHead(sql, txid, 3);
      sql.Dbc = "jdbc:test://127.0.0.1/db";
      sql.Sql = "select * from t where id = " + std::to_string(i);
      AppendItem(d, udp::TX_SQL, version, Body(sql));
    } else {
      udp::UdpTxMethodPack m;
      m.SetVersion(version);
      FillHead(m, txid, 1);
      AppendItem(d, udp::TX_METHOD, version, Body(m));
    }
  }
  udp::UdpTxEndPack end;
  end.SetVersion(version);
  FillHead(end, txid, 12);
  // The end repeats the start's host and address, so both items describe the same transaction.
  end.Host = start.Host;
  end.Uri = start.Uri;
  AppendItem(d, udp::TX_END, version, Body(end));
  return d;
}

Bytes WholeTransactionItem(int64_t txid, int32_t version) {
  udp::UdpTxStartEndPack p;
  p.SetVersion(version);
  FillHead(p, txid, 5);
  p.Host = "127.0.0.1";
  p.Uri = "/whole";
  Bytes d;
  AppendItem(d, udp::TX_START_END, version, Body(p));
  return d;
}

Bytes TagCountItem(int64_t n, int32_t version) {
  pack::TagCountPack tag;
  tag.Time = NowMs();
  tag.Category = "test_profiler";
  tag.PutTag("source", "vondle_test_profiler");
  tag.PutLong("count", n);
  Bytes d;
  // The body is a complete pack serialised by ToBytesPack rather than one of the udp packs, so the
  // version appears only in the item header here.
  AppendItem(d, udp::RELAY_PACK, version, pack::ToBytesPack(tag));
  return d;
}

// "26,7,1 2 " gives id 26, number 7 and extras 1 and 2; "101,5," is valid with no extras. The
// second comma is required even then.
std::optional<Request> ParseRequest(std::string_view text) {
  Request r;
  const size_t c1 = text.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = text.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  if (!ParseNum(text.substr(0, c1), r.id) || !ParseNum(text.substr(c1 + 1, c2 - c1 - 1), r.number))
    return std::nullopt;
  std::string_view rest = text.substr(c2 + 1);
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;  // extras end with a blank
    int64_t v = 0;
    // Two blanks in a row leave an empty number, which fails and rejects the whole request.
    if (!ParseNum(rest.substr(0, sp), v)) return std::nullopt;
    r.extras.push_back(v);
    rest.remove_prefix(sp + 1);
  }
  return r;
}

// An empty result means that no reply is sent; ServeRequests checks for it.
Bytes AnswerTo(const Request& r, int32_t version) {
  Bytes d;
  const std::string pid = std::to_string(::getpid());
  switch (r.id) {
    case 0: {
      // Both extras go into the text, so a request with fewer gets no answer. "0,1,77 9 " yields
      // "0, 9, at test.Handler.serve(77)" and a second line.
      if (r.extras.size() < 2) return d;
      const std::string text = "0, " + std::to_string(r.extras[1]) + ", at test.Handler.serve(" +
                               std::to_string(r.extras[0]) + ")\nat test.Main.run()";
      AppendItem(d, 40, version, Texts({text}));
      return d;
    }
    case 26: {
      // Unlike request 0, this one is answered even without the second extra, with 0 in its place.
      const int64_t profile = r.extras.size() >= 2 ? r.extras[1] : 0;
      const std::string data = "0, " + std::to_string(profile) + ", at test.Detail.show()";
      AppendItem(d, 30, version, Texts({"26", std::to_string(r.number), data}));
      return d;
    }
    case 101:
      AppendItem(d, 30, version,
                 Texts({"101", std::to_string(r.number), "test-runtime 1.0.0, test-web 2.3.1"}));
      return d;
    case 40:
      AppendItem(d, 41, version, Texts({"3,0,1,0,0|LLM:2|123:4:1:0:0"}));
      return d;
    case 41:
      AppendItem(d, 42, version,
                 Texts({pid + "|jdbc:test://127.0.0.1/db?user=u&password=secret|2|3"}));
      return d;
    default:
      return d;
  }
}

// Returns the first usable port. A line with a bad or out-of-range number is passed over and the
// search goes on. Trailing blanks and carriage returns are dropped, so a file with Windows line
// ends works too.
uint16_t ReadPortFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "net_udp_port=";
    if (line.rfind(key, 0) != 0) continue;
    uint32_t v = 0;
    std::string_view num(line);
    num.remove_prefix(key.size());
    while (!num.empty() && (num.back() == '\r' || num.back() == ' ')) num.remove_suffix(1);
    if (ParseNum(num, v) && v > 0 && v < 65536) return static_cast<uint16_t>(v);
  }
  return 0;
}

// Binds the socket to an address of its own before anything is sent. In Unix mode a file already
// at that path is removed first, because bind fails on an existing name.
bool Profiler::Open(std::string* error) {
  unix_ = !o_.unix_path.empty();
  fd_ = ::socket(unix_ ? AF_UNIX : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int rc;
  if (unix_) {
    // Bound to a name of its own, so that the agent can answer.
    bound_path_ = o_.bind.empty()
                      ? "/tmp/vondle_test_profiler_" + std::to_string(::getpid()) + ".sock"
                      : o_.bind;
    ::unlink(bound_path_.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused too, which leaves room for the terminating zero that the cleared
    // structure provides.
    if (bound_path_.size() >= sizeof a.sun_path) {
      *error = "bind path too long";
      return false;
    }
    std::memcpy(a.sun_path, bound_path_.data(), bound_path_.size());
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; LocalAddress then asks the socket which one it
    // got.
    uint32_t port = 0;
    if (!o_.bind.empty() && !ParseNum(std::string_view(o_.bind), port)) {
      *error = "bind must be a port number in UDP mode";
      return false;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Valid after a successful Open and before Run closes the socket.
std::string Profiler::LocalAddress() const {
  if (unix_) return bound_path_;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// True means the kernel took the whole datagram, not that the agent read it. Without a usable port
// it returns false, which Run counts as a send error.
bool Profiler::SendDatagram(const Bytes& d) {
  ssize_t n;
  if (unix_) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, o_.unix_path.data(),
                std::min(o_.unix_path.size(), sizeof a.sun_path - 1));
    // A Unix datagram queue is short: waits for room (at most a second), as
    // a profiler's blocking send would, so that a burst is not lost.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      n = ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (n >= 0 || errno == EINTR) {
        if (n >= 0) break;
        continue;
      }
      // Only a full queue is worth waiting for. Other errors, such as no socket at that path, end
      // the attempt at once.
      if (errno != EAGAIN || std::chrono::steady_clock::now() > give_up) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  } else {
    uint16_t port = o_.port;
    // The file is read again for each send, so an agent that starts later or changes its port is
    // still found. A fixed port wins over the file.
    if (port == 0 && !o_.port_file.empty()) port = ReadPortFile(o_.port_file);
    if (port == 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    do {
      n = ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                   sizeof a);
    } while (n < 0 && errno == EINTR);
  }
  return n == static_cast<ssize_t>(d.size());
}

// Handles every request already waiting and returns without blocking, so the sending pace is kept.
void Profiler::ServeRequests(ProfilerStats& s) {
  uint8_t buf[65536];
  for (;;) {
    sockaddr_storage from{};
    // recvfrom overwrites the length with the sender's actual size, so it is set anew for each
    // datagram.
    socklen_t flen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return;  // nothing waiting (or a bounce: the agent is not there yet)
    const auto r = ParseRequest(std::string_view(reinterpret_cast<const char*>(buf), size_t(n)));
    if (!r) continue;
    // Counted before the answer is built, so ids without an answer also show up in the totals.
    ++s.requests[r->id];
    const Bytes answer = AnswerTo(*r, o_.version);
    if (answer.empty()) continue;
    // Replies to the address the request came from, not to the configured one.
    if (::sendto(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&from), flen) == static_cast<ssize_t>(answer.size())) {
      ++s.answers;
    } else {
      ++s.send_errors;
    }
  }
}

void Profiler::PrintSecond(const ProfilerStats& s, double seconds) const {
  if (o_.quiet) return;
  std::string req;
  for (const auto& [id, c] : s.requests) {
    // Each entry starts with a blank and ids come in ascending order, for example " 0=2 26=1".
    req += ' ' + std::to_string(id) + '=' + std::to_string(c);
  }
  std::printf(
      "[test_profiler] %.0fs sent transactions=%llu items=%llu datagrams=%llu tag_counts=%llu "
      "errors=%llu received requests:%s answers=%llu\n",
      seconds, static_cast<unsigned long long>(s.transactions),
      static_cast<unsigned long long>(s.items), static_cast<unsigned long long>(s.datagrams),
      static_cast<unsigned long long>(s.tag_counts), static_cast<unsigned long long>(s.send_errors),
      req.empty() ? " none" : req.c_str(), static_cast<unsigned long long>(s.answers));
  std::fflush(stdout);
}

ProfilerStats Profiler::Run() {
  ProfilerStats s;
  using clock = std::chrono::steady_clock;
  const auto begin = clock::now();
  auto next_print = begin + std::chrono::seconds(1);
  // The process id in the upper half keeps the ids of profilers running side by side apart.
  // Process 5 starts at 21474836481.
  const int64_t base =
      o_.txid_base != 0 ? o_.txid_base : (static_cast<int64_t>(::getpid()) << 32) + 1;
  const auto gap =
      o_.rate > 0 ? std::chrono::duration<double>(1.0 / o_.rate) : std::chrono::duration<double>(0);
  auto next_send = begin;
  // Set when the count is reached; the linger time runs from there while requests are still
  // answered.
  std::optional<clock::time_point> done_at;
  while (!stop_.load()) {
    const auto now = clock::now();
    // The duration ends the run even if transactions or linger time remain.
    if (o_.duration_ms > 0 && now - begin >= std::chrono::milliseconds(o_.duration_ms)) break;
    const bool more = o_.count == 0 || s.transactions < o_.count;
    if (!more) {
      if (!done_at) done_at = now;
      if (now - *done_at >= std::chrono::milliseconds(o_.linger_ms)) break;
    }
    if (more && now >= next_send) {
      const int64_t txid = base + static_cast<int64_t>(s.transactions);
      // Counts from 1, so with whole_every 5 the transactions 5, 10 and 15 are whole ones.
      const uint64_t k = s.transactions + 1;
      const bool whole = o_.whole_every > 0 && k % static_cast<uint64_t>(o_.whole_every) == 0;
      const Bytes d = whole ? WholeTransactionItem(txid, o_.version)
                            : TransactionDatagram(txid, o_.version, o_.steps);
      if (SendDatagram(d)) {
        ++s.datagrams;
        s.items += whole ? 1 : static_cast<uint64_t>(o_.steps + 2);
      } else {
        ++s.send_errors;
      }
      // Grows after a failed send as well, so a bounded run ends, and ids move on, even when no
      // agent is listening.
      ++s.transactions;
      if (o_.tag_every > 0 && k % static_cast<uint64_t>(o_.tag_every) == 0) {
        if (SendDatagram(TagCountItem(static_cast<int64_t>(k), o_.version))) {
          ++s.tag_counts;
          ++s.datagrams;
          ++s.items;
        } else {
          ++s.send_errors;
        }
      }
      // Adding to the planned time rather than to now keeps the average rate when a pass runs
      // late. The next line drops a backlog of more than a second, so a long stall is not followed
      // by an equally long burst.
      next_send += std::chrono::duration_cast<clock::duration>(gap);
      if (o_.rate > 0 && next_send < now - std::chrono::seconds(1)) next_send = now;
    }
    ServeRequests(s);
    if (now >= next_print) {
      PrintSecond(s, std::chrono::duration<double>(now - begin).count());
      next_print += std::chrono::seconds(1);
    }
    // Waits for a request or the next send, whichever comes first.
    int wait_ms = 50;
    if (more && o_.rate > 0) {
      const auto until =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_send - clock::now());
      // An overdue send gives a negative time, raised to 0. The cap of 50 ms keeps stop, duration
      // and the printed line from waiting for a distant send.
      wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, 50));
    } else if (more) {
      // With no rate limit the loop only checks the socket and sends again at once.
      wait_ms = 0;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
  // Picks up requests that arrived during the last wait, so the final line includes them.
  ServeRequests(s);
  PrintSecond(s, std::chrono::duration<double>(clock::now() - begin).count());
  // Closing a Unix socket leaves its file behind, so it is removed here.
  if (unix_) ::unlink(bound_path_.c_str());
  ::close(fd_);
  fd_ = -1;
  return s;
}

}  // namespace vondle::testprofiler
