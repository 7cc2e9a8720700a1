/*
 * Drives the metering, status and gateway tasks with prepared packs and checks what reaches a
 * recording sink: in which cycles a pack goes out, its category, and the order and values of its
 * fields. The metering tests run on a manual clock, mostly moved by hand next to each pack's time;
 * one of them lets the manager make the cycles instead. The meter tests add counts to a meter,
 * call the task once per cycle and read the result back. Taking packs empties the sink, so each
 * take shows just what was sent since the one before.
 */
#include "app/agent/countertag/tag_tasks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/counter/meter/meter_gateway.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "tests/app/agent/countertag/tag_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::countertag {
namespace {

using tagtest::DecimalOf;
using tagtest::FieldNames;
using tagtest::kBase;
using tagtest::OfCategory;
using tagtest::Record;
using tagtest::SentTag;
using tagtest::TakeTagPacks;
using tagtest::VirtualSleeper;

// Stands in for the manager, which hands a task a pack that already has its time and the oname
// tag. That is why oname comes first in the tag lists expected below.
std::unique_ptr<pack::TagCountPack> Fresh(int64_t time) {
  auto p = pack::NewTagCountPack();
  p->Time = time;
  p->PutTag("oname", "agent-1");
  return p;
}

class MeteringTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearKeyVariables(); }

  // The seams point into the fixture, so a task built from them must not outlive the test. The
  // fixed 12 and 0a0b0c0d come back as the mcore field and the host_uuid tag.
  TagTaskMetering::Seams Seams() {
    TagTaskMetering::Seams s;
    s.sink = &sink_;
    s.identity = &identity_;
    s.clock = &clock_;
    s.app_type = 7;
    s.cpu_num = [] { return 12; };
    s.meter_ip = [] { return "0a0b0c0d"; };
    // Looks the name up in vars_ at the time of the call. An unset variable gives an empty string,
    // so a task cannot tell it from one set to nothing.
    s.env = [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
    return s;
  }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_{kBase + 100};
  fake::FakeIdentity identity_;
  fake::RecordingSink sink_;
  std::map<std::string, std::string> vars_;
};

