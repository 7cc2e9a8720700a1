/*
 * Fills one counter pack per clock-aligned slot by running a fixed list of tasks over it, then
 * hands it to a sink. CounterManager's thread calls Begin once and then Tick until it returns
 * false; Tick waits for the boundary, writes the header and lets runTasks run the tasks inline or,
 * with a timeout set, on TaskRunner's worker. The tasks keep state between runs, so a run that
 * outlives its timeout still owns them, and Busy is checked before new work is submitted or the
 * active meter is cleared. StartCounterManager wires all this to the process's singletons and
 * starts it once.
 */
#include "app/agent/counter/counter_manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_llm.h"
#include "app/agent/counter/meter/meter_self.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/counter/task_active.h"
#include "app/agent/counter/task_host.h"
#include "app/agent/counter/task_list.h"
#include "app/agent/counter/task_profiler_query.h"
#include "app/agent/counter/task_transaction.h"
#include "app/agent/kube/kube.h"
#include "app/agent/secure/param_security.h"
#include "app/agent/secure/security_master.h"
#include "app/agent/trace/seams.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/util/logutil/logutil.h"

namespace vondle::counter {

namespace {

// Clamps before the cast: 3000000000 becomes 2147483647 instead of a negative number, which Tick
// would drop as an empty duration.
int32_t SatInt32(int64_t v) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void LogRunFault(int64_t time, const char* what) {
  logutil::Println("KX300-01", "ExecuteTasks t=", time, ", Recover ", what);
}

}  // namespace

// Floors t to a multiple of interval, which must be positive. Division truncates towards zero, so
// a negative t needs the extra step: with interval 5000, 12345 gives 10000, while -1 has quotient
// 0, lowered to -1, and gives -5000.
int64_t SlotOf(int64_t t, int64_t interval) noexcept {
  int64_t q = t / interval;
  if (t % interval != 0 && t < 0) --q;
  return q * interval;
}

// ---- WakeableSleeper

void WakeableSleeper::Sleep(int64_t ms) {
  // The predicate absorbs spurious wakeups. Nothing here resets woken_, so after one Wake this and
  // later sleeps return at once.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return woken_; });
}

// Waits on the caller's own lock and condition variable, so Wake does not end it; whoever changes
// the state behind done must notify cv.
bool WakeableSleeper::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              int64_t ms, const std::function<bool()>& done) {
  return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
}

