/*
 * Checks which tasks BuildTaskList puts in the list for a given app type, container mode and LLM
 * mode, and in which order. Lists are compared by name first, then by object address and dynamic
 * type, to tell a task built by a maker from the StubTask that stands in when no maker is set. The
 * last test runs such a list in the counter loop: another process adds requests to a shared-memory
 * block, processShm passes collect them, and the next tick must send them as packs.
 */
#include "app/agent/counter/task_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/counter/meter/meter_activex.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/task_transaction.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::counter {
namespace {

using countertest::kBase;
using countertest::LoopTest;
using countertest::Record;

// Keeps list order, so comparing the result checks positions and length as well as the names.
std::vector<std::string> Names(const TaskList& l) {
  std::vector<std::string> out;
  for (const TaskPtr& t : l) out.emplace_back(t->Name());
  return out;
}

TEST(TaskListTest, TheListByTypeAndMode) {
  // These nine names open the list in each case below, so a case's tail starts at index 9.
  const std::vector<std::string> head = {
      "TaskTransaction", "TaskActiveTranCount", "TaskRealtimeUser", "TaskHttpc",
      "TaskSql",         "TaskAgentInfo",       "TaskProc",         "TaskHeapMem",
      "TaskPackVersion"};
  struct Case {
    int16_t type;
    bool container;
    bool llm;
    std::vector<std::string> tail;
  };
  // With type 3 and LLM mode the list has 9 + 5 = 14 names. The tasks that depend on the type
  // stand between the system task and TaskAppCtxStat, and TaskLLM comes last.
  const std::vector<Case> cases = {
      {7, false, false, {"TaskSystemPerf", "TaskAppCtxStat"}},
      {7, true, false, {"TaskSystemPerfKube", "TaskAppCtxStat"}},
      {3,
       false,
       true,
       {"TaskSystemPerf", "TaskActiveStatsForPython", "TaskDbPoolForPython", "TaskAppCtxStat",
        "TaskLLM"}},
      {4, false, false, {"TaskSystemPerf", "TaskActiveStatShm", "TaskAppCtxStat"}},
      {8, true, false, {"TaskSystemPerfKube", "TaskActiveStatsForPython", "TaskAppCtxStat"}},
      {2, false, true, {"TaskSystemPerf", "TaskActiveStatsForPython", "TaskAppCtxStat", "TaskLLM"}},
      {21, false, false, {"TaskSystemPerf", "TaskAppCtxStat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.container << " " << c.llm);
    TaskListOptions o;
    o.app_type = c.type;
    o.container_mode = c.container;
    o.llm_mode = c.llm;
    // Declared inside the loop so that each case counts from zero; the maker must run once for
    // type 4 and not at all for the other types.
    int shm_made = 0;
    o.make_shm = [&shm_made]() -> TaskPtr {
      ++shm_made;
      return std::make_unique<StubTask>("TaskActiveStatShm");
    };
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Names(BuildTaskList(o)), want);
    EXPECT_EQ(shm_made, c.type == 4 ? 1 : 0);
  }
}

TEST(TaskListTest, TheMakersBuildTheirTasks) {
  TaskListOptions o;
  // Observes the task without owning it. The name cannot prove that the maker was used, because a
  // list built without makers carries the same name, so the address is compared.
  const Task* made = nullptr;
  o.make_transaction = [&made]() -> TaskPtr {
    auto t = std::make_unique<StubTask>("TaskTransaction");
    // The address is taken before the return moves ownership out; it stays valid while the list
    // holds the task.
    made = t.get();
    return t;
  };
  const TaskList l = BuildTaskList(o);
  EXPECT_EQ(l.front().get(), made);
}

// Every maker's task takes its place in the list (none left a stub).
TEST(TaskListTest, EachMakerFillsItsPlace) {
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container);
    TaskListOptions o;
    // Type 7 with LLM mode gives 9 + 3 = 12 tasks, one for each of the twelve makers set below.
    o.app_type = 7;
    o.container_mode = container;
    o.llm_mode = true;
    std::vector<const Task*> made;
    const auto maker = [&made](std::string name) {
      // The name is captured by copy because the outer call's parameter is gone by the time the
      // list is built; the vector outlives the makers' calls, so a reference is enough for it.
      return [&made, name]() -> TaskPtr {
        auto t = std::make_unique<countertest::RecordTask>(-1, name);
        made.push_back(t.get());
        return t;
      };
    };
    o.make_transaction = maker("TaskTransaction");
    o.make_active_tran_count = maker("TaskActiveTranCount");
    o.make_realtime_user = maker("TaskRealtimeUser");
    o.make_httpc = maker("TaskHttpc");
    o.make_sql = maker("TaskSql");
    o.make_agent_info = maker("TaskAgentInfo");
    o.make_proc = maker("TaskProc");
    o.make_heap_mem = maker("TaskHeapMem");
    o.make_pack_version = maker("TaskPackVersion");
    // One maker serves both modes, so only the name it gives its task changes with the container
    // flag.
    o.make_system_perf = maker(container ? "TaskSystemPerfKube" : "TaskSystemPerf");
    o.make_app_ctx_stat = maker("TaskAppCtxStat");
    o.make_llm = maker("TaskLLM");
    const TaskList l = BuildTaskList(o);
    // Must stop the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(l.size(), made.size());
    for (size_t i = 0; i < l.size(); ++i) {
      // The vector is filled in call order, so this also requires the makers to be called in list
      // order.
      EXPECT_EQ(l[i].get(), made[i]) << l[i]->Name();
      EXPECT_EQ(dynamic_cast<const StubTask*>(l[i].get()), nullptr);
    }
  }
}

