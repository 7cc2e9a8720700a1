// The counter manager: the agent's heartbeat towards the collection server.
// Once per counter interval, just after each slot boundary of the server
// clock, it makes one CounterPack1, lets the ordered task list fill it and
// hands it to the data layer (Send), then lets the parameter key file be
// looked at again.
//
// Timing (server clock = the clock's Now, the system clock plus the server
// delta): a slot is [k x interval, (k+1) x interval); a tick happens within
// 200 ms after each boundary (sleepx: a first sleep of at most 3 s, then
// polls of 200 ms, each re-reading the delta). The pack's Time is the start
// of the tick's slot. CollectIntervalMs is measured on the steady clock since
// the previous pack (at start, since the loop began), so a step of the host
// clock neither drops a pack nor skews its rates; Duration is its whole
// seconds, a remainder of 500 ms or more rounding up. A pack of Duration 0
// is dropped.
//
// Skipped ticks: no pack while the project code or the object id is 0 (the
// next one covers the gap); no pack for a slot equal to the last sent Time
// (a backward step of the server delta); an earlier slot is sent as it
// stands and becomes the new reference, with one KX300-02 line per jump.
//
// counter_timeout > 0: the tasks run on one long-lived worker (TaskRunner)
// on a pack of their own; after each task the worker publishes a copy.
// When the run does not end within the time-out, KX300 is logged and the
// newest copy is sent (the header alone with the mapped ApType when no task
// had ended), so the sent pack is never touched again. While a late run is
// still going, the next tick skips its run (KX300) instead of sharing the
// tasks' state; what the late run drained is lost. A copy shares the maps of
// the tasks already done: no later task may change a map that an earlier
// task made (task.h).
//
// Shutdown: the configuration source's Shutdown flag is tested at the top
// of each tick, so the tick under way still sends its pack; then KX211-03
// and the meters are emptied (the active meter, which has no lock, only
// when no late time-out run still uses it). Stop (tests, the destructor) ends the loop
// without that sequence and joins the threads.
//
// Read once at construction: the interval (`_counter_interval`, at least
// 5000) and the application type; the task list is fixed by its builder.
// Each tick reads one configuration snapshot.
//
// Thread safety: Start/Stop from any thread; Begin/Tick are the loop's body
// (called by the counter thread, or by a test that drives the loop on its
// own thread without Start). No lock is held while the sink is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/counter/task.h"
#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::meter {
class MeterService;
class MeterActiveX;
class MeterHTTPC;
class MeterSQL;
class MeterSelf;
class MeterConnPool;
class MeterUsers;
}  // namespace vondle::meter

namespace vondle::counter {

inline constexpr int64_t kMinCounterIntervalMs = 5000;
inline constexpr int64_t kFirstSleepMaxMs = 3000;
inline constexpr int64_t kSlotPollMs = 200;

// How the counter loop waits. The agent's waits on a condition variable;
// tests give one that moves a virtual clock, so they never sleep.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses `ms` milliseconds, or less once Wake has been called.
  virtual void Sleep(int64_t ms) = 0;
  // REQUIRES: `lock` holds the mutex that guards what `done` reads, and
  // `cv` is notified whenever that changes. Waits until done() or `ms`
  // milliseconds have passed; returns done().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
                       const std::function<bool()>& done) = 0;
  // Ends the current and every later Sleep at once.
  virtual void Wake() = 0;
};

// The agent's sleeper: steady-clock waits on a condition variable.
class WakeableSleeper final : public Sleeper {
 public:
  void Sleep(int64_t ms) override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& done) override;
  void Wake() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
};

// Sets ApType (ReportedApType of `app_type`), then runs every task in list
// order on the calling thread. `after_each`, when set, is called after each
// task with the pack as it stands.
void ExecuteTasks(pack::CounterPack1& p, const TaskList& tasks, int16_t app_type,
                  const agentconfig::Config& cfg,
                  const std::function<void(const pack::CounterPack1&)>& after_each = {});

// ExecuteTasks, then `done`. A fault that a task lets through is caught and
// logged as KX300-01; `done` is called on every path.
void ExecuteTasksTimeout(pack::CounterPack1& p, const TaskList& tasks, int16_t app_type,
                         const agentconfig::Config& cfg,
                         const std::function<void(const pack::CounterPack1&)>& after_each,
                         const std::function<void()>& done);

// The long-lived worker of the time-out runs: one run at a time, on a pack
// of its own; a copy of that pack after each finished task.
//
// Thread safety: Submit, Await and Busy from the counter thread; the worker
// thread owns the run's pack. State is guarded by mu_; the tasks run
// without it.
class TaskRunner final {
 public:
  TaskRunner(const TaskList& tasks, int16_t app_type, Sleeper& sleeper);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The worker thread is started by the first Submit. RequestStop ends a
  // wait in Await and lets the worker end after the run under way, if any;
  // Stop does so and joins it. Both are idempotent.
  void RequestStop();
  void Stop();

  // True while a run is queued or under way.
  bool Busy() const;
  // Starts a run over `p` with `cfg`. REQUIRES: !Busy().
  void Submit(pack::CounterPack1 p, std::shared_ptr<const agentconfig::Config> cfg);

