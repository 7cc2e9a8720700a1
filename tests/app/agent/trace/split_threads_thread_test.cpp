// The step-split, virtual-transaction and zip profile threads running their
// real loops, fed from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/trace/profile_large_collector.h"
#include "app/agent/trace/profile_split_tx_collector.h"
#include "app/agent/trace/profile_step_thread.h"
#include "app/agent/trace/zip_profile_thread.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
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

constexpr auto kPatience = std::chrono::seconds(20);

// Every pack that left: the records of the containers, and the packs that
// bypassed a full queue.
struct Left {
  std::vector<pack::PackPtr> records;
  size_t bypassed = 0;
};

Left Decode(fake::RecordingSink& sink) {
  Left out;
  for (auto& sp : sink.TakePacks()) {
    if (sp.op == fake::SinkOp::Send) {
      ++out.bypassed;
      continue;
    }
    auto* z = dynamic_cast<pack::ZipPack*>(sp.pack.get());
    if (z == nullptr) continue;
    for (auto& p : testing::RecordsOf(*z)) out.records.push_back(std::move(p));
  }
  return out;
}

// Waits until `n` containers or bypassed packs have been recorded.
void WaitFor(fake::RecordingSink& sink, size_t n) {
  ASSERT_TRUE(sink.WaitForPacks(n, kPatience)) << "have " << sink.PackCount();
}

struct Threads {
  explicit Threads(const std::function<void(TracerConfig&)>& edit)
      : conf(edit),
        zip(sink, conf, id, dateutil::DefaultClock()),
        steps(conf, id, [this](pack::PackPtr p) { zip.Add(std::move(p)); }),
        children(
            sink, conf, id, [this](pack::PackPtr p) { zip.Add(std::move(p)); },
            [this](const service::TxRecord&) { hits.fetch_add(1); }) {
    zip.Start();
    steps.Start();
    children.Start();
  }
  ~Threads() { Stop(); }
  void Stop() {
    children.Stop();
    steps.Stop();
    zip.Stop();
  }

  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  std::atomic<int> hits{0};
  ZipProfileThread zip;
  ProfileStepThread steps;
  ProfileVirtualTxThread children;
};

TEST(SplitThreadsTest, LargeAndSplitTransactionsAtOnce) {
  Threads t([](TracerConfig& c) { c.TraceZipMaxWaitTime = 20; });
  Rig large_rig, split_rig;
  CollectorPeers peers = large_rig.Peers();
  peers.stepSplit = &t.steps.Queue;
  peers.virtualTx = &t.children.Queue;
  peers.clock = &dateutil::DefaultClock();
  ProfileLargeCollector large(Limits(1024), &large_rig.owner, peers);
  split_rig.owner.Txid = 999;
  split_rig.owner.StartTime = dateutil::DefaultClock().SystemNow();
  ProfileSplitTxCollector split(Limits(1024), &split_rig.owner, peers);

  std::thread a([&] {
    for (int i = 0; i < 2500; ++i) large.Add(Method(1, i));
  });
  std::thread b([&] {
    for (int i = 0; i < 3000; ++i) split.AddHeavy(Method(1, i));
  });
  a.join();
  b.join();

  // Chunks 0 and 1, children 1 and 2, in containers that leave once their
  // thread's wait ends empty.
  std::vector<pack::PackPtr> records;
  while (records.size() < 4) {
    WaitFor(t.sink, 1);
    if (::testing::Test::HasFatalFailure()) break;
    Left l = Decode(t.sink);
    EXPECT_EQ(l.bypassed, 0u);
    for (auto& p : l.records) records.push_back(std::move(p));
  }
  t.Stop();
  ASSERT_EQ(records.size(), 4u);
  std::set<int64_t> chunk_inx;
  int children = 0;
  for (const auto& p : records) {
    if (const auto* c = dynamic_cast<const pack::ProfileStepSplitPack*>(p.get())) {
      EXPECT_EQ(c->Txid, 4242);
      EXPECT_EQ(step::ReadSteps(c->Steps).size(), 1024u);
      chunk_inx.insert(c->Inx);
    } else if (const auto* v = dynamic_cast<const pack::ProfilePack*>(p.get())) {
      EXPECT_EQ(v->Transaction.Mcaller, 999);
      const auto steps = step::ReadSteps(v->Steps);
      ASSERT_EQ(steps.size(), 1024u);
      EXPECT_EQ(v->Transaction.Fields->GetLong("FirstStepIdx"), steps[0]->GetIndex());
      ++children;
    }
  }
  EXPECT_EQ(chunk_inx, (std::set<int64_t>{0, 1}));
  EXPECT_EQ(children, 2);
  EXPECT_EQ(t.hits.load(), 2);
  EXPECT_EQ(large.GetSteps().size(), 452u);
  EXPECT_EQ(split.GetSteps().size(), 2u + 952u);
}

