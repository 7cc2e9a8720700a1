/*
 * Checks the two passes that carry parts of a large transaction away: one packs a chunk of steps,
 * the other turns a split-off child into a profile with a record of its own. Add fills a thread's
 * queue, and the tests take entries out and call Process directly, so everything runs on the
 * calling thread. Results leave through a hand-off callback, which the tests use to catch them.
 * The last part connects real collectors to these queues to see what happens when they are full.
 */
#include "app/agent/trace/profile_step_thread.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/collector_test_util.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using testing::Limits;
using testing::Method;
using testing::Rig;
using testing::RoundTrip;

// Catches what a thread hands on, as the wire would carry it.
struct Handed {
  std::vector<pack::PackPtr> packs;
  // The returned function holds a pointer to this object, so a Handed has to outlive the thread it
  // is given to.
  PackHandOff Fn() {
    return [this](pack::PackPtr p) { packs.push_back(RoundTrip(*p)); };
  }
};

TEST(ProfileStepThreadTest, ChunkBecomesAStepSplitPack) {
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  Handed out;
  ProfileStepThread t(conf, id, out.Fn());
  std::vector<step::StepPtr> steps;
  steps.push_back(Method(5, 10));
  steps.push_back(Method(6, 20));
  // Serialised first, because Add takes the steps away.
  const io::Bytes want_steps = step::ToBytesStep(steps);
  ASSERT_TRUE(t.Add(123456, 77, 3, std::move(steps)));
  t.Process(t.Queue.GetNoWait());
  t.Process(nullptr);  // nothing taken: nothing happens
  ASSERT_EQ(out.packs.size(), 1u);
  const auto& p = dynamic_cast<const pack::ProfileStepSplitPack&>(*out.packs[0]);
  EXPECT_EQ(p.Pcode, fake::FakeIdentity::kPcode);
  EXPECT_EQ(p.Oid, fake::FakeIdentity::kOid);
  EXPECT_EQ(p.Okind, 0);  // the short header
  EXPECT_EQ(p.Time, 123456);
  EXPECT_EQ(p.Txid, 77);
  EXPECT_EQ(p.Inx, 3);
  EXPECT_EQ(p.Steps, want_steps);
}

TEST(ProfileStepThreadTest, FaultInAPassIsLogged) {
  logutil::SetLogInterval(0);
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  // The hand-off throws on purpose. Process has to catch it, since an escaping exception would
  // fail the test before the log is read.
  ProfileStepThread t(conf, id, [](pack::PackPtr) { throw std::runtime_error("zip gone"); });
  t.Add(1, 2, 0, {});
  testsupport::StdoutCapture log;
  t.Process(t.Queue.GetNoWait());
  EXPECT_NE(log.Text().find("[KX1300] Recover zip gone"), std::string::npos) << log.Text();
}

