/*
 * Races many callers of Run against each other and checks that one loop comes out of it, both on a
 * fresh object and after an earlier loop has ended. Log codes and recorded pauses serve as the
 * count of loops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/pprof/self_pprof.h"
#include "app/util/logutil/logutil.h"
#include "tests/app/agent/pprof/pprof_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::pprof {
namespace {

using testing::CountLines;
using testing::PProfRecord;
using testing::StepSleeper;

TEST(SelfPProfThreads, ConcurrentRunsStartOneLoop) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  logutil::SetLogInterval(0);
  // A race shows only under some timings, so the whole scenario is repeated with fresh objects.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    agentconfig::StaticConfigSource source(PProfRecord(true, false, false));
    StepSleeper sleeper;
    SelfPProfSeams s;
    s.config = &source;
    s.sleeper = &sleeper;
    s.home = [&env] { return env.Dir(); };
    auto p = std::make_unique<SelfPProf>(std::move(s));
    testsupport::StdoutCapture out;
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        ready.fetch_add(1);
        // Spins until all eight threads exist, so that their calls to Run overlap as closely as
        // possible.
        while (ready.load() < 8) {
        }
        p->Run();
      });
    }
    for (std::thread& t : callers) t.join();
    ASSERT_TRUE(sleeper.WaitPauses(1));
    // A loop that has ended lets the next Run start one again, never two.
    source.Set(PProfRecord(false, false, false));
    // Wakes the loop to see the switch off; it ends without a second pause.
    sleeper.Step();
    ASSERT_TRUE(p->WaitLoopEnded(10000));
    source.Set(PProfRecord(true, false, false));
    std::vector<std::thread> again;
    for (int i = 0; i < 4; ++i) again.emplace_back([&] { p->Run(); });
    for (std::thread& t : again) t.join();
    ASSERT_TRUE(sleeper.WaitPauses(2));
    // Stop joins every loop that was started; each wrote its first line.
    p->Stop();
    const std::string text = out.Text();
    EXPECT_EQ(CountLines(text, "KXPPROF001"), 2) << text;
    EXPECT_EQ(CountLines(text, "KXPPROF001-1"), 2) << text;
    // One pause for each of the two loops; an extra loop would have added its own.
    EXPECT_EQ(sleeper.Pauses().size(), 2u);
    EXPECT_FALSE(p->IsStart());
  }
  logutil::SetLogInterval(10);
}

}  // namespace
}  // namespace vondle::pprof
