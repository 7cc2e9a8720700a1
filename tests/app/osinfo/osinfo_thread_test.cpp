/*
 * Runs one fixture instance under several threads at once: a writer that moves the clock and
 * rewrites proc/stat, and callers that read processor use, disk figures, a performance-counter
 * query and a cache entry. The threads share the fixture, an atomic stop flag and an atomic round
 * count. Since timing decides which reading a caller meets, the checks are on sizes, signs and
 * success, not on exact rates. The callers are joined first, and only then is the writer stopped
 * and joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/osinfo/osinfo.h"
#include "tests/app/osinfo/osinfo_fixture.h"

namespace vondle::osinfo {
namespace {

// The counter loop (processor and disks) and the performance-counter task
// (its own long-lived query and wildcard expansions) call in at once; the
// readings move on under them.
TEST(OsinfoThreadTest, CounterThreadsShareOneInstance) {
  OsinfoFixture f;
  f.StartAll();
  f.tree.Write("proc/diskstats", "   8       1 sda1 1 0 8 1 1 0 8 1 0 1 1\n");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      f.clock.Advance(7);
      // The counters only grow with i, so a later reading never lies below an earlier one.
      f.tree.Write("proc/stat", testsupport::StatText({.user = 10u + i, .idle = 100u + 2 * i},
                                                      {{.user = 5u + i}, {.idle = 50u + i}}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      auto [host, cpus] = f.m->GetCPUUtil();
      EXPECT_EQ(cpus.size(), 2u);
      EXPECT_GE(host.Idle, 0);
      rounds.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    std::vector<DiskPerf> disks;
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(f.m->GetDisk(disks));
      EXPECT_EQ(disks.size(), 1u);
      rounds.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    PDH_HQUERY q = 0;
    f.m->PdhOpenQuery(nullptr, 0, &q);
    PDH_HCOUNTER c = 0;
    f.m->PdhAddEnglishCounter(q, "\\Processor(_Total)\\% Idle Time", 0, &c);
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
      f.m->PdhCollectQueryData(q);
      PDH_FMT_COUNTERVALUE_DOUBLE v;
      f.m->PdhGetFormattedCounterValueDouble(c, nullptr, &v);
      EXPECT_FALSE(f.m->ExpandWildCardPath("\\Processor(*)\\% Idle Time", paths));
      // The two processors and the _Total instance.
      EXPECT_EQ(paths.size(), 3u);
      rounds.fetch_add(1);
    }
    f.m->PdhCloseQuery(q);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      f.m->SaveCache("snapshot", std::any(i));
      auto v = f.m->LoadCache("snapshot");
      EXPECT_TRUE(v);
    }
  });
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  // 100 processor, 50 disk and 100 query rounds; the writer and the cache thread do not count
  // theirs.
  EXPECT_EQ(rounds.load(), 250);
}

}  // namespace
}  // namespace vondle::osinfo
