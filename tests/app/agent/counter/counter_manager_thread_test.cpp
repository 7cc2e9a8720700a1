#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/counter/counter_manager.h"
#include "app/util/logutil/logutil.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

using countertest::BlockingTask;
using countertest::CountLines;
using countertest::kBase;
using countertest::LoopTest;

// Waits (bounded) until the worker has no run any more.
bool WorkerIdle(const CounterManager& m) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m.WorkerBusy()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class TimeoutTest : public LoopTest {
 protected:
  // Type 21 with counter_timeout 1000: a RecordTask (ServiceCount 7), then
  // a task that blocks until released.
  void MakeBlocking(bool with_record = true, const std::string& timeout = "1000") {
    TaskList extra;
    auto b = std::make_unique<BlockingTask>();
    blocking_ = b.get();
    extra.push_back(std::move(b));
    Make({"counter_timeout=" + timeout}, 21, true, std::move(extra), with_record);
    sleeper_->SetBlocked([this] { return blocking_->Blocked(); });
  }
  void TearDown() override {
    if (blocking_ != nullptr) blocking_->Release();
    if (m_ != nullptr) m_->Stop();
    LoopTest::TearDown();
  }

  BlockingTask* blocking_ = nullptr;
};

TEST_F(TimeoutTest, APackLeavesEveryIntervalWhileATaskBlocks) {
  MakeBlocking();
  m_->Begin();
  std::string out;
  {
    // Every line while the interval is 0: the time-out, then one per tick
    // that skips its run because the late run still holds the tasks.
    vondle::testsupport::StdoutCapture cap;
    logutil::SetLogInterval(0);
    Ticks(3);
    out = cap.Text();
  }
  EXPECT_EQ(CountLines(out, "KX300"), 3) << out;
  EXPECT_NE(out.find("[KX300] Counter timeout conf=1000, t=" + std::to_string(kBase + 5000)),
            std::string::npos)
      << out;
  {
    // With the log interval, the same code at most once per interval (the
    // lines above, written without one, are not counted by it).
    vondle::testsupport::StdoutCapture cap;
    logutil::SetLogInterval(10);
    Ticks(3);
    out = cap.Text();
  }
  EXPECT_EQ(CountLines(out, "KX300"), 1) << out;

  std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 6u);
  for (size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packs[i].Time, kBase + 5000 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(packs[i].ApType, 6);
    // The first carries what the tasks had done by the time-out; the
    // others their header alone.
    EXPECT_EQ(packs[i].ServiceCount, i == 0 ? 7 : 0);
    EXPECT_EQ(packs[i].TxcallerOidMeter, nullptr);
  }
  EXPECT_EQ(record_->seen().size(), 1u);
  EXPECT_EQ(sleeper_->Waits(), std::vector<int64_t>{1000});
  EXPECT_EQ(reloads_, 6);

  // Once the late run has ended, the next tick runs the tasks again.
  blocking_->Release();
  ASSERT_TRUE(blocking_->WaitFinished(1));
  ASSERT_TRUE(WorkerIdle(*m_));
  Ticks(1);
  packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].ServiceCount, 99);
  EXPECT_NE(packs[0].TxcallerOidMeter, nullptr);
  EXPECT_EQ(packs[0].ApType, 6);
  EXPECT_EQ(record_->seen().size(), 2u);
}

TEST_F(TimeoutTest, AFirstTaskThatBlocksLeavesTheHeaderWithTheReportedType) {
  MakeBlocking(/*with_record=*/false);
  m_->Begin();
  Ticks(1);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].ApType, 6);
  EXPECT_EQ(packs[0].ServiceCount, 0);
  EXPECT_EQ(packs[0].Duration, 5);
}

TEST_F(TimeoutTest, TheTimeOutIsHeldBetweenOneAndFourSeconds) {
  for (const auto& [conf, wait] : std::vector<std::pair<std::string, int64_t>>{
           {"500", 1000}, {"2500", 2500}, {"10000", 4000}}) {
    SCOPED_TRACE(conf);
    MakeBlocking(true, conf);
    m_->Begin();
    Ticks(1);
    EXPECT_EQ(sleeper_->Waits(), std::vector<int64_t>{wait});
    ASSERT_EQ(Packs().size(), 1u);
    blocking_->Release();
    m_->Stop();
  }
}

TEST_F(TimeoutTest, TheSentPackIsNotTouchedByTheLateRun) {
  MakeBlocking();
  // While the sink takes the pack, the late run is let go and finishes its
  // writes into its own pack; the sink encodes the sent one afterwards.
  bool once = false;
  sink_.SetOnCall([this, &once](fake::SinkOp op) {
    if (op != fake::SinkOp::Send || once) return;
    once = true;
    blocking_->Release();
    ASSERT_TRUE(blocking_->WaitFinished(1));
  });
  m_->Begin();
  Ticks(1);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].ServiceCount, 7);
  EXPECT_EQ(packs[0].TxcallerOidMeter, nullptr);
  ASSERT_TRUE(WorkerIdle(*m_));
}

TEST_F(TimeoutTest, ARunWithinTheTimeOutIsSentWhole) {
  Make({"counter_timeout=4000"}, 7);
  m_->Begin();
  Ticks(3);
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_EQ(packs.size(), 3u);
  for (const pack::CounterPack1& p : packs) EXPECT_EQ(p.ServiceCount, 7);
  // Nothing timed out, so virtual time never moved by a wait.
  EXPECT_EQ(packs[2].Time - packs[0].Time, 10000);
}

TEST_F(LoopTest, TheThreadTicksUntilStopped) {
  Make();
  m_->Start();
  ASSERT_TRUE(sink_.WaitForPacks(3, std::chrono::seconds(30)));
  m_->Stop();
  m_->Stop();  // twice is fine
  const std::vector<pack::CounterPack1> packs = Packs();
  ASSERT_GE(packs.size(), 3u);
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].Time - packs[i - 1].Time, 5000);
  }
  EXPECT_EQ(static_cast<size_t>(reloads_), packs.size());
}

TEST_F(LoopTest, TheThreadEndsOnShutdown) {
  Make();
  int sleeps = 0;
  sleeper_->SetAfter([this, &sleeps] {
    if (++sleeps == 40) source_->Shutdown = true;
  });
  vondle::testsupport::StdoutCapture cap;
  m_->Start();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!m_->ShutDown() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(m_->ShutDown());
  m_->Stop();
  EXPECT_NE(cap.Text().find("[KX211-03]"), std::string::npos);
  EXPECT_FALSE(Packs().empty());
}

TEST(WakeableSleeperTest, StopWakesARealSleep) {
  dateutil::ManualClock clock(kBase + 100);  // never moves: the loop waits
  auto source = std::make_shared<agentconfig::StaticConfigSource>(countertest::Record({}));
  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  WakeableSleeper sleeper;
  CounterManagerSeams s;
  s.config = source.get();
  s.identity = &identity;
  s.clock = &clock;
  s.sleeper = &sleeper;
  s.sink = &sink;
  CounterManager m(s, {});
  m.Start();
  m.Stop();  // returns once the sleep has been cut short
  EXPECT_EQ(sink.PackCount(), 0u);
}

}  // namespace
}  // namespace vondle::counter
