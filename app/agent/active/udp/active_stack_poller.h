// ActiveStackPoller: asks the profilers, every active_stack_second seconds
// (at least 2), for the stacks of the oldest open transactions.
//
// Each cycle, while active_stack_enabled: takes the thread id and profile
// sequence of at most active_stack_count open transactions from the oldest
// (the walk holds the tracer's lock; the sends come after it), then sends
// request 0 for each of them, in table order, to every known profiler. The
// keys are read at every cycle. A fault in a cycle is logged (KX111) and the
// next cycle follows.
//
// Thread safety: Start and Stop from any thread; Stop wakes and joins the
// thread and may be called twice. Cycle runs on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/trace/trace_context_manager.h"

namespace vondle::udp {

struct OpenTx {
  int64_t thread_id = 0;
  int64_t profile_seq = 0;
};

// The open transactions from the oldest, at most `max`.
using OpenTxWalk = std::function<std::vector<OpenTx>(size_t max)>;
// The walk over a tracer's open-transaction table (under its ctxLock).
OpenTxWalk WalkOf(const trace::TraceContextManager& tracer);

// Sends one request (SendSession of the requests).
using RequestSend = std::function<void(int32_t id, int64_t request, std::span<const int64_t>)>;

class ActiveStackPoller final {
 public:
  ActiveStackPoller(agentconfig::ConfigSource& config, OpenTxWalk walk, RequestSend send);
  ~ActiveStackPoller();
  ActiveStackPoller(const ActiveStackPoller&) = delete;
  ActiveStackPoller& operator=(const ActiveStackPoller&) = delete;

  // Starts the thread; later calls return at once.
  void Start();
  void Stop();
  // One cycle without the wait; the number of requests sent.
  size_t Cycle();
  // The wait before a cycle: the larger of 2 and active_stack_second, in ms.
  static int64_t WaitMs(const agentconfig::Config& cfg) noexcept;

 private:
  void Loop(std::stop_token stop);

  agentconfig::ConfigSource& config_;
  const OpenTxWalk walk_;
  const RequestSend send_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;  // guarded by mu_
  std::jthread thread_;   // guarded by mu_; last
};

// Hands the poller of the process its walk (boot, before the first
// GetActiveStackDump); without one the poller asks for nothing.
void SetActiveStackWalk(OpenTxWalk walk);
// Starts the process's poller on the first call; returns at once.
void GetActiveStackDump();

}  // namespace vondle::udp
