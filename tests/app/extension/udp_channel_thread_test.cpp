// The receive buffer between the readers and the workers, driven directly
// (no socket): order in both modes, queue-mode overflow accounting with a
// slowed consumer, the byte bound, channel-mode back-pressure, faults in
// the consumer and transaction_enabled.
#include "app/extension/udp_channel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <thread>

#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/recording_datagram_handler.h"

namespace vondle::extension {
namespace {

using testing::Numbered;
using testing::Seqs;

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

struct ModeCase {
  const char* name;
  bool queue_mode;
  int32_t workers;
};

class ChannelOrderTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChannelOrderTest, DatagramsReachTheConsumerInOrder) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  ChannelOptions o;
  o.queue_mode = GetParam().queue_mode;
  o.size = 100000;  // no overflow: order is the point here
  o.workers = GetParam().workers;
  UdpChannel ch(source, handler, o);
  ch.Start();
  constexpr uint32_t kCount = 3000;
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < kCount; ++i) {
    batch.push_back(Numbered(i, 1 + i % 300));
    if (batch.size() == 17 || i + 1 == kCount) {
      ASSERT_TRUE(ch.HandOver(batch));
      ASSERT_TRUE(batch.empty());
    }
  }
  ASSERT_TRUE(handler.WaitFor(kCount, 0));
  EXPECT_EQ(Seqs(handler.Main()), Range(0, kCount));
  EXPECT_TRUE(handler.Overflow().empty());
  ch.Stop();
  const ChannelStats s = ch.Stats();
  EXPECT_EQ(s.received, kCount);
  EXPECT_EQ(s.taken, kCount);
  EXPECT_EQ(s.moved + s.lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelOrderTest,
                         ::testing::Values(ModeCase{"channel", false, 1},
                                           ModeCase{"channel_three_workers", false, 3},
                                           ModeCase{"queue", true, 1},
                                           ModeCase{"queue_three_workers", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Main worker held on #0, overflow worker held on #1: the rest of the
// flood lands deterministically. With UdpQueue of 4 and UdpQueue1 of 8 and
// 40 datagrams: #0 taken, #36..#39 stay in UdpQueue, #1..#35 move, #1 is
// taken by the overflow worker, #28..#35 stay in UdpQueue1 and #2..#27 are
// lost.
TEST(ChannelQueueMode, OverflowAccountingWithASlowConsumer) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  handler.HoldMain();
  handler.HoldOverflow();
  ChannelOptions o;
  o.queue_mode = true;
  o.size = 4;
  o.overflowed_size = 8;
  o.workers = 1;
  o.take_batch = 1;
  UdpChannel ch(source, handler, o);
  ch.Start();

  std::vector<Datagram> batch{Numbered(0)};
  ch.HandOver(batch);
  ASSERT_TRUE(handler.WaitHeldMain());
  for (uint32_t i = 1; i <= 5; ++i) batch.push_back(Numbered(i));
  ch.HandOver(batch);  // #5 pushes #1 over
  ASSERT_TRUE(handler.WaitHeldOverflow());
  for (uint32_t i = 6; i < 40; ++i) batch.push_back(Numbered(i));
  ch.HandOver(batch);

  ChannelStats s = ch.Stats();
  EXPECT_EQ(s.received, 40u);
  EXPECT_EQ(s.moved, 35u);
  EXPECT_EQ(s.lost, 26u);
  EXPECT_EQ(ch.UdpQueue()->Size(), 4);
  EXPECT_EQ(ch.UdpQueue1()->Size(), 8);

  handler.Release();
  ASSERT_TRUE(handler.WaitFor(5, 9));
  std::vector<uint32_t> main_expect{0, 36, 37, 38, 39};
  std::vector<uint32_t> overflow_expect{1};
  for (uint32_t i = 28; i <= 35; ++i) overflow_expect.push_back(i);
  EXPECT_EQ(Seqs(handler.Main()), main_expect);
  EXPECT_EQ(Seqs(handler.Overflow()), overflow_expect);
  ch.Stop();
  s = ch.Stats();
  EXPECT_EQ(s.received, s.taken + s.moved);
  EXPECT_EQ(s.moved, s.taken_overflow + s.lost);
  EXPECT_EQ(s.taken, 5u);
  EXPECT_EQ(s.taken_overflow, 9u);
}

// Large datagrams: past the byte bound the oldest queued ones are lost,
// whatever the item capacities say.
TEST(ChannelQueueMode, ByteBoundLosesTheOldest) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  handler.HoldMain();
  ChannelOptions o;
  o.queue_mode = true;
  o.size = 1000;
  o.overflowed_size = 1000;
  o.workers = 1;
  o.take_batch = 1;
  o.max_bytes = 10 * (1000 + 64);
  UdpChannel ch(source, handler, o);
  ch.Start();
  std::vector<Datagram> batch{Numbered(0, 1000)};
  ch.HandOver(batch);
  ASSERT_TRUE(handler.WaitHeldMain());
  for (uint32_t i = 1; i < 100; ++i) batch.push_back(Numbered(i, 1000));
  ch.HandOver(batch);
  EXPECT_EQ(ch.Stats().lost, 89u);
  handler.Release();
  ASSERT_TRUE(handler.WaitFor(11, 0));
  EXPECT_EQ(Seqs(handler.Main()),
            (std::vector<uint32_t>{0, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
  ch.Stop();
  // What the bound drops from UdpQueue leaves it as a move does: the two
  // balances hold with the bound as with the item capacities.
  const ChannelStats s = ch.Stats();
  EXPECT_EQ(s.received, s.taken + s.moved);
  EXPECT_EQ(s.moved, s.taken_overflow + s.lost);
}

// Workers take while the reader's byte bound drops: every datagram is
// counted once (taken, taken by an overflow worker, or lost), never a
// drop of one that a worker took in between.
TEST(ChannelQueueMode, ByteBoundRacingTheWorkersCountsEachDatagramOnce) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  ChannelOptions o;
  o.queue_mode = true;
  o.size = 8;
  o.overflowed_size = 8;
  o.workers = 2;
  o.take_batch = 1;
  o.max_bytes = 2 * (100 + 64);
  UdpChannel ch(source, handler, o);
  ch.Start();
  constexpr uint32_t kCount = 200000;
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < kCount; ++i) {
    batch.push_back(Numbered(i, 100));
    if (batch.size() == 4) ch.HandOver(batch);
  }
  ch.HandOver(batch);
  ASSERT_TRUE(testing::Eventually(
      [&] { return ch.UdpQueue()->Size() == 0 && ch.UdpQueue1()->Size() == 0; }));
  ch.Stop();
  const ChannelStats s = ch.Stats();
  EXPECT_EQ(s.received, uint64_t{kCount});
  EXPECT_EQ(s.taken + s.taken_overflow + s.lost, uint64_t{kCount});
  EXPECT_EQ(s.received, s.taken + s.moved);
  EXPECT_EQ(s.moved, s.taken_overflow + s.lost);
}

// Channel mode drops nothing: a full channel holds the reader back until
// the consumer moves on; Stop releases a waiting reader.
TEST(ChannelMode, FullChannelHoldsTheReaderBack) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  handler.HoldMain();
  ChannelOptions o;
  o.size = 3;
  o.workers = 1;
  UdpChannel ch(source, handler, o);
  ch.Start();
  std::vector<Datagram> first{Numbered(0)};
  ch.HandOver(first);
  ASSERT_TRUE(handler.WaitHeldMain());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<Datagram> batch;
    for (uint32_t i = 1; i <= 10; ++i) batch.push_back(Numbered(i));
    ch.HandOver(batch);
    done = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return ch.UdpRecvCh()->Len() == 3; }));
  EXPECT_FALSE(done.load());
  handler.Release();
  reader.join();
  ASSERT_TRUE(handler.WaitFor(11, 0));
  EXPECT_EQ(Seqs(handler.Main()), Range(0, 11));
  ch.Stop();
  EXPECT_EQ(ch.Stats().lost, 0u);
}

