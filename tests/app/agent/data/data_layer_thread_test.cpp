// The data layer's threads: the dictionary's and the batching thread run
// for real here (their waits are real steady waits); the hour and the span
// rules are tested by the passes with a stepped clock elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/data/data_layer.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/data/fake_lanes.h"

namespace vondle::data {
namespace {

using std::chrono::seconds;

struct Layer {
  explicit Layer(const std::string& conf, bool start = true)
      : source(agentconfig::ConfigFromText(conf)), layer(Options(start)) {}
  DataLayerOptions Options(bool start) {
    DataLayerOptions o;
    o.lanes = &lanes;
    o.config = &source;
    o.identity = [] { return std::make_shared<secure::Identity>(); };
    o.observers = &observers;
    o.start_threads = start;
    return o;
  }
  fake::FakeLanes lanes;
  agentconfig::StaticConfigSource source;
  conf::ObserverRegistry observers;
  DataLayer layer;
};

TEST(DataLayerThreadTest, DictionaryThreadSendsAtBufferedMax) {
  Layer l("");
  const std::string stack(1024, 'k');
  for (int i = 0; i < 100; ++i) l.layer.SendHashText(pack::TEXT_STACK_ELEMENTS, i, stack);
  ASSERT_TRUE(l.lanes.WaitFor(1, seconds(20)));
  auto items = l.lanes.Take();
  auto* tp = dynamic_cast<pack::TextPack*>(items[0].pack.get());
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->records.size(), 100u);
  l.layer.Stop();
  l.layer.Stop();  // twice is fine
}

TEST(DataLayerThreadTest, BatchingThreadSendsAfterAnIdleWait) {
  Layer l("profile_zip_max_wait2_time=100\n");
  for (int i = 0; i < 3; ++i) {
    auto p = pack::NewTextPack();
    p->Time = 42;
    l.layer.AddBatch(std::move(p));
  }
  ASSERT_TRUE(l.lanes.WaitFor(1, seconds(20)));
  auto items = l.lanes.Take();
  auto* zp = dynamic_cast<pack::ZipPack*>(items[0].pack.get());
  ASSERT_NE(zp, nullptr);
  EXPECT_EQ(zp->RecordCount, 3);
  EXPECT_EQ(items[0].lane, 2);
  // The observer reaches the thread's queue.
  l.source.Set(agentconfig::ConfigFromText("profile_zip_queue_size=7\n"));
  EXPECT_EQ(l.observers.Size(), 1u);
  EXPECT_EQ(l.observers.RunAll(), 0);
  EXPECT_EQ(l.layer.Zip().QueueCapacity(), 7);
}

TEST(DataLayerThreadTest, ShutdownEndsTheDictionaryAndClearsItsSets) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::FakeLanes lanes;
  DataSender sender(
      lanes, source, [] { return std::make_shared<secure::Identity>(); }, dateutil::DefaultClock());
  std::promise<void> cleared;
  std::atomic<bool> armed{false};
  DataText::Options o;
  o.on_reset = [&] {
    if (armed.exchange(false)) cleared.set_value();
  };
  DataText text(sender, source, dateutil::DefaultClock(), o);
  text.SendText(pack::TEXT_SQL, "select 2");
  EXPECT_TRUE(text.Caches().For(pack::TEXT_SQL).Contains(hash::HashStr("select 2")));
  armed = true;
  source.Shutdown = true;
  ASSERT_EQ(cleared.get_future().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(text.Caches().For(pack::TEXT_SQL).Size(), 0);
  text.Stop();
}

TEST(DataLayerThreadTest, ConcurrentAnnouncementsMarkEachHashOnce) {
  Layer l("queue_text_size=100000\n", /*start=*/false);
  constexpr int kThreads = 8;
  constexpr int kTexts = 1500;  // within the 2000 of the SQL set
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kTexts; ++i) l.layer.SendText(pack::TEXT_SQL, "q" + std::to_string(i));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.layer.Text().QueueSize(), kTexts);
  // The records and their texts arrive whole.
  int64_t bytes = 0;
  while (l.layer.Text().QueueSize() > 0) {
    l.layer.Text().Pass(0);
    bytes = l.layer.Text().BufferedLength();
  }
  int64_t expect = 0;
  for (int i = 0; i < kTexts; ++i) expect += static_cast<int64_t>(("q" + std::to_string(i)).size());
  EXPECT_EQ(bytes, expect);
}

TEST(DataLayerThreadTest, MemoNeverAnswersForAnEvictedHash) {
  // Threads mark hashes from a range larger than the set, so that repeats
  // (memo hits) race with evictions. Afterwards every member must still be
  // a hit and every non-member a new mark: a memo entry that outlived its
  // member would make a non-member look announced.
  TextCaches caches;
  constexpr int kRange = 3000;  // the SQL set holds 2000
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&caches, t] {
      uint32_t x = 12345u + static_cast<uint32_t>(t) * 7919u;
      for (int i = 0; i < 40000; ++i) {
        x = x * 1664525u + 1013904223u;
        caches.Mark(pack::TEXT_SQL, static_cast<int32_t>((x >> 8) % kRange));
      }
    });
  }
  for (auto& t : ts) t.join();
  const hmap::IntLinkedSet& set = caches.For(pack::TEXT_SQL);
  EXPECT_EQ(set.Size(), 2000);
  std::vector<int32_t> absent;
  for (int32_t h = 0; h < kRange; ++h) {
    if (set.Contains(h)) {
      EXPECT_FALSE(caches.Mark(pack::TEXT_SQL, h)) << h;
    } else {
      absent.push_back(h);
    }
  }
  // Marking the absent ones evicts only the oldest members, never one of
  // them, so each must be new.
  ASSERT_LE(absent.size(), 2000u);
  for (int32_t h : absent) EXPECT_TRUE(caches.Mark(pack::TEXT_SQL, h)) << h;
}

TEST(DataLayerThreadTest, StopWithoutUseStartsNothing) {
  Layer l("");
  l.layer.Stop();
  l.layer.AddBatch(pack::NewTextPack());  // after Stop: queued, never sent
  l.layer.SendText(pack::TEXT_SQL, "late");
  EXPECT_EQ(l.lanes.Count(), 0u);
}

}  // namespace
}  // namespace vondle::data
