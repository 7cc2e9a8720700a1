// Each thread draws from a generator of its own, seeded apart.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "commonlib/util/keygen/keygen.h"

namespace vondle::keygen {
namespace {

TEST(KeyGenThreadTest, ThreadsDrawTheirOwnSequences) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) {
    for (int64_t id : d) {
      EXPECT_NE(id, 0);
      all.insert(id);
    }
  }
  // Two threads that shared a seed would repeat each other's ids.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace vondle::keygen
