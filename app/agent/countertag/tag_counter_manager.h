// The tag-counter manager: the second periodic producer beside the counter
// loop. Once per tag interval, just after each interval boundary of the
// agent clock (the system clock plus the server delta), it hands each task
// of its list a fresh TagCountPack stamped with the identity (Pcode, Oid,
// Okind, Onode, Time = the interval start, the `oname` tag); each task fills
// and sends it, or drops it.
//
// Timing: sleepx notes the interval start, pauses kTagFirstSleepMs, then
// polls every kTagPollMs until the interval start has changed; a cycle
// therefore starts within about 200 ms after a boundary and never sooner
// than 3 s after the previous wait began. The interval is
// `tag_counter_interval` read once at construction, at least
// kMinTagIntervalMs; later changes take effect at the next start.
//
// Skipped cycles: none is built while the project code or the object id is
// 0 or tag_counter_enabled is off (the next cycle does not make up for
// them); a cycle whose time equals the last cycle's (the server delta
// stepped back within the interval just run) is skipped; an earlier time
// runs and becomes the reference.
//
// The loop does not test the configuration's shutdown flag: it runs until
// the process ends. Stop (tests, the destructor) ends it and joins it.
//
// Thread safety: Start/Stop from any thread; Tick and sleepx are the loop's
// body (the tag-counter thread, or a test that drives it on its own
// thread without Start). The tasks run on that thread one after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/countertag/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::countertag {

inline constexpr int64_t kMinTagIntervalMs = 5000;
inline constexpr int64_t kTagFirstSleepMs = 3000;
inline constexpr int64_t kTagPollMs = 200;

struct TagCounterManagerSeams {
  const agentconfig::ConfigSource* config = nullptr;
  const trace::IdentitySource* identity = nullptr;
  const dateutil::Clock* clock = nullptr;
  counter::Sleeper* sleeper = nullptr;
};

class TagCounterManager final {
 public:
  // Every pointer of `seams` must be set and outlive the manager.
  TagCounterManager(const TagCounterManagerSeams& seams, TaskList tasks);
  ~TagCounterManager();
  TagCounterManager(const TagCounterManager&) = delete;
  TagCounterManager& operator=(const TagCounterManager&) = delete;

  // Starts the tag-counter thread (once). Stop wakes and joins it;
  // callable twice.
  void Start();
  void Stop();

  // One pass of the loop: sleepx, then the cycle. False once stopped.
  bool Tick();
  // Waits for the next interval boundary; false when stopped.
  bool sleepx();
  // The cycle at `time` (an interval start): the tasks run unless it is
  // skipped. True when they ran.
  bool Cycle(int64_t time);

  int64_t Interval() const noexcept { return interval_; }
  const TaskList& Tasks() const noexcept { return tasks_; }

 private:
  void run();

  const agentconfig::ConfigSource& config_;
  const trace::IdentitySource& identity_;
  const dateutil::Clock& clock_;
  counter::Sleeper& sleeper_;
  const TaskList tasks_;
  const int64_t interval_;

  // Owned by the loop.
  bool have_last_ = false;
  int64_t last_time_ = 0;  // time of the last cycle that ran

  std::atomic<bool> stopping_{false};
  std::mutex start_mu_;
  std::thread thread_;  // guarded by start_mu_
};

// The makers of the five tasks, in list order; an empty maker gives a
// StubTagTask under the task's name.
struct TagTaskListOptions {
  std::function<TaskPtr()> make_metering;
  std::function<TaskPtr()> make_tx_status;
  std::function<TaskPtr()> make_tx_gateway;
  std::function<TaskPtr()> make_performance_counter;
  std::function<TaskPtr()> make_oss_log;
};

// TagTaskMetering, TagTaskTxStatus, TagTaskTxGateway,
// TagTaskPerformanceCounter, TagTaskOSSLog.
TaskList BuildTagTaskList(const TagTaskListOptions& options);

// What boot hands in from the components built elsewhere.
struct TagCounterHooks {
  // Builds the performance-counter task (it opens its counter query);
  // empty: a stub in its place.
  std::function<TaskPtr()> make_performance_counter;
};

// Boot: builds the task list of the process and starts the thread of one
// never-destroyed manager. Once per process; later calls do nothing.
void StartTagCounterManager(data::Sink& sink, const TagCounterHooks& hooks = {});

}  // namespace vondle::countertag
