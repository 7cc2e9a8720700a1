// The tag-counter manager beside the counter loop, in process: both
// managers on one virtual clock over the counter loop's rig, the tag tasks
// of the agent's list (metering, the status and gateway meters, the watched
// log collector over the fixture host's process table), the status meter
// fed through the tracer by a scripted profiler, and the sink that
// round-trips every pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "app/agent/countertag/tag_tasks.h"
#include "app/agent/countertag/task_oss_log.h"
#include "tests/app/agent/countertag/tag_test_support.h"
#include "tests/blackbox/counters/counter_loop_fixture.h"
#include "tests/support/app/fake_child_runner.h"

namespace vondle::counter {
namespace {

using namespace loop;  // NOLINT: the rig is this file's own
using countertag::tagtest::DecimalOf;
using countertag::tagtest::FakeLauncher;
using countertag::tagtest::FieldNames;

constexpr int64_t kFiveMinutes = 300000;
constexpr int32_t kIp = 0x7f000001;  // 127.0.0.1

const std::vector<std::string> kTagLines = {
    "tx_gw_meter_enabled=true",
    "oss_enabled=true",
    "oss_log_enabled=true",
    "oss_log_process=collector",
    "oss_log_command_start=/opt/c/start.sh",
    "oss_log_process_path=/opt/c/bin",
};

// The packs that left, split by kind.
struct Sent {
  std::vector<pack::CounterPack1> counters;
  std::vector<std::shared_ptr<pack::TagCountPack>> tags;  // every category
  std::vector<std::shared_ptr<pack::TagCountPack>> Of(std::string_view category) const {
    std::vector<std::shared_ptr<pack::TagCountPack>> out;
    for (const auto& t : tags) {
      if (t->Category == category) out.push_back(t);
    }
    return out;
  }
  std::vector<int64_t> TimesOf(std::string_view category) const {
    std::vector<int64_t> out;
    for (const auto& t : Of(category)) out.push_back(t->Time);
    return out;
  }
};

Sent Split(fake::RecordingSink& sink) {
  Sent s;
  for (fake::SentPack& p : sink.TakePacks()) {
    if (auto* c = dynamic_cast<pack::CounterPack1*>(p.pack.get())) {
      s.counters.push_back(*c);
    } else if (auto tp = std::dynamic_pointer_cast<pack::TagCountPack>(
                   std::shared_ptr<pack::Pack>(std::move(p.pack)))) {
      EXPECT_EQ(p.op, fake::SinkOp::Send) << tp->Category;
      s.tags.push_back(std::move(tp));
    }
  }
  return s;
}

class TagLoop : public CounterLoop {
 protected:
  void SetUp() override {
    CounterLoop::SetUp();
    trace::AgentIdentity id;
    id.PCODE = 1001;
    id.OID = 2002;
    id.ONAME = "agent-1";
    id.IP = kIp;
    identity_.SetIdentity(id);
    // The watched collector: two processes of that name in the fixture's
    // process table, and one of another.
    WriteCollector(0);
    host_.tree.WriteProcess(
        testsupport::ProcessFixture::Proc(31, "other", std::string("other\0", 6)));
  }
  void TearDown() override {
    if (tag_ != nullptr) tag_->Stop();
    CounterLoop::TearDown();
  }

  // The collector's processor times after `n` cycles: 250 ms and 50 ms of
  // processor time a cycle (60 ms per second over 5 s).
  void WriteCollector(int64_t n) const {
    const std::pair<int32_t, uint64_t> procs[] = {{20, 25}, {21, 5}};
    for (const auto& [pid, per] : procs) {
      testsupport::HostTree::Process p =
          testsupport::ProcessFixture::Proc(pid, "collector", std::string("collector\0", 10));
      p.utime = 100 + static_cast<uint64_t>(n) * per;
      p.vm_rss_kb = 2000;
      host_.tree.WriteProcess(p);
    }
  }

