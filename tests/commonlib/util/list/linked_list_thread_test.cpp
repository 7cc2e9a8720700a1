/*
 * Lets three threads add to both ends of one list and remove from it at the same time, then checks
 * by sum and by count that each value was either removed or is still there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commonlib/util/list/linked_list.h"

namespace vondle::list {
namespace {

TEST(LinkedListThreadTest, ConcurrentAddsAndRemovesLoseNothing) {
  LinkedList<int> l;
  constexpr int kPerThread = 20000;
  std::atomic<int64_t> removed_sum{0};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kPerThread; ++i) {
        if (i % 2) {
          l.AddLast(i);
        } else {
          l.AddFirst(i);
        }
        if (i % 3 == 0) {
          const int v = t == 0 ? l.RemoveLast() : l.RemoveFirst();
          // Added values start at 1, so 0 is free to stand for a removal that found the list
          // empty.
          if (v != 0) {
            removed_sum += v;
            ++removed;
          }
        }
        (void)l.Size();
        (void)l.GetFirst();
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t rest_sum = 0;
  for (int v : l.ToArray()) rest_sum += v;
  // Each thread adds 1 to 20000, which sums to 200010000, so the three together add 600030000.
  const int64_t all = 3LL * kPerThread * (kPerThread + 1) / 2;
  EXPECT_EQ(rest_sum + removed_sum.load(), all);
  EXPECT_EQ(l.Size() + removed.load(), 3 * kPerThread);
}

}  // namespace
}  // namespace vondle::list
