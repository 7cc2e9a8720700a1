// The counter manager's task list, built once and never changed:
//
//   TaskTransaction, TaskActiveTranCount, TaskRealtimeUser, TaskHttpc,
//   TaskSql, TaskAgentInfo, TaskProc, TaskHeapMem, TaskPackVersion,
//   TaskSystemPerfKube (container mode) or TaskSystemPerf,
//   [type 3: TaskActiveStatsForPython, TaskDbPoolForPython]
//   [type 4: TaskActiveStatShm]
//   [types 8 and 2: TaskActiveStatsForPython]
//   TaskAppCtxStat, [LLM mode: TaskLLM]
//
// The application type, the container mode and the LLM mode are read once,
// by the caller. Tasks that start threads (the shared-memory block thread,
// the profiler-query threads) start them while the list is built, for the
// process's life. Tasks not yet built are StubTasks under their names.
//
// Thread safety: BuildTaskList runs once, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/agent/counter/task.h"
#include "app/agent/counter/task_active_stat_shm.h"

namespace vondle::counter {

// The counter-task side of the shared-memory block: the active counts (and
// optionally the request counts) of the PHP extension into the pack. Runs
// after the active-transaction task, whose ActSvcCount it compares with the
// block's counts.
class ShmTaskAdapter final : public Task {
 public:
  explicit ShmTaskAdapter(std::shared_ptr<TaskActiveStatShm> shm) : shm_(std::move(shm)) {}
  std::string_view Name() const noexcept override { return "TaskActiveStatShm"; }
  // The block task reads its own configuration snapshot.
  void process(const agentconfig::Config&, pack::CounterPack1& p) override {
    if (shm_ != nullptr) shm_->process(p);
  }
  TaskActiveStatShm* shm() const noexcept { return shm_.get(); }

 private:
  std::shared_ptr<TaskActiveStatShm> shm_;
};

struct TaskListOptions {
  int16_t app_type = 7;
  bool container_mode = false;  // POD_NAME (else PODNAME) set and not empty
  bool llm_mode = false;
  // Each maker builds its task; an empty maker gives a StubTask.
  std::function<TaskPtr()> make_transaction;
  std::function<TaskPtr()> make_active_tran_count;
  std::function<TaskPtr()> make_realtime_user;
  std::function<TaskPtr()> make_httpc;
  std::function<TaskPtr()> make_sql;
  std::function<TaskPtr()> make_agent_info;
  std::function<TaskPtr()> make_proc;
  std::function<TaskPtr()> make_heap_mem;
  std::function<TaskPtr()> make_pack_version;
  // TaskSystemPerfKube in container mode, TaskSystemPerf otherwise.
  std::function<TaskPtr()> make_system_perf;
  std::function<TaskPtr()> make_app_ctx_stat;
  std::function<TaskPtr()> make_llm;  // LLM mode only
  std::function<TaskPtr()> make_shm;  // type 4 only
  // TaskActiveStatsForPython (types 3, 8 and 2) and TaskDbPoolForPython
  // (type 3); the maker also starts the task's thread.
  std::function<TaskPtr()> make_active_stats;
  std::function<TaskPtr()> make_db_pool;
};

TaskList BuildTaskList(const TaskListOptions& options);

}  // namespace vondle::counter