TEST(ChannelMode, StopReleasesAWaitingReader) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  fake::RecordingDatagramHandler handler;
  ChannelOptions o;
  o.size = 1;
  o.workers = 0;  // nobody takes: the reader waits at the second datagram
  UdpChannel ch(source, handler, o);
  ch.Start();
  std::thread reader([&] {
    std::vector<Datagram> batch{Numbered(0), Numbered(1)};
    EXPECT_FALSE(ch.HandOver(batch));
  });
  ASSERT_TRUE(testing::Eventually([&] { return ch.UdpRecvCh()->Len() == 1; }));
  ch.Stop();
  reader.join();
}

class ThrowingHandler final : public DatagramHandler {
 public:
  void Process(std::span<const uint8_t> d) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!d.empty() && d[3] % 2 == 0) throw std::runtime_error("bad datagram");
    seen.emplace_back(d.begin(), d.end());
  }
  void ProcessTxEnds(std::span<const uint8_t>) override {}
  std::mutex mu;
  std::vector<Datagram> seen;
};

TEST(ChannelWorkers, AFaultInTheConsumerNeverStopsTheWorker) {
  agentconfig::StaticConfigSource source(agentconfig::ConfigFromText(""));
  ThrowingHandler handler;
  ChannelOptions o;
  o.size = 16;
  UdpChannel ch(source, handler, o);
  ch.Start();
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < 10; ++i) batch.push_back(Numbered(i));
  ch.HandOver(batch);
  ASSERT_TRUE(testing::Eventually([&] { return ch.Stats().taken == 10; }));
  ch.Stop();
  std::lock_guard<std::mutex> lock(handler.mu);
  EXPECT_EQ(Seqs(handler.seen), (std::vector<uint32_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(ch.Stats().faults, 5u);
}

// Datagrams taken while transaction_enabled is off are dropped by the main
// workers; the overflow workers process whatever the switch says. One
// batch is put under one hold of the queue's lock, so with UdpQueue of 1
// the first 49 of 50 move, whatever the workers do meanwhile.
TEST(ChannelWorkers, TransactionSwitchOffDropsMainDatagramsOnly) {
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("transaction_enabled=false\n"));
  ASSERT_FALSE(source.Get()->TransactionEnabled);
  fake::RecordingDatagramHandler handler;
  ChannelOptions o;
  o.queue_mode = true;
  o.size = 1;
  o.overflowed_size = 100;
  o.workers = 1;
  UdpChannel ch(source, handler, o);
  ch.Start();
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < 50; ++i) batch.push_back(Numbered(i));
  ch.HandOver(batch);
  ASSERT_TRUE(handler.WaitFor(0, 49));
  ASSERT_TRUE(testing::Eventually([&] { return ch.Stats().taken == 1; }));
  ch.Stop();
  EXPECT_EQ(Seqs(handler.Overflow()), Range(0, 49));
  EXPECT_TRUE(handler.Main().empty());
  EXPECT_EQ(ch.Stats().moved, 49u);
}

}  // namespace
}  // namespace vondle::extension
