#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dotnet/dotnet.h"

namespace vondle::dotnet {
namespace {

// Answers that arrive while the window is open are merged (later value
// wins); those after it stay queued for the next collection.
TEST(DotnetThreadTest, AnswersWithinTheWindowAreMerged) {
  ModuleDependencyQueue q(kModuleDependencyCapacity);
  SendModuleDependency({"shared 1", "before 1"}, q);
  std::atomic<bool> collected{false};
  std::thread producer([&] {
    SendModuleDependency({"shared 2", "during 1"}, q);
    while (!collected) std::this_thread::yield();
    SendModuleDependency({"after 1"}, q);
  });
  const auto got = CollectModuleDependencies(q, std::chrono::milliseconds(300));
  collected = true;
  producer.join();
  EXPECT_EQ(got.at("before"), "1");
  EXPECT_EQ(got.at("shared"), "2");
  EXPECT_EQ(got.at("during"), "1");
  EXPECT_EQ(got.count("after"), 0u);
  const auto next = CollectModuleDependencies(q, std::chrono::milliseconds(10));
  EXPECT_EQ(next, (std::map<std::string, std::string>{{"after", "1"}}));
}

}  // namespace
}  // namespace vondle::dotnet
