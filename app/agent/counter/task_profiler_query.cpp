/*
 * Runs two pollers, each with its own thread that sends requests to the profilers, while the
 * counter tick picks up what has come back. For the active statistics the two sides take turns:
 * process sets a due time, Poll adds up answers and sends the request once that time has passed,
 * and a later process copies the sums. For the connection pools the thread spaces its requests
 * alone, and process drains the meter. In both classes mu_ covers the state shared with the tick,
 * thread_mu_ starting and stopping.
 */
#include "app/agent/counter/task_profiler_query.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <utility>

#include "app/agent/active/udp/profiler_requests.h"
#include "app/agent/counter/task_guard.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/hmap/int_int_map.h"

namespace vondle::counter {

namespace {

int16_t Clamped(int16_t v) noexcept { return v < 0 ? int16_t{0} : v; }

// The sum is formed in 32 bits, so 32767 + 1 gives 32768 and is cut to 32767 instead of wrapping.
// There is no lower bound, so both arguments must be non-negative, which Clamped sees to in add.
int16_t SatAdd(int16_t a, int16_t b) noexcept {
  return static_cast<int16_t>(std::min<int32_t>(int32_t{a} + int32_t{b}, kActiveStatMax));
}

// A pause of `ms` that a stop request ends at once.
void PauseFor(int64_t ms, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [] { return false; });
}

}  // namespace

// ---- TaskActiveStatsForPython

TaskActiveStatsForPython::Seams TaskActiveStatsForPython::ProcessSeams() {
  Seams s;
  s.query_active_stats = [] { (void)udp::QueryActiveStats(); };
  s.answers = &extension::ActiveStatsChan();
  s.clock = &dateutil::DefaultClock();
  return s;
}

TaskActiveStatsForPython::TaskActiveStatsForPython(Seams seams) : seams_(std::move(seams)) {}

TaskActiveStatsForPython::~TaskActiveStatsForPython() { Stop(); }

void TaskActiveStatsForPython::init() {
  {
    std::lock_guard lk(mu_);
    acc_.fill(0);
  }
  std::lock_guard lk(thread_mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void TaskActiveStatsForPython::Stop() {
  std::lock_guard lk(thread_mu_);
  stopped_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    // The loop needs mu_ but not thread_mu_, so it can finish while this lock is held. The task's
    // own thread must not call Stop, as it would join itself.
    thread_.join();
  }
}

void TaskActiveStatsForPython::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      Poll(seams_.poll_ms, stop);
    } catch (const std::exception& e) {
      logutil::Println("KX313", "run Recover", e.what());
      // The fault may have cut the wait in Poll short, so this pause keeps a repeating fault from
      // spinning the thread.
      PauseFor(seams_.poll_ms, stop);
    } catch (...) {
      logutil::Println("KX313", "run Recover", "unknown fault");
      PauseFor(seams_.poll_ms, stop);
    }
  }
}

void TaskActiveStatsForPython::Poll(int64_t wait_ms, std::stop_token stop) {
  if (std::optional<extension::ActiveStats> v = seams_.answers->ReceiveFor(wait_ms, stop)) {
    add(*v);
  }
  requestWhenDue();
}

bool TaskActiveStatsForPython::add(std::span<const int16_t> counts) {
  if (counts.size() != acc_.size()) return false;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < acc_.size(); ++i) acc_[i] = SatAdd(acc_[i], Clamped(counts[i]));
  return true;
}

// Takes the due time, drops old answers, clears the sums and sends, in that order: dropping after
// the send could discard answers to the new request.
void TaskActiveStatsForPython::requestWhenDue() {
  const int64_t now = seams_.clock->SteadyNow();
  {
    std::lock_guard lk(mu_);
    if (!next_time_.has_value() || now < *next_time_) return;
    // Emptied before the send, so a tick gives at most one request, and one that throws is not
    // repeated until process sets a new time.
    next_time_.reset();
  }
  // What is still buffered answered the previous request after the tick
  // that could carry it: it must not count towards this one. Only what is
  // there now: a flood of answers must not hold the request back.
  for (size_t n = seams_.answers->Len(); n > 0 && seams_.answers->TryReceive().has_value(); --n) {
  }
  {
    std::lock_guard lk(mu_);
    acc_.fill(0);
  }
  if (seams_.query_active_stats) seams_.query_active_stats();
}

