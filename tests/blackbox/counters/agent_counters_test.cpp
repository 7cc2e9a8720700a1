// The built agent's counter packs as the collection server receives them:
// the agent runs in the foreground in a temporary home, pointed at the test
// collection server (in this process, on loopback), with the real /proc.
// The process it measures is a burner of this suite's own, whose CPU time
// (getrusage) and resident memory (VmRSS) are what the packs must show.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/counters/agent_counters_fixture.h"

namespace vondle {
namespace {

using namespace bbagent;  // NOLINT: the fixture is this file's own
using std::chrono::milliseconds;
using vondle::testing::ScratchDir;
using Steady = std::chrono::steady_clock;

TEST_F(AgentCounters, TheBurnerAsTheAgentMeasuresIt) {
  const int cores = AgentCores();
  ASSERT_GT(cores, 0);
  // The server's clock runs 2345 ms ahead: the agent's slots follow it.
  constexpr int64_t kOffset = 2345;
  server_->SetClockOffset(kOffset);
  ASSERT_NO_FATAL_FAILURE(StartAgent("", cores));
  const std::vector<Arrival> packs = WaitCounterPacks(5, milliseconds(45000));
  ASSERT_EQ(packs.size(), 5u) << AgentLogs();
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].pack.Time % 5000, 0) << i;
    EXPECT_EQ(packs[i].pack.Time - packs[i - 1].pack.Time, 5000) << i;
    // Sent just after its boundary of the server's clock (seen within
    // the test's polling and the link's delay).
    const int64_t late = packs[i].seen_ms + kOffset - packs[i].pack.Time;
    EXPECT_GE(late, 0) << i;
    EXPECT_LT(late, 1000) << i;
  }
  CheckTheBurner(packs, cores);
}

TEST_F(AgentCounters, WithTheCpuProfilerOnNothingIsLost) {
  const int cores = AgentCores();
  ASSERT_GT(cores, 0);
  // Profiles of 2 s every cycle: SIGPROF interrupts the agent's blocking
  // calls while the profiler's traffic keeps it busy.
  ASSERT_NO_FATAL_FAILURE(
      StartAgent("pprof_enabled=true\npprof_cpu_enabled=true\npprof_interval=2000\n", cores));
  std::vector<Arrival> packs = WaitCounterPacks(1, milliseconds(20000));
  ASSERT_EQ(packs.size(), 1u) << AgentLogs();
  // Transactions from the test profiler for about 10 s.
  testprofiler::ProfilerOptions po;
  po.port = static_cast<uint16_t>(udp_port_);
  po.rate = 400;
  po.count = 4000;
  po.quiet = true;
  po.tag_every = 0;
  testprofiler::Profiler prof(po);
  std::string error;
  ASSERT_TRUE(prof.Open(&error)) << error;
  testprofiler::ProfilerStats sent;
  std::thread sender([&] { sent = prof.Run(); });
  std::vector<Arrival> more = WaitCounterPacks(4, milliseconds(40000));
  sender.join();
  ASSERT_EQ(sent.transactions, po.count);
  ASSERT_EQ(sent.send_errors, 0u);
  // Two more intervals so that the last transactions are counted.
  std::vector<Arrival> tail = WaitCounterPacks(2, milliseconds(20000));
  more.insert(more.end(), tail.begin(), tail.end());
  packs.insert(packs.end(), more.begin(), more.end());
  ASSERT_EQ(packs.size(), 7u) << AgentLogs();
  for (size_t i = 1; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].pack.Time - packs[i - 1].pack.Time, 5000) << i;
  }
  EXPECT_EQ(Services(packs), static_cast<int64_t>(po.count));
  CheckTheBurner(packs, cores);
  const std::string logs = AgentLogs();
  EXPECT_NE(logs.find("KXPPROF"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Interrupted system call"), std::string::npos) << logs;
  // The agent's stop completes the profile under way.
  ASSERT_TRUE(StopAgent(milliseconds(10000))) << AgentLogs();
  // A CPU profile's header: the words 0, 3 (header words), 0 (version),
  // the sampling period in microseconds (100 Hz) and 0.
  int profiles = 0;
  uint64_t samples = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "home/logs", ec)) {
    if (e.path().filename().string().rfind("cpupprof", 0) != 0) continue;
    const std::string text = ScratchDir::ReadFile(e.path().string());
    ASSERT_GE(text.size(), 5 * sizeof(uintptr_t)) << e.path();
    uintptr_t w[5];
    std::memcpy(w, text.data(), sizeof w);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 3u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 10000u);
    EXPECT_EQ(w[4], 0u);
    // Then records (count, depth, depth addresses) up to the trailer
    // (0, 1, 0): the profiler took samples, so SIGPROF did interrupt.
    const size_t words = text.size() / sizeof(uintptr_t);
    std::vector<uintptr_t> all(words);
    std::memcpy(all.data(), text.data(), words * sizeof(uintptr_t));
    // Every file ends with the trailer, the one under way at the stop too.
    bool trailer = false;
    for (size_t at = 5; at + 2 < words;) {
      const uintptr_t count = all[at];
      const uintptr_t depth = all[at + 1];
      if (count == 0 && depth == 1 && all[at + 2] == 0) {
        trailer = true;
        break;
      }
      samples += count;
      at += 2 + depth;
    }
    EXPECT_TRUE(trailer) << e.path();
    ++profiles;
  }
  EXPECT_GT(profiles, 0);
  EXPECT_GT(samples, 0u);
}

