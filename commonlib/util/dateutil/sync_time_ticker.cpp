#include "commonlib/util/dateutil/sync_time_ticker.h"

namespace vondle::dateutil {

SyncTimeTicker::SyncTimeTicker(SyncTimeTickerOptions options) : options_(std::move(options)) {
  const int64_t now = ReadWall();
  last_sync_.store(now, std::memory_order_relaxed);
  Publish(now);
  thread_ = std::thread([this] { Run(); });
}

SyncTimeTicker::~SyncTimeTicker() { Shutdown(); }

void SyncTimeTicker::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

int64_t SyncTimeTicker::ReadWall() const {
  return options_.wall_clock ? options_.wall_clock() : ReadSystemClock();
}

void SyncTimeTicker::Publish(int64_t ms) noexcept {
  millis_.store(ms, std::memory_order_relaxed);
  if (options_.target != nullptr) options_.target->store(ms, std::memory_order_relaxed);
}

void SyncTimeTicker::Run() {
  using std::chrono::steady_clock;
  const auto period = options_.period > std::chrono::nanoseconds::zero()
                          ? options_.period
                          : std::chrono::nanoseconds(std::chrono::milliseconds(1));
  // The wall time of the last reading and the steady time it was taken at:
  // a tick's time is the one plus the steady time elapsed since the other.
  int64_t base_wall = last_sync_.load(std::memory_order_relaxed);
  auto base_steady = steady_clock::now();
  auto next = base_steady + period;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    const auto fired = steady_clock::now();
    // Ticks that fell due while we were not running are dropped.
    next += period;
    if (next <= fired) next = fired + period;
    lock.unlock();
    int64_t tick =
        base_wall +
        std::chrono::duration_cast<std::chrono::milliseconds>(fired - base_steady).count();
    if (tick - last_sync_.load(std::memory_order_relaxed) > options_.resync_millis) {
      tick = ReadWall();
      base_wall = tick;
      base_steady = steady_clock::now();
      last_sync_.store(tick, std::memory_order_relaxed);
    }
    Publish(tick);
    ticks_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace vondle::dateutil
