// The UDP listener with its keeper and readers on loopback: datagrams in
// both modes reach the consumer in order (three readers taking turns), a
// zero-length datagram, channel-mode back-pressure with the kernel's drop
// count, and a departed profiler pruned from the client list.
#include "app/extension/udp_session.h"

#include <gtest/gtest.h>

#include <future>

#include <numeric>

#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/recording_datagram_handler.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::extension {
namespace {

using testing::Eventually;
using testing::Numbered;
using testing::Seqs;

SessionOptions FastOptions(const std::string& home) {
  SessionOptions o;
  o.home = home;
  o.keeper_check_ms = 200;
  o.keeper_retry_ms = 100;
  o.socket_wait_ms = 50;
  o.recv_wait_ms = 50;
  o.on_port_taken = [] { ADD_FAILURE() << "the listener's own port was taken"; };
  return o;
}

struct Rig {
  explicit Rig(const std::string& props, ChannelOptions co)
      : port(testing::FreePortRun(1)),
        source(agentconfig::ConfigFromText(props + "net_udp_port=" + std::to_string(port) + "\n")),
        channel(source, handler, co),
        session(source, &channel, FastOptions(home.path())) {}
  ~Rig() {
    session.Stop();
    channel.Stop();
  }
  void Start() {
    channel.Start();
    session.StartKeeper();
    session.InitUdpReceiver();
    ASSERT_TRUE(session.WaitOpen(30000));
  }

  testing::ScratchDir home;
  uint16_t port;
  agentconfig::StaticConfigSource source;
  fake::RecordingDatagramHandler handler;
  UdpChannel channel;
  UdpSession session;
};

struct OrderCase {
  const char* name;
  bool queue_mode;
};

class UdpOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(UdpOrderTest, DatagramsArriveInOrderAndAZeroLengthOneIsHandedOver) {
  ChannelOptions co;
  co.queue_mode = GetParam().queue_mode;
  co.size = 100000;
  co.workers = 1;
  Rig rig("queue_udp_read_thread_count=3\n", co);
  ASSERT_NE(rig.port, 0);
  rig.Start();
  const int client = testing::BindLoopbackUdp(0);
  ASSERT_GE(client, 0);
  constexpr uint32_t kCount = 2000;
  constexpr uint32_t kChunk = 50;  // small enough for any receive buffer
  for (uint32_t i = 0; i < kCount; i += kChunk) {
    for (uint32_t j = i; j < i + kChunk; ++j) {
      ASSERT_TRUE(testing::SendTo(client, rig.port, Numbered(j, 4 + j % 900)));
    }
    ASSERT_TRUE(rig.handler.WaitFor(i + kChunk, 0)) << "after " << i;
  }
  ASSERT_TRUE(testing::SendTo(client, rig.port, Datagram{}));
  ASSERT_TRUE(rig.handler.WaitFor(kCount + 1, 0));
  auto got = rig.handler.Main();
  ASSERT_EQ(got.size(), kCount + 1);
  EXPECT_TRUE(got.back().empty());
  got.pop_back();
  std::vector<uint32_t> expect(kCount);
  std::iota(expect.begin(), expect.end(), 0u);
  EXPECT_EQ(Seqs(got), expect);
  // Each datagram is its exact length.
  EXPECT_EQ(got[901].size(), 4u + 901 % 900);

