// The profiler-query tasks with their own threads running: on a manual
// clock against a channel of the test's own, and over loopback against the
// test profiler through the real listener and dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/agent/active/udp/profiler_requests.h"
#include "app/agent/counter/task_profiler_query.h"
#include "app/extension/counting_stand_in.h"
#include "app/extension/dispatcher.h"
#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/udp/udp_pack.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/recording_dispatcher_seams.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/scratch_dir.h"
#include "tools/test_profiler/profiler.h"

namespace vondle::counter {
namespace {

using countertest::kBase;
using countertest::Record;
using testing::Eventually;
using Stats = std::array<int16_t, 5>;

std::vector<int16_t> Tick(Task& t, const std::vector<std::string>& lines = {}) {
  pack::CounterPack1 p = pack::NewCounterPack1();
  t.process(*Record(lines), p);
  return p.ActiveStat;
}

struct StatsThreadRig {
  explicit StatsThreadRig(std::function<void(int)> on_request = {})
      : task([this, on_request] {
          TaskActiveStatsForPython::Seams s;
          s.query_active_stats = [this, on_request] {
            const int n = ++requests;
            if (on_request) on_request(n);
          };
          s.answers = &answers;
          s.clock = &clock;
          s.poll_ms = 5;
          return s;
        }()) {}

  dateutil::ManualClock clock{kBase};
  queue::Channel<extension::ActiveStats> answers{100};
  std::atomic<int> requests{0};
  TaskActiveStatsForPython task;
};

// The one thread collects and asks: the request leaves once the manual
// clock has passed the due time, the answers that follow reach the pack.
TEST(TaskActiveStatsThreadTest, TheThreadAsksOnTimeAndCollectsTheAnswers) {
  StatsThreadRig r;
  r.task.init();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Tick(r.task);
    r.clock.Advance(kActiveStatsDelayMs);
    ASSERT_TRUE(Eventually([&] { return r.requests.load() == round; }));
    ASSERT_TRUE(r.answers.Offer(Stats{1, 2, 0, 1, 0}));
    ASSERT_TRUE(r.answers.Offer(Stats{0, 1, 1, 0, static_cast<int16_t>(round)}));
    const Stats want{1, 3, 1, 1, static_cast<int16_t>(round)};
    ASSERT_TRUE(Eventually([&] { return r.task.activeStatsAcc() == want; }));
    r.clock.Advance(1000);
    EXPECT_EQ(Tick(r.task), std::vector<int16_t>(want.begin(), want.end()));
  }
  r.task.Stop();
  EXPECT_EQ(r.requests.load(), 3);
}

// A fault of the request is caught on the thread, which carries on.
TEST(TaskActiveStatsThreadTest, AFailingRequestDoesNotEndTheThread) {
  StatsThreadRig r([](int n) {
    if (n == 1) throw std::runtime_error("no socket");
  });
  r.task.init();
  Tick(r.task);
  r.clock.Advance(kActiveStatsDelayMs);
  ASSERT_TRUE(Eventually([&] { return r.requests.load() == 1; }));
  Tick(r.task);
  r.clock.Advance(kActiveStatsDelayMs);
  ASSERT_TRUE(Eventually([&] { return r.requests.load() == 2; }));
}

// The counter thread's ticks and the task's thread share the sums while a
// flood of answers arrives (read under TSan): every copy is whole, and the
// requests still leave on time.
TEST(TaskActiveStatsThreadTest, TicksAndRequestsDuringAFloodOfAnswers) {
  StatsThreadRig r;
  r.task.init();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done.load()) (void)r.answers.Offer(Stats{1, 1, 1, 1, 1});
  });
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::vector<int16_t> v = Tick(r.task);
      EXPECT_EQ(v.size(), 5u);
      // Equal counts are added under one lock: a copy holds five equal sums.
      for (int16_t x : v) {
        EXPECT_GE(x, 0);
        EXPECT_EQ(x, v[0]);
      }
    }
    r.clock.Advance(kActiveStatsDelayMs);
    EXPECT_TRUE(Eventually([&] { return r.requests.load() == round; })) << round;
  }
  done.store(true);
  producer.join();
  r.task.Stop();
}

// Stop ends the thread in the middle of a minute's wait, and the destructor
// of a started task joins it (a hang here is the fault).
TEST(TaskActiveStatsThreadTest, StopAndDestroyJoin) {
  {
    TaskActiveStatsForPython::Seams s;
    queue::Channel<extension::ActiveStats> answers{1};
    dateutil::ManualClock clock{kBase};
    s.answers = &answers;
    s.clock = &clock;
    s.poll_ms = 60'000;
    TaskActiveStatsForPython t(s);
    t.init();
    t.Stop();
    t.Stop();
  }
  {
    TaskDbPoolForPython::Seams s;
    dateutil::ManualClock clock{kBase};
    s.clock = &clock;
    s.poll_ms = 60'000;
    TaskDbPoolForPython t(s);
    t.init();
  }
}