void WakeableSleeper::Wake() {
  {
    // The flag is set under the lock so that a sleeper between its check and its wait cannot miss
    // it.
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// ---- Running the tasks

void ExecuteTasks(pack::CounterPack1& p, const TaskList& tasks, int16_t app_type,
                  const agentconfig::Config& cfg,
                  const std::function<void(const pack::CounterPack1&)>& after_each) {
  // An exception from a task leaves this loop and skips the tasks after it; p keeps what was
  // written until then. after_each sees p only after a task has finished, never halfway through
  // one.
  p.ApType = ReportedApType(app_type);
  for (const TaskPtr& t : tasks) {
    t->process(cfg, p);
    if (after_each) after_each(p);
  }
}

// Sets no time limit itself; the caller bounds its own wait. Its part is to let no task fault
// escape, since an exception leaving a thread's function ends the process, and to call done even
// after a fault.
void ExecuteTasksTimeout(pack::CounterPack1& p, const TaskList& tasks, int16_t app_type,
                         const agentconfig::Config& cfg,
                         const std::function<void(const pack::CounterPack1&)>& after_each,
                         const std::function<void()>& done) {
  try {
    ExecuteTasks(p, tasks, app_type, cfg, after_each);
  } catch (const std::exception& e) {
    LogRunFault(p.Time, e.what());
  } catch (...) {
    LogRunFault(p.Time, "unknown fault");
  }
  if (done) done();
}

// ---- TaskRunner

TaskRunner::TaskRunner(const TaskList& tasks, int16_t app_type, Sleeper& sleeper)
    : tasks_(tasks), app_type_(app_type), sleeper_(sleeper) {}

TaskRunner::~TaskRunner() { Stop(); }

// Only signals. The loop and Await wait on the same cv_, so both are released, but a run in
// progress is not interrupted.
void TaskRunner::RequestStop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

// Blocks until a run in progress has ended, because the worker looks at stop_ only between runs. A
// second call finds nothing to join.
void TaskRunner::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

// A queued job counts as busy too, otherwise the gap between Submit and the worker taking the job
// would look idle.
bool TaskRunner::Busy() const {
  std::lock_guard lk(mu_);
  return queued_ || running_;
}

// The caller checks Busy first. Clearing done_ and both packs keeps the leftovers of a run that
// ended after its wait from being taken for the answer to this job.
void TaskRunner::Submit(pack::CounterPack1 p, std::shared_ptr<const agentconfig::Config> cfg) {
  {
    std::lock_guard lk(mu_);
    job_ = std::move(p);
    job_cfg_ = std::move(cfg);
    queued_ = true;
    done_ = false;
    latest_.reset();
    result_.reset();
    // The worker starts with the first job, so a manager that runs its tasks inline never creates
    // it. After a stop none is started, and Await returns at once because stop_ is set.
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

// Returns the finished pack with done set, or, on timeout or stop, the snapshot made after the
// last completed task. The pack is empty when no task has completed yet.
TaskRunner::Outcome TaskRunner::Await(int64_t ms) {
  std::unique_lock lk(mu_);
  Outcome o;
  sleeper_.WaitFor(lk, cv_, ms, [this] { return done_ || stop_; });
  o.done = done_;
  if (o.done) {
    o.pack = std::move(result_);
    result_.reset();
    done_ = false;
  } else {
    // The copy is ours from here on; the worker only ever replaces it.
    o.pack = std::move(latest_);
    latest_.reset();
  }
  return o;
}

void TaskRunner::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || queued_; });
    if (stop_) return;
    pack::CounterPack1 p = std::move(*job_);
    job_.reset();
    // The shared pointer keeps this configuration alive for the whole run, even if the source
    // moves on to a newer one meanwhile.
    const std::shared_ptr<const agentconfig::Config> cfg = std::move(job_cfg_);
    job_cfg_.reset();
    // Both flags change within one hold of the lock, so Busy cannot see a moment with neither set.
    queued_ = false;
    running_ = true;
    lk.unlock();
    // Runs unlocked so that Await can time out and Busy can answer meanwhile. Faults are caught
    // inside, so control always comes back to clear running_; otherwise each later tick would find
    // the runner busy.
    ExecuteTasksTimeout(p, tasks_, app_type_, *cfg,
                        [this](const pack::CounterPack1& cur) {
                          pack::CounterPack1 copy = cur;  // made outside the lock
                          std::lock_guard g(mu_);
                          latest_ = std::move(copy);
                        },
                        {});
    lk.lock();
    // A run that outlived its wait finds nobody waiting: its pack is dropped
    // by the next Submit.
    result_ = std::move(p);
    running_ = false;
    done_ = true;
    cv_.notify_all();
  }
}

// ---- Meters

void CounterMeters::ClearAll() const {
  // Null meters are skipped, which lets shutdown leave one out.
  if (conn_pool != nullptr) conn_pool->Clear();
  if (activex != nullptr) activex->ReInit();
  if (httpc != nullptr) httpc->Clear();
  if (self != nullptr) self->Clear();
  if (service != nullptr) service->Clear();
  if (sql != nullptr) sql->Clear();
  if (users != nullptr) users->Clear();
}

CounterMeters ProcessCounterMeters() {
  CounterMeters m;
  m.conn_pool = &meter::GetInstanceMeterConnPool();
  m.activex = &meter::GetInstanceMeterActiveX();
  m.httpc = &meter::GetInstanceMeterHTTPC();
  m.self = &meter::GetInstanceMeterSelf();
  m.service = &meter::GetInstanceMeterService();
  m.sql = &meter::GetInstanceMeterSQL();
  m.users = &meter::GetInstanceMeterUsers();
  return m;
}

// ---- CounterManager

