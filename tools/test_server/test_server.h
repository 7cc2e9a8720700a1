// The test collection server: a loopback peer of the agent's server link,
// written apart from the agent's own frame, handshake and access-key code
// (it shares only the pack codec and the cipher's block rule), so that a
// fault in the agent is not mirrored here.
//
// It listens on one or more loopback addresses (127.0.0.x) on one port,
// completes the automatic object-name exchange and the key reset at every
// level, answers time-sync requests with its clock plus a settable offset,
// decodes every frame by its code and every pack inside it, and records
// them for assertions. It can push frames to the agent (control requests,
// raw bytes) and misbehave on purpose (fault modes).
//
// Thread safety: every public member may be called from any thread; one
// thread accepts on each address and one serves each connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "platform/socket/tcp_connection.h"

namespace vondle::testserver {

struct ServerOptions {
  int64_t pcode = 4242;
  std::vector<uint8_t> master_key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01,
                                     0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89,
                                     0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF1, 0x02};
  // The level the automatic-name request is read at (the key reset tells
  // its own level).
  int32_t level = 128;
  // 127.0.0.x addresses to listen on, all on one port.
  std::vector<std::string> hosts = {"127.0.0.1"};
  uint16_t port = 0;  // 0: the system picks (for the first address)
  // The name the automatic-name answer assigns; empty: the prefix + "-1".
  std::string assigned_oname;
  // One line per frame on standard output.
  bool print = false;
  // Decode and keep every frame; false: only count them (a drain for
  // benchmarks).
  bool record = true;
};

enum class Fault : uint8_t {
  kNone,
  kCutAt,       // the next frame sent is cut after `arg` bytes, then the connection closes
  kStall,       // after the handshakes, stop reading for `arg` ms
  kDelay,       // delay each time-sync answer by `arg` ms
  kReset,       // reset the connection at the next frame received
  kLiePcode,    // the key-reset answer names another project code
  kLieOid,      // the key-reset answer names another object id
  kNoTimeSync,  // never answer time-sync requests
  // Every frame announcing a payload of `arg` bytes or more resets its
  // connection before the payload is read, on every connection until the
  // fault is cleared: a pack the server always refuses.
  kRefuseSize,
};

struct FaultMode {
  Fault kind = Fault::kNone;
  int64_t arg = 0;
};

// One frame the server received after the handshakes.
struct FrameRecord {
  int connection = 0;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t key = 0;
  size_t size = 0;        // payload bytes on the wire
  int16_t pack_type = 0;  // 0 for a time-sync request or a frame that is not a pack
  std::string pack_name;
  std::string error;       // why the frame did not decode
  io::Bytes plain;         // the pack's bytes after unhiding or decrypting
  bool duplicate = false;  // the same pack bytes arrived before
};

// One completed key reset.
struct Handshake {
  int connection = 0;
  uint8_t code = 0;  // 253 or 255
  int32_t key_field = 0;
  int32_t level = 0;
  std::string oname;
  std::string local_address;  // the address the agent connected to
  bool auto_oname = false;    // an automatic-name request preceded it
};

class TestServer final {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const noexcept { return port_; }
  // The access key of the server's project code and master key.
  std::string AccessKey() const;
  static std::string MakeAccessKey(int64_t pcode, const std::vector<uint8_t>& key);
  // Writes `dir`/vondle.conf pointing an agent at this server, with the
  // extra lines appended. False when the file cannot be written.
  bool WriteConf(const std::string& dir, const std::string& extra = "") const;

  void SetFault(FaultMode f);
  void SetClockOffset(int64_t ms) noexcept { clock_offset_.store(ms); }
  // Closes every open connection (the agent sees an end of stream).
  void DropConnections();
  // Stops listening on one address (its connection attempts are refused).
  void Stop();

  // Sends a pack to the newest connection: `code` 0 plain, 1 hidden, 2
  // encrypted with that connection's session keys; `key_field` as given,
  // or the connection's transfer key when unset. False when there is no
  // connection or the write fails.
  bool SendPack(pack::Pack& p, uint8_t code, std::optional<int32_t> key_field = std::nullopt);
  // Raw bytes to the newest connection.
  bool SendRaw(io::ByteSpan bytes);
  // The newest connection's transfer key and session key and hide value.
  int32_t TransferKey() const;

  std::vector<FrameRecord> Frames() const;
  std::vector<Handshake> Handshakes() const;
  size_t PackCount() const;
  size_t TimeSyncCount() const;
  int Connections() const noexcept { return connections_.load(); }
  int64_t Duplicates() const noexcept { return duplicates_.load(); }
  // Frames received after the handshakes (time-sync requests included).
  uint64_t Drained() const noexcept { return drained_.load(); }
  // Frames refused by kRefuseSize.
  int64_t Refused() const noexcept { return refused_.load(); }
  // Waits up to `timeout_ms` until `pred` holds over the server's state.
  bool WaitFor(const std::function<bool()>& pred, int64_t timeout_ms) const;
  bool WaitForPacks(size_t n, int64_t timeout_ms) const;
  bool WaitForHandshakes(size_t n, int64_t timeout_ms) const;

 private:
  struct Conn;
  void AcceptLoop(int fd, std::string host);
  void Serve(std::shared_ptr<Conn> c);
  bool ReadHandshakes(Conn& c);
  void Record(Conn& c, uint8_t code, int64_t pcode, int32_t oid, int32_t key, io::Bytes payload);
  bool WriteFrame(Conn& c, uint8_t code, int64_t pcode, int32_t oid, int32_t key,
                  io::ByteSpan payload);

  ServerOptions options_;
  uint16_t port_ = 0;
  std::vector<int> listen_fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> clock_offset_{0};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> duplicates_{0};
  std::atomic<uint64_t> drained_{0};
  std::atomic<int64_t> refused_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FaultMode fault_;                           // guarded by mu_
  std::vector<FrameRecord> frames_;           // guarded by mu_
  std::vector<Handshake> handshakes_;         // guarded by mu_
  std::set<io::Bytes> seen_;                  // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_; joined by Stop
};

// AES of the test server: each 16-byte block on its own, the key fitted to
// the level. Exposed for tests that build frames by hand.
io::Bytes ServerEncrypt(io::ByteSpan key, int32_t level, io::ByteSpan data);
// An empty result when the data is not whole blocks.
std::optional<io::Bytes> ServerDecrypt(io::ByteSpan key, int32_t level, io::ByteSpan data);

}  // namespace vondle::testserver
