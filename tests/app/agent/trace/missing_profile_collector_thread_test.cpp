// Out-of-order transactions fed from four threads through the dispatcher's
// parking rule, with stack dumps, active lists and details beside them and
// the collector's examination thread running.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/agent/active/active_tx.h"
#include "app/agent/trace/missing_profile_collector.h"
#include "commonlib/lang/step/step.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/app/agent/trace/tx_test_util.h"

namespace vondle::trace {
namespace {

// Start packs of either type are never parked: they go to TxPut even when their txid is not open
// yet.
bool Parked(uint8_t t) { return t != udp::TX_START && t != udp::TX_START_END; }

TEST(MissingProfileCollectorThreadTest, FourFeedersWithStackDumpsAndLists) {
  steptest::StepRig rig([](TracerConfig& c) { c.QueueProfileSize = 5000; });
  MissingProfileCollector missing(*rig.mgr, rig.conf, rig.clock);
  missing.Start();
  active::ActiveTx views(*rig.mgr, rig.sink, rig.conf, rig.clock);
  std::mutex dispatcherLock;  // the dispatcher's own lock
  auto dispatch = [&](udp::UdpPackPtr p) {
    // Holding the lock over both the open check and the park or put keeps another feeder from
    // acting between them.
    std::lock_guard<std::mutex> l(dispatcherLock);
    const uint8_t t = p->GetPackType();
    // Read before the pack is moved into the collector below.
    const int64_t txid = static_cast<const udp::AbstractPack&>(*p).Txid;
    if (Parked(t) && !rig.mgr->ContainsTxid(txid)) {
      missing.Add(txid, std::move(p));
      return;
    }
    rig.mgr->TxPut(p);
    // The start has already been put, so the transaction is there when the collector is told that
    // its parked packs can follow.
    if (t == udp::TX_START && missing.ContainsTxid(txid)) missing.AddTxid(txid);
  };

  constexpr int kFeeders = 4;
  constexpr int kPerFeeder = 300;
  constexpr int kTotal = kFeeders * kPerFeeder;
  std::atomic<bool> fed{false};
  std::atomic<int> ended{0};
  std::atomic<int> sqlSteps{0};
  std::atomic<int> wrongSteps{0};

  std::thread drain([&] {
    while (ended.load() < kTotal) {
      PooledContext c = rig.queue->GetTimeout(50);
      if (!c) {
        // Leaving takes all four conditions, since a parked pack or open transaction can still
        // yield a context. A transaction that vanished ends the loop and shows as a low count
        // instead of hanging it.
        if (fed.load() && rig.queue->Size() == 0 && missing.Size() == 0 &&
            rig.mgr->OpenCount() == 0)
          break;
        continue;
      }
      int sql = 0;
      for (const step::StepPtr& s : c->Profile->GetSteps()) {
        sql += steptest::As<step::SqlStepX>(s) != nullptr;
      }
      sqlSteps += sql;
      // The total alone would miss one transaction with 1 step beside another with 3.
      if (sql != 2) ++wrongSteps;
      ++ended;
    }
  });
  std::atomic<bool> stop{false};
  std::thread viewer([&] {
    int64_t id = 1;
    while (!stop.load()) {
      views.SendActiveStack(id, "A\nB\nC");
      auto list = views.GetActiveTxList();
      EXPECT_EQ(list->Size(), 18);
      views.GetCurrentStackDetail(id, "A\nB");
      // Ids cycle through 1 to 1200, the feeders' own range, so the viewer asks about transactions
      // in whatever state they happen to be.
      id = id % kTotal + 1;
    }
  });
  std::vector<std::thread> feeders;
  for (int f = 0; f < kFeeders; ++f) {
    feeders.emplace_back([&, f] {
      for (int i = 0; i < kPerFeeder; ++i) {
        // Ranges do not overlap: feeder 0 has 1 to 300, feeder 3 has 901 to 1200. One thread sends
        // all packs of a transaction, which fixes their order.
        const int64_t txid = 1 + f * kPerFeeder + i;
        switch (i % 3) {
          case 0:  // everything before the start
            dispatch(steptest::Sql(txid, "select 1"));
            dispatch(steptest::Sql(txid, "select 2"));
            dispatch(txtest::EndPack(txid));
            dispatch(txtest::StartPack(txid));
            break;
          case 1:  // in order
            dispatch(txtest::StartPack(txid));
            dispatch(steptest::Sql(txid, "select 1"));
            dispatch(steptest::Sql(txid, "select 2"));
            dispatch(txtest::EndPack(txid));
            break;
          default:  // a step ahead of the start
            dispatch(steptest::Sql(txid, "select 1"));
            dispatch(txtest::StartPack(txid));
            dispatch(steptest::Sql(txid, "select 2"));
            dispatch(txtest::EndPack(txid));
            break;
        }
      }
    });
  }
  for (std::thread& t : feeders) t.join();
  // Set only after the joins, so drain cannot take a pause between packs for the end. The
  // collector stops last because drain waits for parked packs to be replayed.
  fed = true;
  drain.join();
  stop = true;
  viewer.join();
  missing.Stop();

  EXPECT_EQ(ended.load(), kTotal);
  EXPECT_EQ(sqlSteps.load(), 2 * kTotal);
  EXPECT_EQ(wrongSteps.load(), 0);
  EXPECT_EQ(missing.Size(), 0u);
  EXPECT_EQ(rig.mgr->OpenCount(), 0);
}

}  // namespace
}  // namespace vondle::trace