// Through the manager: the first cycle, then the first cycle at or after
// each 5-minute boundary, whatever the interval.
TEST_F(MeteringTest, FirstCycleThenEachFiveMinuteBoundary) {
  struct Case {
    std::string interval_line;
    int ticks;
    std::vector<int64_t> want;
  };
  // At 5 s, 130 ticks end at kBase + 650000, past the second boundary but short of the third. At
  // 35 s the cycles are kBase + 25000 + n * 35000: n = 8 gives 305000 and n = 17 gives 620000, the
  // first ones past 300000 and 600000.
  const Case cases[] = {
      {"tag_counter_interval=5000", 130, {kBase + 5000, kBase + 300000, kBase + 600000}},
      // 35 s does not divide 5 min: the cycle after each boundary sends
      // (kBase + 25000 is a multiple of 35000).
      {"tag_counter_interval=35000", 20, {kBase + 25000, kBase + 305000, kBase + 620000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_line);
    // The sleeper of the previous case moved the shared clock on, so each case has to wind it
    // back.
    clock_.Set(kBase + 100);
    // The manager gets the source and the sleeper as plain pointers. Both are declared before it
    // and so are destroyed after it.
    auto source = std::make_unique<agentconfig::StaticConfigSource>(Record({c.interval_line}));
    VirtualSleeper sleeper(clock_);
    TagCounterManagerSeams s;
    s.config = source.get();
    s.identity = &identity_;
    s.clock = &clock_;
    s.sleeper = &sleeper;
    TaskList tasks;
    tasks.push_back(std::make_unique<TagTaskMetering>(Seams()));
    TagCounterManager m(s, std::move(tasks));
    for (int i = 0; i < c.ticks; ++i) ASSERT_TRUE(m.Tick());
    std::vector<int64_t> times;
    for (const SentTag& t : TakeTagPacks(sink_)) {
      EXPECT_EQ(t.op, fake::SinkOp::Send);
      times.push_back(t.pack->Time);
    }
    EXPECT_EQ(times, c.want);
  }
}

TEST_F(MeteringTest, TagsAndFields) {
  struct Case {
    std::map<std::string, std::string> vars;
    int16_t app_type;
    std::string otype, subtype, csp;
  };
  // Without vondle.otype the type is "1" and the subtype is the app type. With it, both tags come
  // from the variables, so a missing subtype stays empty and does not fall back to 7.
  const Case cases[] = {
      {{}, 7, "1", "7", ""},
      {{{"vondle.osubtype", "9"}}, 4, "1", "4", ""},  // subtype alone is not looked at
      {{{"vondle.otype", "5"}, {"vondle.osubtype", "2"}, {"CLOUD_PLATFORM", "kic"}},
       7,
       "5",
       "2",
       "kic"},
      {{{"vondle.otype", "5"}}, 7, "5", "", ""},
  };
  trace::AgentIdentity id;
  id.PCODE = 1;
  id.OID = 2;
  id.IP = static_cast<int32_t>(0xC0A80A01u);  // 192.168.10.1: negative as int32
  identity_.SetIdentity(id);
  for (const Case& c : cases) {
    vars_ = c.vars;
    TagTaskMetering::Seams s = Seams();
    s.app_type = c.app_type;
    // A new task for each case: one that had already sent at kBase would not be due again while
    // the clock stands still, and the sink would stay empty.
    TagTaskMetering task(std::move(s));
    const auto cfg = Record({});
    task.process(*cfg, Fresh(kBase));
    const std::vector<SentTag> sent = TakeTagPacks(sink_);
    ASSERT_EQ(sent.size(), 1u);
    const pack::TagCountPack& p = *sent[0].pack;
    EXPECT_EQ(p.Category, "metering");
    // The key list is compared in order, and csp is present even when its value is empty.
    EXPECT_EQ(p.Tags->KeyArray(),
              (std::vector<std::string>{"oname", "otype", "subtype", "ip", "host_uuid", "csp"}));
    EXPECT_EQ(p.GetTag("otype"), c.otype);
    EXPECT_EQ(p.GetTag("subtype"), c.subtype);
    EXPECT_EQ(p.GetTag("csp"), c.csp);
    EXPECT_EQ(p.GetTag("host_uuid"), "0a0b0c0d");
    // 0xC0A80A01 is 3232238081 unsigned; less 4294967296 that is -1062729215. The tag carries the
    // signed number, not a dotted address.
    EXPECT_EQ(DecimalOf(*p.Tags, "ip"), -1062729215);
    EXPECT_EQ(FieldNames(p), std::vector<std::string>{"mcore"});
    EXPECT_EQ(DecimalOf(*p.Data, "mcore"), 12);
  }
}

// The due time follows the agent clock: a step back to before the last
// pack sends at once instead of waiting for the old boundary.
TEST_F(MeteringTest, ClockStepBackIsDueAtOnce) {
  TagTaskMetering task(Seams());
  const auto cfg = Record({});
  clock_.Set(kBase + 600100);
  task.process(*cfg, Fresh(kBase + 600000));
  EXPECT_EQ(task.nextTime(), kBase + 900000);
  clock_.Set(kBase + 605100);
  task.process(*cfg, Fresh(kBase + 605000));  // not due
  clock_.Set(kBase + 100);
  task.process(*cfg, Fresh(kBase));  // ten minutes back
  // The boundary is worked out again from the stepped clock: after kBase + 100 it is 300000, no
  // longer 900000.
  EXPECT_EQ(task.nextTime(), kBase + 300000);
  std::vector<int64_t> times;
  for (const SentTag& t : TakeTagPacks(sink_)) times.push_back(t.pack->Time);
  EXPECT_EQ(times, (std::vector<int64_t>{kBase + 600000, kBase}));
}

// A step back of a few seconds across a boundary, or within a period,
// meters no period twice: the pack of the boundary stays the period's one.
TEST_F(MeteringTest, SmallStepBackMetersNoPeriodTwice) {
  struct Case {
    const char* name;
    int64_t sent_at;              // the last pack's cycle
    std::vector<int64_t> cycles;  // the cycles after the step
  };
  // In the first case the pack at 300000 covers the period up to 600000. The cycle at 295000 lies
  // before that boundary, yet it sends nothing, unlike the ten-minute step above, and neither do
  // the repeated 300000 and 305000.
  const Case cases[] = {
      {"back across the boundary",
       kBase + 300000,
       {kBase + 295000, kBase + 300000, kBase + 305000}},
      {"back within the period", kBase + 310000, {kBase + 305000, kBase + 310000}},
  };
  const auto cfg = Record({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagTaskMetering task(Seams());
    clock_.Set(c.sent_at + 100);
    task.process(*cfg, Fresh(c.sent_at));
    for (int64_t t : c.cycles) {
      clock_.Set(t + 100);
      task.process(*cfg, Fresh(t));
    }
    // The next boundary must still send, which shows that the step delayed nothing beyond the
    // period already metered.
    clock_.Set(kBase + 600100);
    task.process(*cfg, Fresh(kBase + 600000));
    std::vector<int64_t> times;
    for (const SentTag& t : TakeTagPacks(sink_)) times.push_back(t.pack->Time);
    EXPECT_EQ(times, (std::vector<int64_t>{c.sent_at, kBase + 600000}));
  }
}

// A fault of a seam is the task's own: logged, no pack, the next cycle
// runs.
TEST_F(MeteringTest, FaultLoggedUnderItsCode) {
  TagTaskMetering::Seams s = Seams();
  bool fail = true;
  // Captures the flag by reference, so the test can end the fault after the seams have been moved
  // into the task.
  s.cpu_num = [&fail]() -> int {
    if (fail) throw std::runtime_error("no processors");
    return 3;
  };
  TagTaskMetering task(std::move(s));
  const auto cfg = Record({});
  logutil::SetLogInterval(0);
  vondle::testsupport::StdoutCapture cap;
  task.process(*cfg, Fresh(kBase));
  const std::string out = cap.Text();
  // The log interval is not part of the fixture and would carry over into later tests, so it is
  // put back here.
  logutil::SetLogInterval(10);
  EXPECT_NE(out.find("[KX140101]  Task Telegraf Process Recover no processors"), std::string::npos)
      << out;
  EXPECT_EQ(sink_.PackCount(), 0u);
  fail = false;
  // Only 5 s later and far from a boundary, this cycle sends. The failed one therefore did not
  // move the due time on to kBase + 300000.
  task.process(*cfg, Fresh(kBase + 5000));
  EXPECT_EQ(sink_.PackCount(), 1u);
}

class MeterTasksTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearKeyVariables(); }

  vondle::testing::ConfigEnv env_;
  fake::FakeTracerConfig conf_;
  fake::RecordingSink sink_;
};

