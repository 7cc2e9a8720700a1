// The counter tasks that ask the profilers themselves for figures no
// transaction report carries:
//
//   TaskActiveStatsForPython  the methods, SQL statements, HTTP calls,
//                             connections and sockets running right now,
//                             summed over the profilers into ActiveStat
//   TaskDbPoolForPython       the active and idle connections of each pool,
//                             from the connection-pool meter into
//                             DbNumActive / DbNumIdle
//
// Timetable of the active statistics: each tick sets the next request for
// 4 s later (whatever the switch says). When that time has come the
// task's thread drops the answers still buffered (late ones of the last
// request), clears the sums and sends the request; the answers that arrive
// before the next tick (about 1 s later at the default interval) are in
// the pack that tick makes. The pool requests run on their own timetable:
// one at once when the thread starts, then one each time 5 s have passed.
// Both timetables run on the steady clock, so a step of the wall clock
// neither stops nor hurries them.
//
// Sums: each answered count is taken as 0..32767 and the sums stop at
// 32767; the pack carries int16 figures, and two large answers must not
// come out negative.
//
// Threads: init starts the task's one thread (the active-statistics thread
// both collects the answers and sends the requests, waking at least every
// poll_ms); Stop, also called by the destructor, ends and joins it. The
// counter manager never destroys its tasks, so in the agent they run for
// the process's life. Tests that drive the timetable themselves call Poll
// instead of init.
//
// Thread safety: process runs on the thread of the counter list (task.h);
// the sums and the due time are shared with the task's thread under mu_.
// No lock is held while a request is sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/task.h"
#include "app/extension/extension.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::counter {

// How long after a tick the active statistics are asked for.
inline constexpr int64_t kActiveStatsDelayMs = 4000;
// The spacing of the pool requests.
inline constexpr int64_t kDbPoolSpacingMs = 5000;
// The longest pause of the tasks' threads between two looks at the clock.
inline constexpr int64_t kProfilerQueryPollMs = 100;
// The largest count and sum of the active statistics.
inline constexpr int16_t kActiveStatMax = 32767;

class TaskActiveStatsForPython final : public Task {
 public:
  struct Seams {
    // Sends the request to every known profiler (nothing when none is).
    std::function<void()> query_active_stats;
    // Where the answers arrive.
    queue::Channel<extension::ActiveStats>* answers = nullptr;
    // Its steady reading times the requests.
    const dateutil::Clock* clock = nullptr;
    int64_t poll_ms = kProfilerQueryPollMs;
  };
  // The process's task: udp::QueryActiveStats, ActiveStatsChan, the agent
  // clock.
  static Seams ProcessSeams();

  // `answers` and `clock` must be set and outlive the task.
  explicit TaskActiveStatsForPython(Seams seams);
  ~TaskActiveStatsForPython() override;
  TaskActiveStatsForPython(const TaskActiveStatsForPython&) = delete;
  TaskActiveStatsForPython& operator=(const TaskActiveStatsForPython&) = delete;

  std::string_view Name() const noexcept override { return "TaskActiveStatsForPython"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // Sets the sums to zero and starts the thread (once; not after Stop).
  void init();
  // Ends and joins the thread; callable twice.
  void Stop();

  // One pass of the thread: waits up to `wait_ms` for an answer and adds
  // it, then sends the request when it is due.
  void Poll(int64_t wait_ms, std::stop_token stop = {});
  // Adds one answer; any length but five is dropped (false).
  bool add(std::span<const int16_t> counts);

  std::array<int16_t, 5> activeStatsAcc() const;
  std::optional<int64_t> nextActiveStatsTime() const;

 private:
  void loop(std::stop_token stop);
  void requestWhenDue();

  const Seams seams_;
  mutable std::mutex mu_;
  std::array<int16_t, 5> acc_{};      // guarded by mu_
  std::optional<int64_t> next_time_;  // steady ms; guarded by mu_
  std::mutex thread_mu_;              // serialises init and Stop
  bool stopped_ = false;              // guarded by thread_mu_
  std::jthread thread_;               // guarded by thread_mu_
};

class TaskDbPoolForPython final : public Task {
 public:
  struct Seams {
    // Sends the request to every known profiler (nothing when none is).
    std::function<void()> query_db_pool;
    // Where the dispatcher leaves the answers; null while it does not
    // exist (the pack then gets an empty pair).
    meter::MeterConnPool* pool = nullptr;
    // Its steady reading spaces the requests.
    const dateutil::Clock* clock = nullptr;
    int64_t poll_ms = kProfilerQueryPollMs;
  };
  // The process's task: udp::QueryDbConnPool, the process's pool meter, the
  // agent clock.
  static Seams ProcessSeams();

  // `clock` must be set and outlive the task, as `pool` when set.
  explicit TaskDbPoolForPython(Seams seams);
  ~TaskDbPoolForPython() override;
  TaskDbPoolForPython(const TaskDbPoolForPython&) = delete;
  TaskDbPoolForPython& operator=(const TaskDbPoolForPython&) = delete;

  std::string_view Name() const noexcept override { return "TaskDbPoolForPython"; }
  void process(const agentconfig::Config& cfg, pack::CounterPack1& p) override;

  // Starts the thread (once; not after Stop).
  void init();
  // Ends and joins the thread; callable twice.
  void Stop();

  // One pass of the thread: sends the request when none went out yet or
  // 5 s have passed since the last one.
  void Poll();

  std::optional<int64_t> lastTime() const;

 private:
  void loop(std::stop_token stop);

  const Seams seams_;
  mutable std::mutex mu_;
  std::optional<int64_t> last_time_;  // steady ms; guarded by mu_
  std::mutex thread_mu_;              // serialises init and Stop
  bool stopped_ = false;              // guarded by thread_mu_
  std::jthread thread_;               // guarded by thread_mu_
};

}  // namespace vondle::counter