CounterManager::CounterManager(const CounterManagerSeams& seams, TaskList tasks)
    : seams_(seams),
      config_(*seams.config),
      identity_(*seams.identity),
      clock_(*seams.clock),
      sleeper_(*seams.sleeper),
      sink_(*seams.sink),
      tasks_(std::move(tasks)),
      interval_(std::max<int64_t>(config_.Get()->ConfCounter.CountInterval, kMinCounterIntervalMs)),
      app_type_(config_.AppType.load()),
      runner_(tasks_, app_type_, sleeper_) {}

CounterManager::~CounterManager() { Stop(); }

// Does nothing if already started or once Stop has been called; a stopped manager is not
// restarted.
void CounterManager::Start() {
  std::lock_guard lk(start_mu_);
  if (thread_.joinable() || stopping_.load()) return;
  thread_ = std::thread([this] { run(); });
}

// The order matters. stopping_ is set before the wake, so a woken sleepx sees it, and RequestStop
// frees a loop blocked in Await. The runner is joined last, because until the loop thread has
// ended it may still call Submit, which can start the worker.
void CounterManager::Stop() {
  stopping_.store(true);
  sleeper_.Wake();
  runner_.RequestStop();
  {
    // Shared with Start: either its thread is visible here and gets joined, or Start sees
    // stopping_ and creates none.
    std::lock_guard lk(start_mu_);
    if (thread_.joinable()) thread_.join();
  }
  runner_.Stop();
}

// A fault costs the tick it happened in, not the thread: it is logged and the next Tick begins.
void CounterManager::run() {
  Begin();
  for (;;) {
    try {
      if (!Tick()) return;
    } catch (const std::exception& e) {
      logutil::Println("KX300-03", "CounterManager Recover ", e.what());
    } catch (...) {
      logutil::Println("KX300-03", "CounterManager Recover ", "unknown fault");
    }
  }
}

// The first tick waits for the next full boundary: starting at 12345 with interval 5000 sets next_
// to 15000. The steady reading is the base of the first pack's measured interval.
void CounterManager::Begin() {
  last_steady_ = clock_.SteadyNow();
  next_ = SlotOf(clock_.Now(), interval_) + interval_;
}

// Returns true once the clock is in another slot than at entry, earlier or later, so a clock set
// back also ends the wait. At 12345 with next 15000 it sleeps 2655 cut to 2000 ms, then polls. A
// next already past gives no first sleep. False means a stop was requested.
bool CounterManager::sleepx(int64_t next, int64_t interval) {
  int64_t now = clock_.Now();
  const int64_t current = SlotOf(now, interval);
  // Whole seconds towards the boundary, at most three: the polls below find
  // the boundary itself, whatever the delta does meanwhile.
  const int64_t wait = std::clamp<int64_t>((next - now) / 1000 * 1000, 0, kFirstSleepMaxMs);
  if (wait > 0) sleeper_.Sleep(wait);
  for (;;) {
    if (stopping_.load()) return false;
    now = clock_.Now();
    if (SlotOf(now, interval) != current) return true;
    sleeper_.Sleep(kSlotPollMs);
  }
}

