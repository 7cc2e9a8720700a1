#include "app/agent/counter/task_list.h"

#include <string>

namespace vondle::counter {

namespace {

TaskPtr Make(const std::function<TaskPtr()>& maker, const char* name) {
  if (maker) {
    if (TaskPtr t = maker()) return t;
  }
  return std::make_unique<StubTask>(name);
}

TaskPtr Stub(const char* name) { return std::make_unique<StubTask>(name); }

}  // namespace

TaskList BuildTaskList(const TaskListOptions& o) {
  TaskList l;
  l.push_back(Make(o.make_transaction, "TaskTransaction"));
  l.push_back(Stub("TaskActiveTranCount"));
  l.push_back(Stub("TaskRealtimeUser"));
  l.push_back(Stub("TaskHttpc"));
  l.push_back(Stub("TaskSql"));
  l.push_back(Stub("TaskAgentInfo"));
  l.push_back(Stub("TaskProc"));
  l.push_back(Stub("TaskHeapMem"));
  l.push_back(Stub("TaskPackVersion"));
  l.push_back(Stub(o.container_mode ? "TaskSystemPerfKube" : "TaskSystemPerf"));
  if (o.app_type == 3) {
    l.push_back(Stub("TaskActiveStatsForPython"));
    l.push_back(Stub("TaskDbPoolForPython"));
  }
  if (o.app_type == 4) l.push_back(Make(o.make_shm, "TaskActiveStatShm"));
  if (o.app_type == 8 || o.app_type == 2) l.push_back(Stub("TaskActiveStatsForPython"));
  l.push_back(Stub("TaskAppCtxStat"));
  if (o.llm_mode) l.push_back(Stub("TaskLLM"));
  return l;
}

}  // namespace vondle::counter
