/*
 * Assembles the counter tasks in a fixed order from makers given by the caller. Order matters
 * because tasks share one pack: TaskPackVersion rescales heap fields that TaskProc and TaskHeapMem
 * must have written before it.
 */
#include "app/agent/counter/task_list.h"

#include <string>

namespace vondle::counter {

namespace {

// A maker that is empty or returns null gives a stub under the same name, so the list holds no
// null task.
TaskPtr Make(const std::function<TaskPtr()>& maker, const char* name) {
  if (maker) {
    if (TaskPtr t = maker()) return t;
  }
  return std::make_unique<StubTask>(name);
}

}  // namespace

TaskList BuildTaskList(const TaskListOptions& o) {
  TaskList l;
  l.push_back(Make(o.make_transaction, "TaskTransaction"));
  l.push_back(Make(o.make_active_tran_count, "TaskActiveTranCount"));
  l.push_back(Make(o.make_realtime_user, "TaskRealtimeUser"));
  l.push_back(Make(o.make_httpc, "TaskHttpc"));
  l.push_back(Make(o.make_sql, "TaskSql"));
  l.push_back(Make(o.make_agent_info, "TaskAgentInfo"));
  l.push_back(Make(o.make_proc, "TaskProc"));
  l.push_back(Make(o.make_heap_mem, "TaskHeapMem"));
  l.push_back(Make(o.make_pack_version, "TaskPackVersion"));
  // The mode picks only the stub's name here; the caller's maker must itself build the matching
  // task.
  l.push_back(Make(o.make_system_perf, o.container_mode ? "TaskSystemPerfKube" : "TaskSystemPerf"));
  if (o.app_type == 3) {
    l.push_back(Make(o.make_active_stats, "TaskActiveStatsForPython"));
    l.push_back(Make(o.make_db_pool, "TaskDbPoolForPython"));
  }
  if (o.app_type == 4) l.push_back(Make(o.make_shm, "TaskActiveStatShm"));
  if (o.app_type == 8 || o.app_type == 2)
    l.push_back(Make(o.make_active_stats, "TaskActiveStatsForPython"));
  l.push_back(Make(o.make_app_ctx_stat, "TaskAppCtxStat"));
  if (o.llm_mode) l.push_back(Make(o.make_llm, "TaskLLM"));
  return l;
}

}  // namespace vondle::counter
