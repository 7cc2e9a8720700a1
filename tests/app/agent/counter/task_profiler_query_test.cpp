// The profiler-query tasks driven pass by pass on a manual clock: no thread
// of their own runs here (init is not called), the test calls Poll.
#include "app/agent/counter/task_profiler_query.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/agent/counter/meter/meter_conn_pool.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::counter {
namespace {

using countertest::CountLines;
using countertest::kBase;
using countertest::Record;
using Stats = std::array<int16_t, 5>;

// A task over a channel of the test's own; every request is recorded with
// the sums it found.
struct StatsRig {
  StatsRig()
      : task([this] {
          TaskActiveStatsForPython::Seams s;
          s.query_active_stats = [this] { sums_at_request.push_back(task.activeStatsAcc()); };
          s.answers = &answers;
          s.clock = &clock;
          return s;
        }()) {}

  void Answer(Stats v) { ASSERT_TRUE(answers.Offer(std::move(v))); }
  // Polls without waiting until the channel is empty, then once more.
  void Drain() {
    while (answers.Len() > 0) task.Poll(0);
    task.Poll(0);
  }
  std::vector<int16_t> Tick(const std::vector<std::string>& lines = {}) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    task.process(*Record(lines), p);
    return p.ActiveStat;
  }
  size_t Requests() const { return sums_at_request.size(); }

  dateutil::ManualClock clock{kBase};
  queue::Channel<extension::ActiveStats> answers{100};
  std::vector<Stats> sums_at_request;
  TaskActiveStatsForPython task;
};

std::vector<int16_t> V(Stats s) { return {s.begin(), s.end()}; }

TEST(TaskActiveStatsForPython, TwoProfilersAnswersAddUpInTheNextPack) {
  StatsRig r;
  EXPECT_EQ(r.Tick(), V({0, 0, 0, 0, 0}));
  r.clock.Advance(kActiveStatsDelayMs);
  r.task.Poll(0);
  ASSERT_EQ(r.Requests(), 1u);
  r.Answer({1, 2, 0, 1, 0});
  r.Answer({0, 1, 1, 0, 0});
  r.Drain();
  r.clock.Advance(1000);
  EXPECT_EQ(r.Tick(), V({1, 3, 1, 1, 0}));
  EXPECT_EQ(r.Requests(), 1u);
}

