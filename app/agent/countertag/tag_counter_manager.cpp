/*
 * Runs a list of tag tasks in order on one background thread, once per time slot. The loop in run
 * calls Tick, which waits in sleepx for the slot to change and then has Cycle hand each task its
 * own pack, stamped with the identity and the slot. The thread handle is guarded by start_mu_,
 * while stopping_ is read without the lock so the loop can notice a stop between sleeps.
 * StartTagCounterManager builds the process's single manager from the task factories and starts
 * it.
 */
#include "app/agent/countertag/tag_counter_manager.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/tag_tasks.h"
#include "app/agent/countertag/task_oss_log.h"
#include "app/agent/secure/security_master.h"
#include "app/agent/trace/seams.h"
#include "app/util/logutil/logutil.h"
#include "app/util/sys/sys.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "platform/procstat/procstat.h"

namespace vondle::countertag {

namespace {

void LogLetThrough(std::string_view task, std::string_view what) {
  LogTaskFault("KX140101", std::string(task) + ": " + std::string(what));
}

}  // namespace

// The interval is read once here and raised to kMinTagIntervalMs if smaller; a later configuration
// change does not alter the slots of a running manager.
TagCounterManager::TagCounterManager(const TagCounterManagerSeams& seams, TaskList tasks)
    : config_(*seams.config),
      identity_(*seams.identity),
      clock_(*seams.clock),
      sleeper_(*seams.sleeper),
      tasks_(std::move(tasks)),
      interval_(std::max<int64_t>(config_.Get()->TagCountInterval, kMinTagIntervalMs)) {}

TagCounterManager::~TagCounterManager() { Stop(); }

// A second call while the thread exists does nothing. Since stopping_ is never cleared, a stopped
// manager cannot be started again.
void TagCounterManager::Start() {
  std::lock_guard lk(start_mu_);
  if (thread_.joinable() || stopping_.load()) return;
  thread_ = std::thread([this] { run(); });
}

void TagCounterManager::Stop() {
  // The flag is set before the wake, so a loop that wakes finds it. It is also set before taking
  // the lock: a Start already holding the lock creates a thread that is joined below, and a later
  // Start sees the flag and gives up.
  stopping_.store(true);
  sleeper_.Wake();
  std::lock_guard lk(start_mu_);
  if (thread_.joinable()) thread_.join();
}

// An exception leaving the thread function would end the process, so faults are logged and the
// loop goes on. A stop is noticed between cycles, so Stop waits for a cycle in progress.
void TagCounterManager::run() {
  for (;;) {
    try {
      if (!Tick()) return;
    } catch (const std::exception& e) {
      LogLetThrough("TagCounterManager", e.what());
    } catch (...) {
      LogLetThrough("TagCounterManager", "unknown fault");
    }
  }
}

bool TagCounterManager::sleepx() {
  const int64_t current = counter::SlotOf(clock_.Now(), interval_);
  sleeper_.Sleep(kTagFirstSleepMs);
  for (;;) {
    if (stopping_.load()) return false;
    // Tested for inequality, not for a later slot: a clock set back into an earlier slot ends the
    // wait too, instead of stalling until time catches up.
    if (counter::SlotOf(clock_.Now(), interval_) != current) return true;
    sleeper_.Sleep(kTagPollMs);
  }
}

bool TagCounterManager::Tick() {
  if (stopping_.load()) return false;
  if (!sleepx()) return false;
  Cycle(counter::SlotOf(clock_.Now(), interval_));
  return true;
}

bool TagCounterManager::Cycle(int64_t time) {
  // One configuration and one identity serve the whole cycle, so the packs of all tasks agree even
  // if either changes meanwhile.
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  const trace::AgentIdentityPtr id = identity_.GetIdentity();
  if (id->PCODE == 0 || id->OID == 0 || !cfg->TagCounterEnabled) return false;
  // A repeated interval start: the server delta went back within the
  // interval just run. An earlier one runs and becomes the reference.
  if (have_last_ && time == last_time_) return false;
  // Recorded before the tasks run, so a task that throws does not make the same slot eligible
  // again. The early returns above leave the reference as it was.
  have_last_ = true;
  last_time_ = time;

  for (const TaskPtr& task : tasks_) {
    // Each task takes ownership of its pack, so a fresh one is filled every time round.
    auto p = pack::NewTagCountPack();
    p->Pcode = id->PCODE;
    p->Oid = id->OID;
    p->Okind = cfg->OKIND;
    p->Onode = cfg->ONODE;
    p->Time = time;
    p->PutTag("oname", id->ONAME);
    try {
      // Caught per task, so a fault costs that task its cycle and the ones after it still run.
      task->process(*cfg, std::move(p));
    } catch (const std::exception& e) {
      LogLetThrough(task->Name(), e.what());
    } catch (...) {
      LogLetThrough(task->Name(), "unknown fault");
    }
  }
  return true;
}

// ---- The task list

TaskList BuildTagTaskList(const TagTaskListOptions& o) {
  // An empty factory and a factory returning null both give a stub under the task's name, so the
  // list keeps its length and order.
  TaskList list;
  const auto add = [&list](const std::function<TaskPtr()>& make, const char* name) {
    TaskPtr t = make ? make() : nullptr;
    list.push_back(t ? std::move(t) : std::make_unique<StubTagTask>(name));
  };
  add(o.make_metering, "TagTaskMetering");
  add(o.make_tx_status, "TagTaskTxStatus");
  add(o.make_tx_gateway, "TagTaskTxGateway");
  add(o.make_performance_counter, "TagTaskPerformanceCounter");
  add(o.make_oss_log, "TagTaskOSSLog");
  return list;
}

// ---- The process's manager

namespace {

// The identity as the tag tasks need it: project code, object id, name and
// address of the server link's SecurityMaster.
class SecurityMasterIdentity final : public trace::IdentitySource {
 public:
  // Copies the fields from one snapshot into a new object on every call, so a caller's identity
  // stays consistent and a later change shows at the next call.
  trace::AgentIdentityPtr GetIdentity() const override {
    const secure::IdentityPtr s = secure::GetSecurityMaster().Get();
    auto id = std::make_shared<trace::AgentIdentity>();
    id->PCODE = s->PCODE;
    id->OID = s->OID;
    id->ONAME = s->ONAME;
    id->IP = s->IP;
    id->PUBLIC_IP = s->PUBLIC_IP;
    return id;
  }
  trace::ParamKeyPtr GetParamKey() const override {
    return trace::ProcessSeams().identity->GetParamKey();
  }
};

}  // namespace

// Only the first completed call has effect; later ones ignore their arguments. The tasks keep
// using `sink`, so it must live as long as the process, while `hooks` is needed only during the
// call because its factory is copied.
void StartTagCounterManager(data::Sink& sink, const TagCounterHooks& hooks) {
  static std::once_flag once;
  std::call_once(once, [&sink, &hooks] {
    agentconfig::ConfigSource& config = agentconfig::GetConfigSource();
    const int16_t app_type = config.AppType.load();
    const dateutil::Clock& clock = dateutil::DefaultClock();
    // Never destroyed: the loop and the launcher's reaper run for the
    // process.
    auto* identity = new SecurityMasterIdentity();
    // Asked anew at each call, so the tasks see the current value instead of the one at start.
    const auto meter_ip = [] { return secure::GetSecurityMaster().Get()->MeterIP; };
    TagTaskListOptions o;
    o.make_metering = [&sink, identity, &clock, app_type, meter_ip]() -> TaskPtr {
      TagTaskMetering::Seams s;
      s.sink = &sink;
      s.identity = identity;
      s.clock = &clock;
      s.app_type = app_type;
      s.cpu_num = [] { return sys::Default().GetCPUNum(); };
      s.meter_ip = meter_ip;
      return std::make_unique<TagTaskMetering>(std::move(s));
    };
    o.make_tx_status = [&sink]() -> TaskPtr {
      return std::make_unique<TagTaskTxStatus>(meter::GetInstanceMeterStatus(), sink);
    };
    o.make_tx_gateway = [&sink]() -> TaskPtr {
      return std::make_unique<TagTaskTxGateway>(meter::GetInstanceMeterGateway(), sink);
    };
    // May be empty, in which case the list holds a stub in this place.
    o.make_performance_counter = hooks.make_performance_counter;
    o.make_oss_log = [&sink, identity, &clock, meter_ip]() -> TaskPtr {
      // A process facility of the task's own: a process's processor share
      // is the rate since the facility last read it, and a walk of the
      // shared one just before a counter tick would leave the counter
      // tasks a rate over a fraction of a second.
      auto* facility = new procstat::Facility(procstat::Facility::Options{});
      sys::Facade::Options fo;
      fo.facility = facility;
      auto* facade = new sys::Facade(std::move(fo));
      TagTaskOSSLog::Seams s;
      s.sink = &sink;
      s.identity = identity;
      s.clock = &clock;
      s.queries = FacadeOssQueries(*facade);
      s.meter_ip = meter_ip;
      s.launcher = new DetachedLauncher();
      return std::make_unique<TagTaskOSSLog>(std::move(s));
    };
    auto* sleeper = new counter::WakeableSleeper();
    TagCounterManagerSeams s;
    s.config = &config;
    s.identity = identity;
    s.clock = &clock;
    s.sleeper = sleeper;
    // Never deleted, like the sleeper, since its thread keeps using both. The factories run inside
    // BuildTagTaskList, before the thread starts.
    auto* m = new TagCounterManager(s, BuildTagTaskList(o));
    m->Start();
  });
}

}  // namespace vondle::countertag
