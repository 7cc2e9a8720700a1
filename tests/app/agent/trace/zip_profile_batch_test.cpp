#include "app/agent/trace/zip_profile_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agent/trace/profile_split_tx_collector.h"
#include "app/agent/trace/profile_step_thread.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/ansi/ansi.h"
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

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDelta = 321;

// A pack whose WritePack form is `bytes` long (from 45), with time `time`.
// Any pack will do for the thread; a parameter pack is the smallest.
pack::PackPtr PackOf(size_t bytes, int64_t time) {
  auto p = pack::NewParamPack();
  p->Time = time;
  // Stamped as the container's reader stamps its records, so that a record
  // read back can be compared byte for byte.
  p->Pcode = fake::FakeIdentity::kPcode;
  p->Oid = fake::FakeIdentity::kOid;
  p->Okind = fake::FakeIdentity::kOkind;
  p->Onode = fake::FakeIdentity::kOnode;
  p->PutString("k", "");
  const size_t base = pack::ToBytesPack(*p).size();
  // The text's length prefix takes 1, 3 or 5 bytes.
  for (size_t extra : {0, 2, 4}) {
    if (bytes < base + extra) break;
    p->PutString("k", std::string(bytes - base - extra, 'x'));
    if (pack::ToBytesPack(*p).size() == bytes) return p;
  }
  ADD_FAILURE() << "no pack of " << bytes << " bytes";
  return p;
}

struct ZipRig {
  explicit ZipRig(const std::function<void(TracerConfig&)>& edit = [](TracerConfig&) {})
      : conf(edit), zip(sink, conf, id, clock) {
    clock.SetDelta(kDelta);
  }

  // The containers sent, oldest first.
  std::vector<pack::ZipPack*> Containers() {
    std::vector<pack::ZipPack*> out;
    for (auto& sp : sent) out.push_back(dynamic_cast<pack::ZipPack*>(sp.pack.get()));
    return out;
  }
  void Collect() {
    for (auto& sp : sink.TakePacks()) sent.push_back(std::move(sp));
  }

  dateutil::ManualClock clock{kNow};
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  ZipProfileThread zip;
  std::vector<fake::SentPack> sent;
};

TEST(ZipProfileThreadTest, LonePackLeavesAtTheEmptyWait) {
  ZipRig r;
  pack::PackPtr p = PackOf(60, 1000);
  const io::Bytes bytes = pack::ToBytesPack(*p);
  r.zip.Process(std::move(p));
  EXPECT_EQ(r.sink.PackCount(), 0u);
  r.zip.Process(nullptr);  // the wait ended empty
  r.zip.Process(nullptr);  // and again: nothing left to send
  r.Collect();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].op, fake::SinkOp::SendProfilePlain);
  const pack::ZipPack& z = *r.Containers()[0];
  EXPECT_EQ(z.RecordCount, 1);
  EXPECT_EQ(z.Status, pack::UN_ZIPPED);
  ASSERT_TRUE(z.Records.has_value());
  EXPECT_EQ(*z.Records, bytes);
  const auto packs = z.GetRecords();
  ASSERT_TRUE(packs.has_value());
  ASSERT_EQ(packs->size(), 1u);
  EXPECT_EQ(pack::ToBytesPack(*(*packs)[0]), bytes);
  // Stamped with the identity and the agent clock.
  EXPECT_EQ(z.Pcode, fake::FakeIdentity::kPcode);
  EXPECT_EQ(z.Oid, fake::FakeIdentity::kOid);
  EXPECT_EQ(z.Okind, fake::FakeIdentity::kOkind);
  EXPECT_EQ(z.Onode, fake::FakeIdentity::kOnode);
  EXPECT_EQ(z.Time, kNow + kDelta);
}

