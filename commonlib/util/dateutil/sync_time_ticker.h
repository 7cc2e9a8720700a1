// The cached clock: a thread that keeps the wall clock in an atomic word.
//
// Every period (1 ms) the thread stores the time of the tick in epoch
// milliseconds, derived from the last wall-clock reading plus the steady
// time elapsed since, so the cached value never steps back between
// readings. When the tick time is more than `resync_millis` (5000) past the
// last reading, the wall clock is read again and stored as it is, so a
// changed system clock shows within seconds. Ticks missed while the thread
// was not scheduled are dropped, not caught up.
//
// Thread safety: Millis() and LastSyncTime() may be called from any thread.
// Shutdown() may be called from any thread but the ticker's own, any number
// of times; the destructor calls it. The process-wide instance behind
// SystemNow() is owned by StartSyncTime(); tests build their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::dateutil {

struct SyncTimeTickerOptions {
  std::chrono::nanoseconds period = std::chrono::milliseconds(1);
  int64_t resync_millis = TIME_SYNC_INTERVAL;
  // Epoch milliseconds of the wall clock; the system clock when empty.
  std::function<int64_t()> wall_clock;
  // Where the cached value is published besides the ticker's own word (the
  // process-wide clock points it at the word SystemNow() reads); may be null.
  std::atomic<int64_t>* target = nullptr;
};

class SyncTimeTicker final {
 public:
  explicit SyncTimeTicker(SyncTimeTickerOptions options = {});
  ~SyncTimeTicker();

  SyncTimeTicker(const SyncTimeTicker&) = delete;
  SyncTimeTicker& operator=(const SyncTimeTicker&) = delete;

  // The cached clock (SyncTimeMillis).
  int64_t Millis() const noexcept { return millis_.load(std::memory_order_relaxed); }
  // When the wall clock was last read (lastSyncTime).
  int64_t LastSyncTime() const noexcept { return last_sync_.load(std::memory_order_relaxed); }
  // Ticks handled so far.
  uint64_t Ticks() const noexcept { return ticks_.load(std::memory_order_relaxed); }

  // Stops the thread and joins it. Idempotent.
  void Shutdown();

 private:
  void Run();
  int64_t ReadWall() const;
  void Publish(int64_t ms) noexcept;

  const SyncTimeTickerOptions options_;
  std::atomic<int64_t> millis_{0};
  std::atomic<int64_t> last_sync_{0};
  std::atomic<uint64_t> ticks_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  std::mutex join_mu_;  // serialises Shutdown callers around join()
  std::thread thread_;  // last: started when every other member is ready
};

}  // namespace vondle::dateutil
