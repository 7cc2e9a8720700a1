// The poller's thread: started once however often it is asked, and stopped
// at once in the middle of its wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/agent/active/udp/active_stack_poller.h"

namespace vondle::udp {
namespace {

TEST(ActiveStackPollerThreadTest, StartsOnceAndStopsDuringItsWait) {
  agentconfig::StaticConfigSource cfg(agentconfig::ConfigFromText("active_stack_second=3600\n", 1));
  std::atomic<int> walks{0};
  ActiveStackPoller poller(
      cfg,
      [&](size_t) {
        ++walks;
        return std::vector<OpenTx>{};
      },
      [](int32_t, int64_t, std::span<const int64_t>) {});
  poller.Start();
  poller.Start();
  const auto before = std::chrono::steady_clock::now();
  poller.Stop();
  poller.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(walks.load(), 0);  // no cycle before the first wait ends
}

}  // namespace
}  // namespace vondle::udp