  const auto list = rig.session.GetClientAddrList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].first, testing::LocalPort(client));
  EXPECT_EQ(rig.session.ClientAddr().Port(), testing::LocalPort(client));
  ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpOrderTest,
                         ::testing::Values(OrderCase{"channel", false}, OrderCase{"queue", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A datagram longer than a receive slot arrives cut: it is dropped with a
// log line, never handed over as if it were whole; the next one passes.
TEST(UdpSessionReader, ATruncatedDatagramIsNotHandedOver) {
  testing::ScratchDir home;
  const uint16_t port = testing::FreePortRun(1);
  ASSERT_NE(port, 0);
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n"));
  fake::RecordingDatagramHandler handler;
  ChannelOptions co;
  co.workers = 1;
  UdpChannel channel(source, handler, co);
  SessionOptions so = FastOptions(home.path());
  so.slot_bytes = 64;
  UdpSession session(source, &channel, so);
  channel.Start();
  session.StartKeeper();
  session.InitUdpReceiver();
  ASSERT_TRUE(session.WaitOpen(30000));
  const int client = testing::BindLoopbackUdp(0);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(testing::SendTo(client, port, Numbered(1, 100)));
  ASSERT_TRUE(testing::SendTo(client, port, Numbered(2, 64)));
  ASSERT_TRUE(handler.WaitFor(1, 0));
  const auto got = handler.Main();
  EXPECT_EQ(testing::SeqOf(got[0]), 2u);
  EXPECT_EQ(got[0].size(), 64u);
  ::close(client);
  session.Stop();
  channel.Stop();
}

// A reader waiting on a full channel for a stalled consumer still lets
// the listener stop: Stop joins its threads without waiting for the
// consumer.
TEST(UdpSessionStop, AReaderWaitingOnAFullChannelIsJoined) {
  ChannelOptions co;
  co.size = 1;
  co.workers = 1;
  Rig rig("", co);
  ASSERT_NE(rig.port, 0);
  rig.handler.HoldMain();
  rig.Start();
  const int client = testing::BindLoopbackUdp(0);
  ASSERT_GE(client, 0);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(testing::SendTo(client, rig.port, Numbered(i)));
  ASSERT_TRUE(rig.handler.WaitHeldMain());
  ASSERT_TRUE(testing::Eventually([&] { return rig.channel.UdpRecvCh()->Len() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { rig.session.Stop(); });
  const bool joined = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  rig.handler.Release();
  stopped.wait();
  EXPECT_TRUE(joined);
  ::close(client);
}

// A held consumer fills the channel, the reader waits, the socket's small
// buffer overflows in the kernel: what was sent is either delivered, in
// order, or counted by the kernel; the agent itself drops nothing.
TEST(UdpSessionBackPressure, ChannelModeCountsKernelDrops) {
  ChannelOptions co;
  co.size = 2;
  co.workers = 1;
  Rig rig("net_udp_read_bytes=4096\nqueue_udp_read_thread_count=1\n", co);
  ASSERT_NE(rig.port, 0);
  rig.handler.HoldMain();
  rig.Start();
  const int client = testing::BindLoopbackUdp(0);
  constexpr uint32_t kSent = 400;
  for (uint32_t i = 0; i < kSent; ++i) testing::SendTo(client, rig.port, Numbered(i, 1000));
  ASSERT_TRUE(rig.handler.WaitHeldMain());
  ASSERT_TRUE(Eventually([&] { return rig.channel.UdpRecvCh()->Len() == 2; }));
  EXPECT_EQ(rig.handler.Main().size(), 1u);
  rig.handler.Release();
  ASSERT_TRUE(
      Eventually([&] { return rig.handler.Main().size() + rig.session.KernelDrops() >= kSent; }));
  const auto got = Seqs(rig.handler.Main());
  EXPECT_GT(rig.session.KernelDrops(), 0u);
  EXPECT_EQ(got.size() + rig.session.KernelDrops(), kSent);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_EQ(rig.channel.Stats().lost, 0u);
  // The channel shows the socket's count beside its own.
  EXPECT_TRUE(
      Eventually([&] { return rig.channel.Stats().kernel_drops == rig.session.KernelDrops(); }));
  ::close(client);
}

// A request to a profiler that has gone bounces (ICMP port unreachable);
// the error queue names it and it leaves the list. The listener goes on
// receiving.
TEST(UdpSessionClients, ADepartedProfilerIsPruned) {
  ChannelOptions co;
  Rig rig("", co);
  ASSERT_NE(rig.port, 0);
  rig.Start();
  const int stays = testing::BindLoopbackUdp(0);
  int departs = testing::BindLoopbackUdp(0);
  ASSERT_TRUE(testing::SendTo(departs, rig.port, Numbered(1)));
  ASSERT_TRUE(testing::SendTo(stays, rig.port, Numbered(2)));
  ASSERT_TRUE(rig.handler.WaitFor(2, 0));
  ASSERT_EQ(rig.session.GetClientAddrList()->size(), 2u);
  const uint16_t departed_port = testing::LocalPort(departs);
  ::close(departs);

  const std::string request = "40,0,";
  EXPECT_EQ(rig.session.SendToAll(
                std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())),
            2);
  ASSERT_TRUE(Eventually([&] { return rig.session.GetClientAddrList()->size() == 1; }));
  const auto list = rig.session.GetClientAddrList();
  EXPECT_EQ((*list)[0].first, testing::LocalPort(stays));
  EXPECT_NE((*list)[0].first, departed_port);

  // The one that stayed got the request, and the listener still receives.
  char buf[64];
  const ssize_t n = ::recv(stays, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), request);
  ASSERT_TRUE(testing::SendTo(stays, rig.port, Numbered(3)));
  ASSERT_TRUE(rig.handler.WaitFor(3, 0));
  ::close(stays);
}

// The keeper opens the socket again once it is gone, and the readers carry
// on with the new one.
TEST(UdpSessionKeeper, ReopensAClosedListener) {
  ChannelOptions co;
  Rig rig("", co);
  ASSERT_NE(rig.port, 0);
  rig.Start();
  const int client = testing::BindLoopbackUdp(0);
  ASSERT_TRUE(testing::SendTo(client, rig.port, Numbered(1)));
  ASSERT_TRUE(rig.handler.WaitFor(1, 0));
  const auto first = rig.session.ServerConn();
  rig.session.Close();
  EXPECT_TRUE(first->IsClosed());
  ASSERT_TRUE(Eventually([&] {
    const auto now = rig.session.ServerConn();
    return now && now != first && !now->IsClosed();
  }));
  ASSERT_TRUE(testing::SendTo(client, rig.port, Numbered(2)));
  ASSERT_TRUE(rig.handler.WaitFor(2, 0));
  EXPECT_EQ(Seqs(rig.handler.Main()), (std::vector<uint32_t>{1, 2}));
  ::close(client);
}

}  // namespace
}  // namespace vondle::extension