// False ends the loop for good. True also covers ticks that send nothing.
bool CounterManager::Tick() {
  if (stopping_.load()) return false;
  if (config_.Shutdown.load()) {
    shutdown();
    return false;
  }
  if (config_.Get()->DebugCounterEnabled) {
    const trace::AgentIdentityPtr id = identity_.GetIdentity();
    logutil::Infoln("DEBUG", "CounterManger go pcode=", id->PCODE, ",oid=", id->OID);
  }
  if (!sleepx(next_, interval_)) return false;

  // Read again after the wait, so the pack is built with the settings in force at the boundary.
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  // Recomputed from the clock instead of taken from next_. Waking late at 27000 with interval 5000
  // gives time 25000 and next_ 30000; slots missed in between are not made up.
  const int64_t time = SlotOf(clock_.Now(), interval_);
  next_ = time + interval_;

  const trace::AgentIdentityPtr id = identity_.GetIdentity();
  // No pack goes out until both ids are set. last_steady_ is left alone, so the first pack sent
  // afterwards covers the whole time since the last reading.
  if (id->PCODE == 0 || id->OID == 0) return true;

  if (have_last_time_ && time == last_time_) {
    // The server delta stepped back within the slot just sent.
    if (cfg->DebugCounterEnabled) logutil::Infoln("DEBUG", "same time continue ", time);
    return true;
  }
  // A step back past the last slot is only logged; the pack still goes out with the earlier time.
  if (have_last_time_ && time < last_time_) {
    logutil::Infoln("KX300-02", "Counter time went back t=", time, ", last=", last_time_);
  }

  pack::CounterPack1 p = pack::NewCounterPack1();
  p.Pcode = id->PCODE;
  p.Oid = id->OID;
  p.Okind = cfg->OKIND;
  p.Onode = cfg->ONODE;
  p.Time = time;
  p.ApType = app_type_;
  const int64_t made = clock_.SteadyNow();
  // Measured on the steady clock, so a change of the server delta shifts p.Time but does not
  // distort the length of the interval.
  p.CollectIntervalMs = made - last_steady_;
  last_steady_ = made;
  // Rounds to the nearest second: 5499 ms gives 5, 5500 gives 6, and anything under 500 gives 0,
  // which is not sent.
  p.Duration = SatInt32((p.CollectIntervalMs + 500) / 1000);
  if (p.Duration <= 0) {
    if (cfg->DebugCounterEnabled) logutil::Infoln("DEBUG", "duration continue ", p.Duration);
    return true;
  }

  // With counters switched off the pack is still sent, carrying its header alone.
  if (cfg->ConfCounter.CounterEnabled) runTasks(cfg, p);

  if (cfg->DebugCounterEnabled) {
    logutil::Infoln("DEBUG", "Send CounterManager t=", p.Time, ", d=", p.Duration,
                    ", e=", clock_.SteadyNow() - made);
  }
  // Must come before the send, which moves p away.
  last_time_ = p.Time;
  have_last_time_ = true;
  sink_.Send(std::make_unique<pack::CounterPack1>(std::move(p)));
  if (seams_.reload_param_key) seams_.reload_param_key();
  return true;
}

void CounterManager::runTasks(const std::shared_ptr<const agentconfig::Config>& cfg,
                              pack::CounterPack1& p) {
  const int32_t timeout = cfg->ConfCounter.CounterTimeout;
  if (runner_.Busy()) {
    // A late run still owns the tasks' state (their previous samples and
    // averages): this tick goes out with its header alone.
    logutil::Println("KX300", "Counter timeout conf=", timeout, ", t=", p.Time);
    p.ApType = ReportedApType(app_type_);
    return;
  }
  // Without a positive timeout the tasks run on this thread and the tick lasts as long as they do.
  // After a fault p keeps what the earlier tasks wrote and is still sent.
  if (timeout <= 0) {
    try {
      ExecuteTasks(p, tasks_, app_type_, *cfg);
    } catch (const std::exception& e) {
      LogRunFault(p.Time, e.what());
    } catch (...) {
      LogRunFault(p.Time, "unknown fault");
    }
    return;
  }
  // The runner gets a copy, so a late worker never touches the pack being sent, and p remains as
  // the header to fall back on.
  runner_.Submit(p, cfg);
  TaskRunner::Outcome o = runner_.Await(timeout);
  if (!o.done) {
    logutil::Println("KX300", "Counter timeout conf=", timeout, ", t=", p.Time);
    // On timeout the tick goes out with the tasks completed so far. If there are none, ApType is
    // set here, since the value ExecuteTasks set is in the worker's copy.
    if (o.pack.has_value()) {
      p = std::move(*o.pack);
    } else {
      p.ApType = ReportedApType(app_type_);
    }
    return;
  }
  if (o.pack.has_value()) p = std::move(*o.pack);
}