  struct Outcome {
    bool done = false;
    // The finished pack (done), or the copy after the last finished task
    // (none when no task of the run had ended).
    std::optional<pack::CounterPack1> pack;
  };
  // Waits up to `ms` for the run submitted last.
  Outcome Await(int64_t ms);

 private:
  void loop();

  const TaskList& tasks_;
  const int16_t app_type_;
  Sleeper& sleeper_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;                                 // guarded by mu_
  bool running_ = false;                                // guarded by mu_
  bool done_ = false;                                   // guarded by mu_
  bool stop_ = false;                                   // guarded by mu_
  std::optional<pack::CounterPack1> job_;               // guarded by mu_
  std::shared_ptr<const agentconfig::Config> job_cfg_;  // guarded by mu_
  std::optional<pack::CounterPack1> latest_;            // guarded by mu_
  std::optional<pack::CounterPack1> result_;            // guarded by mu_
  std::thread thread_;                                  // started under mu_
};

// The meters the shutdown empties; a null member is skipped.
struct CounterMeters {
  meter::MeterConnPool* conn_pool = nullptr;
  meter::MeterActiveX* activex = nullptr;
  meter::MeterHTTPC* httpc = nullptr;
  meter::MeterSelf* self = nullptr;
  meter::MeterService* service = nullptr;
  meter::MeterSQL* sql = nullptr;
  meter::MeterUsers* users = nullptr;

  // Empties them in that order (the active meter by ReInit, the users
  // meter forgets every client id).
  void ClearAll() const;
};

// The process's meters (each made when it does not exist yet).
CounterMeters ProcessCounterMeters();

struct CounterManagerSeams {
  const agentconfig::ConfigSource* config = nullptr;
  const trace::IdentitySource* identity = nullptr;
  const dateutil::Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  data::Sink* sink = nullptr;
  // Looks at the parameter key file again; after every sent pack.
  std::function<void()> reload_param_key;
  CounterMeters meters;
};

class CounterManager final {
 public:
  // Every pointer of `seams` must be set and outlive the manager.
  CounterManager(const CounterManagerSeams& seams, TaskList tasks);
  ~CounterManager();
  CounterManager(const CounterManager&) = delete;
  CounterManager& operator=(const CounterManager&) = delete;

  // Starts the counter thread (once). Stop wakes and joins it and the
  // worker; callable twice.
  void Start();
  void Stop();

  // ---- The loop's body, for the thread and for tests.
  // Step one: the steady reference and the first slot boundary.
  void Begin();
  // One pass of the loop. False when the loop is to end: Shutdown seen (the
  // meters have then been emptied) or Stop called.
  bool Tick();
  // Waits for the first boundary after `next` has been passed; false when
  // stopped.
  bool sleepx(int64_t next, int64_t interval);

  int64_t Interval() const noexcept { return interval_; }
  int16_t AppType() const noexcept { return app_type_; }
  const TaskList& Tasks() const noexcept { return tasks_; }
  // True while a time-out run is queued or under way.
  bool WorkerBusy() const { return runner_.Busy(); }
  // True once the loop has ended on the Shutdown flag.
  bool ShutDown() const noexcept { return shut_down_.load(); }

 private:
  void run();
  // Runs the tasks for the tick (on this thread or on the worker); `p` is
  // then the pack to send.
  void runTasks(const std::shared_ptr<const agentconfig::Config>& cfg, pack::CounterPack1& p);
  void shutdown();

  CounterManagerSeams seams_;
  const agentconfig::ConfigSource& config_;
  const trace::IdentitySource& identity_;
  const dateutil::Clock& clock_;
  Sleeper& sleeper_;
  data::Sink& sink_;

  const TaskList tasks_;
  const int64_t interval_;
  const int16_t app_type_;
  TaskRunner runner_;

  // Owned by the loop.
  int64_t next_ = 0;
  int64_t last_steady_ = 0;
  bool have_last_time_ = false;
  int64_t last_time_ = 0;  // Time of the last sent pack

  std::atomic<bool> stopping_{false};
  std::atomic<bool> shut_down_{false};
  std::mutex start_mu_;
  std::thread thread_;  // guarded by start_mu_
};

// The slot start of a server time (floor division).
int64_t SlotOf(int64_t t, int64_t interval) noexcept;

// What the process's tasks reach in higher layers, handed in by boot (an
// empty member leaves that part out).
struct CounterHooks {
  // Starts the active-stack poller (the active-transaction task calls it
  // once, for the application types that have one).
  std::function<void()> start_active_stack_poller;
  // A fresh copy of the boot-information pack that boot sent (null before
  // it was sent); the agent-information task re-sends it.
  std::function<std::unique_ptr<pack::ParamPack>()> boot_info_copy;
};

// Boot: builds the task list of the process, starts the container-identity
// client in container mode and the counter thread of one never-destroyed
// manager. Once per process; later calls do nothing.
void StartCounterManager(data::Sink& sink, const CounterHooks& hooks = {});

}  // namespace vondle::counter
