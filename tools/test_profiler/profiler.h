// The test profiler: plays the in-process profilers against the agent's
// profiler channel on one machine.
//
// It sends datagrams of items (a start, steps and an end per transaction,
// whole transactions, relayed tag counts) at a chosen pack version, at a
// bounded rate and count, over UDP to 127.0.0.1 (a fixed port or the one the
// agent's port file names) or to the agent's Unix-datagram socket, from an
// address of its own. It answers the agent's text requests ("id,request,
// extras ") from the same socket with reply items of types 30, 40, 41 and
// 42, and prints once per second what it sent and received.
//
// Thread safety: a Profiler is used by one thread; Stop may be called from
// any thread (a signal handler included).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::testprofiler {

using Bytes = std::vector<uint8_t>;

struct ProfilerOptions {
  uint16_t port = 0;        // UDP port of the agent on 127.0.0.1
  std::string port_file;    // or: read "net_udp_port=<n>" from this file
  std::string unix_path;    // or: the agent's Unix-datagram socket
  std::string bind;         // own address: UDP port number or Unix socket path ("" any)
  int32_t version = 50100;  // pack version of every item
  double rate = 10;         // transactions per second (0: as fast as possible)
  uint64_t count = 0;       // transactions in all (0: no bound)
  int64_t duration_ms = 0;  // run time (0: until Stop or count)
  int steps = 2;            // steps per transaction
  int whole_every = 5;      // every n-th transaction as one whole item (0: never)
  int tag_every = 10;       // a relayed tag count after every n-th transaction (0: never)
  int64_t txid_base = 0;    // first transaction id (0: from the process id)
  bool quiet = false;       // no per-second lines
  int64_t linger_ms = 0;    // keeps answering this long after the last transaction
};

struct ProfilerStats {
  uint64_t transactions = 0;
  uint64_t items = 0;
  uint64_t datagrams = 0;
  uint64_t tag_counts = 0;
  uint64_t send_errors = 0;
  uint64_t answers = 0;
  std::map<int32_t, uint64_t> requests;  // by request id
};

// One transaction as one datagram: start, `steps` steps (SQL, method in
// turn) and the end, each item written by its pack's own writer.
Bytes TransactionDatagram(int64_t txid, int32_t version, int steps);
// A whole transaction (start and end in one pack).
Bytes WholeTransactionItem(int64_t txid, int32_t version);
// A relayed tag count (category "test_profiler", field "count" = n).
Bytes TagCountItem(int64_t n, int32_t version);

struct Request {
  int32_t id = 0;
  int64_t number = 0;
  std::vector<int64_t> extras;
};
// Parses "id,number,e1 e2 " (nullopt for anything else).
std::optional<Request> ParseRequest(std::string_view text);
// The reply item to a request: 0 -> 40, 26 -> 30 (detail), 101 -> 30
// (modules), 40 -> 41, 41 -> 42; empty for an id without an answer.
Bytes AnswerTo(const Request& r, int32_t version);

// The port in a port file ("net_udp_port=<n>"); 0 when unreadable.
uint16_t ReadPortFile(const std::string& path);

class Profiler {
 public:
  explicit Profiler(ProfilerOptions o) : o_(std::move(o)) {}
  // Opens the socket; false with `error` set on failure.
  bool Open(std::string* error);
  // Runs until the count, the duration or Stop; returns the totals.
  ProfilerStats Run();
  void Stop() noexcept { stop_.store(true); }
  // The socket's own address text.
  std::string LocalAddress() const;

 private:
  bool SendDatagram(const Bytes& d);
  void ServeRequests(ProfilerStats& s);
  void PrintSecond(const ProfilerStats& s, double seconds) const;

  const ProfilerOptions o_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  bool unix_ = false;
  std::string bound_path_;
};

}  // namespace vondle::testprofiler
