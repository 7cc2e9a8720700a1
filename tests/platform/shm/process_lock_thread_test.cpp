#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/shm/process_lock.h"
#include "platform/shm/shared_block.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::shm {
namespace {

// Threads of the agent's side and a thread of the extension's side (the C
// library's calls) take one lock object in turns: every increment made
// under it survives, and every attempt either holds it alone or is busy.
TEST(ProcessLockThreadTest, AgentAndLibraryCallsExcludeEachOther) {
  vondle::testing::ShmKeyScope key;
  SharedBlock block;
  ASSERT_EQ(block.Open(key.key(), {}).error, "");
  ProcessLock lock = block.Lock();
  constexpr int kAgentThreads = 3;
  constexpr int kRounds = 2000;
  int64_t counter = 0;  // guarded by the lock object
  std::atomic<int> inside{0};
  std::atomic<int> failures{0};
  auto body = [&] {
    if (inside.fetch_add(1) != 0) failures.fetch_add(1);
    ++counter;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kAgentThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds;) {
        const LockResult r = lock.TryLock();
        if (r.status == kLockBusy) {
          std::this_thread::yield();
          continue;
        }
        if (r.status != kLockAcquired) {
          failures.fetch_add(1);
          return;
        }
        body();
        if (lock.Unlock() != 0) failures.fetch_add(1);
        ++i;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (pthread_mutex_lock(lock.Mutex()) != 0) {
        failures.fetch_add(1);
        return;
      }
      body();
      pthread_mutex_unlock(lock.Mutex());
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, int64_t{kAgentThreads + 1} * kRounds);
}

}  // namespace
}  // namespace vondle::shm
