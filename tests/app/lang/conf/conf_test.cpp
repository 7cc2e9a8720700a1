#include "app/lang/conf/conf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vondle::conf {
namespace {

TEST(ConfObserverTest, AFaultingObserverDoesNotStopTheOthers) {
  ObserverRegistry reg;
  std::vector<std::string> ran;
  reg.Add("A", [&] { ran.push_back("A"); });
  reg.Add("B", [&] {
    ran.push_back("B");
    throw std::runtime_error("observer fault");
  });
  reg.Add("C", [&] { ran.push_back("C"); });
  reg.Add("D", [&] {
    ran.push_back("D");
    throw 7;  // not even an exception type
  });
  EXPECT_EQ(reg.RunAll(), 2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C", "D"}));
  // The next pass runs all of them again.
  ran.clear();
  EXPECT_EQ(reg.RunAll(), 2);
  EXPECT_EQ(ran.size(), 4u);
}

TEST(ConfObserverTest, SameNameReplaces) {
  ObserverRegistry reg;
  int first = 0, second = 0;
  reg.Add("TcpManager", [&] { ++first; });
  reg.Add("TcpManager", [&] { ++second; });
  EXPECT_EQ(reg.Size(), 1u);
  reg.RunAll();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// An observer may register another one while a pass runs (the pass works
// on a copy taken under the lock, so this neither deadlocks nor changes the
// running pass).
TEST(ConfObserverTest, RegisteringFromAnObserver) {
  ObserverRegistry reg;
  int late = 0;
  reg.Add("First", [&] { reg.Add("Late", [&] { ++late; }); });
  reg.RunAll();
  EXPECT_EQ(late, 0);
  reg.RunAll();
  EXPECT_EQ(late, 1);
}

struct Counter final : Runnable {
  int n = 0;
  void Run() override { ++n; }
};

TEST(ConfObserverTest, ProcessRegistry) {
  auto c = std::make_shared<Counter>();
  AddConfObserver("ConfObserverTestCounter", c);
  RunConfObserver();
  EXPECT_GE(c->n, 1);
}

}  // namespace
}  // namespace vondle::conf
