// The built agent's tag packs and profiler answers as the collection server
// receives them: the performance counters an operator lists in
// perfcounter.json, measured against /proc/net/dev under loopback traffic
// of this suite's own, and the running counts and pools that the agent
// asks two test profilers for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/active/udp/profiler_requests.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "tests/blackbox/counters/agent_counters_fixture.h"

namespace vondle {
namespace {

using namespace bbagent;  // NOLINT: the fixture is this file's own
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// The cumulative byte counts of one interface in /proc/net/dev.
struct NetBytes {
  int64_t rx = -1;
  int64_t tx = -1;
};

NetBytes ReadNetDev(const std::string& iface) {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != iface) continue;
    std::istringstream f(line.substr(colon + 1));
    int64_t v[9] = {};
    for (int64_t& x : v) f >> x;
    return {v[0], v[8]};
  }
  return {};
}

// Datagrams to a socket of its own on 127.0.0.1 at a steady pace (about
// 8 MB/s), read back so that nothing piles up.
class LoopbackTraffic {
 public:
  LoopbackTraffic() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (rx_ < 0 || tx_ < 0 || ::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    timeval tv{0, 100000};
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to_ = a;
    ok_ = true;
    reader_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_.load()) (void)::recv(rx_, buf.data(), buf.size(), 0);
    });
    writer_ = std::thread([this] {
      const std::vector<char> d(8000, 'x');
      while (!stop_.load()) {
        for (int i = 0; i < 10; ++i) {
          (void)::sendto(tx_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                         sizeof to_);
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ~LoopbackTraffic() {
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (rx_ >= 0) ::close(rx_);
    if (tx_ >= 0) ::close(tx_);
  }
  bool ok() const { return ok_; }

 private:
  int rx_ = -1;
  int tx_ = -1;
  sockaddr_in to_{};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::thread writer_;
};

// The connection-pool maps of a counter pack's bytes, read as the server
// reads them (the agent's own reader skips them): url hash -> count.
struct PoolMaps {
  bool present = false;
  std::map<int32_t, int64_t> active;
  std::map<int32_t, int64_t> idle;
};

PoolMaps ReadPoolMaps(const io::Bytes& plain) {
  io::DataInputX in(plain);
  PoolMaps out;
  if (in.ReadShort() != pack::PACK_COUNTER_1) return out;
  pack::CounterPack1 header;
  header.AbstractPack::Read(in);
  const io::Bytes blob = in.ReadBlob();
  io::DataInputX b(blob);
  for (int i = 0; i < 20; ++i) b.ReadDecimal();  // Duration .. ActSvcCount
  const uint8_t slices = b.ReadByte();
  for (int i = 0; i < slices; ++i) b.ReadShort();
  for (int i = 0; i < 7; ++i) b.ReadFloat();    // Cpu .. CpuProc
  b.ReadDecimal();                              // CpuCores
  for (int i = 0; i < 3; ++i) b.ReadFloat();    // Mem, Swap, Disk
  for (int i = 0; i < 4; ++i) b.ReadDecimal();  // the thread counts
  if (b.ReadByte() == 0) return out;
  out.present = true;
  for (auto* m : {&out.active, &out.idle}) {
    const int64_t n = b.ReadDecimal();
    for (int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<int32_t>(b.ReadDecimal());
      (*m)[k] = b.ReadDecimal();
    }
  }
  return out;
}

// One tag pack as it arrived, with the interface's bytes when it was seen.
struct TagArrival {
  std::shared_ptr<pack::TagCountPack> pack;
  NetBytes net;
  int64_t steady_ns = 0;
};

class AgentTagQuery : public AgentCounters {
 protected:
  AgentTagQuery() { with_burner_ = false; }

  // Waits until `n` tag packs of `category` have arrived (bounded).
  std::vector<TagArrival> WaitTagPacks(const std::string& category, size_t n, milliseconds limit) {
    std::vector<TagArrival> got;
    const auto deadline = Steady::now() + limit;
    while (got.size() < n && Steady::now() < deadline) {
      const std::vector<testserver::FrameRecord> frames = server_->Frames();
      const NetBytes net = ReadNetDev("lo");
      const int64_t now = MonotonicNs();
      for (size_t i = tag_frames_; i < frames.size(); ++i) {
        if (frames[i].plain.empty()) continue;
        pack::PackPtr p = ReadablePack(frames[i].plain);
        auto tp = std::dynamic_pointer_cast<pack::TagCountPack>(
            std::shared_ptr<pack::Pack>(std::move(p)));
        if (tp && tp->Category == category) got.push_back({tp, net, now});
      }
      tag_frames_ = frames.size();
      std::this_thread::sleep_for(milliseconds(20));
    }
    return got;
  }

  // Two test profilers on the agent's port, answering every request.
  void StartProfilers() {
    for (int i = 0; i < 2; ++i) {
      testprofiler::ProfilerOptions o;
      o.port = static_cast<uint16_t>(udp_port_);
      o.rate = 0;
      o.count = 1;
      o.whole_every = 0;
      o.tag_every = 0;
      o.txid_base = 100 + i;
      o.linger_ms = 60000;
      o.quiet = true;
      profilers_.push_back(std::make_unique<testprofiler::Profiler>(o));
      std::string error;
      ASSERT_TRUE(profilers_.back()->Open(&error)) << error;
      runs_.push_back(
          std::async(std::launch::async, [p = profilers_.back().get()] { return p->Run(); }));
    }
  }
  std::vector<testprofiler::ProfilerStats> StopProfilers() {
    std::vector<testprofiler::ProfilerStats> out;
    for (auto& p : profilers_) p->Stop();
    for (auto& r : runs_) out.push_back(r.get());
    profilers_.clear();
    runs_.clear();
    return out;
  }
  void TearDown() override {
    StopProfilers();
    AgentCounters::TearDown();
  }

  // Waits for a counter pack whose running counts are `want`; the packs
  // seen on the way are appended to `all`.
  bool WaitActive(const std::vector<int16_t>& want, std::vector<Arrival>& all, size_t packs) {
    for (size_t i = 0; i < packs; ++i) {
      std::vector<Arrival> one = WaitCounterPacks(1, milliseconds(12000));
      if (one.empty()) return false;
      all.push_back(one[0]);
      if (one[0].pack.ActiveStat == want) return true;
    }
    return false;
  }

  size_t tag_frames_ = 0;
  size_t pool_frames_ = 0;
  std::vector<std::unique_ptr<testprofiler::Profiler>> profilers_;
  std::vector<std::future<testprofiler::ProfilerStats>> runs_;
};

// perfcounter.json lists the loopback interface's byte rates: each pack's
// figures are within a fifth of what /proc/net/dev counted over the same
// interval, under a steady stream of datagrams.
TEST_F(AgentTagQuery, LoopbackByteRatesWithinAFifthOfNetDev) {
  dir_.Write("home/perfcounter.json",
             R"([{"CounterSetName": "Network Interface", "Category": "vbb_net", "Instances": ["lo"],
                  "Counters": ["Bytes Received/sec", "Bytes Sent/sec"]}])");
  LoopbackTraffic traffic;
  ASSERT_TRUE(traffic.ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent("perfcounter.enabled=true\n", AgentCores()));
  // The first pack after the file is read has no rate yet.
  std::vector<TagArrival> packs = WaitTagPacks("vbb_net", 5, milliseconds(45000));
  ASSERT_EQ(packs.size(), 5u) << AgentLogs();
  int checked = 0;
  for (size_t i = 1; i < packs.size(); ++i) {
    SCOPED_TRACE(i);
    const pack::TagCountPack& p = *packs[i].pack;
    EXPECT_EQ(p.GetTag("instance"), "lo");
    EXPECT_EQ(p.Time - packs[i - 1].pack->Time, 5000);
    const auto rx = std::dynamic_pointer_cast<value::FloatValue>(p.Get("Bytes_Received_persec"));
    const auto tx = std::dynamic_pointer_cast<value::FloatValue>(p.Get("Bytes_Sent_persec"));
    if (i == 1 && rx == nullptr) continue;
    ASSERT_NE(rx, nullptr) << "no received rate";
    ASSERT_NE(tx, nullptr) << "no sent rate";
    const double secs = static_cast<double>(packs[i].steady_ns - packs[i - 1].steady_ns) / 1e9;
    ASSERT_GT(secs, 0);
    const double want_rx = static_cast<double>(packs[i].net.rx - packs[i - 1].net.rx) / secs;
    const double want_tx = static_cast<double>(packs[i].net.tx - packs[i - 1].net.tx) / secs;
    ASSERT_GT(want_rx, 1e6);  // the stream ran
    EXPECT_NEAR(rx->Val, want_rx, 0.2 * want_rx);
    EXPECT_NEAR(tx->Val, want_tx, 0.2 * want_tx);
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

// Application type 3: the running counts of both profilers summed in
// CounterPack1's ActiveStat, and their pools in the pack's pool figures.
TEST_F(AgentTagQuery, Type3ActiveStatisticsAndPools) {
  ASSERT_NO_FATAL_FAILURE(StartAgent("", AgentCores(), {"-t", "3"}));
  std::vector<Arrival> all = WaitCounterPacks(1, milliseconds(20000));
  ASSERT_EQ(all.size(), 1u) << AgentLogs();
  ASSERT_NO_FATAL_FAILURE(StartProfilers());
  // Each answers (3, 0, 1, 0, 0).
  ASSERT_TRUE(WaitActive({6, 0, 2, 0, 0}, all, 5)) << AgentLogs();
  // Each answers one pool of 2 active and 3 idle connections on the same
  // URL: each answer in a "db_pool_detail" pack of its own, password
  // masked; in CounterPack1 one entry with both profilers' connections.
  const std::vector<TagArrival> details = WaitTagPacks("db_pool_detail", 2, milliseconds(15000));
  ASSERT_GE(details.size(), 2u) << AgentLogs();
  for (const TagArrival& d : details) {
    const pack::TagCountPack& p = *d.pack;
    EXPECT_EQ(p.GetTag("pool").find("secret"), std::string::npos) << p.GetTag("pool");
    EXPECT_NE(p.GetTag("pool").find("jdbc:test://127.0.0.1/db"), std::string::npos)
        << p.GetTag("pool");
    const auto pid = std::dynamic_pointer_cast<value::DecimalValue>(p.Tags->Get("pid"));
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid->Val, ::getpid());
    const auto act = std::dynamic_pointer_cast<value::DecimalValue>(p.Get("act"));
    const auto idle = std::dynamic_pointer_cast<value::DecimalValue>(p.Get("idle"));
    ASSERT_NE(act, nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(act->Val, 2);
    EXPECT_EQ(idle->Val, 3);
  }
  PoolMaps pools;
  const auto deadline = Steady::now() + milliseconds(15000);
  while (pools.active.empty() && Steady::now() < deadline) {
    const std::vector<testserver::FrameRecord> frames = server_->Frames();
    for (size_t i = pool_frames_; i < frames.size() && pools.active.empty(); ++i) {
      if (frames[i].plain.size() < 2 || frames[i].plain[0] != 0x02 || frames[i].plain[1] != 0x01) {
        continue;
      }
      pools = ReadPoolMaps(frames[i].plain);
      // Every counter pack of this type carries the pair, empty or not.
      EXPECT_TRUE(pools.present) << i;
    }
    pool_frames_ = frames.size();
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(pools.active.size(), 1u) << AgentLogs();
  ASSERT_EQ(pools.idle.size(), 1u);
  EXPECT_EQ(pools.active.begin()->first, pools.idle.begin()->first);
  EXPECT_EQ(pools.active.begin()->second, 4);
  EXPECT_EQ(pools.idle.begin()->second, 6);
  const std::vector<testprofiler::ProfilerStats> stats = StopProfilers();
  for (const auto& s : stats) {
    EXPECT_GE(s.requests.count(udp::kRequestActiveStats), 1u);
    EXPECT_GE(s.requests.count(udp::kRequestDbConnPool), 1u);
  }
}

// Application type 8: running counts only; no pool request leaves.
TEST_F(AgentTagQuery, Type8ActiveStatisticsOnly) {
  ASSERT_NO_FATAL_FAILURE(StartAgent("", AgentCores(), {"-t", "8"}));
  std::vector<Arrival> all = WaitCounterPacks(1, milliseconds(20000));
  ASSERT_EQ(all.size(), 1u) << AgentLogs();
  ASSERT_NO_FATAL_FAILURE(StartProfilers());
  ASSERT_TRUE(WaitActive({6, 0, 2, 0, 0}, all, 5)) << AgentLogs();
  // One more interval: time for a pool request to have gone out.
  std::vector<Arrival> more = WaitCounterPacks(1, milliseconds(12000));
  all.insert(all.end(), more.begin(), more.end());
  const std::vector<testprofiler::ProfilerStats> stats = StopProfilers();
  for (const auto& s : stats) {
    EXPECT_GE(s.requests.count(udp::kRequestActiveStats), 1u);
    EXPECT_EQ(s.requests.count(udp::kRequestDbConnPool), 0u);
  }
}

}  // namespace
}  // namespace vondle