  void MakeTags() {
    tag_sleeper_ = std::make_unique<VirtualSleeper>(clock_);
    tag_sleeper_->SetAfter([this] {
      if (on_tag_sleep_) on_tag_sleep_();
      host_.clock.Set(clock_.SystemNow());
      host_.clock.Advance(clock_.SteadyNow() - host_steady_);
      host_steady_ = clock_.SteadyNow();
    });
    countertag::TagTaskListOptions o;
    o.make_metering = [this]() -> countertag::TaskPtr {
      countertag::TagTaskMetering::Seams s;
      s.sink = &sink_;
      s.identity = &identity_;
      s.clock = &clock_;
      s.app_type = host_.app_type;
      s.cpu_num = [this] { return host_.facade->GetCPUNum(); };
      s.meter_ip = [] { return std::string("0a0b0c0d"); };
      s.env = [](std::string_view) { return std::string(); };
      return std::make_unique<countertag::TagTaskMetering>(std::move(s));
    };
    o.make_tx_status = [this]() -> countertag::TaskPtr {
      return std::make_unique<countertag::TagTaskTxStatus>(rig_.status, sink_);
    };
    o.make_tx_gateway = [this]() -> countertag::TaskPtr {
      return std::make_unique<countertag::TagTaskTxGateway>(gateway_, sink_);
    };
    o.make_oss_log = [this]() -> countertag::TaskPtr {
      countertag::TagTaskOSSLog::Seams s;
      s.sink = &sink_;
      s.identity = &identity_;
      s.clock = &clock_;
      s.queries = countertag::FacadeOssQueries(*host_.facade);
      s.meter_ip = [] { return std::string("0a0b0c0d"); };
      s.launcher = &launcher_;
      s.runner = &runner_;
      return std::make_unique<countertag::TagTaskOSSLog>(std::move(s));
    };
    countertag::TagCounterManagerSeams s;
    s.config = source_.get();
    s.identity = &identity_;
    s.clock = &clock_;
    s.sleeper = tag_sleeper_.get();
    tag_ = std::make_unique<countertag::TagCounterManager>(s, countertag::BuildTagTaskList(o));
  }

  // One counter tick, then the tag cycle of the same slot of the server
  // clock (both loops wake at the boundary; here one after the other).
  void Both() {
    ASSERT_NO_FATAL_FAILURE(Tick());
    WriteCollector(ticks_);
    ASSERT_TRUE(tag_->Cycle(SlotOf(clock_.Now(), kInterval)));
  }

  // Transactions that end with the given statuses and times, as the
  // profiler reports one in a piece (the packs that feed the status meter).
  void Ended(const std::vector<std::pair<int32_t, int32_t>>& status_elapsed) {
    for (const auto& [status, elapsed] : status_elapsed) {
      trace::txtest::StartOpts so;
      so.time = clock_.SystemNow();
      rig_.mgr->TxPut(trace::txtest::WholePack(
          ++txid_, so, [s = status, e = elapsed](udp::UdpTxStartEndPack& p) {
            p.Status = s;
            p.Elapsed = e;
          }));
    }
  }

