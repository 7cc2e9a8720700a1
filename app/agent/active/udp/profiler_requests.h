// Requests to the profilers: short texts sent from the agent's listening
// socket to every profiler address the listener has heard from, and the
// two queries the counter tasks make.
//
// A request is "<id>,<number>," followed by each extra number and a blank
// ("0,0,1234 5678 ", "40,0,"). The profilers answer with reply items that
// the dispatcher handles; nothing here waits for them.
//
// Sends never block: a profiler that does not read is a failed write
// (KX631, KX881) and the next address is tried; a Unix profiler that is
// gone is forgotten by its listener.
//
// Thread safety: every member from any thread (the poller, the counter
// thread and the control loop call at once); the address lists are
// snapshots that no later change touches.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "app/extension/extension.h"
#include "app/extension/udp_session.h"
#include "app/extension/unix_session.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::udp {

// Request ids.
inline constexpr int32_t kRequestActiveStack = 0;
inline constexpr int32_t kRequestTxDetail = 26;
inline constexpr int32_t kRequestActiveStats = 40;
inline constexpr int32_t kRequestDbConnPool = 41;
inline constexpr int32_t kRequestModules = 101;

std::string RequestText(int32_t id, int64_t request, std::span<const int64_t> extras);

// The listeners the requests go out on.
struct RequestPeers {
  // Unix-datagram mode (fixed when the channel started).
  std::function<bool()> unix_mode;
  // The UDP listener; null while it has not been made, unless `make`.
  std::function<extension::UdpSession*(bool make)> udp;
  // The Unix-datagram listener; null while it has not been made.
  std::function<extension::UnixSession*()> unix;
  // Where the active-statistics answers arrive.
  queue::Channel<extension::ActiveStats>* active_stats = nullptr;
};

// The process's listeners (extension::GetUdpSession and the rest).
RequestPeers ProcessRequestPeers();

class ProfilerRequests {
 public:
  explicit ProfilerRequests(RequestPeers peers) : peers_(std::move(peers)) {}

  // Over the Unix-datagram listener in that mode, else over UDP. Returns
  // how many profilers the request reached (this and the two below).
  int SendSession(int32_t id, int64_t request, std::span<const int64_t> extras);
  int SendUdpSession(int32_t id, int64_t request, std::span<const int64_t> extras);
  int SendUnixSession(int32_t id, int64_t request, std::span<const int64_t> extras);

  // Request 40 when a profiler is known: the number of known profilers and
  // the channel the answers arrive on; (n <= 0, null) when none is known.
  std::pair<int32_t, queue::Channel<extension::ActiveStats>*> QueryActiveStats();
  // Request 41 when a profiler is known.
  void QueryDbConnPool();

 private:
  int32_t KnownProfilers();
  int SendQuery(int32_t id);

  const RequestPeers peers_;
};

// The process's requests over ProcessRequestPeers (never destroyed).
ProfilerRequests& GetInstanceProfilerRequests();

// The back channel of the control handler (server commands 26 and 101) and
// of the counter tasks, on the process's instance.
int SendSession(int32_t id, int64_t request, std::span<const int64_t> extras = {});
int SendUdpSession(int32_t id, int64_t request, std::span<const int64_t> extras = {});
int SendUnixSession(int32_t id, int64_t request, std::span<const int64_t> extras = {});
std::pair<int32_t, queue::Channel<extension::ActiveStats>*> QueryActiveStats();
void QueryDbConnPool();

}  // namespace vondle::udp
