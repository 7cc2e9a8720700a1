/*
 * Runs a background thread that waits, lists open transactions through a walk function and sends
 * one stack request for each. The walk and the send are injected, so Cycle knows neither the
 * tracer nor the sockets. For the process's poller, the walk must be set before it can find
 * anything, and it is looked up again at each cycle.
 */
#include "app/agent/active/udp/active_stack_poller.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/agent/active/udp/profiler_requests.h"
#include "app/util/logutil/logutil.h"

namespace vondle::udp {

OpenTxWalk WalkOf(const trace::TraceContextManager& tracer) {
  // The returned function keeps a reference, so the tracer must outlive it.
  return [&tracer](size_t max) {
    std::vector<OpenTx> out;
    // Capped so that a huge configured count does not reserve memory for transactions that may not
    // exist.
    out.reserve(std::min<size_t>(max, 256));
    tracer.ForEachOpen([&](const trace::TraceContext& ctx) {
      // The callback cannot end the walk; entries past the limit are visited but not taken.
      if (out.size() < max) out.push_back({ctx.ThreadId, ctx.ProfileSeq});
    });
    return out;
  };
}

ActiveStackPoller::ActiveStackPoller(agentconfig::ConfigSource& config, OpenTxWalk walk,
                                     RequestSend send)
    : config_(config), walk_(std::move(walk)), send_(std::move(send)) {}

ActiveStackPoller::~ActiveStackPoller() { Stop(); }

void ActiveStackPoller::Start() {
  std::lock_guard<std::mutex> guard(mu_);
  if (started_) return;
  // Never reset, so Start after Stop does not bring the thread back.
  started_ = true;
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void ActiveStackPoller::Stop() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Taken out under the lock but joined outside it: Loop needs mu_ to leave its wait, so joining
    // with it held would deadlock. A second Stop finds an empty thread.
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();  // wakes the wait (it watches the stop token)
    t.join();
  }
}

int64_t ActiveStackPoller::WaitMs(const agentconfig::Config& cfg) noexcept {
  // Settings of 0 or 1 give 2000 ms, 5 gives 5000.
  return std::max<int64_t>(2, cfg.ActiveStackSecond) * 1000;
}

size_t ActiveStackPoller::Cycle() {
  const auto cfg = config_.Get();
  if (!cfg->ActiveStackEnabled || !walk_ || !send_) return 0;
  const size_t max = cfg->ActiveStackCount > 0 ? static_cast<size_t>(cfg->ActiveStackCount) : 0;
  if (max == 0) return 0;
  const std::vector<OpenTx> open = walk_(max);
  size_t sent = 0;
  for (const OpenTx& tx : open) {
    // Holds the limit even if the injected walk returns more than it was asked for.
    if (sent == max) break;
    // The order is part of the request: thread 12 with sequence 345 is sent as "0,0,12 345 ".
    const int64_t extras[2] = {tx.thread_id, tx.profile_seq};
    send_(kRequestActiveStack, 0, extras);
    ++sent;
  }
  return sent;
}

void ActiveStackPoller::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int64_t wait = WaitMs(*config_.Get());
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate is always false, so a spurious wake does not cut the wait short; only the
      // timeout or a stop request ends it.
      cv_.wait_for(lock, stop, std::chrono::milliseconds(wait), [] { return false; });
    }
    if (stop.stop_requested()) return;
    // An exception leaving the thread function would terminate the process.
    try {
      Cycle();
    } catch (const std::exception& e) {
      logutil::Println("KX111", "MeerActiveStackDump Recover ", e.what());
    } catch (...) {
      logutil::Println("KX111", "MeerActiveStackDump Recover ", "unknown fault");
    }
  }
}

namespace {
std::mutex g_walk_mu;
OpenTxWalk* g_walk = new OpenTxWalk();  // guarded by g_walk_mu; never destroyed
}  // namespace

void SetActiveStackWalk(OpenTxWalk walk) {
  std::lock_guard<std::mutex> guard(g_walk_mu);
  *g_walk = std::move(walk);
}

void GetActiveStackDump() {
  static ActiveStackPoller* const poller = [] {
    auto* p = new ActiveStackPoller(
        agentconfig::GetConfigSource(),
        [](size_t max) {
          OpenTxWalk walk;
          {
            std::lock_guard<std::mutex> guard(g_walk_mu);
            // Copied so that the walk itself runs without g_walk_mu and a later SetActiveStackWalk
            // is not held up by it.
            walk = *g_walk;
          }
          return walk ? walk(max) : std::vector<OpenTx>{};
        },
        [](int32_t id, int64_t request, std::span<const int64_t> extras) {
          SendSession(id, request, extras);
        });
    p->Start();
    return p;
  }();
  (void)poller;
}

}  // namespace vondle::udp
