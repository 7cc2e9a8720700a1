// The transaction manager under several producers at once, with walkers,
// readers that hold contexts, a profile-queue consumer and the
// connection-pool timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/trace/trace_context_manager.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/tx_test_util.h"

namespace vondle::trace {
namespace {

using namespace txtest;  // NOLINT

TEST(TraceContextManagerThreadTest, ProducersWalkersReadersAndAConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 400;
  Rig r([](TracerConfig& c) {
    c.TxMaxCount = 64;  // evictions happen too
    c.QueueProfileSize = 8;
  });
  std::atomic<bool> done{false};
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> walked{0};

  std::thread consumer([&] {
    while (!done.load() || r.queue->Size() > 0) {
      PooledContext c = r.queue->GetTimeout(5);
      if (c) {
        // The consumer owns it now: read and change it.
        EXPECT_FALSE(c->ServiceName.empty());
        c->ProfileActive = 1;
        taken.fetch_add(1);
      }
    }
  });
  std::thread walker([&] {
    while (!done.load()) {
      std::vector<int64_t> ids;
      r.mgr->ForEachOpen([&](const TraceContext& c) {
        EXPECT_EQ(c.ServiceHash, hash::HashStr(c.ServiceName));
        ids.push_back(c.Txid);
      });
      walked.fetch_add(static_cast<int64_t>(ids.size()));
      // Act on what the walk collected only after it: this takes the lock.
      for (int64_t id : ids) {
        if (id % 97 == 0) r.mgr->RemoveLostContext(id);
      }
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      for (int64_t id = 1; id < 50; ++id) {
        std::shared_ptr<TraceContext> c = r.mgr->GetContext(id);
        if (c != nullptr) (void)r.mgr->ContainsTxid(id);
      }
    }
  });

  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int64_t id = 1 + t * kPerProducer + i;
        StartOpts o;
        o.uri = "/p" + std::to_string(i % 7);
        r.mgr->TxPut(StartPack(id, o));
        r.mgr->TxPut(SqlPack(id));
        if (i % 3 != 0) r.mgr->TxPut(EndPack(id));
        r.mgr->AddDBConnPool(t, "Server=db;Password=x", 1, 1);
      }
    });
  }
  for (std::thread& p : producers) p.join();
  done.store(true);
  walker.join();
  reader.join();
  consumer.join();

  r.mgr->Clear();
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  r.queue->Clear();
  EXPECT_GT(taken.load(), 0);
  // Contexts come back to the pool, except those a reader still held as
  // they left (freed instead); the pool never holds more than was made.
  EXPECT_GT(r.pool.IdleCount(), 0u);
  EXPECT_LE(static_cast<int64_t>(r.pool.IdleCount()), r.pool.MadeCount());
  EXPECT_EQ(r.service.GetArrival(), kProducers * kPerProducer);
}

TEST(TraceContextManagerThreadTest, TimerThreadDrainsThePoolSums) {
  Rig r({}, true, &dateutil::DefaultClock());
  r.mgr->StartTimer();
  r.mgr->StartTimer();  // once only
  const std::string url = "Server=db1";
  r.mgr->AddDBConnPool(1, url, 2, 3);
  r.mgr->AddDBConnPool(2, url, 4, 5);
  // The drain is due one second after the first report; allow for a slow
  // machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int32_t active = 0;
  int32_t idle = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<meter::ConnPoolBucket> b = r.connPool.GetBucketReset();
    if (b->Active->Size() > 0) {
      active = b->Active->Get(hash::HashStr(url));
      idle = b->InActive->Get(hash::HashStr(url));
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(active, 6);
  EXPECT_EQ(idle, 8);
  r.mgr->StopTimer();
  r.mgr->StopTimer();
}

}  // namespace
}  // namespace vondle::trace
