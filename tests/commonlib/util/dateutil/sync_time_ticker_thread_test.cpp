#include "commonlib/util/dateutil/sync_time_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::dateutil {
namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to `limit`; generous, since CI machines are busy.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(SyncTimeTickerThreadTest, CachesAndAdvances) {
  std::atomic<int64_t> target{0};
  SyncTimeTickerOptions options;
  options.target = &target;
  SyncTimeTicker ticker(std::move(options));
  // A first reading is published before the thread runs; ticks move on
  // from it without reading the wall clock again for 5 s.
  const int64_t last_sync = ticker.LastSyncTime();
  const int64_t first = ticker.Millis();
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(ReadSystemClock()), 5000);
  // A resync may land between the two reads, so compare with slack.
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(last_sync), 5000);
  EXPECT_NEAR(static_cast<double>(target.load()), static_cast<double>(last_sync), 5000);
  EXPECT_TRUE(Eventually([&] { return ticker.Millis() >= first + 20 && ticker.Ticks() >= 5; }));
  EXPECT_GE(target.load(), first + 20);
  ticker.Shutdown();
  ticker.Shutdown();  // twice is fine
  const uint64_t ticks = ticker.Ticks();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticker.Ticks(), ticks);  // stopped
}

// The cached value follows the steady clock between wall readings and takes
// the wall clock again once the resync interval has passed, so a stepped
// system clock shows.
TEST(SyncTimeTickerThreadTest, ResyncsWithTheWallClock) {
  std::atomic<int64_t> wall{1'000'000};
  SyncTimeTickerOptions options;
  options.resync_millis = 30;
  options.wall_clock = [&] { return wall.load(); };
  SyncTimeTicker ticker(std::move(options));
  EXPECT_GE(ticker.Millis(), 1'000'000);  // the first reading, or ticks after it
  EXPECT_LT(ticker.Millis(), 2'000'000);
  // Without a wall change the value still moves forward with steady time.
  EXPECT_TRUE(Eventually([&] { return ticker.Millis() > 1'000'005; }));
  wall.store(5'000'000'000'000);
  EXPECT_TRUE(Eventually([&] { return ticker.LastSyncTime() >= 5'000'000'000'000; }));
  EXPECT_GE(ticker.Millis(), 5'000'000'000'000);
}

TEST(SyncTimeTickerThreadTest, ShutdownFromManyThreads) {
  for (int round = 0; round < 5; ++round) {
    SyncTimeTicker ticker;
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { ticker.Shutdown(); });
    for (auto& t : stoppers) t.join();
  }
}

// The process-wide cached clock: SystemNow() serves the cached value while
// it runs, readers on other threads see it advance, and stopping it goes
// back to the system clock.
TEST(SyncTimeTickerThreadTest, ProcessClock) {
  const bool was_on = IsSyncTime();
  StartSyncTime();
  StartSyncTime();  // once only
  EXPECT_TRUE(IsSyncTime());
  std::atomic<int> advanced{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      const int64_t first = SystemNow();
      // Generous: under a sanitizer on a loaded machine the ticker may be
      // scheduled rarely; sleeping leaves it the processor.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        (void)Now();
        if (SystemNow() >= first + 5) {
          advanced.fetch_add(1);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  const int64_t start = SystemNow();
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(ReadSystemClock()), 5000);
  for (auto& t : readers) t.join();
  EXPECT_EQ(advanced.load(), 3);
  if (!was_on) {
    StopSyncTime();
    EXPECT_FALSE(IsSyncTime());
    StopSyncTime();
  }
}

}  // namespace
}  // namespace vondle::dateutil
