// The process cache filled on a background thread while the counter thread
// queries through it, and process lists taken from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/util/sys/sys.h"
#include "tests/support/app/process_fixture.h"

namespace vondle::sys {
namespace {

using testsupport::ProcessFixture;

TEST(ProcessCacheThreadTest, FillWhileQuerying) {
  ProcessFixture f;
  f.Start();
  for (int pid = 10; pid < 40; ++pid) {
    f.tree.WriteProcess(
        ProcessFixture::Proc(pid, pid % 3 == 0 ? "php-cgi" : "nginx", std::string("x\0", 2)));
  }
  Facade::Options o;
  o.metrics = f.m.get();
  o.facility = f.facility.get();
  o.app_type = [] { return 7; };
  o.self_pid = 12;
  Facade facade(std::move(o));
  ProcessCache cache(&facade);

  std::atomic<bool> done{false};
  std::thread fill([&] {
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0) {
        cache.InitFromOsinfo("php-cgi");
      } else {
        cache.InitFromPsutil("php-cgi");
      }
    }
    done = true;
  });
  std::thread lists([&] {
    for (int i = 0; i < 20; ++i) f.m->GetProcessPerfList();
  });
  int queries = 0;
  while (!done.load() || queries < 5) {
    const ProcessQuery q = facade.GetProcessInfoPsutil("php-cgi", cache);
    ASSERT_TRUE(q.cpu);
    for (const auto& [pid, ms] : *q.cpu) EXPECT_EQ(pid % 3, 0) << pid;
    ++queries;
  }
  fill.join();
  lists.join();
  EXPECT_EQ(cache.Size(), 10);
  EXPECT_EQ(cache.SizeAll(), 30);
}

}  // namespace
}  // namespace vondle::sys
