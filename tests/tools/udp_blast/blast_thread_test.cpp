// The load generator: bounded by count and by time, numbered datagrams of
// the asked size, loopback only.
#include "tools/udp_blast/blast.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/socket/datagram_socket.h"

namespace vondle::udpblast {
namespace {

TEST(UdpBlast, SendsExactlyTheCountAsNumberedDatagrams) {
  auto bound = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(bound.socket, nullptr);
  bound.socket->SetReceiveBuffer(4 << 20);
  BlastOptions o;
  o.port = bound.socket->LocalPort();
  o.threads = 2;
  o.size = 100;
  o.count = 300;
  o.rate = 20000;  // paced, so that the receive buffer holds them all
  o.batch = 8;
  const BlastResult r = Blast(o);
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.sent, 300u);
  socket::RecvBatch batch(16, 2048);
  std::set<std::pair<int, uint32_t>> seen;
  size_t bytes_ok = 0;
  for (;;) {
    const auto rr = bound.socket->Receive(batch, 200);
    if (rr.status != socket::RecvStatus::kOk) break;
    for (int i = 0; i < rr.count; ++i) {
      const auto d = batch.Data(static_cast<size_t>(i));
      if (d.size() == 100) ++bytes_ok;
      const uint32_t seq =
          (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
      seen.emplace(d[0], seq);
    }
  }
  EXPECT_EQ(seen.size() + bound.socket->KernelDrops(), 300u);
  EXPECT_EQ(bytes_ok, seen.size());
  for (const auto& [thread, seq] : seen) EXPECT_LT(thread, 2);
}

TEST(UdpBlast, TheTimeLimitEndsAnEndlessCount) {
  auto bound = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
  BlastOptions o;
  o.port = bound.socket->LocalPort();
  o.count = UINT64_MAX / 2;
  o.duration_ms = 100;
  const BlastResult r = Blast(o);
  EXPECT_GT(r.sent, 0u);
  EXPECT_LT(r.elapsed_us, 30'000'000);  // bounded, with room for a loaded machine
}

// Nobody at the port: the refusals come back on later sends, which the
// system then turns away; a refused datagram is never counted as sent.
TEST(UdpBlast, RefusedSendsAreNotCountedAsSent) {
  uint16_t port = 0;
  {
    auto bound = socket::DatagramSocket::BindUdp("127.0.0.1", 0);
    ASSERT_NE(bound.socket, nullptr);
    port = bound.socket->LocalPort();
  }
  BlastOptions o;
  o.port = port;
  o.threads = 1;
  o.count = 2000;
  o.batch = 1;
  o.rate = 50000;  // paced, so that each refusal arrives before later sends
  const BlastResult r = Blast(o);
  EXPECT_GT(r.errors, 0u);
  EXPECT_EQ(r.sent + r.errors, 2000u);
}

TEST(UdpBlast, OptionsAreClampedAndAPortIsRequired) {
  BlastOptions o;
  o.threads = 1000;
  o.size = 1;
  o.count = 0;
  o.batch = 0;
  o.duration_ms = -5;
  EXPECT_FALSE(Validate(o).empty());
  EXPECT_EQ(o.threads, 64);
  EXPECT_EQ(o.size, 5u);
  EXPECT_EQ(o.count, 1u);
  EXPECT_EQ(o.batch, 1);
  EXPECT_EQ(o.duration_ms, 1);
  EXPECT_FALSE(Blast(BlastOptions{}).error.empty());
}

}  // namespace
}  // namespace vondle::udpblast
