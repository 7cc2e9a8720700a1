/*
 * Exercises TCP connections over the loopback interface: dialing, address text, deadlines, writes
 * to a reset peer, closing, and a listener's accept. Cases about an established connection take a
 * client and server pair from MakeLoopbackPair, drive one end and check the status, byte count or
 * message that comes back. Elapsed times are taken on the steady clock, with a lower bound 1 ms
 * under the requested wait to allow for rounding. Five-second deadlines guard reads and writes
 * that should end by themselves, so a hang becomes a failure. The signal disposition belongs to
 * the whole process, so a test that changes it first builds a guard.
 */
#include "platform/socket/tcp_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket/loopback.h"

namespace vondle::socket {
namespace {

using std::chrono::milliseconds;
using Ms = std::chrono::duration<double, std::milli>;

// The span borrows the string's storage. A temporary made from a literal lives until the end of
// the full expression, which covers the Write call it is passed to; do not keep the span longer.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Restores SIGPIPE's disposition at the end of a test that changes it.
class SigpipeGuard {
 public:
  // A null new action makes sigaction a query: the current disposition is saved and nothing
  // changes yet.
  SigpipeGuard() { ::sigaction(SIGPIPE, nullptr, &saved_); }
  ~SigpipeGuard() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  static void SetDefault() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
  }

 private:
  struct sigaction saved_ {};
};

TEST(TcpConnectionTest, ConnectTimesOutAgainstAFullAcceptQueue) {
  // Backlog 0 and never accepted: once the queue holds what it can, the
  // listener drops further SYNs, so a connect gets no answer at all.
  LoopbackListener listener(0);
  const std::vector<TcpConnectionPtr> held = FillAcceptQueue(listener, milliseconds(200));
  // At least one connection must have got in; otherwise the timeout below could come from a
  // listener that never answered at all, not from a full queue.
  ASSERT_FALSE(held.empty());
  const auto start = SteadyClock::now();
  const DialResult d = Dial(listener.Address(), milliseconds(300));
  const Ms took = SteadyClock::now() - start;
  EXPECT_FALSE(d.conn);
  EXPECT_EQ(d.code, ETIMEDOUT);
  EXPECT_EQ(d.error, "dial tcp " + listener.Address() + ": i/o timeout");
  EXPECT_GE(took.count(), 299.0);
  // Wide enough for a loaded machine, yet far below the time the kernel would go on retrying SYNs
  // by default.
  EXPECT_LT(took.count(), 5000.0);
}

TEST(TcpConnectionTest, ConnectRefusedAndBadAddresses) {
  uint16_t port = 0;
  {
    // Bound just to obtain a port number. It is gone at the end of the scope, so nothing listens
    // there when Connect runs.
    LoopbackListener gone;
    port = gone.Port();
  }
  const DialResult refused = Connect("127.0.0.1", port, milliseconds(2000));
  EXPECT_FALSE(refused.conn);
  EXPECT_EQ(refused.code, ECONNREFUSED);

  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: invalid port"},
      {"127.0.0.1:70000", "dial tcp 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:6x", "dial tcp 127.0.0.1:6x: invalid port"},
      {"[::1", "dial tcp [::1: missing port"},
      {":6600", "dial tcp :6600: missing address"},
  };
  for (const auto& c : cases) {
    const DialResult d = Dial(c.address, milliseconds(100));
    EXPECT_FALSE(d.conn) << c.address;
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.code, EINVAL) << c.address;
  }
}

TEST(TcpConnectionTest, AddressesAreDottedWithThePort) {
  LoopbackPair p = MakeLoopbackPair();
  EXPECT_EQ(p.client->RemoteAddress(), p.server->LocalAddress());
  EXPECT_EQ(p.client->LocalAddress(), p.server->RemoteAddress());
  // rfind with position 0 is a prefix test; the port after the colon differs from run to run.
  EXPECT_EQ(p.client->LocalAddress().rfind("127.0.0.1:", 0), 0u);
}

TEST(TcpConnectionTest, ReadDeadlineEndsAWaitAndLeavesTheConnectionUsable) {
  LoopbackPair p = MakeLoopbackPair();
  uint8_t buf[8];
  p.client->SetReadDeadline(DeadlineAfter(milliseconds(150)));
  const auto start = SteadyClock::now();
  const IoResult r = p.client->Read(buf);
  const Ms took = SteadyClock::now() - start;
  EXPECT_EQ(r.status, IoStatus::kTimeout);
  EXPECT_EQ(r.Message(), "i/o timeout");
  EXPECT_GE(took.count(), 149.0);
  // A deadline already past fails at once, without waiting.
  p.client->SetReadDeadline(SteadyClock::now() - milliseconds(1));
  EXPECT_EQ(p.client->Read(buf).status, IoStatus::kTimeout);

  // Lifting the deadline must make the same connection work again, which shows that a timeout
  // neither closes it nor disturbs later data.
  p.client->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE(p.server->Write(AsBytes("abcdefgh")).Ok());
  const IoResult full = p.client->ReadFull(buf);
  EXPECT_TRUE(full.Ok());
  EXPECT_EQ(full.n, 8u);
  EXPECT_EQ(std::string(buf, buf + 8), "abcdefgh");
}

