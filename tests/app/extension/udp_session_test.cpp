// The UDP listener's binds without threads: the per-instance search and its
// port file, the fixed port taken (the process ends: checked in a forked
// child), the loopback check, and the client registry.
#include "app/extension/udp_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/extension/client_registry.h"
#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::extension {
namespace {

TEST(UdpSessionPerInstance, SkipsTakenPortsAndWritesThePortFile) {
  testing::ScratchDir home;
  const uint16_t base = testing::FreePortRun(4);
  ASSERT_NE(base, 0);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    const int fd = testing::BindLoopbackUdp(static_cast<uint16_t>(base + i));
    ASSERT_GE(fd, 0) << "port " << base + i << " was taken meanwhile";
    held.push_back(fd);
  }
  auto cfg = testing::ConfigWith("net_udp_port=" + std::to_string(base) + "\n", 2);
  cfg->AgentPerInstanceEnabled = true;
  cfg->ParentAppPid = 4242;
  agentconfig::StaticConfigSource source(cfg);
  SessionOptions so;
  so.home = home.path();
  UdpSession session(source, nullptr, so);
  ASSERT_TRUE(session.open());
  const int expect = base + 3;
  EXPECT_EQ(session.ServerConn()->LocalPort(), expect);
  EXPECT_EQ(source.NetUdpPort.load(), expect);
  const std::string file = home / "vondle_port_4242";
  EXPECT_EQ(testing::ScratchDir::ReadFile(file), "net_udp_port=" + std::to_string(expect) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the port file: no temporary file stays behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path())) ++files;
  EXPECT_EQ(files, 1u);

  session.Close();
  EXPECT_FALSE(std::filesystem::exists(file));
  for (int fd : held) ::close(fd);
}

TEST(UdpSessionPerInstance, AWholeRangeTakenFailsWithoutEndingTheProcess) {
  testing::ScratchDir home;
  const uint16_t base = testing::FreePortRun(100);
  ASSERT_NE(base, 0);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::BindLoopbackUdp(static_cast<uint16_t>(base + i));
    if (fd >= 0) held.push_back(fd);
  }
  auto cfg = testing::ConfigWith("net_udp_port=" + std::to_string(base) + "\n", 2);
  cfg->AgentPerInstanceEnabled = true;
  cfg->ParentAppPid = 7;
  agentconfig::StaticConfigSource source(cfg);
  SessionOptions so;
  so.home = home.path();
  so.on_port_taken = [] { FAIL() << "per-instance mode must not end the process"; };
  UdpSession session(source, nullptr, so);
  if (held.size() == 100) {
    EXPECT_FALSE(session.open());
    EXPECT_FALSE(std::filesystem::exists(home / "vondle_port_7"));
    EXPECT_FALSE(source.Shutdown.load());
  }
  for (int fd : held) ::close(fd);
}

// The agent's own exit path, in a forked child: the fixed port held by
// this test ends the child with status 0.
TEST(UdpSessionFixedPortDeathTest, PortTakenEndsTheProcessWithStatusZero) {
  const int holder = testing::BindLoopbackUdp(0);
  ASSERT_GE(holder, 0);
  const uint16_t port = testing::LocalPort(holder);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        testing::ScratchDir home;
        agentconfig::StaticConfigSource source(
            agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n"));
        SessionOptions so;
        so.home = home.path();
        UdpSession session(source, nullptr, so);
        session.open();
        std::_Exit(3);  // not reached when the exit path runs
      },
      ::testing::ExitedWithCode(0), "");
  ::close(holder);
}

TEST(UdpSessionFixedPort, PortTakenSetsShutdownBeforeTheExitHook) {
  const int holder = testing::BindLoopbackUdp(0);
  const uint16_t port = testing::LocalPort(holder);
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n"));
  bool shutdown_seen = false;
  SessionOptions so;
  so.home = home.path();
  so.on_port_taken = [&] { shutdown_seen = source.Shutdown.load(); };
  UdpSession session(source, nullptr, so);
  EXPECT_FALSE(session.open());
  EXPECT_TRUE(shutdown_seen);
  ::close(holder);

  // Free again: the same session binds it and reports the buffer granted.
  EXPECT_TRUE(session.open());
  EXPECT_EQ(session.ServerConn()->LocalPort(), port);
  EXPECT_GT(session.ReceiveBufferGranted(), 0);
}

TEST(UdpSessionFixedPort, AnUnresolvableHostFailsQuietly) {
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("net_udp_host=not a host name\nnet_udp_port=1\n"));
  SessionOptions so;
  so.home = home.path();
  so.on_port_taken = [] { FAIL(); };
  UdpSession session(source, nullptr, so);
  EXPECT_FALSE(session.open());
  EXPECT_FALSE(source.Shutdown.load());
}

TEST(UdpSessionHost, LoopbackCheck) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"localhost", true},
                        Case{"LOCALHOST", true}, Case{"::1", true}, Case{"::ffff:127.0.0.1", true},
                        Case{"0.0.0.0", false}, Case{"", false}, Case{"10.0.0.1", false},
                        Case{"::", false}, Case{"128.0.0.1", false}}) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

// Only a refused port says the profiler has gone; a local error of the
// socket (its entry in the error queue names the destination too) or an
// entry without an error leaves the address listed.
TEST(UdpSessionBounce, OnlyARefusedPortForgetsTheProfiler) {
  struct Case {
    int error;
    bool gone;
  };
  for (const Case& c : {Case{ECONNREFUSED, true}, Case{EMSGSIZE, false}, Case{ENOBUFS, false},
                        Case{EHOSTUNREACH, false}, Case{ENETUNREACH, false}, Case{0, false}}) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(UdpSession::BounceMeansGone(c.error), c.gone);
  }
}

TEST(ClientRegistry, KeepsFirstArrivalOrderAndEvictsTheLongestSilent) {
  ClientRegistry<uint16_t> r(3);
  auto addr = [](uint16_t port) { return socket::PeerAddress::Udp4(0x7f000001, port); };
  EXPECT_TRUE(r.Note(10, addr(10)));
  EXPECT_TRUE(r.Note(11, addr(11)));
  EXPECT_FALSE(r.Note(10, addr(10)));  // same source port: not added again
  EXPECT_TRUE(r.Note(12, addr(12)));
  const uint64_t gen = r.Generation();
  EXPECT_FALSE(r.Note(11, addr(11)));
  EXPECT_EQ(r.Generation(), gen);  // a known address changes no membership
  // Full: last heard 10 (third note) < 12 (fourth) < 11 (fifth), so 10
  // has been silent longest.
  EXPECT_TRUE(r.Note(13, addr(13)));
  std::vector<uint16_t> ports;
  for (const auto& [port, a] : r.Ordered()) {
    ports.push_back(port);
    EXPECT_EQ(a.Port(), port);
  }
  EXPECT_EQ(ports, (std::vector<uint16_t>{11, 12, 13}));
  EXPECT_TRUE(r.Forget(12));
  EXPECT_FALSE(r.Forget(12));
  EXPECT_EQ(r.Size(), 2u);
}

TEST(ClientRegistry, CapOfTheListeners) {
  ClientRegistry<uint16_t> r;
  for (uint32_t p = 1; p <= 1500; ++p) {
    r.Note(static_cast<uint16_t>(p),
           socket::PeerAddress::Udp4(0x7f000001, static_cast<uint16_t>(p)));
  }
  EXPECT_EQ(r.Size(), 1024u);
  EXPECT_EQ(r.Ordered().front().first, 1500 - 1024 + 1);
}

}  // namespace
}  // namespace vondle::extension
