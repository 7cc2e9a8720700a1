#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commonlib/lang/value/map_value.h"

namespace vondle::value {
namespace {

// Single operations lock the table: threads that put, get and remove under
// their own keys never lose or tear an entry.
TEST(MapValueThreadTest, SingleOperationsFromManyThreads) {
  auto m = NewMapValue();
  constexpr int kThreads = 4;
  constexpr int kKeys = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([m, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        m->PutLong(key, i);
        EXPECT_EQ(m->GetLong(key), i);
        m->PutString("shared", key);
        if (i % 3 == 0) {
          EXPECT_NE(m->Remove(key), nullptr);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->Size(), kThreads * (kKeys - kKeys / 3) + 1);
  EXPECT_FALSE(m->GetString("shared").empty());
  EXPECT_EQ(m->GetLong("0:1"), 1);
  EXPECT_FALSE(m->ContainsKey("0:0"));
}

}  // namespace
}  // namespace vondle::value