void TaskActiveStatsForPython::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX313", "process Recover", [&] {
    {
      std::lock_guard lk(mu_);
      // A tick replaces a due time still pending: ticks at 10000 and 13000 ms move it from 14000
      // to 17000, so a request goes out only once 4 s pass without a tick.
      next_time_ = seams_.clock->SteadyNow() + kActiveStatsDelayMs;
    }
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.ConfCounter.CounterEnabledActiveStats) {
      if (log) logutil::Println("KX313-01", "Disable counter, active_stats");
      return;
    }
    if (log) logutil::Println("KX313-02", "Start counter, active_stats");
    // The sums are copied, not cleared; requestWhenDue clears them. The first lock had to end with
    // its block, since mu_ is not recursive.
    std::lock_guard lk(mu_);
    p.ActiveStat.assign(acc_.begin(), acc_.end());
  });
}

std::array<int16_t, 5> TaskActiveStatsForPython::activeStatsAcc() const {
  std::lock_guard lk(mu_);
  return acc_;
}

std::optional<int64_t> TaskActiveStatsForPython::nextActiveStatsTime() const {
  std::lock_guard lk(mu_);
  return next_time_;
}

// ---- TaskDbPoolForPython

TaskDbPoolForPython::Seams TaskDbPoolForPython::ProcessSeams() {
  Seams s;
  s.query_db_pool = [] { udp::QueryDbConnPool(); };
  s.pool = &meter::GetInstanceMeterConnPool();
  s.clock = &dateutil::DefaultClock();
  return s;
}

TaskDbPoolForPython::TaskDbPoolForPython(Seams seams) : seams_(std::move(seams)) {}

TaskDbPoolForPython::~TaskDbPoolForPython() { Stop(); }

void TaskDbPoolForPython::init() {
  std::lock_guard lk(thread_mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void TaskDbPoolForPython::Stop() {
  std::lock_guard lk(thread_mu_);
  stopped_ = true;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void TaskDbPoolForPython::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Guard("KX375", "run Recover", [&] { Poll(); });
    PauseFor(seams_.poll_ms, stop);
  }
}

void TaskDbPoolForPython::Poll() {
  const int64_t now = seams_.clock->SteadyNow();
  {
    std::lock_guard lk(mu_);
    // After a request at 1000 ms, a pass at 5999 returns and one at 6000 sends.
    if (last_time_.has_value() && now - *last_time_ < kDbPoolSpacingMs) return;
    // Set before the send, so a failing request also waits out the 5 s.
    last_time_ = now;
  }
  if (seams_.query_db_pool) seams_.query_db_pool();
}

std::optional<int64_t> TaskDbPoolForPython::lastTime() const {
  std::lock_guard lk(mu_);
  return last_time_;
}

void TaskDbPoolForPython::process(const agentconfig::Config& cfg, pack::CounterPack1& p) {
  Guard("KX375", "process Recover", [&] {
    const bool log = cfg.ConfCounter.CounterLogEnabled;
    if (!cfg.ConfCounter.CounterEnabledDBPool) {
      if (log) logutil::Println("KX375-01", "Disable counter, db pool");
      return;
    }
    if (log) logutil::Println("KX375-02", "Start counter, db pool");
    std::shared_ptr<hmap::IntIntMap> active;
    std::shared_ptr<hmap::IntIntMap> idle;
    if (seams_.pool != nullptr) {
      if (std::unique_ptr<meter::ConnPoolBucket> b = seams_.pool->GetBucketReset()) {
        // The bucket dies at the end of this block; the shared pointers keep its maps alive.
        active = b->Active;
        idle = b->InActive;
      }
    }
    p.DbNumActive = active != nullptr ? std::move(active) : std::make_shared<hmap::IntIntMap>();
    p.DbNumIdle = idle != nullptr ? std::move(idle) : std::make_shared<hmap::IntIntMap>();
  });
}

}  // namespace vondle::counter
