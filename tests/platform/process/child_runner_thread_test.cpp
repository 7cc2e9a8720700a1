#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_runner.h"

namespace vondle::process {
namespace {

// Several threads run children at once; each must get its own output and
// status, and none may reap another's child.
TEST(ChildRunnerThreadTest, ConcurrentRunsKeepTheirOwnResults) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        RunRequest req;
        req.argv = {"/bin/sh", "-c", "echo " + word + "; exit " + std::to_string(i % 3)};
        const RunResult r = DefaultChildRunner().Run(req);
        if (r.output != word + "\n" || r.exit_code != i % 3) {
          failures[t] +=
              word + ": [" + r.output + "] " + std::to_string(r.exit_code) + " " + r.error + "\n";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace vondle::process