TEST_F(MeterTasksTest, TxStatusSixZerosWhenIdleThenCodesInInsertionOrder) {
  meter::MeterStatus status(conf_);
  TagTaskTxStatus task(status, sink_);
  const auto cfg = Record({});
  ASSERT_TRUE(cfg->ConfStat.TxStatusMeterEnabled);  // the default
  const std::vector<std::string> six = {"200_total_count", "200_total_time",  "400_total_count",
                                        "400_total_time",  "500_total_count", "500_total_time"};

  task.process(*cfg, Fresh(kBase));
  task.process(*cfg, Fresh(kBase + 5000));
  std::vector<SentTag> sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 2u);  // every cycle, whatever the counts
  for (const SentTag& s : sent) {
    EXPECT_EQ(s.op, fake::SinkOp::Send);
    EXPECT_EQ(s.pack->Category, "tx_status");
    EXPECT_EQ(FieldNames(*s.pack), six);
    for (const std::string& f : six) EXPECT_EQ(DecimalOf(*s.pack->Data, f), 0) << f;
    EXPECT_EQ(s.pack->Tags->KeyArray(), std::vector<std::string>{"oname"});
  }

  // The codes arrive in an order that is not numeric, so sorted fields would fail the check below.
  status.Add(503, 40);
  status.Add(200, 10);
  status.Add(404, 7);
  status.Add(200, 5);
  status.Add(302, 1);  // no class bucket, but its own
  task.process(*cfg, Fresh(kBase + 10000));
  sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 1u);
  const pack::TagCountPack& p = *sent[0].pack;
  // The six class totals come first, then a count and time pair for each code in the order it was
  // first added. The second 200 adds to its pair and opens no new one.
  std::vector<std::string> want = six;
  for (const char* k : {"503", "200", "404", "302"}) {
    want.push_back(std::string(k) + "_count");
    want.push_back(std::string(k) + "_time");
  }
  EXPECT_EQ(FieldNames(p), want);
  // The two 200s make count 2 and time 10 + 5 = 15, in the class total and under the code itself.
  // The class counts add up to 4 and the code counts to 5, because 302 has no class.
  const std::map<std::string, int64_t> values = {
      {"200_total_count", 2}, {"200_total_time", 15}, {"400_total_count", 1}, {"400_total_time", 7},
      {"500_total_count", 1}, {"500_total_time", 40}, {"503_count", 1},       {"503_time", 40},
      {"200_count", 2},       {"200_time", 15},       {"404_count", 1},       {"404_time", 7},
      {"302_count", 1},       {"302_time", 1},
  };
  for (const auto& [k, v] : values) EXPECT_EQ(DecimalOf(*p.Data, k), v) << k;

  // Drained: the next cycle is idle again.
  task.process(*cfg, Fresh(kBase + 15000));
  sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 1u);
  // After the drain the fields of the single codes are gone altogether, while the class totals
  // stay as zeros.
  EXPECT_EQ(FieldNames(*sent[0].pack), six);
  EXPECT_EQ(DecimalOf(*sent[0].pack->Data, "200_total_count"), 0);
}