// The PHP agent and the extension's stand-in on one shared block: a holder
// that dies with the block's lock neither stops the counter packs nor keeps
// the lock from the next writer.
class PhpAgentCounters : public AgentCounters {
 protected:
  PhpAgentCounters() { with_burner_ = false; }

  // Waits for a pack whose active counts sum to `sum`; the packs seen on
  // the way are appended to `all`.
  bool WaitActiveSum(int sum, std::vector<Arrival>& all, size_t packs) {
    for (size_t i = 0; i < packs; ++i) {
      std::vector<Arrival> one = WaitCounterPacks(1, milliseconds(12000));
      if (one.empty()) return false;
      all.push_back(one[0]);
      int got = 0;
      for (int16_t v : one[0].pack.ActiveStat) got += v;
      if (got == sum) return true;
    }
    return false;
  }

  vondle::testing::ShmKeyScope key_;
};

TEST_F(PhpAgentCounters, AHolderKilledWithTheLockThenRecovery) {
  ASSERT_NO_FATAL_FAILURE(
      StartAgent("shm_key=" + key_.KeyText() + "\n", AgentCores(), {"-t", "4"}));
  // The agent creates the block; the stand-in only opens it.
  const auto deadline = Steady::now() + milliseconds(20000);
  while (vondle::testing::RunTestExtension({"--key", key_.KeyText(), "open"}).status != 0) {
    ASSERT_LT(Steady::now(), deadline) << AgentLogs();
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::vector<Arrival> all;
  const auto set = [&](const char* n) {
    return vondle::testing::RunTestExtension(
        {"--key", key_.KeyText(), "set-counts", n, n, n, n, n});
  };
  auto r = set("1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitActiveSum(5, all, 4)) << AgentLogs();

  vondle::testing::TestExtension dier({"--key", key_.KeyText(), "die-holding"});
  ASSERT_TRUE(dier.WaitForLine("held")) << dier.Output();
  EXPECT_EQ(dier.Wait(), 128 + SIGKILL);
  // The next writer gets the lock (bounded: a lock left held would hang it).
  r = set("3");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitActiveSum(15, all, 4)) << AgentLogs();
  // And the packs never stopped.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].pack.Time - all[i - 1].pack.Time, 5000) << i;
  }
}

}  // namespace
}  // namespace vondle
