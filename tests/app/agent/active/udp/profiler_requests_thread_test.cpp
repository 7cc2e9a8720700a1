// Requests to profilers over real loopback listeners: the request texts,
// every known UDP and Unix profiler asked, the queries, a Unix profiler that
// never reads (the send does not block) and one that departed (forgotten).
#include "app/agent/active/udp/profiler_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::udp {
namespace {

using testing::Eventually;

// The waits are short so that the keeper and the receive loop react within a test's patience. A
// taken port fails the test, because the datagrams would then reach somebody else's socket.
extension::SessionOptions FastOptions(const std::string& home) {
  extension::SessionOptions o;
  o.home = home;
  o.keeper_check_ms = 200;
  o.keeper_retry_ms = 100;
  o.socket_wait_ms = 50;
  o.recv_wait_ms = 50;
  o.unix_buffer_bytes = 1 << 20;
  o.on_port_taken = [] { ADD_FAILURE() << "the listener's own port was taken"; };
  return o;
}

// What arrives at `fd` within a short wait ("" when nothing).
std::string ReceiveText(int fd, int wait_ms = 5000) {
  // poll bounds the wait, and MSG_DONTWAIT keeps recv from blocking should the datagram be gone by
  // then. A timeout, an error and an empty datagram all give "".
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return "";
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A comma follows the id and the request, and a space follows each extra, the last one included,
// so a request without extras ends in a comma. 9007199254740993 is 2^53 + 1, which a detour
// through a double would round; the INT64 limits check sign and width.
TEST(RequestTextTest, Forms) {
  struct Case {
    int32_t id;
    int64_t request;
    std::vector<int64_t> extras;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, 0, {1234, 5678}, "0,0,1234 5678 "},
      {40, 0, {}, "40,0,"},
      {26, 9007199254740993, {-1, 0}, "26,9007199254740993,-1 0 "},
      {-5, INT64_MIN, {INT64_MAX}, "-5,-9223372036854775808,9223372036854775807 "},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestText(c.id, c.request, c.extras), c.text);
}

// Members are initialised in the order they are declared, not the order of the initialiser list:
// home and port come before source, and source before session, because each is needed to build a
// later one.
struct UdpRig {
  UdpRig()
      : port(testing::FreePortRun(1)),
        source(agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n")),
        session(source, nullptr, FastOptions(home.path())) {
    logutil::SetLogInterval(0);
    session.StartKeeper();
    session.InitUdpReceiver();
  }
  // The session is stopped in the destructor's body, while the configuration, the channel and the
  // scratch directory still exist.
  ~UdpRig() { session.Stop(); }
  RequestPeers Peers(bool made = true) {
    // The first callback answers false to choose the UDP side. With made false, the second gives
    // the session only to a caller that passes make as true, so a plain lookup gets null.
    return RequestPeers{[] { return false; },
                        [this, made](bool make) { return made || make ? &session : nullptr; },
                        []() -> extension::UnixSession* { return nullptr; }, &stats};
  }
  testing::ScratchDir home;
  uint16_t port;
  agentconfig::StaticConfigSource source;
  extension::UdpSession session;
  queue::Channel<extension::ActiveStats> stats{10};
};

TEST(ProfilerRequestsThreadTest, UdpRequestsReachEveryKnownProfiler) {
  UdpRig rig;
  // A datagram sent before the listener is bound would be lost, so the test waits for the open
  // socket first.
  ASSERT_TRUE(rig.session.WaitOpen(30000));
  ProfilerRequests requests(rig.Peers());
  // No profiler yet: nothing to ask.
  EXPECT_EQ(requests.QueryActiveStats(),
            (std::pair<int32_t, queue::Channel<extension::ActiveStats>*>{0, nullptr}));

  const int a = testing::BindLoopbackUdp(0), b = testing::BindLoopbackUdp(0);
  // The listener learns of a profiler from a datagram it receives. The two sockets have different
  // ports and so count as two clients; the list is polled because the datagrams are taken in on
  // another thread.
  ASSERT_TRUE(testing::SendTo(a, rig.port, testing::Numbered(1)));
  ASSERT_TRUE(testing::SendTo(b, rig.port, testing::Numbered(2)));
  ASSERT_TRUE(Eventually([&] { return rig.session.GetClientAddrList()->size() == 2; }));

  const int64_t extras[] = {1234, 5678};
  EXPECT_EQ(requests.SendSession(kRequestActiveStack, 0, extras), 2);
  EXPECT_EQ(ReceiveText(a), "0,0,1234 5678 ");
  EXPECT_EQ(ReceiveText(b), "0,0,1234 5678 ");

  const auto [n, ch] = requests.QueryActiveStats();
  // The count is the number of profilers asked, and the channel is the one handed over in the
  // peers.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ch, &rig.stats);
  EXPECT_EQ(ReceiveText(a), "40,0,");
  EXPECT_EQ(ReceiveText(b), "40,0,");
  requests.QueryDbConnPool();
  EXPECT_EQ(ReceiveText(a), "41,0,");
  EXPECT_EQ(ReceiveText(b), "41,0,");
  ::close(a);
  ::close(b);
}

TEST(ProfilerRequestsThreadTest, UdpRequestWithoutTheListenerReachesNobody) {
  // Unix-datagram mode never makes the UDP listener: the control handler's
  // UDP requests go nowhere and log nothing.
  UdpRig rig;
  ProfilerRequests requests(rig.Peers(/*made=*/false));
  EXPECT_EQ(requests.SendUdpSession(kRequestModules, 7, {}), 0);
}

// The mirror of UdpRig: the first callback answers true, the UDP lookup gives null and the Unix
// session is handed out. The same rules on member order and on stopping in the destructor hold
// here.
struct UnixRig {
  UnixRig()
      : source(agentconfig::ConfigFromText("unix_socket_enabled=true\nunix_socket=agent.sock\n")),
        session(source, nullptr, FastOptions(home.path())) {
    logutil::SetLogInterval(0);
    session.StartKeeper();
    session.InitUnixReceiver();
  }
  ~UnixRig() { session.Stop(); }
  RequestPeers Peers() {
    return RequestPeers{[] { return true; }, [](bool) -> extension::UdpSession* { return nullptr; },
                        [this] { return &session; }, &stats};
  }
  // A profiler socket bound in the home that has sent one datagram.
  socket::DatagramSocketPtr Profiler(const std::string& name) {
    // The socket is bound to a name of its own because an unbound Unix datagram socket has no
    // address that a request could be sent to.
    auto s = socket::DatagramSocket::BindUnix(home / name).socket;
    const auto to = socket::PeerAddress::Unix(session.SocketPath());
    const uint8_t hello[4] = {0, 0, 0, 1};
    EXPECT_GE(::sendto(s->Fd(), hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to.addr),
                       to.len),
              0);
    // The caller must keep the returned pointer: dropping the last one closes the socket and makes
    // the profiler a departed one.
    return s;
  }
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source;
  extension::UnixSession session;
  queue::Channel<extension::ActiveStats> stats{10};
};

TEST(ProfilerRequestsThreadTest, UnixRequestsAndAProfilerThatNeverReads) {
  UnixRig rig;
  ASSERT_TRUE(rig.session.WaitOpen(30000));
  ProfilerRequests requests(rig.Peers());
  auto reader = rig.Profiler("p1.sock");
  auto stuck = rig.Profiler("p2.sock");
  ASSERT_TRUE(Eventually([&] { return rig.session.GetClientAddrMap()->size() == 2; }));

  const int64_t extras[] = {1, 2};
  EXPECT_EQ(requests.SendSession(kRequestActiveStack, 0, extras), 2);
  EXPECT_EQ(ReceiveText(reader->Fd()), "0,0,1 2 ");
  // The stuck profiler's queue fills; every send still returns at once and
  // the reading profiler keeps getting its requests.
  int short_sends = 0;
  // The reader is drained on every turn, so only the queue of p2.sock can fill up. From then on a
  // send reaches one profiler and returns 1 instead of 2.
  for (int i = 0; i < 2000; ++i) {
    if (requests.SendSession(kRequestActiveStack, 0, extras) < 2) ++short_sends;
    EXPECT_EQ(ReceiveText(reader->Fd()), "0,0,1 2 ");
  }
  // Without at least one short send the queue never filled, and the loop would have shown nothing
  // about a full one.
  EXPECT_GT(short_sends, 0);
  EXPECT_EQ(rig.session.GetClientAddrMap()->size(), 2u);  // full is not gone
}

TEST(ProfilerRequestsThreadTest, DepartedUnixProfilerIsForgotten) {
  UnixRig rig;
  ASSERT_TRUE(rig.session.WaitOpen(30000));
  ProfilerRequests requests(rig.Peers());
  auto stays = rig.Profiler("stays.sock");
  {
    auto gone = rig.Profiler("gone.sock");
    ASSERT_TRUE(Eventually([&] { return rig.session.GetClientAddrMap()->size() == 2; }));
  }  // closed: its file stays and refuses
  // The query still reports 2 although one of its sends is refused. That refusal removes the
  // entry, so the map holds 1 afterwards and the next query reports 1.
  EXPECT_EQ(requests.QueryActiveStats().first, 2);
  EXPECT_EQ(rig.session.GetClientAddrMap()->size(), 1u);
  EXPECT_EQ(ReceiveText(stays->Fd()), "40,0,");
  EXPECT_EQ(requests.QueryActiveStats().first, 1);
}

}  // namespace
}  // namespace vondle::udp
