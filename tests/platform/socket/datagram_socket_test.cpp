// The datagram wrappers on loopback: a batch receive keeps order, lengths
// and senders; the drop count; a bounce named by the error queue; Unix peer
// names.
#include "platform/socket/datagram_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/app/scratch_dir.h"

namespace vondle::socket {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DatagramSocket, BatchReceiveKeepsOrderLengthsAndSenders) {
  // Port 0 lets the kernel choose a free port, which LocalPort then reports. Fixed numbers could
  // collide with other programs.
  BindResult server = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(server.socket, nullptr) << server.error;
  const uint16_t port = server.socket->LocalPort();
  ASSERT_NE(port, 0);
  BindResult a = DatagramSocket::BindUdp("127.0.0.1", 0);
  BindResult b = DatagramSocket::BindUdp("127.0.0.1", 0);
  const PeerAddress to = PeerAddress::Udp4(kLoopback, port);
  // The empty text checks that a datagram of length 0 is delivered and counted, and the one of
  // 65000 bytes that a large one arrives whole.
  const std::vector<std::string> texts = {"one", "", "three", std::string(65000, 'x'), "five"};
  for (size_t i = 0; i < texts.size(); ++i) {
    // Even indexes go out through a and odd ones through b, which gives the sender order a, b, a,
    // b, a expected below.
    ASSERT_EQ((i % 2 ? b : a).socket->SendTo(Bytes(texts[i]), to), 0);
  }
  // Five datagrams do not fit into four slots, so at least two receives are needed and the loop
  // collects across them.
  RecvBatch batch(4, 65536);
  std::vector<std::string> got;
  std::vector<uint16_t> from;
  while (got.size() < texts.size()) {
    const RecvResult r = server.socket->Receive(batch, 30000);
    ASSERT_EQ(r.status, RecvStatus::kOk) << r.Message();
    ASSERT_LE(r.count, 4);
    for (int i = 0; i < r.count; ++i) {
      const auto d = batch.Data(static_cast<size_t>(i));
      got.emplace_back(d.begin(), d.end());
      from.push_back(batch.From(static_cast<size_t>(i)).Port());
      EXPECT_FALSE(batch.Truncated(static_cast<size_t>(i)));
    }
  }
  EXPECT_EQ(got, texts);
  const uint16_t pa = a.socket->LocalPort(), pb = b.socket->LocalPort();
  EXPECT_EQ(from, (std::vector<uint16_t>{pa, pb, pa, pb, pa}));
  // The batch holds the last receive. When the first one takes four datagrams, "five" is alone in
  // slot 0, and a sent it.
  EXPECT_EQ(batch.From(0).Text(), "127.0.0.1:" + std::to_string(pa));
  // Nothing more: a short wait times out.
  EXPECT_EQ(server.socket->Receive(batch, 1).status, RecvStatus::kTimeout);
}

TEST(DatagramSocket, TakenPortAndUnresolvableHost) {
  BindResult first = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(first.socket, nullptr);
  BindResult second = DatagramSocket::BindUdp("127.0.0.1", first.socket->LocalPort());
  EXPECT_EQ(second.socket, nullptr);
  EXPECT_EQ(second.code, EADDRINUSE);
  EXPECT_FALSE(second.lookup_failed);
  EXPECT_NE(second.error.find("listen udp 127.0.0.1:"), std::string::npos) << second.error;
  BindResult bad = DatagramSocket::BindUdp("no such host name", 0);
  EXPECT_EQ(bad.socket, nullptr);
  // This flag separates a name that cannot be resolved from a failed bind, which reports its errno
  // in code as above.
  EXPECT_TRUE(bad.lookup_failed);
}

TEST(DatagramSocket, KernelDropsOfAFullReceiveBuffer) {
  BindResult server = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(server.socket, nullptr);
  // The kernel adjusts the requested size, so the test accepts a range instead of an exact number.
  const int granted = server.socket->SetReceiveBuffer(4096);
  EXPECT_GT(granted, 0);
  EXPECT_LT(granted, 1 << 20);
  // Counting is switched on before the flood, so that the drops it causes are included.
  EXPECT_TRUE(server.socket->EnableDropCount());
  EXPECT_EQ(server.socket->KernelDrops(), 0u);
  BindResult client = DatagramSocket::BindUdp("127.0.0.1", 0);
  const PeerAddress to = PeerAddress::Udp4(kLoopback, server.socket->LocalPort());
  const std::vector<uint8_t> d(1000, 1);
  constexpr int kSent = 200;
  // 200 datagrams of 1000 bytes are sent before anything is read, far more than the small buffer
  // can hold.
  for (int i = 0; i < kSent; ++i) client.socket->SendTo(d, to);
  RecvBatch batch(16, 2048);
  int received = 0;
  for (;;) {
    const RecvResult r = server.socket->Receive(batch, 100);
    // A quiet spell of 100 ms ends the loop: by then the queue is empty.
    if (r.status != RecvStatus::kOk) break;
    received += r.count;
  }
  EXPECT_GT(server.socket->KernelDrops(), 0u);
  // Each datagram was either received or dropped, so the two counts must add up to 200.
  EXPECT_EQ(received + static_cast<int>(server.socket->KernelDrops()), kSent);
}

