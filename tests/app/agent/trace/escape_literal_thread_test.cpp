// Lookups while the reset thread empties the caches: every answer is the
// statement's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/trace/escape_literal.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::trace {
namespace {

TEST(EscapeLiteralThreadTest, ResetDuringLookups) {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  SqlCaches caches(sink, conf);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 3; ++u) {
    users.emplace_back([&, u] {
      int i = u;
      while (!stop.load(std::memory_order_relaxed)) {
        const int v = i % 200;
        auto parsed = caches.EscapeLiteral("select * from t where id = " + std::to_string(v));
        if (parsed->Param != std::to_string(v) || parsed->Type != 'S') bad.fetch_add(1);
        lookups.fetch_add(1, std::memory_order_relaxed);
        ++i;
      }
    });
  }
  // Keep resetting until the users have done real work beside the resets,
  // however the threads were scheduled.
  for (int k = 0; k < 2000 || lookups.load(std::memory_order_relaxed) < 2000; ++k) {
    caches.resetSqlText();
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(sink.TextCount(2), 1);
}

}  // namespace
}  // namespace vondle::trace
