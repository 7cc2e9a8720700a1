/*
 * Runs the profile sender with real worker threads and checks delivery under load, shutdown and
 * stopping. Producers end transactions into the rig's queue while the workers started by Start
 * take them out, so the tests wait for a visible result before they call Stop and compare totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/trace/profile_sender.h"
#include "app/util/logutil/logutil.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using namespace steptest;  // NOLINT

// Polls `done` (a condition another thread makes true) for up to 10 s.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

TEST(ProfileSenderThreadTest, WorkersTakeWhatProducersEnd) {
  StepRig r([](TracerConfig& c) {
    c.QueueProfileProcessThreadCount = 2;
    // Far more than the 200 transactions produced, so none is lost to a full queue even if the
    // workers lag.
    c.QueueProfileSize = 1000;
  });
  r.sender->Start();
  constexpr int kPerThread = 100;
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&r, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each producer has its own range, 100000 to 100099 and 200000 to 200099, so their open
        // transactions cannot collide.
        const int64_t txid = (t + 1) * 100000 + i;
        r.Start(txid);
        r.Put(Sql(txid, "select a from t where b = 1", 2));
        r.Put(Msg(txid, "m", "d"));
        r.Put(txtest::EndPack(txid, 1000 + 600));  // slow: every profile leaves
      }
    });
  }
  for (std::thread& p : producers) p.join();
  // The wait comes before Stop so that the workers have delivered everything by the time they are
  // told to end.
  EXPECT_TRUE(r.sink.WaitForPacks(2 * kPerThread, std::chrono::seconds(10)));
  r.sender->Stop();
  EXPECT_EQ(r.sender->Sent(), 2 * kPerThread);
  for (const fake::SentPack& sp : r.sink.TakePacks()) {
    // Must hold before the static cast below; another kind of pack ends the test here.
    ASSERT_EQ(sp.op, fake::SinkOp::SendProfile);
    const auto* p = static_cast<const pack::ProfilePack*>(sp.pack.get());
    EXPECT_EQ(step::ReadSteps(p->Steps).size(), 3u);  // SQL, result set, message
  }
}

TEST(ProfileSenderThreadTest, ShutdownClearsTheQueueTheTableAndTheCaches) {
  logutil::SetLogInterval(0);
  StepRig r;
  r.Start(1);  // stays open
  r.Start(2);
  r.Put(txtest::EndPack(2));  // waits in the queue
  ASSERT_EQ(r.mgr->OpenCount(), 1);
  ASSERT_EQ(r.queue->Size(), 1);
  r.sql.EscapeLiteral("select 1");
  std::string log;
  {
    testsupport::StdoutCapture out;
    // Set before Start, so the workers see the shutdown from the outset and discard the queued
    // transaction instead of sending it.
    r.conf.Update([](TracerConfig& c) { c.Shutdown = true; });
    r.sender->Start();
    EXPECT_TRUE(Eventually([&] {
      return r.mgr->OpenCount() == 0 && r.queue->Size() == 0 &&
             out.Text().find("KX211-12") != std::string::npos;
    }));
    r.sender->Stop();
    log = out.Text();
  }
  EXPECT_NE(log.find("Shutdown TraceMain"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown textReset"), std::string::npos) << log;
  EXPECT_EQ(r.sink.PackCount(fake::SinkOp::SendProfile), 0u);
  // A statement may be kept in either of two caches, so both have to be empty of it.
  EXPECT_FALSE(r.sql.checkedSql.Contains("select 1") || r.sql.nonLiteSql.Contains("select 1"));
}

TEST(ProfileSenderThreadTest, StopIsIdempotentAndAStoppedSenderDoesNotRestart) {
  StepRig r;
  r.sender->Start();
  r.sender->Stop();
  r.sender->Stop();
  // Start after Stop must launch nothing, which shows in the transaction below staying queued.
  r.sender->Start();
  r.Start(1);
  r.Put(txtest::EndPack(1));
  r.sender->Stop();
  EXPECT_EQ(r.queue->Size(), 1);  // no worker took it
}

}  // namespace
}  // namespace vondle::trace
