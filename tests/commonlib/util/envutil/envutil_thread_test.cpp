#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::envutil {
namespace {

// Writers keep growing and replacing the environment (which makes libc move
// its array and free old texts) while readers look variables up by exact and
// by case-folded name and take snapshots. Through the facade this never
// reads freed memory; ASan and TSan check that.
TEST(EnvutilThreadTest, ConcurrentReadsAndWrites) {
  constexpr int kWriters = 3, kReaders = 3, kRounds = 400;
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  Setenv("VONDLE_ENV_PAIR", "0:0");
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const std::string name =
            "VONDLE_ENV_THREAD_" + std::to_string(w) + "_" + std::to_string(i % 40);
        Setenv(name, std::string(static_cast<size_t>(i % 64), 'x'));
        Setenv("vondle.envthread.shared", std::to_string(i));
        if (i % 3 == 0) Unsetenv(name);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto v = LookupEnvIgnoreCase("VONDLE.ENVTHREAD.SHARED");
        if (v && !v->empty() && (v->front() < '0' || v->front() > '9')) bad.fetch_add(1);
        auto x = Getenv("VONDLE_ENV_THREAD_0_1");
        if (x.find_first_not_of('x') != std::string::npos) bad.fetch_add(1);
        if (i % 50 == 0 && Environ().empty()) bad.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < 40; ++i) {
      Unsetenv("VONDLE_ENV_THREAD_" + std::to_string(w) + "_" + std::to_string(i));
    }
  }
  Unsetenv("vondle.envthread.shared");
}

}  // namespace
}  // namespace vondle::envutil

namespace vondle::envutil {
namespace {

// Writers publish "n:n" texts and remove and restore names while readers
// check that every text they are handed is whole: both halves equal, in
// the exact lookup, the case-folded one and the merged listing.
TEST(EnvutilThreadTest, ReadersNeverSeeAHalfWrittenValue) {
  constexpr int kWriters = 2, kReaders = 4, kRounds = 2000;
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::atomic<int> seen{0};
  auto whole = [](const std::string& v) {
    const size_t colon = v.find(':');
    return colon != std::string::npos && v.substr(0, colon) == v.substr(colon + 1);
  };
  Setenv("VONDLE_ENV_PAIR", "0:0");
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const std::string n =
            std::to_string(w * kRounds + i) + std::string(static_cast<size_t>(i % 50), '7');
        Setenv("VONDLE_ENV_PAIR", n + ":" + n);
        if (i % 7 == 0)
          Unsetenv("vondle.env.pair.lower");
        else
          Setenv("vondle.env.pair.lower", n + ":" + n);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        if (auto v = LookupEnv("VONDLE_ENV_PAIR")) {
          seen.fetch_add(1);
          if (!whole(*v)) bad.fetch_add(1);
        }
        if (auto v = LookupEnvIgnoreCase("VONDLE.ENV.PAIR.LOWER")) {
          if (!whole(*v)) bad.fetch_add(1);
        }
        if (i % 100 == 0) {
          for (const auto& [name, value] : Environ()) {
            if ((name == "VONDLE_ENV_PAIR" || name == "vondle.env.pair.lower") && !whole(value)) {
              bad.fetch_add(1);
            }
          }
        }
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(seen.load(), 0);
  Unsetenv("VONDLE_ENV_PAIR");
  Unsetenv("vondle.env.pair.lower");
}

}  // namespace
}  // namespace vondle::envutil