  meter::MeterGateway gateway_;
  FakeLauncher launcher_;
  vondle::testing::FakeChildRunner runner_;
  std::unique_ptr<VirtualSleeper> tag_sleeper_;
  std::unique_ptr<countertag::TagCounterManager> tag_;
  std::function<void()> on_tag_sleep_;  // after each pause of the tag loop
};

TEST_F(TagLoop, ShutdownEndsCounterPacksWhileTagPacksGoOn) {
  Make(7, kTagLines);
  MakeTags();
  m_->Begin();
  for (int i = 0; i < 3; ++i) {
    Traffic(1);
    ASSERT_NO_FATAL_FAILURE(Both());
  }
  Sent before = Split(sink_);
  ASSERT_EQ(before.counters.size(), 3u);
  for (const char* cat : {"tx_status", "tx_gw", "log_open_counter"}) {
    // Each tag pack carries the slot of the counter pack of its tick.
    std::vector<int64_t> want;
    for (const auto& c : before.counters) want.push_back(c.Time);
    EXPECT_EQ(before.TimesOf(cat), want) << cat;
  }
  EXPECT_EQ(before.TimesOf("metering").size(), 1u);

  source_->Shutdown = true;
  host_.WriteStat(++ticks_);
  EXPECT_FALSE(m_->Tick());
  EXPECT_TRUE(m_->ShutDown());
  // The tag loop runs on by itself, on its own pauses, one cycle a slot.
  int64_t last = before.counters.back().Time;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(tag_->Tick());
    Sent after = Split(sink_);
    EXPECT_TRUE(after.counters.empty());
    for (const char* cat : {"tx_status", "tx_gw", "log_open_counter"}) {
      const std::vector<int64_t> t = after.TimesOf(cat);
      ASSERT_EQ(t.size(), 1u) << cat;
      EXPECT_EQ(t[0] % kInterval, 0) << cat;
      EXPECT_GT(t[0], last) << cat;
    }
    last = after.TimesOf("tx_status")[0];
  }
}

// Metering: the first cycle, then the first cycle at or after each 5-minute
// boundary of the server clock, while a new server delta moves the agent
// clock near the first boundary, across it or back: one pack for each
// 5-minute period, none twice.
TEST_F(TagLoop, MeteringAtFirstCycleAndEachFiveMinuteBoundary) {
  struct Case {
    const char* name;
    int64_t delta_after;      // the delta from the step on
    bool slots_forward;       // whether the cycle times only go forward
    int64_t step_at = -3000;  // server time of the step, from the first boundary
  };
  const Case cases[] = {
      {"steady", kDelta, true},
      {"forward across the boundary", kDelta + 4000, true},
      {"back within the slot", kDelta - 1500, true},
      {"back into the slot before", kDelta - 4000, false},
      // Just after the boundary's pack: the cycle before the boundary runs
      // again, and then the boundary's cycle; its period has its pack.
      {"back across the boundary after its pack", kDelta - 4000, false, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetDelta(kDelta);
    clock_.Set(kBase + 100);
    tag_.reset();
    m_.reset();
    Make(7, kTagLines);
    MakeTags();
    const int64_t first_boundary = (clock_.Now() / kFiveMinutes + 1) * kFiveMinutes;
    bool moved = false;
    on_tag_sleep_ = [&] {
      const int64_t now = clock_.Now();
      const int64_t at = first_boundary + c.step_at;
      if (!moved && now >= at && now < at + 2000) {
        clock_.SetDelta(c.delta_after);
        moved = true;
      }
    };
    std::vector<int64_t> cycles;
    std::vector<int64_t> metering;
    // Eleven minutes of server time.
    while (clock_.Now() < first_boundary + 2 * kFiveMinutes + kFiveMinutes / 5) {
      ASSERT_TRUE(tag_->Tick());
      Sent s = Split(sink_);
      const std::vector<int64_t> t = s.TimesOf("tx_status");
      ASSERT_EQ(t.size(), 1u);
      cycles.push_back(t[0]);
      for (const auto& p : s.Of("metering")) {
        metering.push_back(p->Time);
        EXPECT_EQ(p->GetTag("host_uuid"), "0a0b0c0d");
        EXPECT_EQ(DecimalOf(*p->Data, "mcore"), 2);  // the fixture's two processors
        EXPECT_EQ(DecimalOf(*p->Tags, "ip"), kIp);
      }
    }
    on_tag_sleep_ = nullptr;
    EXPECT_TRUE(moved);
    ASSERT_FALSE(cycles.empty());
    const std::vector<int64_t> want = {cycles.front(), first_boundary,
                                       first_boundary + kFiveMinutes,
                                       first_boundary + 2 * kFiveMinutes};
    EXPECT_EQ(metering, want);
    // Every cycle on the 5-s grid; none lost around the step.
    for (size_t i = 1; i < cycles.size(); ++i) {
      EXPECT_EQ(cycles[i] % kInterval, 0) << i;
      if (c.slots_forward) {
        EXPECT_EQ(cycles[i] - cycles[i - 1], kInterval) << i;
      }
    }
  }
}

// The status and gateway meters, fed each tick by a scripted driver, go
// out per cycle as "tx_status" and "tx_gw", drained by each.
TEST_F(TagLoop, StatusAndGatewayPacksEachCycleFromTheDriver) {
  Make(7, kTagLines);
  MakeTags();
  m_->Begin();
  struct Step {
    std::vector<std::pair<int32_t, int32_t>> ended;  // status, elapsed ms
    std::vector<std::vector<int64_t>> gw;            // hash, total, gw, api, error
    std::map<std::string, int64_t> status_fields;    // the non-zero ones
    std::vector<int64_t> gw_fields;  // count, error_count, total_time, gw_time, api_time
  };
  const Step steps[] = {
      {{}, {}, {}, {0, 0, 0, 0, 0}},
      {{{200, 30}, {200, 10}, {404, 7}, {503, 40}},
       {{1, 100, 30, 70, 1}, {2, 50, 10, 40, 0}},
       {{"200_total_count", 2},
        {"200_total_time", 40},
        {"400_total_count", 1},
        {"400_total_time", 7},
        {"500_total_count", 1},
        {"500_total_time", 40},
        {"200_count", 2},
        {"200_time", 40},
        {"404_count", 1},
        {"404_time", 7},
        {"503_count", 1},
        {"503_time", 40}},
       {2, 1, 150, 40, 110}},
      {{{500, 900}},
       {{3, 20, 5, 15, 0}},
       {{"500_total_count", 1}, {"500_total_time", 900}, {"500_count", 1}, {"500_time", 900}},
       {1, 0, 20, 5, 15}},
      {{}, {}, {}, {0, 0, 0, 0, 0}},
  };
  const std::vector<std::string> six = {"200_total_count", "200_total_time",  "400_total_count",
                                        "400_total_time",  "500_total_count", "500_total_time"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    Ended(st.ended);
    for (const auto& g : st.gw) {
      gateway_.Add(static_cast<int32_t>(g[0]), g[1], g[2], g[3], static_cast<int32_t>(g[4]));
    }
    ASSERT_NO_FATAL_FAILURE(Both());
    Sent s = Split(sink_);
    ASSERT_EQ(s.counters.size(), 1u);
    const auto status = s.Of("tx_status");
    ASSERT_EQ(status.size(), 1u);
    const std::vector<std::string> names = FieldNames(*status[0]);
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), six);
    const auto per_code =
        std::count_if(st.status_fields.begin(), st.status_fields.end(),
                      [](const auto& kv) { return kv.first.find("_total_") == std::string::npos; });
    EXPECT_EQ(names.size(), 6 + static_cast<size_t>(per_code));
    for (const std::string& n : names) {
      const auto it = st.status_fields.find(n);
      EXPECT_EQ(DecimalOf(*status[0]->Data, n), it == st.status_fields.end() ? 0 : it->second) << n;
    }
    const auto gw = s.Of("tx_gw");
    ASSERT_EQ(gw.size(), 1u);
    const std::vector<std::string> gw_names = {"count", "error_count", "total_time", "gw_time",
                                               "api_time"};
    ASSERT_EQ(FieldNames(*gw[0]), gw_names);
    for (size_t f = 0; f < gw_names.size(); ++f) {
      EXPECT_EQ(DecimalOf(*gw[0]->Data, gw_names[f]), st.gw_fields[f]) << gw_names[f];
    }
    // Both carry the header the manager filled.
    for (const auto& p : {status[0], gw[0]}) {
      EXPECT_EQ(p->Pcode, 1001);
      EXPECT_EQ(p->Oid, 2002);
      EXPECT_EQ(p->Time, s.counters[0].Time);
      EXPECT_EQ(p->GetTag("oname"), "agent-1");
    }
  }
}