// A batch's age is judged by the packs' own times.
TEST(ZipProfileThreadTest, BatchAge) {
  struct Case {
    int64_t gap;
    size_t sent_after_second;
  };
  for (const Case& c : std::vector<Case>{{999, 0}, {1000, 1}, {5000, 1}}) {
    SCOPED_TRACE(c.gap);
    ZipRig r;
    r.zip.Process(PackOf(60, 50'000));
    r.zip.Process(PackOf(60, 50'000 + c.gap));
    EXPECT_EQ(r.sink.PackCount(), c.sent_after_second);
    r.zip.Process(nullptr);
    r.Collect();
    ASSERT_EQ(r.sent.size(), 1u);
    const pack::ZipPack& z = *r.Containers()[0];
    EXPECT_EQ(z.RecordCount, 2);
    EXPECT_EQ(z.Status, pack::ZIPPED);  // 120 bytes: at least the minimum
    const auto packs = z.GetRecords();
    ASSERT_TRUE(packs.has_value());
    ASSERT_EQ(packs->size(), 2u);
    EXPECT_EQ((*packs)[0]->GetTime(), 50'000);
    EXPECT_EQ((*packs)[1]->GetTime(), 50'000 + c.gap);
    // The records take the container's identity.
    EXPECT_EQ((*packs)[1]->GetPCODE(), fake::FakeIdentity::kPcode);
  }
}

TEST(ZipProfileThreadTest, PackTimeZeroStillStartsABatch) {
  ZipRig r;
  r.zip.Process(PackOf(60, 0));
  r.zip.Process(PackOf(60, 10));
  r.zip.Process(PackOf(60, 500));
  EXPECT_EQ(r.sink.PackCount(), 0u);
  r.zip.Process(PackOf(60, 1000));  // 1000 after the first, whose time is 0
  EXPECT_EQ(r.sink.PackCount(), 1u);
}

TEST(ZipProfileThreadTest, BatchSize) {
  struct Case {
    const char* name;
    std::vector<size_t> packs;
    std::vector<int64_t> record_counts;  // containers sent without an empty wait
  };
  const std::vector<Case> cases = {
      {"one 2 MiB pack leaves at once", {2u << 20}, {1}},
      {"the pack that crosses the limit goes along", {600'000, 600'000, 100}, {2}},
      {"exactly the limit", {1u << 20, 100}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipRig r;
    std::vector<io::Bytes> bytes;
    for (size_t n : c.packs) {
      pack::PackPtr p = PackOf(n, 7);
      bytes.push_back(pack::ToBytesPack(*p));
      r.zip.Process(std::move(p));
    }
    r.Collect();
    ASSERT_EQ(r.sent.size(), c.record_counts.size());
    size_t k = 0;
    for (size_t i = 0; i < r.sent.size(); ++i) {
      const pack::ZipPack& z = *r.Containers()[i];
      EXPECT_EQ(z.RecordCount, c.record_counts[i]);
      EXPECT_EQ(z.Status, pack::ZIPPED);
      const auto packs = z.GetRecords();
      ASSERT_TRUE(packs.has_value());
      for (const auto& p : *packs) EXPECT_EQ(pack::ToBytesPack(*p).size(), bytes[k++].size());
    }
  }
}

TEST(ZipProfileThreadTest, MinimumSize) {
  struct Case {
    int32_t min_size;
    size_t pack;
    uint8_t status;
  };
  const std::vector<Case> cases = {
      {100, 99, pack::UN_ZIPPED}, {100, 100, pack::ZIPPED}, {0, 45, pack::ZIPPED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_size);
    SCOPED_TRACE(c.pack);
    ZipRig r([&](TracerConfig& t) { t.TraceZipMinSize = c.min_size; });
    pack::PackPtr p = PackOf(c.pack, 1);
    const io::Bytes bytes = pack::ToBytesPack(*p);
    r.zip.Process(std::move(p));
    r.zip.Process(nullptr);
    r.Collect();
    ASSERT_EQ(r.sent.size(), 1u);
    const pack::ZipPack& z = *r.Containers()[0];
    EXPECT_EQ(z.Status, c.status);
    const auto packs = z.GetRecords();
    ASSERT_TRUE(packs.has_value());
    ASSERT_EQ(packs->size(), 1u);
    EXPECT_EQ(pack::ToBytesPack(*(*packs)[0]), bytes);
  }
}

// A full queue sends the pack by itself through the data layer.
TEST(ZipProfileThreadTest, FullQueueBypass) {
  ZipRig r([](TracerConfig& t) { t.TraceZipQueueSize = 1; });
  r.zip.Add(PackOf(60, 1));
  r.zip.Add(PackOf(70, 2));
  r.zip.Add(nullptr);
  EXPECT_EQ(r.zip.QueueSize(), 1);
  EXPECT_EQ(r.zip.NoZipSent(), 1);
  r.Collect();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].op, fake::SinkOp::Send);
  EXPECT_EQ(r.sent[0].bytes.size(), 70u);

  // The capacity follows the configuration at its next reload.
  r.conf.AddConfObserver("ZipProfileThread", [&] { r.zip.Run(); });
  r.conf.Reload([](TracerConfig& t) { t.TraceZipQueueSize = 3; });
  r.zip.Add(PackOf(60, 3));
  r.zip.Add(PackOf(60, 4));
  EXPECT_EQ(r.zip.QueueSize(), 3);
  EXPECT_EQ(r.zip.NoZipSent(), 1);
}

// A failing send loses that batch only.
TEST(ZipProfileThreadTest, FaultInAPassIsLoggedAndTheBatchStartsAnew) {
  logutil::SetLogInterval(0);
  ZipRig r;
  r.sink.FailCall(1);
  testsupport::StdoutCapture log;
  r.zip.Process(PackOf(60, 1));
  r.zip.Process(nullptr);
  EXPECT_NE(log.Text().find("[KX111] "), std::string::npos) << log.Text();
  EXPECT_EQ(r.zip.PackCount(), 0);
  r.zip.Process(PackOf(60, 2));
  r.zip.Process(nullptr);
  r.Collect();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.Containers()[0]->RecordCount, 1);
}

TEST(ZipProfileThreadTest, DebugLines) {
  logutil::SetLogInterval(0);
  ansi::SetEnabled(true);
  {
    SCOPED_TRACE("one line per container");
    ZipRig r([](TracerConfig& t) {
      t.DebugTraceZipEnabled = true;
      t.DebugTraceZipInterval = 0;
    });
    testsupport::StdoutCapture log;
    r.zip.Process(PackOf(60, 1));
    r.zip.Process(nullptr);
    EXPECT_NE(log.Text().find("[\x1b[32mPROFILE  status=0 records=1 | 60=>60 queue=0\x1b[0m] "),
              std::string::npos)
        << log.Text();
  }
  {
    SCOPED_TRACE("summary per interval");
    ZipRig r([](TracerConfig& t) {
      t.DebugTraceZipEnabled = true;
      t.DebugTraceZipInterval = 5000;
      t.TraceZipQueueSize = 1;
    });
    r.zip.Add(PackOf(60, 1));
    r.zip.Add(PackOf(60, 1));  // bypasses: no_zip_sent=1
    testsupport::StdoutCapture log;
    for (int i = 0; i < 3; ++i) {
      r.zip.Process(PackOf(60, 1));
      r.zip.Process(nullptr);
      r.clock.Advance(3000);  // a line at 0 ms, none at 3000, one at 6000
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("[PROFILE \x1b[32mzip_sent=1 records=1 | 60=>60 queue=1 no_zip_sent=1"
                        "\x1b[0m] "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zip_sent=2 records=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("zip_sent=3"), std::string::npos) << text;
  }
}

// A split transaction of 3000 steps through the collector, the
// virtual-transaction thread and the zip thread, each pass driven by hand.
TEST(SplitTransactionEndToEnd, ChildrenReachTheContainers) {
  ZipRig z;
  ProfileVirtualTxThread vt(
      z.sink, z.conf, z.id, [&](pack::PackPtr p) { z.zip.Process(std::move(p)); }, nullptr);
  Rig rig;
  CollectorPeers peers = rig.Peers();
  peers.virtualTx = &vt.Queue;
  peers.sink = &z.sink;
  ProfileSplitTxCollector col(Limits(1024), &rig.owner, peers);
  for (int i = 0; i < 3000; ++i) {
    rig.clock.Advance(2);
    col.Add(Method(1, 2 * i));
  }
  while (ChildTxPtr c = vt.Queue.GetNoWait()) vt.Process(std::move(c));
  z.zip.Process(nullptr);
  z.Collect();

  std::vector<pack::PackPtr> records;
  for (pack::ZipPack* c : z.Containers()) {
    ASSERT_NE(c, nullptr);
    auto packs = c->GetRecords();
    ASSERT_TRUE(packs.has_value());
    for (auto& p : *packs) records.push_back(std::move(p));
  }
  ASSERT_EQ(records.size(), 2u);
  const std::vector<step::StepPtr> parent_steps = col.GetSteps();
  ASSERT_EQ(parent_steps.size(), 2u + 952u);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const auto& p = dynamic_cast<const pack::ProfilePack&>(*records[n]);
    EXPECT_EQ(p.Transaction.Mcaller, rig.owner.Txid);
    EXPECT_EQ(p.Transaction.Service, hash::HashStr("/orders/list-" + std::to_string(n + 1)));
    // The parent's message step names this child.
    const auto& m = static_cast<const step::MessageStep&>(*parent_steps[n]);
    EXPECT_EQ(m.Desc, "/orders/list-" + std::to_string(n + 1) + " <" +
                          std::to_string(p.Transaction.Txid) + ">");
    const std::vector<step::StepPtr> steps = step::ReadSteps(p.Steps);
    ASSERT_EQ(steps.size(), 1024u);
    for (int i = 0; i < 1024; ++i) {
      ASSERT_EQ(steps[i]->GetIndex(), 1024 * n + i);
      // From the child's own start: the child began where the previous ended.
      ASSERT_EQ(steps[i]->GetStartTime(), 2 * (1024 * n + i) - m.StartTime);
    }
  }
  for (size_t i = 2; i < parent_steps.size(); ++i) {
    ASSERT_EQ(parent_steps[i]->GetIndex(), static_cast<int32_t>(2048 + i - 2));
  }
  EXPECT_EQ(z.sink.TextCount(pack::TEXT_SERVICE), 2);
  EXPECT_EQ(z.sink.TextCount(pack::TEXT_MESSAGE), 1);
}

}  // namespace
}  // namespace vondle::trace