TEST(TaskActiveStatsForPython, OnlyFiveCountsAreTaken) {
  StatsRig r;
  const std::vector<int16_t> four = {1, 2, 3, 4};
  const std::vector<int16_t> six = {1, 2, 3, 4, 5, 6};
  const std::vector<int16_t> none;
  const std::vector<int16_t> five = {1, 1, 1, 1, 1};
  EXPECT_FALSE(r.task.add(four));
  EXPECT_FALSE(r.task.add(six));
  EXPECT_FALSE(r.task.add(none));
  EXPECT_EQ(r.task.activeStatsAcc(), (Stats{0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.task.add(five));
  EXPECT_EQ(r.task.activeStatsAcc(), (Stats{1, 1, 1, 1, 1}));
}

// Each count is taken as 0..32767 and the sums stop at 32767.
TEST(TaskActiveStatsForPython, CountsAreClampedAndSumsSaturate) {
  struct Case {
    std::vector<Stats> answers;
    Stats want;
  };
  const std::vector<Case> cases = {
      {{{20000, 0, 0, 0, 0}, {20000, 0, 0, 0, 0}}, {32767, 0, 0, 0, 0}},
      {{{32767, 32767, 1, 0, 0}, {1, 32767, 32767, 0, 0}}, {32767, 32767, 32767, 0, 0}},
      {{{-5, 3, -32768, 0, 7}, {2, -1, 4, 0, 0}}, {2, 3, 4, 0, 7}},
      {{{100, 200, 300, 400, 500}}, {100, 200, 300, 400, 500}},
  };
  for (const Case& c : cases) {
    StatsRig r;
    for (const Stats& a : c.answers) r.task.add(a);
    EXPECT_EQ(r.task.activeStatsAcc(), c.want) << c.want[0];
    r.Tick();
    EXPECT_EQ(r.Tick(), V(c.want));
  }
}

// The request goes out once 4 s have passed on the steady clock since the
// tick, with the sums already cleared; the sums of the last round stay
// until then.
TEST(TaskActiveStatsForPython, RequestLeavesFourSecondsAfterTheTickAfterTheClear) {
  StatsRig r;
  for (int i = 0; i < 30; ++i) {
    r.task.Poll(0);
    r.clock.Advance(100);
  }
  EXPECT_EQ(r.Requests(), 0u) << "no request before the first tick";
  EXPECT_FALSE(r.task.nextActiveStatsTime().has_value());

  r.task.add(Stats{4, 4, 4, 4, 4});
  const int64_t tick = r.clock.SteadyNow();
  r.Tick();
  EXPECT_EQ(r.task.nextActiveStatsTime(), tick + 4000);
  r.clock.Advance(3999);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 0u);
  EXPECT_EQ(r.task.activeStatsAcc(), (Stats{4, 4, 4, 4, 4}));
  r.clock.Advance(1);
  r.task.Poll(0);
  ASSERT_EQ(r.Requests(), 1u);
  EXPECT_EQ(r.sums_at_request[0], (Stats{0, 0, 0, 0, 0}));
  EXPECT_FALSE(r.task.nextActiveStatsTime().has_value());
  r.clock.Advance(10000);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 1u) << "one request per tick";
}

// A later tick moves the due time on: a request is not sent for a tick
// that a newer one replaced.
TEST(TaskActiveStatsForPython, ANewTickMovesTheDueTime) {
  StatsRig r;
  r.Tick();
  r.clock.Advance(3000);
  r.Tick();
  r.clock.Advance(3000);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 0u);
  r.clock.Advance(1000);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 1u);
}

// Answers still buffered when the next request is due belong to the one
// before: they are dropped with the sums.
TEST(TaskActiveStatsForPython, LateAnswersAreDroppedAtTheNextRequest) {
  StatsRig r;
  r.Tick();
  r.clock.Advance(4000);
  r.Answer({9, 9, 9, 9, 9});
  r.Answer({8, 8, 8, 8, 8});
  r.Answer({7, 7, 7, 7, 7});
  r.task.Poll(0);  // takes one, then the request drops the rest
  ASSERT_EQ(r.Requests(), 1u);
  EXPECT_EQ(r.answers.Len(), 0u);
  r.Answer({1, 0, 0, 0, 2});
  r.Drain();
  EXPECT_EQ(r.Tick(), V({1, 0, 0, 0, 2}));
}

// The due time is on the steady clock: a step of the wall clock back by an
// hour neither delays nor hurries it.
TEST(TaskActiveStatsForPython, WallClockStepsDoNotMoveTheRequest) {
  StatsRig r;
  r.Tick();
  r.clock.Set(r.clock.SystemNow() - 3'600'000);
  r.clock.Advance(3999);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 0u);
  r.clock.Advance(1);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 1u);
  r.Tick();
  r.clock.Set(r.clock.SystemNow() + 3'600'000);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 1u);
}

TEST(TaskActiveStatsForPython, SwitchOffStillRequestsAndLeavesTheZeroVector) {
  StatsRig r;
  r.task.add(Stats{5, 6, 7, 8, 9});
  const std::vector<std::string> off = {"_counter_enabled_act_stat=false"};
  EXPECT_EQ(r.Tick(off), V({0, 0, 0, 0, 0}));
  r.clock.Advance(4000);
  r.task.Poll(0);
  EXPECT_EQ(r.Requests(), 1u);
  r.Answer({1, 1, 1, 1, 1});
  r.Drain();
  EXPECT_EQ(r.Tick(off), V({0, 0, 0, 0, 0}));
  EXPECT_EQ(r.Tick(), V({1, 1, 1, 1, 1}));
}

