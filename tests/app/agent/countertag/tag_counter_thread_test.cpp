// The threads of the tag counters: the manager's loop started and stopped,
// and the detached launcher with its reaper over real shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "app/agent/countertag/tag_tasks.h"
#include "app/agent/countertag/task_oss_log.h"
#include "tests/app/agent/countertag/tag_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::countertag {
namespace {

using namespace std::chrono_literals;

// Sends each pack it is handed, so the test can wait on the sink.
class SendingTask final : public Task {
 public:
  explicit SendingTask(data::Sink& sink) : sink_(sink) {}
  std::string_view Name() const noexcept override { return "SendingTask"; }
  void process(const agentconfig::Config&, std::unique_ptr<pack::TagCountPack> p) override {
    p->Category = "t";
    sink_.Send(std::move(p));
  }

 private:
  data::Sink& sink_;
};

TEST(TagManagerThreadTest, StartOnceStopTwice) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  dateutil::ManualClock clock{tagtest::kBase + 100};
  agentconfig::StaticConfigSource source(tagtest::Record({}));
  fake::FakeIdentity identity;
  fake::RecordingSink sink;
  tagtest::VirtualSleeper sleeper(clock);
  TagCounterManagerSeams s;
  s.config = &source;
  s.identity = &identity;
  s.clock = &clock;
  s.sleeper = &sleeper;
  TaskList tasks;
  tasks.push_back(std::make_unique<SendingTask>(sink));
  TagCounterManager m(s, std::move(tasks));
  m.Start();
  m.Start();
  ASSERT_TRUE(sink.WaitForPacks(5, 30s));
  m.Stop();
  m.Stop();
  // Every pack went out at its own interval start, one per cycle.
  int64_t last = 0;
  for (const tagtest::SentTag& t : tagtest::TakeTagPacks(sink)) {
    EXPECT_EQ(t.pack->Time % 5000, 0);
    EXPECT_GT(t.pack->Time, last);
    last = t.pack->Time;
  }
}

std::string FdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

// A start runs detached: its own session, standard streams on /dev/null,
// and neither the launcher nor its end signals it.
TEST(DetachedLauncherThreadTest, OwnSessionNullStreamsNeverSignalled) {
  pid_t pid = 0;
  {
    DetachedLauncher l;
    std::string error;
    ASSERT_TRUE(l.Start("exec sleep 60", error)) << error;
    pid = l.LastPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(l.Running());
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(FdTarget(pid, fd), "/dev/null") << fd;
    // One at a time.
    EXPECT_FALSE(l.Start("true", error));
    EXPECT_FALSE(l.WaitEnded(300ms));
  }
  // The launcher is gone; the shell (now sleep) still runs.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(DetachedLauncherThreadTest, ShellReapedWhenItEnds) {
  DetachedLauncher l;
  std::string error;
  ASSERT_TRUE(l.Start("exit 3", error)) << error;
  ASSERT_TRUE(l.WaitEnded(30s));
  EXPECT_FALSE(l.Running());
  // Reaped by the launcher: no zombie left for anyone else to collect.
  int status = 0;
  EXPECT_EQ(::waitpid(l.LastPid(), &status, WNOHANG), -1);
  // The next start is allowed and also reaped; a daemon the command leaves
  // behind does not keep it "running".
  ASSERT_TRUE(l.Start("sleep 0.2 &", error)) << error;
  EXPECT_TRUE(l.WaitEnded(30s));
  l.Stop();
  l.Stop();
  EXPECT_FALSE(l.Start("true", error));
}

// Feeders add while the task drains: each pack's class total and the same
// status's own count come from one take, and no addition is lost or
// counted twice over all packs.
TEST(TagTxStatusThreadTest, DrainUnderFeedersIsOneConsistentTake) {
  vondle::testing::ConfigEnv env;
  env.ClearKeyVariables();
  fake::FakeTracerConfig conf;
  fake::RecordingSink sink;
  meter::MeterStatus status(conf);
  TagTaskTxStatus task(status, sink);
  const auto cfg = tagtest::Record({});
  constexpr int kFeeders = 4;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kFeeders};
  std::vector<std::thread> feeders;
  for (int i = 0; i < kFeeders; ++i) {
    feeders.emplace_back([&] {
      for (int n = 0; n < kAdds; ++n) status.Add(200, 1);
      running.fetch_sub(1);
    });
  }
  int64_t total = 0;
  int64_t by_status = 0;
  int mismatched = 0;
  const auto drain = [&] {
    auto p = pack::NewTagCountPack();
    p->PutTag("oname", "agent-1");
    task.process(*cfg, std::move(p));
    for (const tagtest::SentTag& t : tagtest::TakeTagPacks(sink)) {
      const int64_t c = tagtest::DecimalOf(*t.pack->Data, "200_total_count");
      const int64_t own =
          t.pack->Data->Get("200_count") ? tagtest::DecimalOf(*t.pack->Data, "200_count") : 0;
      if (c != own) ++mismatched;
      total += c;
      by_status += own;
    }
  };
  while (running.load() > 0) drain();
  for (std::thread& t : feeders) t.join();
  drain();
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(total, int64_t{kFeeders} * kAdds);
  EXPECT_EQ(by_status, int64_t{kFeeders} * kAdds);
}

}  // namespace
}  // namespace vondle::countertag