// The parent's counters as they stood, and which "Parent..." fields they
// give the child.
TEST(ProfileVirtualTxThreadTest, ChildBecomesAProfile) {
  struct Case {
    const char* name;
    CollectorOwner parent;
    std::vector<std::string> parent_fields;  // in order, after the first three
  };
  // Every counter has a different value, so two fields filled from each other's source would be
  // noticed.
  CollectorOwner busy;
  busy.SqlCount = 3;
  busy.SqlTime = 30;
  busy.HttpcCount = 2;
  busy.HttpcTime = 20;
  busy.RsCount = 9;
  busy.RsTime = 90;
  busy.DbcTime = 5;
  // Counters of zero are left out of the child's fields; only the elapsed time is given for an
  // idle parent too.
  const std::vector<Case> cases = {
      {"idle parent", CollectorOwner{}, {"ParentElapsed"}},
      {"busy parent",
       busy,
       {"ParentElapsed", "ParentSqlCount", "ParentSqlTime", "ParentHttpCallCount",
        "ParentHttpCallTime", "ParentFetchCount", "ParentFetchTime", "ParentDbcTime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::RecordingSink sink;
    fake::FakeTracerConfig conf;
    fake::FakeIdentity id;
    std::vector<service::TxRecord> hits;
    const int32_t name_hash = hash::HashStr("/orders/list-1");
    // Stays -1 if the hand-off is never called, which no real count can be.
    int texts_when_handed = -1;
    std::vector<pack::PackPtr> packs;
    ProfileVirtualTxThread t(
        sink, conf, id,
        [&](pack::PackPtr p) {
          // Sampled inside the hand-off to prove the order: the name's text must already be out
          // when the profile that refers to it leaves.
          texts_when_handed = sink.TextCount(pack::TEXT_SERVICE, name_hash);
          packs.push_back(RoundTrip(*p));
        },
        [&](const service::TxRecord& r) { hits.push_back(r); });

    // Steps 5000 to 7000 ms after the parent's start.
    std::vector<step::StepPtr> steps;
    auto sql = step::NewSqlStepX();
    sql->StartTime = 5000;
    sql->Elapsed = 100;
    // The index of the first step becomes FirstStepIdx, which ties the child to its place in the
    // parent's numbering.
    sql->Index = 1024;
    steps.push_back(std::move(sql));
    auto rs = step::NewResultSetStep();
    rs->StartTime = 5100;
    rs->Elapsed = 20;
    // SqlFetchCount adds up this value, so one result set step yields 7, not 1.
    rs->Fetch = 7;
    steps.push_back(std::move(rs));
    auto dbc = step::NewDBCStep();
    dbc->StartTime = 5500;
    dbc->Elapsed = 30;
    steps.push_back(std::move(dbc));
    auto httpc = step::NewHttpcStepX();
    httpc->StartTime = 6000;
    httpc->Elapsed = 200;
    steps.push_back(std::move(httpc));
    steps.push_back(Method(40, 7000));  // counts for nothing

    CollectorOwner parent = c.parent;
    parent.Txid = 4242;
    // The child begins 5000 ms into its parent and lasts 2000 ms. ParentElapsed is the sum, 7000:
    // how far the parent had come when the child ended.
    ASSERT_TRUE(t.Add(9'000'000, "/orders/list-1", -12345, 5000, 2000, parent, std::move(steps)));
    t.Process(t.Queue.GetNoWait());

    EXPECT_EQ(texts_when_handed, 1);  // announced before the pack went on
    ASSERT_EQ(packs.size(), 1u);
    const auto& p = dynamic_cast<const pack::ProfilePack&>(*packs[0]);
    EXPECT_EQ(p.Pcode, fake::FakeIdentity::kPcode);
    EXPECT_EQ(p.Oid, fake::FakeIdentity::kOid);
    EXPECT_EQ(p.Time, 9'000'000);
    const service::TxRecord& r = p.Transaction;
    EXPECT_EQ(r.Txid, -12345);
    EXPECT_EQ(r.Mcaller, 4242);
    EXPECT_EQ(r.Mtid, 4242);  // without it the caller would not travel
    EXPECT_EQ(r.Mdepth, 1);
    EXPECT_EQ(r.EndTime, 9'000'000);
    EXPECT_EQ(r.Service, name_hash);
    EXPECT_EQ(r.Elapsed, 2000);
    EXPECT_EQ(r.Error, 0);
    EXPECT_EQ(r.SqlCount, 1);
    EXPECT_EQ(r.SqlTime, 100);
    EXPECT_EQ(r.SqlFetchCount, 7);
    EXPECT_EQ(r.SqlFetchTime, 20);
    EXPECT_EQ(r.HttpcCount, 1);
    EXPECT_EQ(r.HttpcTime, 200);
    EXPECT_EQ(r.DbcTime, 30);

    ASSERT_NE(r.Fields, nullptr);
    const std::vector<std::string> keys = r.Fields->KeyArray();
    std::vector<std::string> want_keys = {"ParentTxid", "TxType", "FirstStepIdx"};
    want_keys.insert(want_keys.end(), c.parent_fields.begin(), c.parent_fields.end());
    // Compared as a list, so the order of the fields counts as well as their presence.
    EXPECT_EQ(keys, want_keys);
    const std::map<std::string, int64_t> want_numbers = {
        {"ParentTxid", 4242},       {"FirstStepIdx", 1024},  {"ParentElapsed", 7000},
        {"ParentSqlCount", 3},      {"ParentSqlTime", 30},   {"ParentHttpCallCount", 2},
        {"ParentHttpCallTime", 20}, {"ParentFetchCount", 9}, {"ParentFetchTime", 90},
        {"ParentDbcTime", 5}};
    for (const std::string& k : keys) {
      if (k == "TxType") {
        EXPECT_EQ(r.Fields->GetString(k), "Virtual");
        continue;
      }
      // Looking up with at() throws for a field that has no expected number, so an unplanned one
      // cannot slip through.
      EXPECT_EQ(r.Fields->GetLong(k), want_numbers.at(k)) << k;  // a decimal, not zero
    }

    // The steps count from the child's own start.
    std::vector<int32_t> starts;
    for (const auto& s : step::ReadSteps(p.Steps)) starts.push_back(s->GetStartTime());
    // 5000 is taken off each start: 5000, 5100, 5500, 6000 and 7000 become 0, 100, 500, 1000 and
    // 2000.
    EXPECT_EQ(starts, (std::vector<int32_t>{0, 100, 500, 1000, 2000}));

    // The second callback receives the finished record once per child, for counting it as a
    // transaction.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Elapsed, 2000);
    EXPECT_EQ(hits[0].Service, name_hash);
    EXPECT_EQ(hits[0].ErrorLevel, 0);
  }
}

// A child with no known start keeps its steps' times and gets no sums.
TEST(ProfileVirtualTxThreadTest, NegativeChildStartLeavesStepsAlone) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  Handed out;
  ProfileVirtualTxThread t(sink, conf, id, out.Fn(), nullptr);
  std::vector<step::StepPtr> steps;
  auto sql = step::NewSqlStepX();
  sql->StartTime = 700;
  sql->Elapsed = 5;
  steps.push_back(std::move(sql));
  // The start of -1 stands for unknown. The statement is there, yet SqlCount stays 0, since sums
  // are made only together with the shift of the start times.
  t.Add(1, "x-1", 9, -1, 50, CollectorOwner{}, std::move(steps));
  t.Process(t.Queue.GetNoWait());
  ASSERT_EQ(out.packs.size(), 1u);
  const auto& p = dynamic_cast<const pack::ProfilePack&>(*out.packs[0]);
  EXPECT_EQ(p.Transaction.SqlCount, 0);
  // Just the three fixed fields; even ParentElapsed is missing, as it cannot be worked out without
  // a start.
  EXPECT_EQ(p.Transaction.Fields->Size(), 3);
  EXPECT_EQ(step::ReadSteps(p.Steps)[0]->GetStartTime(), 700);
}

// Full queues: what does not fit is counted and logged under KX1301, and
// the collector numbers on as if it had been taken.
TEST(SplitQueuesTest, DropsAreCounted) {
  logutil::SetLogInterval(0);
  fake::RecordingSink sink;
  // With room for one entry, the first of three is kept and the other two are dropped.
  fake::FakeTracerConfig conf([](TracerConfig& c) { c.TraceTxSplitQueueSize = 1; });
  fake::FakeIdentity id;
  ProfileStepThread steps(conf, id, nullptr);
  ProfileVirtualTxThread children(sink, conf, id, nullptr, nullptr);
  Rig rig;
  CollectorPeers peers = rig.Peers();
  // The collectors write straight into the threads' queues. The threads are declared before them
  // and so are destroyed after them.
  peers.stepSplit = &steps.Queue;
  peers.virtualTx = &children.Queue;

  testsupport::StdoutCapture log;
  ProfileLargeCollector large(Limits(10), &rig.owner, peers);
  // Ten steps fill a chunk, so 35 make three chunks and leave five steps behind. All three count
  // as split although only chunk 0 found room.
  for (int i = 0; i < 35; ++i) large.Add(Method(1));  // chunks 0, 1, 2
  EXPECT_EQ(large.GetSplitCount(), 3);
  EXPECT_EQ(steps.Queue.Size(), 1);
  EXPECT_EQ(steps.Dropped(), 2);

  ProfileSplitTxCollector split(Limits(10), &rig.owner, peers);
  for (int i = 0; i < 35; ++i) split.Add(Method(1));  // children 1, 2, 3
  EXPECT_EQ(children.Queue.Size(), 1);
  EXPECT_EQ(children.Dropped(), 2);
  const std::vector<step::StepPtr> kept = split.GetSteps();
  // Each child leaves one message step in the parent, followed by the five steps that did not fill
  // a fourth child.
  ASSERT_EQ(kept.size(), 3u + 5u);  // every child still has its message step
  // Searching backwards from position 0 is a test for a prefix. The third child keeps number 3
  // although it was dropped, so numbers are not reused.
  EXPECT_EQ(static_cast<const step::MessageStep&>(*kept[2]).Desc.rfind("/orders/list-3 <", 0), 0u);
  // The children took indexes 0 to 29, so the first step left over continues at 30.
  EXPECT_EQ(kept[3]->GetIndex(), 30);

  const std::string text = log.Text();
  EXPECT_NE(text.find("[KX1301] Profile step split queue full, chunk dropped txid=4242 inx=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[KX1301] Virtual transaction queue full, child dropped /orders/list-2"),
            std::string::npos)
      << text;

  // A larger capacity takes effect at the next reload.
  conf.Reload([](TracerConfig& c) { c.TraceTxSplitQueueSize = 5; });
  steps.Run();
  children.Run();
  EXPECT_EQ(steps.Queue.GetCapacity(), 5);
  EXPECT_EQ(children.Queue.GetCapacity(), 5);
}

TEST(ProfileVirtualTxThreadTest, FaultInAPassIsLogged) {
  logutil::SetLogInterval(0);
  fake::RecordingSink sink;
  // The announcement comes before the hand-off, so the first child fails without producing a pack.
  sink.FailCall(1);  // the name's announcement
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  Handed out;
  ProfileVirtualTxThread t(sink, conf, id, out.Fn(), nullptr);
  t.Add(1, "x-1", 9, 0, 50, CollectorOwner{}, {});
  t.Add(1, "x-2", 10, 0, 50, CollectorOwner{}, {});
  testsupport::StdoutCapture log;
  t.Process(t.Queue.GetNoWait());
  t.Process(t.Queue.GetNoWait());
  EXPECT_NE(log.Text().find("[KX1302] Recover "), std::string::npos) << log.Text();
  // Two children went in and one pack came out: the fault costs its own child only.
  EXPECT_EQ(out.packs.size(), 1u);  // the next child goes through
}

}  // namespace
}  // namespace vondle::trace