TEST(TaskActiveStatsForPython, NoProfilerGivesZeros) {
  StatsRig r;
  for (int i = 0; i < 3; ++i) {
    r.Tick();
    r.clock.Advance(4000);
    r.task.Poll(0);
    r.clock.Advance(1000);
  }
  EXPECT_EQ(r.Requests(), 3u);
  EXPECT_EQ(r.Tick(), V({0, 0, 0, 0, 0}));
}

TEST(TaskActiveStatsForPython, InitClearsTheSumsAndStopEndsTheThread) {
  StatsRig r;
  r.task.add(Stats{1, 2, 3, 4, 5});
  r.task.init();
  EXPECT_EQ(r.task.activeStatsAcc(), (Stats{0, 0, 0, 0, 0}));
  r.task.Stop();
  r.task.Stop();
  r.task.init();  // not restarted after Stop
  r.task.Stop();
}

// ---- TaskDbPoolForPython

struct PoolRig {
  explicit PoolRig(bool with_meter = true)
      : task([this, with_meter] {
          TaskDbPoolForPython::Seams s;
          s.query_db_pool = [this] { request_system_times.push_back(clock.SystemNow()); };
          s.pool = with_meter ? &meter : nullptr;
          s.clock = &clock;
          return s;
        }()) {}

  dateutil::ManualClock clock{kBase};
  meter::MeterConnPool meter;
  std::vector<int64_t> request_system_times;
  TaskDbPoolForPython task;
};

