/*
 * Exercises the shared-memory request counter with three parties running at once: the task's own
 * block thread, this test thread ticking the task, and a separate tool process adding requests.
 * The test waits until the block is visible from outside, then ticks until the tool exits. After
 * that it stops the thread, makes one last pass and one last tick, and compares the sums over the
 * packs in the sink with what the tool was told to add.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/agent/config/config.h"
#include "app/agent/counter/task_active_stat_shm.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::counter {
namespace {

using vondle::testing::PrintFields;
using vondle::testing::TestExtension;

// The block thread runs its passes while the counter thread ticks and the
// extension (another process) counts requests: every request reaches
// exactly one tick.
TEST(ShmTaskThreadTest, NoRequestIsLostBetweenPassesAndTicks) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  vondle::testing::ShmKeyScope key;
  auto source = std::make_unique<agentconfig::StaticConfigSource>(
      agentconfig::ConfigFromText("vondle.shm_key=" + key.KeyText() +
                                      "\nvondle.shm_send_metrics_enabled=true\n"
                                      "vondle.ext.active_stack_shm_time_interval=10\n",
                                  4));
  source->OID = 99;
  fake::RecordingSink sink;
  std::unique_ptr<TaskActiveStatShm> task = NewTaskActiveStatShm(*source, sink);

  // The thread creates the block by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PrintFields(key.key())["Oid"] != "99" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(PrintFields(key.key())["Oid"], "99");

  constexpr int kN = 400;
  TestExtension tool({"--key", key.KeyText(), "add-requests", std::to_string(kN), "4000", "3"});
  int64_t t = 0;
  auto tick = [&] {
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Time = t += 5000;
    p.Duration = 5;
    task->process(p);
  };
  while (!tool.Exited() && std::chrono::steady_clock::now() < deadline) {
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  ASSERT_TRUE(tool.Exited());
  // The order matters: with the thread stopped, the pass below collects what is left, and only a
  // tick after that pass can report it.
  task->Stop();
  task->Stop();        // twice is fine
  task->processShm();  // the last counts, on this thread now
  tick();

  int64_t total = 0;
  int64_t resp = 0;
  for (auto& s : sink.TakePacks()) {
    auto* tp = dynamic_cast<pack::TagCountPack*>(s.pack.get());
    ASSERT_NE(tp, nullptr);
    total += tp->GetLong("tps_count");
    resp += tp->GetLong("resp_sum");
  }
  EXPECT_EQ(total, kN);
  // The tool's last argument is the 3 added per request, so 400 requests must sum to 1200.
  EXPECT_EQ(resp, kN * 3);
}

}  // namespace
}  // namespace vondle::counter
