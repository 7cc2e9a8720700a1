/*
 * Stresses RotatingFile and TaskGuard from several threads at once. The first test reads back all
 * files after the writers have joined and checks that each line is there and whole. The second
 * updates and reads the table of durations concurrently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/util/panicutil/panicutil.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::panicutil {
namespace {

namespace fs = std::filesystem;

// Lines from several threads through rotations: each lands whole in one
// file, none is split across a rotation.
TEST(RotatingFileThreadTest, WholeLinesAcrossRotations) {
  vondle::testing::ScratchDir dir;
  dateutil::ManualClock clock(1710072000005);
  // The 1200 lines come to 27160 bytes, so at least seven files are needed at 4096 each. Room for
  // 1000 backups keeps the purge from removing lines that are counted later.
  RotatingFile f(
      {.path = dir / "error.log", .max_bytes = 4096, .max_backups = 1000, .clock = &clock});
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        f.Write("t" + std::to_string(t) + " line " + std::to_string(i) + " ..........\n");
        if (i % 50 == 0) clock.Advance(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> lines;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    const std::string text = vondle::testing::ScratchDir::ReadFile(e.path().string());
    EXPECT_LE(text.size(), 4096u);
    // Besides showing that no line was cut, the final line break ensures that the find below
    // always succeeds.
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      lines.insert(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  EXPECT_GT(files, 1u);
  // A lost line would make the set smaller and a torn one would add fragments, while the loop
  // below confirms the exact texts.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(
          lines.count("t" + std::to_string(t) + " line " + std::to_string(i) + " .........."));
    }
  }
}

TEST(SafeThreadTest, DurationsFromManyThreads) {
  TaskGuard g;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads share two names, so two of them write the same entry while others copy the
        // map.
        g.Safe("task" + std::to_string(t % 2), [] {});
        (void)g.PerfMap();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g.PerfMap().size(), 2u);
}

}  // namespace
}  // namespace vondle::panicutil
