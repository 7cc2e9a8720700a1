// The counter loop as a whole, in process: the manager with every task of
// the agent's list over a fixture /proc and /sys tree, the tracer's
// open-transaction table fed by a scripted profiler, a virtual clock that
// the loop's own pauses move (hours of agent time pass in seconds), and a
// sink that encodes each pack and reads it back, so what the checks see is
// what the wire would carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/blackbox/counters/counter_loop_fixture.h"

namespace vondle::counter {
namespace {

using namespace loop;  // NOLINT: the rig is this file's own
using countertest::kBase;

TEST_F(CounterLoop, TwoHoursOfTicksOnTheServerClock) {
  Make(7);
  m_->Begin();
  const int kTicks = static_cast<int>(2 * kHour / kInterval);
  std::vector<int64_t> boot_at;  // system clock of each boot pack
  int64_t last_time = 0;
  for (int i = 0; i < kTicks; ++i) {
    SCOPED_TRACE(i);
    Traffic(3);
    sent_at_.clear();
    ASSERT_NO_FATAL_FAILURE(Tick());
    TickPacks t = Take(sink_);
    ASSERT_EQ(t.counters.size(), 1u);
    const pack::CounterPack1& p = t.counters[0];
    EXPECT_EQ(p.Time % kInterval, 0);
    if (i > 0) {
      EXPECT_EQ(p.Time - last_time, kInterval);
      EXPECT_EQ(p.Duration, 5);
    }
    last_time = p.Time;
    // It left within 200 ms after its boundary of the server clock.
    ASSERT_FALSE(sent_at_.empty());
    const int64_t late = sent_at_.back() + kDelta - p.Time;
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 200);
    EXPECT_EQ(p.ServiceCount, 3);
    EXPECT_EQ(t.hit_maps, 1);
    EXPECT_EQ(t.realtime_users, 1);
    EXPECT_TRUE(t.tag_categories.empty());
    for (const pack::ParamPack* b : t.boot) {
      EXPECT_EQ(b->Id, 2);
      EXPECT_EQ(b->GetString("os.name"), "linux");
      boot_at.push_back(b->Time);
    }
    if (i == 0) {
      // The first sample of the host's times: no host figure yet.
      EXPECT_EQ(p.Cpu, 0);
      EXPECT_EQ(p.Mem, 0);
      EXPECT_EQ(p.Disk, 0);
      continue;
    }
    EXPECT_FLOAT_EQ(p.Cpu, 50);
    EXPECT_FLOAT_EQ(p.CpuUsr, 30);
    EXPECT_FLOAT_EQ(p.CpuSys, 10);
    EXPECT_FLOAT_EQ(p.CpuWait, 10);
    EXPECT_FLOAT_EQ(p.Mem, 62);
    EXPECT_FLOAT_EQ(p.Swap, 30);
    EXPECT_FLOAT_EQ(p.Disk, 40);
    EXPECT_EQ(p.HeapTot, int64_t{8000000} * 1024);
  }
  // The boot pack: 5 minutes after start, then at the first tick of every
  // whole hour of the system clock (the start lies 100 ms after kBase).
  const int64_t first_hour = (kBase / kHour + 1) * kHour;
  const std::vector<int64_t> due = {start_ + 300000, first_hour, first_hour + kHour};
  ASSERT_EQ(boot_at.size(), due.size());
  for (size_t i = 0; i < due.size(); ++i) {
    EXPECT_GE(boot_at[i], due[i]) << i;
    EXPECT_LT(boot_at[i], due[i] + kInterval) << i;
  }
}

TEST_F(CounterLoop, PacksByApplicationType) {
  const struct {
    int16_t type;
    int hit_maps;
    bool php_shm;
    int realtime_users;  // types 20 to 22 keep no users
  } cases[] = {{7, 1, false, 1}, {6, 0, false, 1}, {4, 1, true, 1}, {21, 0, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    m_.reset();
    Make(c.type, {"shm_send_metrics_enabled=true"});
    m_->Begin();
    for (int i = 0; i < 3; ++i) {
      Traffic(2);
      ASSERT_NO_FATAL_FAILURE(Tick());
      TickPacks t = Take(sink_);
      ASSERT_EQ(t.counters.size(), 1u);
      EXPECT_EQ(t.hit_maps, c.hit_maps);
      EXPECT_EQ(t.realtime_users, c.realtime_users);
      const int shm =
          static_cast<int>(std::count(t.tag_categories.begin(), t.tag_categories.end(), "php_shm"));
      EXPECT_EQ(shm, c.php_shm ? 1 : 0);
    }
  }
}

TEST_F(CounterLoop, AStalledTaskCostsOnlyItsOwnFigures) {
  Make(7, {"counter_timeout=1000"}, /*stall=*/true);
  m_->Begin();
  testsupport::StdoutCapture cap;
  logutil::SetLogInterval(0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Traffic(1);
    ASSERT_NO_FATAL_FAILURE(Tick());
    TickPacks t = Take(sink_);
    // A pack every interval, on time, while the last task never returns.
    ASSERT_EQ(t.counters.size(), 1u);
    EXPECT_EQ(t.counters[0].Time % kInterval, 0);
    if (i == 0) {
      // What the tasks before it filled went out.
      EXPECT_EQ(t.counters[0].ServiceCount, 1);
      EXPECT_EQ(t.counters[0].HeapTot, int64_t{8000000} * 1024);
    }
    EXPECT_NE(t.counters[0].ServiceCount, 99);  // never the blocked task's figure
  }
  EXPECT_NE(cap.Text().find("[KX300]"), std::string::npos) << cap.Text();
  blocking_->Release();
  ASSERT_TRUE(blocking_->WaitFinished(1));
  // Released: the next runs end within the time-out and go out whole.
  for (int i = 0; i < 2; ++i) {
    Traffic(1);
    ASSERT_NO_FATAL_FAILURE(Tick());
  }
  TickPacks t = Take(sink_);
  ASSERT_EQ(t.counters.size(), 2u);
  EXPECT_EQ(t.counters.back().ServiceCount, 99);
  EXPECT_FLOAT_EQ(t.counters.back().Mem, 62);
}

TEST_F(CounterLoop, ShutdownEndsTheCounterPacks) {
  Make(7);
  m_->Begin();
  for (int i = 0; i < 3; ++i) {
    Traffic(1);
    ASSERT_NO_FATAL_FAILURE(Tick());
  }
  EXPECT_EQ(Take(sink_).counters.size(), 3u);
  testsupport::StdoutCapture cap;
  Traffic(4);
  source_->Shutdown = true;
  host_.WriteStat(++ticks_);
  EXPECT_FALSE(m_->Tick());
  EXPECT_TRUE(m_->ShutDown());
  // The tick that saw the flag sent nothing, and the meters are empty.
  EXPECT_TRUE(Take(sink_).all.empty());
  EXPECT_EQ(rig_.service.GetBucket().Count, 0);
  EXPECT_EQ(rig_.users.Size(), 0);
  EXPECT_NE(cap.Text().find("[KX211-03] Shutdown CounterManager and clear meter"),
            std::string::npos)
      << cap.Text();
}

}  // namespace
}  // namespace vondle::counter