// The watched collector, found by name in the fixture's process table:
// not started, one "log_open_counter" pack a cycle with its tags and its
// figures, processor time as the growth of both of its processes.
TEST_F(TagLoop, LogOpenCounterOverTheFixtureProcess) {
  Make(7, kTagLines);
  MakeTags();
  m_->Begin();
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(Both());
    for (const auto& p : Split(sink_).Of("log_open_counter")) packs.push_back(p);
  }
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_TRUE(launcher_.Scripts().empty());
  for (size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(i);
    const pack::TagCountPack& p = *packs[i];
    EXPECT_EQ(p.GetTag("process"), "collector");
    EXPECT_EQ(p.GetTag("process_path"), "/opt/c/bin");
    EXPECT_EQ(p.GetTag("ip"), "127.0.0.1");
    EXPECT_EQ(p.GetTag("host_uuid"), "0a0b0c0d");
    EXPECT_EQ(DecimalOf(*p.Data, "mcore"), 2);
    EXPECT_EQ(DecimalOf(*p.Data, "heap_use"), 2 * 2000 * 1024);
    if (i == 0) {
      EXPECT_EQ(p.Get("cpu_time"), nullptr);  // one sample: no rate yet
    } else {
      // 300 ms of processor time over each 5-s cycle.
      EXPECT_EQ(DecimalOf(*p.Data, "cpu_time"), 60);
    }
  }
}

}  // namespace
}  // namespace vondle::counter
