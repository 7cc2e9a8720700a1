// An injectable agent clock, so that code with period boundaries (statistics
// flushes, hourly resets) can be tested by stepping time instead of sleeping.
//
// Thread safety: both implementations may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::dateutil {

class Clock {
 public:
  virtual ~Clock() = default;
  // The server-corrected time (dateutil::Now for the agent clock).
  virtual int64_t Now() const noexcept = 0;
  // The local time (dateutil::SystemNow for the agent clock).
  virtual int64_t SystemNow() const noexcept = 0;
  // A monotonic reading in milliseconds from an arbitrary origin. Intervals
  // (drop windows, reload spacing, idle waits) use it, since the agent clock
  // can step back when the server delta changes.
  virtual int64_t SteadyNow() const noexcept = 0;
};

// The process clock of this package.
class AgentClock final : public Clock {
 public:
  int64_t Now() const noexcept override { return dateutil::Now(); }
  int64_t SystemNow() const noexcept override { return dateutil::SystemNow(); }
  int64_t SteadyNow() const noexcept override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// The process-wide AgentClock, for default arguments.
inline const Clock& DefaultClock() noexcept {
  static const AgentClock clock;
  return clock;
}

// A clock that moves only when told; Now() adds its own delta. Its steady
// reading starts at 0 and only Advance moves it: Set and SetDelta model wall
// clock steps, which a monotonic clock does not see.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start = 0) noexcept : now_(start) {}

  int64_t Now() const noexcept override {
    return static_cast<int64_t>(static_cast<uint64_t>(SystemNow()) +
                                static_cast<uint64_t>(delta_.load(std::memory_order_relaxed)));
  }
  int64_t SystemNow() const noexcept override { return now_.load(std::memory_order_relaxed); }

  int64_t SteadyNow() const noexcept override { return steady_.load(std::memory_order_relaxed); }

  void Set(int64_t now) noexcept { now_.store(now, std::memory_order_relaxed); }
  void Advance(int64_t millis) noexcept {
    now_.fetch_add(millis, std::memory_order_relaxed);
    steady_.fetch_add(millis, std::memory_order_relaxed);
  }
  void SetDelta(int64_t delta) noexcept { delta_.store(delta, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> delta_{0};
  std::atomic<int64_t> steady_{0};
};

}  // namespace vondle::dateutil
