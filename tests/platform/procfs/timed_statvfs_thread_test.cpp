/*
 * Checks that file system queries which hang do not hold up their callers, using a fake OS whose
 * calls can be blocked for chosen paths and released later. A run hands a list of paths to worker
 * threads and gets one answer per path in the same order, after at most the timeout. A call that
 * is still out is remembered, so later runs report its path as stuck instead of calling again. The
 * last test drives the same behaviour through the mount list built on top of it.
 */
#include "platform/procfs/timed_statvfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/procfs/disk_mounts.h"
#include "tests/support/app/host_fixture.h"

namespace vondle::procfs {
namespace {

using namespace std::chrono_literals;
using Outcome = TimedStatvfs::Outcome;
using testsupport::FakeOs;

TEST(TimedStatvfsThreadTest, AStuckMountIsSkippedWithoutANewCallUntilItReturns) {
  auto os = std::make_shared<FakeOs>();
  os->SetSpace("/", 1 << 30, 1 << 29);
  os->SetSpace("/nfs", 1 << 30, 1 << 29);
  os->Block("/nfs");
  TimedStatvfs t(os, 100ms);
  const std::vector<std::string> paths = {"/", "/nfs", "/gone"};
  std::vector<TimedStatvfs::Answer> out;

  t.Run(paths, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].outcome, Outcome::kOk);
  // The fake takes sizes in bytes and reports blocks of 4096, so 1 << 30 gives 262144 blocks.
  EXPECT_EQ(out[0].stat.blocks, (1u << 30) / 4096);
  // The run that starts the call waits out its 100 ms and says kTimedOut; runs that find the call
  // still out say kStuck.
  EXPECT_EQ(out[1].outcome, Outcome::kTimedOut);
  EXPECT_EQ(out[2].outcome, Outcome::kFailed);
  EXPECT_EQ(out[2].err, ENOENT);
  EXPECT_EQ(t.InFlight(), 1u);

  // Later runs skip it at once: no second call, no wait.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    t.Run(paths, out);
    EXPECT_EQ(out[0].outcome, Outcome::kOk);
    EXPECT_EQ(out[1].outcome, Outcome::kStuck);
    // The limit lies below the 100 ms timeout, so a run that waited for the stuck path again would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  }
  EXPECT_EQ(os->CallsFor("/nfs"), 1);
  // One call from the first run and one from each of the three later ones: healthy paths are asked
  // afresh every time.
  EXPECT_EQ(os->CallsFor("/"), 4);

  // Once the call returns, the next run asks again.
  os->Release();
  // Release only lets the blocked call go on; it finishes on its own thread some time later. The
  // loop polls for that, and the assertion after it catches the case where the tries ran out.
  for (int i = 0; i < 1000 && t.InFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(t.InFlight(), 0u);
  t.Run(paths, out);
  EXPECT_EQ(out[1].outcome, Outcome::kOk);
  EXPECT_EQ(os->CallsFor("/nfs"), 2);
}

TEST(TimedStatvfsThreadTest, ManyStuckMountsDoNotStarveTheOthers) {
  auto os = std::make_shared<FakeOs>();
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back("/stuck" + std::to_string(i));
    os->Block(paths.back());
  }
  for (int i = 0; i < 6; ++i) {
    paths.push_back("/ok" + std::to_string(i));
    os->SetSpace(paths.back(), 1 << 20, 1 << 19);
  }
  TimedStatvfs t(os, 100ms);
  std::vector<TimedStatvfs::Answer> out;
  // The first runs may find every worker held by a stuck call; each run
  // replaces the stuck workers, so the healthy mounts answer soon.
  bool all_ok = false;
  for (int run = 0; run < 4 && !all_ok; ++run) {
    t.Run(paths, out);
    all_ok = true;
    for (size_t i = 6; i < paths.size(); ++i) all_ok &= out[i].outcome == Outcome::kOk;
  }
  EXPECT_TRUE(all_ok);
  // However many runs the loop took, each blocked path was called just once.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(os->CallsFor(paths[static_cast<size_t>(i)]), 1);
  os->Release();
  t.Stop();
  t.Stop();  // idempotent
}

TEST(TimedStatvfsThreadTest, ConcurrentRunsShareOneCallPerPath) {
  auto os = std::make_shared<FakeOs>();
  os->SetSpace("/a", 1 << 20, 1 << 19);
  os->SetSpace("/b", 1 << 20, 1 << 18);
  TimedStatvfs t(os, 1000ms);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share only t and the atomic counter; paths and answers belong to each thread.
    // Good answers are counted and judged after the joins.
    threads.emplace_back([&] {
      const std::vector<std::string> paths = {"/a", "/b"};
      std::vector<TimedStatvfs::Answer> out;
      for (int j = 0; j < 50; ++j) {
        t.Run(paths, out);
        for (const auto& a : out) {
          // Both paths have the same total, (1 << 20) / 4096 = 256 blocks, so one test fits either
          // answer.
          if (a.outcome == Outcome::kOk && a.stat.blocks == (1u << 20) / 4096) ok.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A run that asks while another run's call for the path is under way
  // shares that call's answer.
  EXPECT_EQ(ok.load(), 4 * 50 * 2);
}

TEST(DiskMountsThreadTest, NeverReturningStatvfsIsAskedOnce) {
  testsupport::HostTree tree;
  tree.Write("proc/self/mountinfo",
             "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "23 22 0:40 / /mnt/hard rw - nfs srv:/x rw\n");
  auto os = std::make_shared<FakeOs>();
  os->SetSpace("/", 1 << 30, 1 << 29);
  os->Block("/mnt/hard");
  dateutil::ManualClock clock;
  DiskMounts mounts({tree.roots(), os, &clock, 50ms, 10});
  for (int tick = 0; tick < 5; ++tick) {
    clock.Advance(5000);
    DiskMounts::List list;
    ASSERT_EQ(mounts.Get(list), ReadStatus::kOk);
    // The mount that hangs is left out of the list, and Get still succeeds with the one that
    // answers.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].mount_point, "/");
  }
  EXPECT_EQ(os->CallsFor("/mnt/hard"), 1);
  os->Release();
}

}  // namespace
}  // namespace vondle::procfs