TEST(TcpConnectionTest, ReadFullReportsEofWithTheCountSoFar) {
  LoopbackPair p = MakeLoopbackPair();
  // Three bytes for an 8-byte buffer: the close ends the stream early, and the count must still
  // tell the caller that 3 bytes are valid.
  ASSERT_TRUE(p.server->Write(AsBytes("abc")).Ok());
  p.server->Close();
  uint8_t buf[8];
  p.client->SetReadDeadline(DeadlineAfter(milliseconds(5000)));
  const IoResult r = p.client->ReadFull(buf);
  EXPECT_EQ(r.status, IoStatus::kEof);
  EXPECT_EQ(r.n, 3u);
}

TEST(TcpConnectionTest, WriteDeadlineEndsAWriteThePeerNeverReads) {
  LoopbackPair p = MakeLoopbackPair();
  // 64 MiB, meant to exceed what the socket buffers of both ends hold. Write sends a first part,
  // then waits for room until the deadline, so the count lies strictly between 0 and the full
  // size.
  const std::vector<uint8_t> big(64 << 20, 0x5A);
  p.client->SetWriteDeadline(DeadlineAfter(milliseconds(200)));
  const IoResult r = p.client->Write(big);
  EXPECT_EQ(r.status, IoStatus::kTimeout);
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
}

TEST(TcpConnectionTest, WriteToAResetPeerIsAnErrorNotASignal) {
  // Must come before SetDefault, because the guard saves whatever disposition is in force when it
  // is built.
  SigpipeGuard guard;
  // With SIGPIPE at its default action, a send without MSG_NOSIGNAL to a
  // reset peer would end the test program.
  SigpipeGuard::SetDefault();
  LoopbackPair p = MakeLoopbackPair();
  ResetAndRelease(p.server);
  p.client->SetDeadline(DeadlineAfter(milliseconds(5000)));
  const std::vector<uint8_t> chunk(4096, 1);
  IoResult r;
  // The first writes may succeed, as the kernel can accept data before the reset is noticed. A
  // default IoResult has to count as Ok for the loop to start; it stops at the first failure or
  // after 1000 chunks of 4096 bytes.
  for (int i = 0; i < 1000 && r.Ok(); ++i) r = p.client->Write(chunk);
  ASSERT_EQ(r.status, IoStatus::kError);
  EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << r.Message();
  EXPECT_FALSE(r.Message().empty());
  // The reset is reported once; from then on a send meets a broken pipe,
  // which is where a signal would come.
  const IoResult again = p.client->Write(chunk);
  EXPECT_EQ(again.status, IoStatus::kError);
  EXPECT_EQ(again.error, EPIPE) << again.Message();
}

TEST(TcpConnectionTest, CloseEndsEveryLaterOperationButKeepsTheDescriptor) {
  LoopbackPair p = MakeLoopbackPair();
  // A second shared pointer to the same object: closing through one holder must be visible through
  // the other.
  const TcpConnectionPtr other_holder = p.client;
  p.client->Close();
  p.client->Close();  // idempotent
  EXPECT_TRUE(other_holder->IsClosed());
  uint8_t buf[4];
  EXPECT_EQ(other_holder->Read(buf).status, IoStatus::kClosed);
  EXPECT_EQ(other_holder->Write(AsBytes("x")).status, IoStatus::kClosed);
  EXPECT_EQ(other_holder->Read(buf).Message(), "use of closed network connection");
  // Still open: no other file can be given this number while holders live.
  EXPECT_NE(::fcntl(other_holder->Fd(), F_GETFD), -1);
  // The peer sees the shutdown as an orderly end.
  p.server->SetReadDeadline(DeadlineAfter(milliseconds(5000)));
  EXPECT_EQ(p.server->Read(buf).status, IoStatus::kEof);
}

TEST(TcpConnectionTest, IgnoreSigpipeSetsTheProcessDisposition) {
  SigpipeGuard guard;
  SigpipeGuard::SetDefault();
  IgnoreSigpipe();
  // A repeated call must leave the disposition as the first one set it.
  IgnoreSigpipe();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(TcpConnectionTest, DeadlineAfterTreatsZeroAsNone) {
  EXPECT_EQ(DeadlineAfter(milliseconds(0)), kNoDeadline);
  EXPECT_EQ(DeadlineAfter(milliseconds(-5)), kNoDeadline);
  // The largest millisecond count does not fit the clock's finer unit, so it has to give
  // kNoDeadline instead of wrapping round to a time in the past.
  EXPECT_EQ(DeadlineAfter(milliseconds::max()), kNoDeadline);
  EXPECT_LT(DeadlineAfter(milliseconds(10)), kNoDeadline);
}

TEST(LoopbackListenerTest, AcceptTimesOutAndCloseWakesIt) {
  LoopbackListener listener;
  EXPECT_FALSE(listener.Accept(milliseconds(50)));
  listener.Close();
  // With the listener closed, the call must return empty-handed instead of waiting.
  EXPECT_FALSE(listener.Accept(milliseconds(0)));
}

}  // namespace
}  // namespace vondle::socket