// Runs on the loop thread, called from Tick, so no inline task run can overlap it. shut_down_ is
// set last, once the meters are cleared.
void CounterManager::shutdown() {
  logutil::Infoln("KX211-03", "Shutdown CounterManager and clear meter");
  CounterMeters meters = seams_.meters;
  // The active meter has no lock: it belongs to the thread of the tasks.
  // A late time-out run still owns it; no tick rebuilds it any more.
  if (runner_.Busy()) meters.activex = nullptr;
  meters.ClearAll();
  shut_down_.store(true);
}

// ---- The process's manager

namespace {

// The identity as the counter loop needs it: project code and object id of
// the server link's SecurityMaster, object kind and node of the
// configuration.
class SecurityMasterIdentity final : public trace::IdentitySource {
 public:
  explicit SecurityMasterIdentity(const agentconfig::ConfigSource& config) : config_(config) {}

  // Builds a new object on each call from one snapshot of each source, so a caller's identity does
  // not change while it is being used.
  trace::AgentIdentityPtr GetIdentity() const override {
    const secure::IdentityPtr s = secure::GetSecurityMaster().Get();
    const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
    auto id = std::make_shared<trace::AgentIdentity>();
    id->PCODE = s->PCODE;
    id->OID = s->OID;
    id->ONAME = s->ONAME;
    id->IP = s->IP;
    id->PUBLIC_IP = s->PUBLIC_IP;
    id->OKIND = cfg->OKIND;
    id->ONODE = cfg->ONODE;
    id->OKIND_NAME = cfg->OKIND_NAME;
    id->ONODE_NAME = cfg->ONODE_NAME;
    return id;
  }
  trace::ParamKeyPtr GetParamKey() const override {
    return trace::ProcessSeams().identity->GetParamKey();
  }

 private:
  // Not owned; the source must outlive this object.
  const agentconfig::ConfigSource& config_;
};

}  // namespace

