#include "app/agent/countertag/tag_counter_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/agent/countertag/tag_tasks.h"
#include "tests/app/agent/countertag/tag_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::countertag {
namespace {

using tagtest::Handed;
using tagtest::kBase;
using tagtest::Record;
using tagtest::RecordTagTask;
using tagtest::VirtualSleeper;

class TagManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    logutil::SetLogInterval(0);
  }
  void TearDown() override { logutil::SetLogInterval(10); }

  // The manager over a record of `lines` with three recording tasks (the
  // second raises when `raise_second`).
  void Make(const std::vector<std::string>& lines = {}, bool raise_second = false) {
    m_.reset();
    source_ = std::make_unique<agentconfig::StaticConfigSource>(Record(lines));
    sleeper_ = std::make_unique<VirtualSleeper>(clock_);
    TagCounterManagerSeams s;
    s.config = source_.get();
    s.identity = &identity_;
    s.clock = &clock_;
    s.sleeper = sleeper_.get();
    TaskList tasks;
    const char* names[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
      auto t = std::make_unique<RecordTagTask>(names[i], &order_, raise_second && i == 1);
      rec_[i] = t.get();
      tasks.push_back(std::move(t));
    }
    m_ = std::make_unique<TagCounterManager>(s, std::move(tasks));
  }

  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(m_->Tick());
  }
  std::vector<int64_t> Times(int task = 0) const {
    std::vector<int64_t> out;
    for (const Handed& h : rec_[task]->handed()) out.push_back(h.Time);
    return out;
  }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_{kBase + 100};
  fake::FakeIdentity identity_;
  std::unique_ptr<agentconfig::StaticConfigSource> source_;
  std::unique_ptr<VirtualSleeper> sleeper_;
  std::unique_ptr<TagCounterManager> m_;
  RecordTagTask* rec_[3] = {};
  std::vector<std::string> order_;
};

// Intervals below the floor act as 5000; a change of the key while running
// changes nothing.
TEST_F(TagManagerTest, IntervalReadOnceWithItsFloor) {
  struct Case {
    std::string line;
    int64_t want;
  };
  const Case cases[] = {
      {"tag_counter_interval=1000", 5000},
      {"tag_counter_interval=4999", 5000},
      {"tag_counter_interval=-5", 5000},
      {"tag_counter_interval=10000", 10000},
      {"", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Make({c.line});
    EXPECT_EQ(m_->Interval(), c.want);
  }

  Make({"tag_counter_interval=1000"});
  Ticks(2);
  source_->Set(Record({"tag_counter_interval=20000"}));
  Ticks(2);
  EXPECT_EQ(m_->Interval(), 5000);
  EXPECT_EQ(Times(),
            (std::vector<int64_t>{kBase + 5000, kBase + 10000, kBase + 15000, kBase + 20000}));
}

// sleepx: a first pause of 3 s, then polls of 200 ms up to the boundary.
TEST_F(TagManagerTest, SleepxPausesThreeSecondsThenPolls) {
  Make();
  ASSERT_TRUE(m_->sleepx());
  // From kBase+100: 3000, then 200-ms polls until kBase+5100.
  std::vector<int64_t> want = {3000};
  for (int i = 0; i < 10; ++i) want.push_back(200);
  EXPECT_EQ(sleeper_->Sleeps(), want);
  EXPECT_EQ(clock_.Now(), kBase + 5100);
  // Never sooner than 3 s after the wait began, even just before a boundary.
  clock_.Set(kBase + 9999);
  ASSERT_TRUE(m_->sleepx());
  EXPECT_EQ(clock_.Now(), kBase + 12999);
}

TEST_F(TagManagerTest, HeaderOnameAndListOrderEachCycle) {
  Make();
  Ticks(2);
  EXPECT_EQ(order_,
            (std::vector<std::string>{"first", "second", "third", "first", "second", "third"}));
  for (RecordTagTask* r : rec_) {
    const std::vector<Handed> h = r->handed();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].Pcode, fake::FakeIdentity::kPcode);
    EXPECT_EQ(h[0].Oid, fake::FakeIdentity::kOid);
    // Kind and node come from the configuration record, not the identity.
    EXPECT_EQ(h[0].Okind, source_->Get()->OKIND);
    EXPECT_EQ(h[0].Onode, source_->Get()->ONODE);
    EXPECT_EQ(h[0].Time, kBase + 5000);
    EXPECT_EQ(h[1].Time, kBase + 10000);
    EXPECT_EQ(h[0].tag_keys, std::vector<std::string>{"oname"});
    EXPECT_EQ(h[0].oname, "fake-agent");
  }
}

