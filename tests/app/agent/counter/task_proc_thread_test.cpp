// The process task's cache fill runs on its own thread while the counter
// thread keeps ticking and reads the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/agent/counter/task_host.h"
#include "tests/app/agent/counter/counter_test_support.h"

namespace vondle::counter {
namespace {

TEST(ProcFillThread, TicksWhileTheCacheFillsAndOneFillAtATime) {
  dateutil::ManualClock clock{countertest::kBase};
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> fills{0};
  HostQueries q;
  q.cpu_num = [] { return 2; };
  q.init_from_osinfo = [&](sys::ProcessCache& c, std::string_view) {
    if (running.fetch_add(1) != 0) overlapped.fetch_add(1);
    std::vector<int32_t> pids;
    for (int32_t pid = 1; pid <= 2000; ++pid) pids.push_back(pid);
    c.RefreshAllPids(pids);
    for (int32_t pid = 1; pid <= 2000; pid += 100) c.AddMatched(pid);
    fills.fetch_add(1);
    running.fetch_sub(1);
    return true;
  };
  q.process_info_psutil = [](std::string_view, sys::ProcessCache& c) {
    sys::ProcessQuery r;
    double heap = 0;
    for (int32_t pid = 1; pid <= 2000; ++pid) heap += c.IsMatched(pid) ? 1 : 0;
    r.figures["heap_proc"] = heap;
    r.cpu.emplace();
    return r;
  };
  TaskProc t(q, clock, nullptr);
  int64_t last_heap = 0;
  for (int i = 0; i < 200; ++i) {
    // Every tick changes the reset value: a fill is asked for each time,
    // and one is started only when none runs.
    const auto cfg = countertest::Record({"app_process_name=app", "process_psutil_enabled=true",
                                          "process_cache_reset=" + std::to_string(i % 7 + 1)});
    pack::CounterPack1 p = pack::NewCounterPack1();
    t.process(*cfg, p);
    clock.Advance(5000);
    last_heap = p.HeapUse;
  }
  t.JoinFill();
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_GE(fills.load(), 1);
  EXPECT_LE(fills.load(), 200);
  EXPECT_EQ(t.cache().Size(), 20);
  (void)last_heap;
}

}  // namespace
}  // namespace vondle::counter