TEST(DatagramSocket, ABounceIsNamedByTheErrorQueue) {
  BindResult server = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(server.socket, nullptr);
  ASSERT_TRUE(server.socket->EnableSendErrors());
  // The port is kept beyond the block, whose end gives up the socket. That leaves a port number
  // with no listener.
  uint16_t gone_port;
  {
    BindResult gone = DatagramSocket::BindUdp("127.0.0.1", 0);
    gone_port = gone.socket->LocalPort();
  }
  // The send itself succeeds. The refusal comes back from the network layer afterwards, so it
  // surfaces in the next receive.
  ASSERT_EQ(server.socket->SendTo(Bytes("0,0,"), PeerAddress::Udp4(kLoopback, gone_port)), 0);
  RecvBatch batch(1, 64);
  const RecvResult r = server.socket->Receive(batch, 30000);
  ASSERT_EQ(r.status, RecvStatus::kBounce) << r.Message();
  std::vector<std::pair<uint16_t, int>> bounced;
  // An unconnected socket can send to many peers, so the callback gets the original destination
  // with each error. The return value is the number of errors reported.
  EXPECT_EQ(server.socket->DrainErrors([&](const PeerAddress& dest, int error) {
    bounced.emplace_back(dest.Port(), error);
  }),
            1);
  ASSERT_EQ(bounced.size(), 1u);
  EXPECT_EQ(bounced[0].first, gone_port);
  EXPECT_EQ(bounced[0].second, ECONNREFUSED);
  // Nothing pending any more.
  EXPECT_EQ(server.socket->Receive(batch, 1).status, RecvStatus::kTimeout);
}

TEST(DatagramSocket, UnixPeerNames) {
  testing::ScratchDir dir;
  BindResult server = DatagramSocket::BindUnix(dir / "s.sock");
  ASSERT_NE(server.socket, nullptr) << server.error;
  BindResult named = DatagramSocket::BindUnix(dir / "c.sock");
  auto unnamed = DatagramSocket::UnixClient();
  const PeerAddress to = PeerAddress::Unix(dir / "s.sock");
  ASSERT_EQ(named.socket->SendTo(Bytes("a"), to), 0);
  // An empty datagram is received with kOk and n equal to 0, so the length alone cannot tell it
  // from a failure.
  ASSERT_EQ(unnamed->SendTo(Bytes(""), to), 0);
  uint8_t buf[16];
  size_t n = 0;
  PeerAddress from;
  ASSERT_EQ(server.socket->ReceiveOne(buf, &n, &from, 30000).status, RecvStatus::kOk);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(from.UnixName(), dir / "c.sock");
  EXPECT_EQ(from.Text(), dir / "c.sock");
  ASSERT_EQ(server.socket->ReceiveOne(buf, &n, &from, 30000).status, RecvStatus::kOk);
  EXPECT_EQ(n, 0u);
  // A Unix client that never bound a path has no name to report.
  EXPECT_EQ(from.UnixName(), "");
  // A name too long for a socket address is refused, not cut.
  EXPECT_EQ(DatagramSocket::BindUnix(std::string(200, 'x')).socket, nullptr);
  // Sending to a path with nobody there.
  EXPECT_EQ(unnamed->SendTo(Bytes("x"), PeerAddress::Unix(dir / "none.sock")), ENOENT);
}

// A holder that still has the closed socket must not keep its address: the
// keeper binds the same port (or path) again at once.
TEST(DatagramSocket, CloseReleasesTheAddressWhileHoldersRemain) {
  BindResult first = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(first.socket, nullptr);
  const uint16_t port = first.socket->LocalPort();
  // This second pointer keeps the socket object alive, so the port can become free only through
  // Close, not through destruction.
  DatagramSocketPtr holder = first.socket;
  first.socket->Close();
  BindResult again = DatagramSocket::BindUdp("127.0.0.1", port);
  ASSERT_NE(again.socket, nullptr) << again.error;
  RecvBatch batch(1, 16);
  // The old object has to report that it is closed, even though another socket now owns its port.
  EXPECT_EQ(holder->Receive(batch, 1000).status, RecvStatus::kClosed);

  testing::ScratchDir dir;
  BindResult u = DatagramSocket::BindUnix(dir / "s.sock");
  ASSERT_NE(u.socket, nullptr);
  DatagramSocketPtr unix_holder = u.socket;
  u.socket->Close();
  // The file stays, but nobody answers there any more.
  auto client = DatagramSocket::UnixClient();
  // ECONNREFUSED means that the path exists without a listener, unlike ENOENT for a path that is
  // not there.
  EXPECT_EQ(client->SendTo(Bytes("x"), PeerAddress::Unix(dir / "s.sock")), ECONNREFUSED);
}

}  // namespace
}  // namespace vondle::socket