TEST(TaskDbPoolThreadTest, AtOnceThenEveryFiveSecondsAcrossAWallClockStepBack) {
  dateutil::ManualClock clock{kBase};
  std::atomic<int> requests{0};
  TaskDbPoolForPython::Seams s;
  s.query_db_pool = [&requests] { ++requests; };
  s.clock = &clock;
  s.poll_ms = 5;
  TaskDbPoolForPython t(s);
  t.init();
  ASSERT_TRUE(Eventually([&] { return requests.load() == 1; }));
  clock.Advance(kDbPoolSpacingMs);
  ASSERT_TRUE(Eventually([&] { return requests.load() == 2; }));
  clock.Set(clock.SystemNow() - 3'600'000);
  clock.Advance(kDbPoolSpacingMs);
  ASSERT_TRUE(Eventually([&] { return requests.load() == 3; }));
  t.Stop();
  EXPECT_EQ(requests.load(), 3);
}

// ---- Over loopback

// The profiler channel of the test's own: listener, workers and dispatcher
// on a free loopback port, answers on a channel of its own.
struct Road {
  Road()
      : port(testing::FreePortRun(1)),
        source(agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n", 3)),
        dispatcher(extension::DispatcherSeams{source, sink, stand_in, stand_in.Missing(), stand_in,
                                              meters, meters, answers}),
        channel(source, dispatcher, extension::ChannelOptions{}),
        session(source, &channel, Options(home.path())),
        requests(udp::RequestPeers{[] { return false; }, [this](bool) { return &session; },
                                   []() -> extension::UnixSession* { return nullptr; }, &answers}) {
    channel.Start();
    session.StartKeeper();
    session.InitUdpReceiver();
  }
  ~Road() {
    session.Stop();
    channel.Stop();
  }
  static extension::SessionOptions Options(const std::string& home) {
    extension::SessionOptions o;
    o.home = home;
    o.keeper_check_ms = 200;
    o.keeper_retry_ms = 100;
    o.socket_wait_ms = 50;
    o.recv_wait_ms = 50;
    return o;
  }

  testing::ScratchDir home;
  uint16_t port;
  agentconfig::StaticConfigSource source;
  fake::RecordingSink sink;
  extension::CountingStandIn stand_in;
  fake::RecordingMeters meters;
  queue::Channel<extension::ActiveStats> answers{extension::kActiveStatsChanSize};
  extension::Dispatcher dispatcher;
  extension::UdpChannel channel;
  extension::UdpSession session;
  udp::ProfilerRequests requests;
};

// Two test profilers, each answering (3, 0, 1, 0, 0) to the statistics
// request: their sum is in the pack of the tick after the request; each
// answers the pool request that goes out when the pool task starts.
TEST(ProfilerQueryRoadThreadTest, TwoProfilersAnswersReachThePack) {
  Road road;
  ASSERT_TRUE(road.session.WaitOpen(30000));
  std::vector<std::unique_ptr<testprofiler::Profiler>> profilers;
  std::vector<std::future<testprofiler::ProfilerStats>> runs;
  for (int i = 0; i < 2; ++i) {
    testprofiler::ProfilerOptions o;
    o.port = road.port;
    o.rate = 0;
    o.count = 1;
    o.whole_every = 0;
    o.tag_every = 0;
    o.txid_base = 100 + i;
    o.linger_ms = 60000;
    o.quiet = true;
    profilers.push_back(std::make_unique<testprofiler::Profiler>(o));
    std::string error;
    ASSERT_TRUE(profilers.back()->Open(&error)) << error;
    runs.push_back(
        std::async(std::launch::async, [p = profilers.back().get()] { return p->Run(); }));
  }
  ASSERT_TRUE(Eventually([&] { return road.session.GetClientAddrList()->size() == 2; }));

  dateutil::ManualClock clock{kBase};
  TaskActiveStatsForPython::Seams ss;
  std::atomic<int> reached{0};
  ss.query_active_stats = [&] { reached += road.requests.QueryActiveStats().first; };
  ss.answers = &road.answers;
  ss.clock = &clock;
  ss.poll_ms = 5;
  TaskActiveStatsForPython stats(ss);
  stats.init();

  // Its own clock: one request only, whatever the statistics' clock does.
  dateutil::ManualClock pool_clock{kBase};
  TaskDbPoolForPython::Seams ps;
  ps.query_db_pool = [&] { road.requests.QueryDbConnPool(); };
  ps.clock = &pool_clock;
  ps.poll_ms = 5;
  TaskDbPoolForPython pool(ps);
  pool.init();

  EXPECT_EQ(Tick(stats), (std::vector<int16_t>{0, 0, 0, 0, 0}));
  clock.Advance(kActiveStatsDelayMs);
  ASSERT_TRUE(Eventually([&] { return reached.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return stats.activeStatsAcc() == Stats{6, 0, 2, 0, 0}; }));
  clock.Advance(1000);
  EXPECT_EQ(Tick(stats), (std::vector<int16_t>{6, 0, 2, 0, 0}));
  ASSERT_TRUE(Eventually([&] { return road.stand_in.Count(udp::DBCONN_POOL) == 2u; }));

  stats.Stop();
  pool.Stop();
  for (auto& p : profilers) p->Stop();
  for (auto& r : runs) {
    const testprofiler::ProfilerStats totals = r.get();
    EXPECT_EQ(totals.requests.at(udp::kRequestActiveStats), 1u);
    EXPECT_EQ(totals.requests.at(udp::kRequestDbConnPool), 1u);
  }
}

}  // namespace
}  // namespace vondle::counter
