// The receiver: one thread that reads the frames the collection server
// sends on the session. Time-sync answers (code 254) set the agent clock's
// server-time delta at every level. Above level 0 it takes exactly codes 1
// (unhidden) and 2 (decrypted) whose key field is the session's transfer
// key, and drops every other code; at level 0 it takes every other code as
// a plain pack. Decoded packs go to RecvBuffer, a bounded channel of 100
// packs in front of the control loop; a full channel holds the receiver
// back.
//
// Thread safety: the receiver is the only reader of the session's
// connection after the handshakes. Stop wakes and joins it (idempotent):
// it closes RecvBuffer only when the receiver owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/net/tcp_session.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::net {

inline constexpr size_t kRecvBufferSize = 100;
using RecvChannel = queue::Channel<pack::PackPtr>;

// What one frame became.
enum class Received : uint8_t {
  kNothing,      // an empty result
  kTimeSync,     // a time-sync answer that set the delta
  kTimeIgnored,  // a time-sync answer that was ignored
  kDropped,      // a code, key or cipher that does not deliver
  kPack,         // a pack, handed to the channel
  kFault,        // a payload that is not a pack
};

struct ReceiverOptions {
  TcpSession* session = nullptr;
  RecvChannel* buffer = nullptr;
  // The local clock of the round trip; nullptr: the agent clock.
  const dateutil::Clock* clock = nullptr;
  // Installs a server-time delta; empty: dateutil::SetServerTime.
  std::function<void(int64_t delta)> set_delta;
  bool start = true;
};

class Receiver final {
 public:
  explicit Receiver(ReceiverOptions options);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // One frame's handling, after the read (tests drive it).
  Received Handle(TcpReturn r, std::stop_token stop = {});
  void Stop();

 private:
  void Loop(std::stop_token stop);
  ReceiverOptions options_;
  const dateutil::Clock* clock_;
  std::jthread thread_;  // last
};

// The process channel of received packs (made by InitReceiver).
RecvChannel& RecvBuffer();
// Makes RecvBuffer and starts the process receiver, once; never waits for
// the senders' package lock or for a connection.
void InitReceiver();

}  // namespace vondle::net