TEST_F(MeterTasksTest, SwitchesOffSendNothingAndLeaveTheMeters) {
  meter::MeterStatus status(conf_);
  meter::MeterGateway gateway;
  TagTaskTxStatus st(status, sink_);
  TagTaskTxGateway gw(gateway, sink_);
  status.Add(200, 3);
  gateway.Add(1, 10, 4, 6, 0);
  const auto off = Record({"tx_status_meter_enabled=false"});
  ASSERT_FALSE(off->ConfStat.TxGatewayMeterEnabled);  // off by default
  st.process(*off, Fresh(kBase));
  gw.process(*off, Fresh(kBase));
  EXPECT_EQ(sink_.PackCount(), 0u);
  // The additions are still in the meters, so a task has to look at its switch before it takes the
  // bucket; taking it first would lose them.
  EXPECT_EQ(status.GetBucketReset().Bucket200.Count, 1);
  EXPECT_EQ(gateway.GetBucketReset().Count, 1);
}

TEST_F(MeterTasksTest, GatewayFieldsZerosWhenNothingFeedsIt) {
  meter::MeterGateway gateway;
  TagTaskTxGateway task(gateway, sink_);
  const auto cfg = Record({"tx_gw_meter_enabled=true"});
  task.process(*cfg, Fresh(kBase));
  // The two calls sum to 150 total, 40 gateway and 110 api time with one error. The count of 2 is
  // the number of calls, not the sum of the first arguments, which would be 3.
  gateway.Add(1, 100, 30, 70, 1);
  gateway.Add(2, 50, 10, 40, 0);
  task.process(*cfg, Fresh(kBase + 5000));
  const std::vector<SentTag> sent = TakeTagPacks(sink_);
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<std::string> names = {"count", "error_count", "total_time", "gw_time",
                                          "api_time"};
  // Each row follows the order of names; the first is the idle cycle, which still sends a pack
  // with all five fields.
  const std::vector<int64_t> want[2] = {{0, 0, 0, 0, 0}, {2, 1, 150, 40, 110}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].pack->Category, "tx_gw");
    EXPECT_EQ(FieldNames(*sent[i].pack), names);
    for (size_t f = 0; f < names.size(); ++f) {
      EXPECT_EQ(DecimalOf(*sent[i].pack->Data, names[f]), want[i][f]) << names[f];
    }
  }
}

}  // namespace
}  // namespace vondle::countertag
