// TimingSender: the thread that flushes the statistics tables at every
// period boundary of the agent clock: each whole five minutes since
// 2000-01-01 UTC, or each whole minute while stat_1m_enabled (the scale is
// read again at every check, so switching it counts as a boundary). A
// flush stamps every pack with the flush time cut to the whole minute; with
// stat_enabled off it empties the tables instead. At most one flush per unit
// change and per pause: after a flush the thread pauses 30 s.
//
// The loop: Start reads the unit; then every second Check compares the unit
// with the last one seen and flushes when it differs (a server-time change
// that moves the agent clock across a boundary, either way, counts). When
// the configuration's shutdown flag is found set, the tables are emptied
// (KX211-08 "Shutdown TimingSender") and the thread ends. The pauses are
// timed waits on the thread's condition, so Stop, or Wake after the
// shutdown flag is published, ends them at once.
//
// Tests drive Check with a ManualClock and no thread; a *_thread_test runs
// the loop with short pauses.
//
// Thread safety: Check and Flush are for one thread at a time (the loop's,
// or a test's); Start, Stop and Wake may be called from any thread. Stop is
// idempotent and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/agent/stat/tables.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::stat {

struct TimingSenderOptions {
  int64_t check_interval_ms = 1000;
  int64_t pause_ms = 30000;  // after a flush
};

class TimingSender final {
 public:
  TimingSender(Tables& tables, const trace::TracerConfigSource& config,
               const dateutil::Clock& clock, TimingSenderOptions options = {});
  ~TimingSender();
  TimingSender(const TimingSender&) = delete;
  TimingSender& operator=(const TimingSender&) = delete;

  // Reads the current unit (so the first flush comes at the next boundary)
  // and starts the thread. Once only.
  void Start();
  void Stop();
  // Ends a pause at once when the shutdown flag is set (the configuration
  // observer "TimingSender" calls it after each reload).
  void Wake();

  // The period number of the agent clock now: GetMinUnit with
  // stat_1m_enabled, else GetFiveMinUnit.
  int64_t CurrentUnit() const;
  // Sets the last unit seen to the current one (what Start does).
  void ResetUnit();
  // One check: flushes when the unit differs from the last seen, which it
  // then becomes. True when it flushed.
  bool Check();
  // The flush: SendAll(now cut to the minute) when stat_enabled, else
  // ClearAll. Faults are logged (KX541).
  void Flush() noexcept;
  // The shutdown path of the loop: the log line, then ClearAll.
  void ShutdownTables() noexcept;

 private:
  void Loop();
  bool ShutdownSet() const;
  // Waits up to ms; true when the loop is to end (Stop or shutdown).
  bool Pause(int64_t ms);

  Tables& tables_;
  const trace::TracerConfigSource& config_;
  const dateutil::Clock& clock_;
  const TimingSenderOptions options_;
  int64_t last_ = 0;  // the loop's (or the test's) own

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool started_ = false;  // guarded by mu_
  std::thread thread_;    // last: started after everything above exists
};

// The process's timing sender over GetInstanceTables(); the first call
// starts it and registers the observer "TimingSender".
TimingSender& GetInstanceTimingSender();

}  // namespace vondle::stat