TEST(SplitThreadsTest, ManyProducersIntoTheZipThread) {
  Threads t([](TracerConfig& c) {
    c.TraceZipMaxWaitTime = 20;
    c.TraceZipQueueSize = 64;  // small, so that some packs bypass it
  });
  constexpr int kProducers = 4;
  constexpr int kPacks = 500;
  std::vector<std::thread> producers;
  for (int w = 0; w < kProducers; ++w) {
    producers.emplace_back([&, w] {
      for (int i = 0; i < kPacks; ++i) {
        auto p = pack::NewProfilePack();
        p->Transaction.Txid = w;
        p->Transaction.Elapsed = i;
        p->Time = i;
        t.zip.Add(std::move(p));
      }
    });
  }
  for (auto& th : producers) th.join();
  std::set<std::pair<int64_t, int64_t>> seen;
  size_t bypassed = 0;
  while (seen.size() + bypassed < static_cast<size_t>(kProducers * kPacks)) {
    WaitFor(t.sink, 1);
    if (::testing::Test::HasFatalFailure()) break;
    Left l = Decode(t.sink);
    bypassed += l.bypassed;
    for (const auto& p : l.records) {
      const auto& c = dynamic_cast<const pack::ProfilePack&>(*p).Transaction;
      EXPECT_TRUE(seen.emplace(c.Txid, c.Elapsed).second)
          << "twice: " << c.Txid << " " << c.Elapsed;
    }
  }
  t.Stop();
  EXPECT_EQ(static_cast<int64_t>(bypassed), t.zip.NoZipSent());
  EXPECT_EQ(seen.size() + bypassed, static_cast<size_t>(kProducers * kPacks));
}

// The shutdown flag ends each loop by itself, with its line.
TEST(SplitThreadsTest, ShutdownFlagEndsTheLoops) {
  logutil::SetLogInterval(0);
  Threads t([](TracerConfig&) {});
  testsupport::StdoutCapture log;
  t.conf.Update([](TracerConfig& c) { c.Shutdown = true; });
  // Wake every loop so that it looks at the flag at once.
  t.steps.Add(1, 2, 0, {});
  t.children.Add(1, "x-1", 3, 0, 1, CollectorOwner{}, {});
  const std::vector<std::string> lines = {"[KX211-09] Shutdown ProfileStepThread",
                                          "[KX211-10] Shutdown ProfileVirtualTxThread",
                                          "[KX211-13] Shutdown ZipProfileThread"};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto all_there = [&] {
    const std::string text = log.Text();
    for (const auto& l : lines)
      if (text.find(l) == std::string::npos) return false;
    return true;
  };
  while (!all_there() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling, not timing
  }
  t.Stop();
  EXPECT_TRUE(all_there()) << log.Text();
}

TEST(SplitThreadsTest, StopIsIdempotentAndWorksBeforeStart) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity id;
  ZipProfileThread zip(sink, conf, id, dateutil::DefaultClock());
  zip.Stop();
  zip.Start();  // a stopped thread does not start again
  zip.Stop();
  ProfileStepThread steps(conf, id, nullptr);
  steps.Start();
  steps.Stop();
  steps.Stop();
  SUCCEED();
}

}  // namespace
}  // namespace vondle::trace