TEST_F(TagManagerTest, KindAndNodeOfTheRecord) {
  Make({"vondle.okind=web", "vondle.onode=zone-a"});
  ASSERT_NE(source_->Get()->OKIND, 0);
  Ticks(1);
  const std::vector<Handed> h = rec_[0]->handed();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Okind, source_->Get()->OKIND);
  EXPECT_EQ(h[0].Onode, source_->Get()->ONODE);
}

// No pack while the project code or the object id is 0, or the switch off;
// the skipped cycles are not made up for.
TEST_F(TagManagerTest, SkippedWithoutIdentityOrSwitch) {
  struct Case {
    const char* name;
    int64_t pcode;
    int32_t oid;
    std::string line;
  };
  const Case cases[] = {
      {"no project code", 0, 5, ""},
      {"no object id", 7, 0, ""},
      {"switch off", 7, 5, "tag_counter_enabled=false"},
      {"everything off", 7, 5, "enabled=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::AgentIdentity id;
    id.PCODE = c.pcode;
    id.OID = c.oid;
    id.ONAME = "later";
    identity_.SetIdentity(id);
    order_.clear();
    Make({c.line});
    Ticks(3);
    EXPECT_TRUE(order_.empty());
  }
  // Once known, the next cycle runs at its own time.
  trace::AgentIdentity id;
  id.PCODE = 7;
  id.OID = 5;
  id.ONAME = "known";
  identity_.SetIdentity(id);
  order_.clear();
  Make();
  Ticks(1);
  ASSERT_EQ(rec_[0]->handed().size(), 1u);
  EXPECT_EQ(rec_[0]->handed()[0].oname, "known");
}

// The server delta steps back: an equal interval start is skipped, an
// earlier one runs and becomes the reference.
TEST_F(TagManagerTest, EqualTimeSkippedEarlierRun) {
  Make();
  Ticks(1);  // kBase+5000
  clock_.SetDelta(-5000);
  Ticks(1);  // kBase+5000 again: skipped
  EXPECT_EQ(Times(), (std::vector<int64_t>{kBase + 5000}));
  clock_.SetDelta(-15000);
  Ticks(1);  // kBase+0: earlier, runs
  Ticks(1);  // kBase+5000: later than the new reference, runs
  EXPECT_EQ(Times(), (std::vector<int64_t>{kBase + 5000, kBase, kBase + 5000}));
  // The same rule when a cycle is asked for directly.
  EXPECT_FALSE(m_->Cycle(kBase + 5000));
  EXPECT_TRUE(m_->Cycle(kBase + 10000));
}

// A task that lets a fault through costs its own pack only.
TEST_F(TagManagerTest, FaultOfOneTaskSparesTheOthers) {
  Make({}, /*raise_second=*/true);
  testsupport::StdoutCapture out;
  Ticks(2);
  EXPECT_EQ(rec_[2]->handed().size(), 2u);
  EXPECT_EQ(counter::countertest::CountLines(out.Text(), "KX140101"), 2);
}

TEST_F(TagManagerTest, StopEndsTheLoopBody) {
  Make();
  m_->Stop();
  EXPECT_FALSE(m_->Tick());
  m_->Stop();
}

TEST(TagTaskListTest, OrderAndStubs) {
  TagTaskListOptions o;
  o.make_tx_gateway = [] { return std::make_unique<RecordTagTask>("gw"); };
  o.make_performance_counter = [] { return TaskPtr(); };  // a maker that gives nothing
  const TaskList list = BuildTagTaskList(o);
  std::vector<std::string> names;
  for (const TaskPtr& t : list) names.emplace_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"TagTaskMetering", "TagTaskTxStatus", "gw",
                                             "TagTaskPerformanceCounter", "TagTaskOSSLog"}));
}

}  // namespace
}  // namespace vondle::countertag