// Only the first call has an effect; later ones are ignored even with another sink or other hooks.
// The factories keep a reference to sink, so it must live as long as the process, while the hooks
// are copied out and may go after the call.
void StartCounterManager(data::Sink& sink, const CounterHooks& hooks) {
  static std::once_flag once;
  std::call_once(once, [&sink, &hooks] {
    agentconfig::ConfigSource& config = agentconfig::GetConfigSource();
    const std::shared_ptr<const agentconfig::Config> cfg = config.Get();
    TaskListOptions o;
    o.app_type = config.AppType.load();
    // The modes and the application type are read once here, so a later configuration change does
    // not alter the task list.
    o.container_mode = !cfg->PodName.empty();
    o.llm_mode = cfg->ConfLLM.LLMMode;
    const int16_t app_type = o.app_type;
    o.make_transaction = [&sink, app_type]() -> TaskPtr {
      return std::make_unique<TaskTransaction>(
          meter::GetInstanceMeterService(), meter::GetInstanceMeterActiveX(), sink, app_type,
          [] { trace::GetTraceContextManager().UpdatePOID(); });
    };
    const std::function<void()> poller = hooks.start_active_stack_poller;
    o.make_active_tran_count = [app_type, poller]() -> TaskPtr {
      return std::make_unique<TaskActiveTranCount>(
          trace::GetTraceContextManager(), meter::GetInstanceMeterActiveX(),
          meter::GetInstanceMeterUsers(), dateutil::DefaultClock(), app_type, poller);
    };
    o.make_realtime_user = [&sink]() -> TaskPtr {
      return std::make_unique<TaskRealtimeUser>(meter::GetInstanceMeterUsers(), sink);
    };
    o.make_httpc = []() -> TaskPtr {
      return std::make_unique<TaskHttpc>(meter::GetInstanceMeterHTTPC(),
                                         meter::GetInstanceMeterActiveX(),
                                         dateutil::DefaultClock());
    };
    o.make_sql = []() -> TaskPtr {
      return std::make_unique<TaskSql>(meter::GetInstanceMeterSQL(),
                                       meter::GetInstanceMeterActiveX(), dateutil::DefaultClock());
    };
    o.make_app_ctx_stat = []() -> TaskPtr {
      return std::make_unique<TaskAppCtxStat>(appctx::GetIntanceAppCtxStatCollector());
    };
    o.make_llm = [&sink]() -> TaskPtr {
      return std::make_unique<TaskLLM>(meter::GetInstanceMeterLLM(), sink);
    };
    o.make_shm = [&sink, &config]() -> TaskPtr {
      std::shared_ptr<TaskActiveStatShm> shm =
          NewTaskActiveStatShm(config, sink, dateutil::DefaultClock());
      return std::make_unique<ShmTaskAdapter>(std::move(shm));
    };
    o.make_active_stats = []() -> TaskPtr {
      auto t = std::make_unique<TaskActiveStatsForPython>(TaskActiveStatsForPython::ProcessSeams());
      // The task is initialised before it joins the list, so its first process call finds it
      // ready.
      t->init();
      return t;
    };
    o.make_db_pool = []() -> TaskPtr {
      auto t = std::make_unique<TaskDbPoolForPython>(TaskDbPoolForPython::ProcessSeams());
      t->init();
      return t;
    };
    // Started ahead of BuildTaskList below, whose tasks may look up the container's key and id.
    if (o.container_mode) kube::StartClient();

    // Never destroyed: the loop and the tasks' threads run for the process.
    auto* identity = new SecurityMasterIdentity(config);
    const dateutil::Clock& clock = dateutil::DefaultClock();
    // Taken once, outside the factory, so the start time given to the task is that of this call
    // and not of the task's creation.
    const int64_t start_time = clock.SystemNow();
    const std::function<std::unique_ptr<pack::ParamPack>()> boot_copy = hooks.boot_info_copy;
    o.make_agent_info = [&sink, identity, &clock, start_time, boot_copy]() -> TaskPtr {
      TaskAgentInfo::Seams a;
      a.identity = identity;
      a.sink = &sink;
      a.clock = &clock;
      a.start_time = start_time;
      a.boot_info_copy = boot_copy;
      // Passed as functions, so the values are looked up when the task asks and not fixed at
      // start.
      a.container_key = [] { return kube::GetInstance().ContainerKey(); };
      a.container_id = [] { return kube::GetInstance().ContainerId(); };
      return std::make_unique<TaskAgentInfo>(std::move(a));
    };
    o.make_proc = [&clock]() -> TaskPtr {
      return std::make_unique<TaskProc>(FacadeHostQueries(sys::Default()), clock,
                                        &meter::GetInstanceMeterSelf());
    };
    o.make_heap_mem = []() -> TaskPtr {
      return std::make_unique<TaskHeapMem>(FacadeHostQueries(sys::Default()));
    };
    o.make_pack_version = []() -> TaskPtr { return std::make_unique<TaskPackVersion>(); };
    const bool container_mode = o.container_mode;
    o.make_system_perf = [identity, &clock, app_type, container_mode]() -> TaskPtr {
      // In a container the Kubernetes variant takes the place of the host one, which needs the
      // home directory and metering address lookups below.
      if (container_mode) {
        return std::make_unique<TaskSystemPerfKube>(FacadeHostQueries(sys::Default()), *identity);
      }
      TaskSystemPerf::Seams ps;
      ps.queries = FacadeHostQueries(sys::Default());
      ps.identity = identity;
      ps.clock = &clock;
      ps.app_type = app_type;
      ps.agent_home = [] { return agentconfig::GetVondleHome(); };
      ps.metering_ip = [] { return secure::GetSecurityMaster().Get()->MeterIP; };
      return std::make_unique<TaskSystemPerf>(std::move(ps));
    };
    auto* sleeper = new WakeableSleeper();
    CounterManagerSeams s;
    s.config = &config;
    s.identity = identity;
    s.clock = &dateutil::DefaultClock();
    s.sleeper = sleeper;
    s.sink = &sink;
    s.reload_param_key = [] { secure::GetParamSecurity().Reload(); };
    s.meters = ProcessCounterMeters();
    // Built last, when every factory is in place. Like the sleeper it is deliberately left
    // allocated, so no destructor runs at exit to join a thread that is still working.
    auto* m = new CounterManager(s, BuildTaskList(o));
    m->Start();
  });
}

}  // namespace vondle::counter
