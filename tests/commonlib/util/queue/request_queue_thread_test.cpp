/*
 * Puts and takes from several threads at once, to check that waits end in time and that no item is
 * lost or doubled. The load tests number their items so that the value alone tells the producer
 * and the position, then compare totals and order after the joins. Where forced puts may drop
 * items, the dropped ones are counted in Overflowed and added to those taken. Consumers use timed
 * takes so that they can look again at their end condition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "commonlib/util/queue/request_double_queue.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::queue {
namespace {

using Clock = std::chrono::steady_clock;
using Ptr = std::unique_ptr<int>;

// The cast cuts off fractions, so a wait of 199.9 ms reads as 199. Lower bounds in the tests are
// therefore set a little under the timeout.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(RequestQueueThreadTest, TimedTakeReturnsAsSoonAsAnItemArrives) {
  for (bool second_form : {false, true}) {
    RequestQueue<Ptr> q(10);
    const auto start = Clock::now();
    std::thread producer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      q.Put(std::make_unique<int>(7));
    });
    Ptr got = second_form ? q.GetTimeout2(5000) : q.GetTimeout(5000);
    const int64_t elapsed = MillisSince(start);
    // The join comes before the assertions, because a failed ASSERT leaves the function and
    // destroying a thread that is still joinable ends the program.
    producer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 7);
    EXPECT_GE(elapsed, 90);
    // A polling taker would wake at about 1666 ms; the wait ends at the put.
    EXPECT_LT(elapsed, 1200);
  }
}

TEST(RequestQueueThreadTest, TimedTakeOnAnEmptyQueueWaitsTheTimeout) {
  RequestQueue<Ptr> q(10);
  auto start = Clock::now();
  EXPECT_EQ(q.GetTimeout(200), nullptr);
  int64_t elapsed = MillisSince(start);
  EXPECT_GE(elapsed, 199);
  EXPECT_LT(elapsed, 3000);

  start = Clock::now();
  EXPECT_EQ(q.GetTimeout2(150), nullptr);
  elapsed = MillisSince(start);
  EXPECT_GE(elapsed, 149);
  EXPECT_LT(elapsed, 3000);
}

TEST(RequestQueueThreadTest, GetBlocksUntilAPut) {
  RequestQueue<Ptr> q(0);
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    Ptr p = q.Get();
    EXPECT_EQ(*p, 3);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still false after 50 ms: Get has not returned from the empty queue.
  EXPECT_FALSE(taken.load());
  q.Put(std::make_unique<int>(3));
  taker.join();
  EXPECT_TRUE(taken.load());
}

TEST(RequestQueueThreadTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 3, kPerProducer = 20000;
  RequestQueue<Ptr> q(0);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> seen(2);
  // Counts the items not yet taken by either consumer. The short timeouts below let a consumer
  // notice that the other one took the last item.
  std::atomic<int> remaining{kProducers * kPerProducer};
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      while (remaining.load() > 0) {
        Ptr p = c == 0 ? q.GetTimeout(20) : q.GetTimeout2(20);
        if (p) {
          // Each consumer writes only to its own vector, so no lock is needed; both are read after
          // the joins.
          seen[c].push_back(*p);
          --remaining;
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Put(std::make_unique<int>(p * kPerProducer + i));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  // The values run from 0 to 59999 without gaps, so after sorting each must equal its index. A
  // lost or doubled item would shift the rest.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  // Each consumer sees each producer's items in the order they were put.
  for (const auto& s : seen) {
    std::map<int, int> last;
    for (int v : s) {
      const int producer = v / kPerProducer;
      auto it = last.find(producer);
      if (it != last.end()) {
        ASSERT_LT(it->second, v);
      }
      last[producer] = v;
    }
  }
}

TEST(RequestQueueThreadTest, ForcedPutsKeepTheCapacityAndAccountForEveryItem) {
  constexpr int kProducers = 3, kPerProducer = 20000;
  RequestQueue<Ptr> q(64);
  std::atomic<int64_t> overflowed{0}, taken{0}, max_size{0};
  // The callback runs inside the forced puts of three threads, hence the atomic counter.
  q.Overflowed = [&](Ptr p) {
    EXPECT_NE(p, nullptr);
    ++overflowed;
  };
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    // done is set only after all producers have ended, so an empty queue seen after it stays
    // empty.
    while (!done.load() || q.Size() > 0) {
      if (q.GetTimeout(5)) ++taken;
      const int64_t s = q.Size();
      int64_t m = max_size.load();
      // Raises max_size to s unless it is already as large. A failed exchange reloads m, so the
      // comparison starts again with the current value.
      while (s > m && !max_size.compare_exchange_weak(m, s)) {
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.PutForce(std::make_unique<int>(i));
        // Halfway through, at item 10000 of the first producer, the limit falls from 64 to 16
        // while the others keep putting. Items above the new limit stay until a later forced put
        // or a take removes them, so the check at the end uses 64.
        if (p == 0 && i == kPerProducer / 2) q.SetCapacity(16);
      }
    });
  }
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  EXPECT_EQ(overflowed.load() + taken.load(), int64_t{kProducers} * kPerProducer);
  EXPECT_LE(max_size.load(), 64);
}

// Batch puts against batch takes: every item is taken or overflowed, each
// producer's items come out in its order, and the queue never holds more
// than its capacity.
TEST(RequestQueueThreadTest, BatchPutsAndTakesAccountForEveryItemInOrder) {
  constexpr int kProducers = 2, kBatches = 2000, kBatch = 7;
  RequestQueue<Ptr> q(50);
  std::atomic<int64_t> overflowed{0};
  q.Overflowed = [&](Ptr) { ++overflowed; };
  std::atomic<bool> done{false};
  // A plain integer is enough: only the consumer changes it, and the main thread reads it after
  // the join.
  int64_t taken = 0;
  std::vector<int> last(kProducers, -1);
  bool ordered = true;
  std::thread consumer([&] {
    std::vector<Ptr> out;
    while (!done.load() || q.Size() > 0) {
      // GetUpTo appends, so items of the previous round would be counted twice without this.
      out.clear();
      q.GetUpTo(out, 16, 5);
      for (const Ptr& p : out) {
        // Item 2 of batch 3 from producer 1 is 1000000 + 3 * 7 + 2 = 1000023, which splits into 1
        // and 23. The highest number is 13999, far below the factor.
        const int producer = *p / 1000000, seq = *p % 1000000;
        // Gaps are allowed, since dropped items never arrive; only a step back or a repeat breaks
        // the order.
        if (seq <= last[producer]) ordered = false;
        last[producer] = seq;
        ++taken;
      }
      if (q.Size() > 50) ordered = false;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<Ptr> batch;
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatch; ++i)
          batch.push_back(std::make_unique<int>(p * 1000000 + b * kBatch + i));
        q.PutForceAll(std::span<Ptr>(batch));
        batch.clear();
      }
    });
  }
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  // Both producers together put 2 * 2000 * 7 = 28000 items.
  EXPECT_EQ(overflowed.load() + taken, int64_t{kProducers} * kBatches * kBatch);
  EXPECT_TRUE(ordered);
}

TEST(RequestDoubleQueueThreadTest, TimedTakeWakesForEitherLane) {
  RequestDoubleQueue<Ptr> q(10, 10);
  for (bool lane2 : {false, true}) {
    const auto start = Clock::now();
    std::thread producer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (lane2) {
        q.Put2(std::make_unique<int>(2));
      } else {
        q.Put1(std::make_unique<int>(1));
      }
    });
    // One wait covers both lanes: the put may go to either and must end it well before the 5
    // seconds are over.
    Ptr got = q.GetTimeout(5000);
    producer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, lane2 ? 2 : 1);
    EXPECT_LT(MillisSince(start), 1200);
  }
  const auto start = Clock::now();
  EXPECT_EQ(q.GetTimeout(100), nullptr);
  EXPECT_GE(MillisSince(start), 99);
}

TEST(RequestDoubleQueueThreadTest, SendersDrainBothLanesLaneOneFirst) {
  RequestDoubleQueue<Ptr> q(0, 0);
  constexpr int kEach = 10000;
  std::thread p1([&] {
    for (int i = 0; i < kEach; ++i) q.Put1(std::make_unique<int>(i));
  });
  std::thread p2([&] {
    // Lane two starts at 10000, so the value alone shows the lane an item came from.
    for (int i = 0; i < kEach; ++i) q.Put2(std::make_unique<int>(kEach + i));
  });
  std::vector<int> got;
  while (got.size() < 2u * kEach) {
    // A timeout only means that the producers are behind, so the loop tries again until all 20000
    // items are in.
    if (Ptr p = q.GetTimeout(50)) got.push_back(*p);
  }
  p1.join();
  p2.join();
  // Within each lane the order is kept.
  int last1 = -1, last2 = kEach - 1;
  // The order between the lanes is not compared, because it depends on which lane had items at the
  // moment of each take.
  for (int v : got) {
    if (v < kEach) {
      ASSERT_GT(v, last1);
      last1 = v;
    } else {
      ASSERT_GT(v, last2);
      last2 = v;
    }
  }
  EXPECT_EQ(q.Size(), 0);
}

}  // namespace
}  // namespace vondle::queue