// The profiler-query makers are called only for the types that ask the
// profilers, and their tasks take the places of the stubs.
TEST(TaskListTest, ProfilerQueryMakersByType) {
  struct Case {
    int16_t type;
    int active_stats;
    int db_pool;
  };
  // Type 3 asks for both statistics and pool, types 8 and 2 for statistics only, and the rest for
  // neither.
  const std::vector<Case> cases = {{3, 1, 1}, {8, 1, 0},  {2, 1, 0}, {7, 0, 0},
                                   {4, 0, 0}, {21, 0, 0}, {1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TaskListOptions o;
    o.app_type = c.type;
    int stats_made = 0;
    int pool_made = 0;
    o.make_active_stats = [&stats_made]() -> TaskPtr {
      ++stats_made;
      return std::make_unique<countertest::RecordTask>(-1, "TaskActiveStatsForPython");
    };
    o.make_db_pool = [&pool_made]() -> TaskPtr {
      ++pool_made;
      return std::make_unique<countertest::RecordTask>(-1, "TaskDbPoolForPython");
    };
    const TaskList l = BuildTaskList(o);
    EXPECT_EQ(stats_made, c.active_stats);
    EXPECT_EQ(pool_made, c.db_pool);
    for (const TaskPtr& t : l) {
      // Only these two names are checked, because the other makers are unset here and their places
      // may hold stubs.
      if (t->Name() == "TaskActiveStatsForPython" || t->Name() == "TaskDbPoolForPython") {
        EXPECT_EQ(dynamic_cast<const StubTask*>(t.get()), nullptr) << t->Name();
      }
    }
  }
}

// The shared-memory task in the real counter loop, with the PHP extension's
// stand-in in another process: the requests the extension counts within a
// tick reach ServiceCount and the "php_shm" metrics.
class ShmLoopTest : public LoopTest {
 protected:
  vondle::testing::ShmKeyScope key_;
  fake::FakeTracerConfig tconf_;
  // Members are built in declaration order: the configuration must precede the alerts, and both
  // must precede the service that takes them.
  alert::HitMapAlert alerts_{tconf_, clock_};
  meter::MeterService service_{tconf_, identity_, clock_, alerts_};
  meter::MeterActiveX activex_{identity_};
};

TEST_F(ShmLoopTest, RequestsOfATickReachTheCounterPack) {
  const std::vector<std::string> lines = {
      "shm_key=" + key_.KeyText(), "shm_tx_counter_enabled=true", "shm_send_metrics_enabled=true"};
  agentconfig::StaticConfigSource shm_source(Record(lines, 4));
  // The block is driven from this thread (no block thread): each pass is
  // one call.
  auto shm = std::make_shared<TaskActiveStatShm>(shm_source, sink_, clock_);
  TaskListOptions o;
  o.app_type = 4;
  o.make_transaction = [this]() -> TaskPtr {
    return std::make_unique<TaskTransaction>(service_, activex_, sink_, 4);
  };
  // The adapter shares ownership of the block's task, so the test can go on calling processShm on
  // the same object that the loop reads.
  o.make_shm = [shm]() -> TaskPtr { return std::make_unique<ShmTaskAdapter>(shm); };
  Make(lines, 4, true, BuildTaskList(o), /*with_record=*/false);
  // Nine common tasks take indexes 0 to 8 and TaskSystemPerf takes 9, which leaves 10 for the
  // shared-memory task.
  ASSERT_EQ(Names(m_->Tasks())[10], "TaskActiveStatShm");

  shm->processShm();  // creates the block
  ASSERT_TRUE(shm->IsOpen());
  m_->Begin();
  Ticks(1);  // the block's first tick only starts the counting
  // Discards the first tick's packs, so the counts at the end cover the second tick alone.
  sink_.TakePacks();

  constexpr int kN = 120;
  vondle::testing::TestExtension tool(
      {"--key", key_.KeyText(), "add-requests", std::to_string(kN), "3000", "10"});
  // Uses real time, not the test's clock, because the tool is a separate process; a tool that
  // hangs then fails the test after 20 seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!tool.Exited() && std::chrono::steady_clock::now() < limit) {
    // Passes go on while the tool runs, so its requests can be taken in over several calls and
    // must still add up.
    shm->processShm();
    std::this_thread::yield();
  }
  ASSERT_TRUE(tool.Exited());
  // One more pass after the exit picks up what the tool wrote since the loop's last pass.
  shm->processShm();
  EXPECT_EQ(tool.Output(), "added 120\n");

  Ticks(1);
  int counters = 0;
  int tags = 0;
  for (fake::SentPack& s : sink_.TakePacks()) {
    if (auto* c = dynamic_cast<pack::CounterPack1*>(s.pack.get())) {
      ++counters;
      EXPECT_EQ(c->ServiceCount, kN);
      // 120 requests of 10 each give a total of 1200.
      EXPECT_EQ(c->ServiceTime, kN * 10);
      EXPECT_EQ(c->ApType, 4);
      EXPECT_EQ(c->Time, kBase + 10000);
    } else if (auto* t = dynamic_cast<pack::TagCountPack*>(s.pack.get())) {
      ++tags;
      EXPECT_EQ(t->Category, "php_shm");
      EXPECT_EQ(t->GetLong("tps_count"), kN);
      EXPECT_EQ(t->Time, kBase + 10000);
    }
  }
  // Without these two counts the checks inside the loop would pass even if no pack had been sent.
  EXPECT_EQ(counters, 1);
  EXPECT_EQ(tags, 1);
  // The manager belongs to the base class, which is destroyed after this class's members, so it
  // has to be released here while the service and the other meter still exist.
  m_.reset();  // its tasks use this test's meters
}

}  // namespace
}  // namespace vondle::counter