// The first request at once, then each time 5 s have passed on the steady
// clock, whatever the wall clock does.
TEST(TaskDbPoolForPython, RequestsAtOnceThenEveryFiveSecondsAcrossAStepBack) {
  PoolRig r;
  struct Step {
    int64_t advance_ms;  // steady and wall clock
    int64_t wall_step;   // then the wall clock alone
    size_t requests;     // after the poll
  };
  const std::vector<Step> steps = {
      {0, 0, 1},   {4999, 0, 1}, {1, 0, 2},          {100, -3'600'000, 2}, {4800, 0, 2},
      {100, 0, 3}, {4999, 0, 3}, {1, +7'200'000, 4}, {100, -60'000, 4},    {4900, 0, 5},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    r.clock.Advance(steps[i].advance_ms);
    r.clock.Set(r.clock.SystemNow() + steps[i].wall_step);
    r.task.Poll();
    EXPECT_EQ(r.request_system_times.size(), steps[i].requests) << "step " << i;
  }
}

TEST(TaskDbPoolForPython, PoolFiguresReachThePackAndTheMeterKeepsAnEmptyPair) {
  PoolRig r;
  r.meter.AddDBConnPool(111, 2, 3);
  r.meter.AddDBConnPool(222, 0, 5);
  pack::CounterPack1 p = pack::NewCounterPack1();
  r.task.process(*Record({}), p);
  ASSERT_NE(p.DbNumActive, nullptr);
  ASSERT_NE(p.DbNumIdle, nullptr);
  EXPECT_EQ(p.DbNumActive->Get(111), 2);
  EXPECT_EQ(p.DbNumIdle->Get(111), 3);
  EXPECT_EQ(p.DbNumActive->Get(222), 0);
  EXPECT_EQ(p.DbNumIdle->Get(222), 5);
  EXPECT_EQ(p.dbcCount(), 10);

  pack::CounterPack1 q = pack::NewCounterPack1();
  r.task.process(*Record({}), q);
  ASSERT_NE(q.DbNumActive, nullptr);
  ASSERT_NE(q.DbNumIdle, nullptr);
  EXPECT_EQ(q.DbNumActive->Size(), 0);
  EXPECT_EQ(q.DbNumIdle->Size(), 0);
}

TEST(TaskDbPoolForPython, NoMeterOrNoProfilerGivesAnEmptyPair) {
  for (const bool with_meter : {false, true}) {
    SCOPED_TRACE(with_meter);
    PoolRig r(with_meter);
    pack::CounterPack1 p = pack::NewCounterPack1();
    r.task.process(*Record({}), p);
    ASSERT_NE(p.DbNumActive, nullptr);
    ASSERT_NE(p.DbNumIdle, nullptr);
    EXPECT_EQ(p.DbNumActive->Size(), 0);
    EXPECT_EQ(p.DbNumIdle->Size(), 0);
  }
}

TEST(TaskDbPoolForPython, SwitchOffLeavesThePackAndTheMeter) {
  PoolRig r;
  r.meter.AddDBConnPool(111, 2, 3);
  pack::CounterPack1 p = pack::NewCounterPack1();
  r.task.process(*Record({"_counter_enabled_db_pool=false"}), p);
  EXPECT_EQ(p.DbNumActive, nullptr);
  EXPECT_EQ(p.DbNumIdle, nullptr);
  r.task.process(*Record({}), p);
  ASSERT_NE(p.DbNumActive, nullptr);
  EXPECT_EQ(p.DbNumActive->Get(111), 2);
}

// ---- Lines

TEST(ProfilerQueryLines, DisableAndStartWithCounterLog) {
  logutil::SetLogInterval(0);
  StatsRig stats;
  PoolRig pool;
  struct Case {
    Task* task;
    std::string off;
    const char* disable;
    const char* start;
    const char* disable_text;
    const char* start_text;
  };
  const std::vector<Case> cases = {
      {&stats.task, "_counter_enabled_act_stat=false", "KX313-01", "KX313-02",
       "Disable counter, active_stats", "Start counter, active_stats"},
      {&pool.task, "_counter_enabled_db_pool=false", "KX375-01", "KX375-02",
       "Disable counter, db pool", "Start counter, db pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disable);
    std::string out;
    {
      testsupport::StdoutCapture cap;
      pack::CounterPack1 p = pack::NewCounterPack1();
      c.task->process(*Record({c.off, "_counter_log_enabled=true"}), p);
      c.task->process(*Record({"_counter_log_enabled=true"}), p);
      c.task->process(*Record({}), p);
      c.task->process(*Record({c.off}), p);
      out = cap.Text();
    }
    EXPECT_EQ(CountLines(out, c.disable), 1) << out;
    EXPECT_EQ(CountLines(out, c.start), 1) << out;
    EXPECT_NE(out.find(c.disable_text), std::string::npos) << out;
    EXPECT_NE(out.find(c.start_text), std::string::npos) << out;
  }
  logutil::SetLogInterval(10);
}

}  // namespace
}  // namespace vondle::counter

namespace vondle::counter {
namespace {

// The process's tasks ask the process's profilers and read the process's
// channel and pool meter.
TEST(ProfilerQuerySeams, TheProcessTasksUseTheProcessWiring) {
  const TaskActiveStatsForPython::Seams s = TaskActiveStatsForPython::ProcessSeams();
  EXPECT_TRUE(static_cast<bool>(s.query_active_stats));
  EXPECT_EQ(s.answers, &extension::ActiveStatsChan());
  EXPECT_EQ(s.clock, &dateutil::DefaultClock());
  EXPECT_EQ(s.poll_ms, 100);
  const TaskDbPoolForPython::Seams p = TaskDbPoolForPython::ProcessSeams();
  EXPECT_TRUE(static_cast<bool>(p.query_db_pool));
  EXPECT_EQ(p.pool, &meter::GetInstanceMeterConnPool());
  EXPECT_EQ(p.clock, &dateutil::DefaultClock());
  EXPECT_EQ(p.poll_ms, 100);
}

}  // namespace
}  // namespace vondle::counter
