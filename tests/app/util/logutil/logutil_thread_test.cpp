/*
 * Runs the logger from several threads at once and checks what may not break: lines stay whole,
 * none is lost across re-opened files, and stopping is orderly. Text is read back after the
 * writers are joined, and comparisons ignore order because threads interleave. The last test uses
 * the process-wide functions instead of a harness and checks only that they survive concurrent
 * use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "log_harness.h"

namespace vondle::logutil::test {
namespace {

namespace fs = std::filesystem;

// Folder order is unspecified, so callers must not rely on the order of the files.
std::string AllFiles(const std::string& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) all += LogHarness::Read(e.path().string());
  return all;
}

// Writers on several threads while the maintenance side re-opens the file
// and flips mirroring: every line arrives whole, in one of the outputs.
TEST(LoggerThreadTest, LinesStayWholeAcrossReopens) {
  LogHarness h;
  // Printf drops repeats of a code, which would lose lines here.
  h.log->SetLogInterval(0);
  h.log->OpenFileNow();
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) {
          h.log->Infoln("KX" + std::to_string(t), "line ", i, " end");
        } else {
          h.log->Printf("KX" + std::to_string(t), "line %d end", i);
        }
      }
    });
  }
  go.store(true);
  for (int k = 0; k < 60; ++k) {
    // The id alternates, so from the second turn on each cycle has another file to open while
    // writers are busy.
    h.log->SetLogID(k % 2 ? "vondle-llm" : "vondle");
    h.log->SetLogStdoutEnabled(k % 3 == 0);
    h.log->Process();
  }
  for (auto& w : writers) w.join();
  h.log->Stop();

  // A set, because a mirrored line arrives in both the file and the console.
  std::set<std::string> seen;
  for (const std::string& body : Bodies(AllFiles(h.LogsDir()) + h.Console())) {
    // A torn or mixed line matches none of these patterns.
    ASSERT_THAT(body, ::testing::AnyOf("", ::testing::HasSubstr("## OPEN LOG FILE"),
                                       ::testing::HasSubstr("Logger is set up"),
                                       ::testing::MatchesRegex(R"(\[KX[0-9]\] line [0-9]+ end)")));
    seen.insert(body);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string want = "[KX" + std::to_string(t) + "] line " + std::to_string(i) + " end";
      EXPECT_TRUE(seen.count(want)) << want;
    }
  }
}

TEST(LoggerThreadTest, ShutdownWritesItsLineAndLaterLinesStillLand) {
  LogHarness h;
  h.log->OpenFileNow();
  h.log->SetShutdown();
  h.log->Stop();  // joins; shutdown wins, so its line is written
  h.log->Infoln("KX1", "after");
  EXPECT_THAT(Bodies(h.Read(h.TodayFile())),
              ::testing::IsSupersetOf(
                  {std::string("[KX211-19] Shutdown logutil"), std::string("[KX1] after")}));
  h.log->Start();  // a stopped log stays stopped
  h.log->Stop();
}

TEST(LoggerThreadTest, StopWithoutShutdownIsQuietAndIdempotent) {
  LogHarness h;
  h.log->OpenFileNow();
  h.log->Stop();
  // The second call must return without a thread left to join.
  h.log->Stop();
  EXPECT_THAT(h.Read(h.TodayFile()), ::testing::Not(::testing::HasSubstr("KX211-19")));
}

TEST(LoggerThreadTest, SameCodeFromManyThreadsIsWrittenAtLeastOnce) {
  LogHarness h;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // The clock stands still, so once a thread has written its line the code is stored and its
      // later calls are dropped. That caps the total at one line per thread.
      for (int i = 0; i < 200; ++i) h.log->Println("KX1", "x");
    });
  }
  for (auto& t : ts) t.join();
  const size_t n = Bodies(h.Console()).size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 8u);  // look-up and store are apart, so racing threads may both pass
}

TEST(LoggerThreadTest, ProcessWideLogFromManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        Println("KX-T" + std::to_string(t), "p", i);
        Infof("KX-T", "i%d", i);
        SetLogInterval(10);
        SetLogKeepDays(7);
        SetLogRotationEnabled(true);
        SetLogStdoutEnabled(i % 2 == 0);
        (void)GetLogHome();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Leaves mirroring off whichever thread switched it last, since this logger outlives the test.
  SetLogStdoutEnabled(false);
}

}  // namespace
}  // namespace vondle::logutil::test
