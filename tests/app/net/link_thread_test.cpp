// End-to-end tests of the link's failure paths against the test collection
// server: the receiver's filters and time sync, cut and stalled
// connections, a server that is down, a level change at run time, the
// resend after a reconnection and the connection test.
#include <gtest/gtest.h>

#include "app/net/net_sync_test.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "tests/app/net/net_fixture.h"

namespace vondle::net {
namespace {

using testing::Agent;
using testing::AgentConf;
using testing::Eventually;
using testing::ServerAt;
using testserver::Fault;
using testserver::TestServer;

std::unique_ptr<pack::ParamPack> Command(int32_t id) {
  auto p = std::make_unique<pack::ParamPack>();
  p->Id = id;
  return p;
}

struct RecvCase {
  const char* name;
  int32_t level;
  uint8_t code;
  bool stale_key;
  bool delivered;
};

TEST(Receiver, TakesOnlyTheCodesOfItsLevelWithTheCurrentKey) {
  const RecvCase cases[] = {
      {"code 2 at 128", 128, 2, false, true},  {"code 1 at 128", 128, 1, false, true},
      {"code 0 at 128", 128, 0, false, false}, {"code 253 at 128", 128, 253, false, false},
      {"code 3 at 128", 128, 3, false, false}, {"stale key at 128", 128, 2, true, false},
      {"code 2 at 0", 0, 2, false, true},      {"code 0 at 0", 0, 0, false, true},
      {"code 253 at 0", 0, 253, true, true},
  };
  for (const RecvCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ServerAt(c.level));
    Agent agent(AgentConf(server, c.level));
    ASSERT_TRUE(agent.session->open());
    agent.StartReceiver();
    ASSERT_TRUE(server.WaitForHandshakes(1, 15000));
    auto p = Command(77);
    std::optional<int32_t> key;
    if (c.stale_key) key = server.TransferKey() ^ 0x5A5A;
    // Behind the frame under test, a good one: its arrival proves the
    // first was handled.
    ASSERT_TRUE(server.SendPack(*p, c.code, key));
    auto marker = Command(99);
    ASSERT_TRUE(server.SendPack(*marker, c.level > 0 ? 2 : 0));
    std::vector<int32_t> ids;
    for (int i = 0; i < 2; ++i) {
      std::optional<pack::PackPtr> got = agent.recv.ReceiveFor(3000);
      if (!got) break;
      ids.push_back(static_cast<pack::ParamPack&>(**got).Id);
      if (ids.back() == 99) break;
    }
    const std::vector<int32_t> want =
        c.delivered ? std::vector<int32_t>{77, 99} : std::vector<int32_t>{99};
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(agent.session->isOpen());
  }
}

TEST(Receiver, AFrameAnnouncingNineMebibytesClosesTheSession) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  ASSERT_TRUE(agent.session->open());
  agent.StartReceiver();
  uint8_t head[kFrameHeaderSize];
  EncodeFrameHeader(head, FrameHeader{0, 2, agent.master->PCODE(), agent.master->OID(),
                                      server.TransferKey(), 9 << 20});
  ASSERT_TRUE(server.SendRaw(io::ByteSpan(head, sizeof(head))));
  EXPECT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
}

TEST(Receiver, AnUnknownPackTypeIsSkipped) {
  TestServer server(ServerAt(0));
  Agent agent(AgentConf(server, 0));
  ASSERT_TRUE(agent.session->open());
  agent.StartReceiver();
  const uint8_t bogus[] = {0x7F, 0x7F, 1, 2, 3};
  uint8_t frame[kFrameHeaderSize + sizeof(bogus)];
  EncodeFrameHeader(frame, FrameHeader{0, 0, agent.master->PCODE(), agent.master->OID(), 0,
                                       static_cast<int32_t>(sizeof(bogus))});
  std::memcpy(frame + kFrameHeaderSize, bogus, sizeof(bogus));
  ASSERT_TRUE(server.SendRaw(io::ByteSpan(frame, sizeof(frame))));
  auto marker = Command(5);
  ASSERT_TRUE(server.SendPack(*marker, 0));
  std::optional<pack::PackPtr> got = agent.recv.ReceiveFor(3000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(static_cast<pack::ParamPack&>(**got).Id, 5);
}

TEST(TimeSync, TheServerOffsetBecomesTheDelta) {
  TestServer server(ServerAt(128));
  server.SetClockOffset(0);
  Agent agent(AgentConf(server, 128));
  // The agent's clock runs on the real local time so the round trip is
  // short; the server's answer is a real time as well.
  agent.clock.Set(dateutil::SystemNow());
  ASSERT_TRUE(agent.session->open());
  agent.StartReceiver();
  uint8_t payload[8];
  auto now = static_cast<uint64_t>(agent.clock.SystemNow());
  for (int i = 7; i >= 0; --i, now >>= 8) payload[i] = static_cast<uint8_t>(now);
  const int64_t offset = 3'600'000;
  server.SetClockOffset(offset);
  ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, payload, true));
  ASSERT_TRUE(Eventually([&] { return agent.clock.Now() != agent.clock.SystemNow(); }));
  // Server time = real now + offset; the manual clock stood still at the
  // moment of the request, so the delta is the offset plus the real time
  // the exchange took.
  const int64_t delta = agent.clock.Now() - agent.clock.SystemNow();
  EXPECT_GE(delta, offset);
  EXPECT_LT(delta, offset + 500);
}

TEST(Faults, ACutMidHeaderOrMidPayloadReconnectsWithoutLeakingDescriptors) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128), /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  const uint8_t payload[8] = {};
  int before = 0;
  for (int cycle = 0; cycle < 22; ++cycle) {
    // The first two cycles warm up whatever the process opens once.
    if (cycle == 2) before = testing::OpenDescriptors();
    const int64_t cut = cycle % 2 == 0 ? 10 : 30;  // inside the header, inside the payload
    server.SetFault({Fault::kCutAt, cut});
    ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, payload, true)) << cycle;
    ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); })) << cycle;
    agent.clock.Advance(3000);
    ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); })) << cycle;
  }
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 23; }));
  EXPECT_TRUE(Eventually([&] { return testing::OpenDescriptors() <= before; }))
      << testing::OpenDescriptors() << " > " << before;
}

TEST(Faults, AServerResetClosesAndTheKeeperReopens) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128), /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  server.SetFault({Fault::kReset, 0});
  const uint8_t payload[8] = {};
  agent.session->Send(NET_TIME_SYNC, payload, true);
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  EXPECT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  EXPECT_EQ(server.Handshakes().size(), 2u);
}

// The time-sync request that goes before an item can be the write that
// finds the connection dead; the item taken for it was never written and
// must wait in hand for the next session, not vanish uncounted.
TEST(Faults, AnItemWhoseTimeSyncFindsTheConnectionResetWaitsForTheNextSession) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  ASSERT_TRUE(agent.session->open());
  server.SetFault({Fault::kReset, 0});
  const uint8_t payload[8] = {};
  ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, payload, true));
  // No receiver runs: the session still looks open once the reset is in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(agent.session->isOpen());
  server.SetFault({});
  agent.StartSenders();
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "kept")));
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  ASSERT_TRUE(agent.session->open());
  EXPECT_TRUE(server.WaitForPacks(1, 3000))
      << "lost at close " << agent.counters.lost_at_close.load() << ", sent "
      << agent.counters.sent.load();
}

TEST(Faults, AStalledServerHitsTheWriteDeadlineAndEveryItemIsAccountedFor) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128, "127.0.0.1",
                        "tcp_so_send_timeout=200\nnet_write_buffer_size=65536\n"
                        "net_send_queue1_size=0\n"),
              /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  agent.StartSenders();
  server.SetFault({Fault::kStall, 1500});
  const std::string body(4096, 'x');
  constexpr int kItems = 4000;
  for (int i = 0; i < kItems; ++i) {
    agent.queue->Put1(Agent::Item(2, body + std::to_string(i), i % 8 == 7));
  }
  // The stall outlasts the write deadline: the session closes.
  ASSERT_TRUE(
      Eventually([&] { return agent.session->Attempts() == 1 && !agent.session->isOpen(); }, 5000));
  agent.clock.Advance(3000);
  auto accounted = [&] {
    return server.PackCount() + agent.counters.Dropped() + agent.counters.lost_at_close.load();
  };
  EXPECT_TRUE(Eventually([&] { return accounted() >= kItems; }, 20000));
  EXPECT_EQ(agent.counters.produced.load(), static_cast<uint64_t>(kItems));
  EXPECT_EQ(accounted(), static_cast<uint64_t>(kItems))
      << "received " << server.PackCount() << " dropped " << agent.counters.Dropped() << " lost "
      << agent.counters.lost_at_close.load();
  EXPECT_GT(agent.counters.lost_at_close.load(), 0u);
}

TEST(Faults, WhileTheServerIsDownLaneOneKeepsItsCapacityAndTheItemInHand) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  agent.StartSenders(2);
  // The first item is taken at once and held while no session is open.
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "first")));
  ASSERT_TRUE(Eventually([&] { return agent.queue->Size1() == 0; }));
  for (int i = 1; i < 2000; ++i) agent.queue->Put1(Agent::Item(2, "p" + std::to_string(i)));
  EXPECT_EQ(agent.counters.full_lane1.load(), 2000u - 1 - 512);
  ASSERT_TRUE(agent.session->open());
  ASSERT_TRUE(server.WaitForPacks(513, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.PackCount(), 513u);
  EXPECT_EQ(agent.counters.Dropped(), 2000u - 513);
}

TEST(LevelChange, From128To0ClosesOnceReopensPlainAndLosesNothing) {
  TestServer server(ServerAt(128));
  const std::string conf128 = AgentConf(server, 128);
  Agent agent(conf128, /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  agent.StartSenders(2);
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "before")));
  ASSERT_TRUE(server.WaitForPacks(1, 5000));
  agent.SetConf(AgentConf(server, 0));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "after-1")));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "after-2")));
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  ASSERT_TRUE(server.WaitForPacks(3, 15000));
  const auto hs = server.Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1].level, 0);
  EXPECT_EQ(hs[1].code, 253);
  std::vector<std::string> got;
  for (const auto& f : server.Frames()) {
    if (f.code == NET_TIME_SYNC) continue;
    got.push_back(static_cast<pack::LogSinkPack&>(*pack::ToPack(f.plain)).Content);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"before", "after-1", "after-2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.Handshakes().size(), 2u);
}

TEST(Failover, UnflushedItemsAreResentInOrderBeforeNewOnes) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128, "127.0.0.1", "net_failover_retry_send_data_enabled=true\n"),
              /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  agent.StartSenders();
  // A flushed first item empties the retry queue; three unflushed follow.
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "flushed", true)));
  ASSERT_TRUE(server.WaitForPacks(1, 5000));
  for (const char* s : {"u1", "u2", "u3"}) ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, s, false)));
  ASSERT_TRUE(Eventually([&] { return agent.session->Retry().Size() == 3; }));
  server.DropConnections();
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "new", true)));
  ASSERT_TRUE(server.WaitForPacks(5, 5000));
  std::vector<std::string> second;
  for (const auto& f : server.Frames()) {
    if (f.code == NET_TIME_SYNC || f.connection != 2) continue;
    second.push_back(static_cast<pack::LogSinkPack&>(*pack::ToPack(f.plain)).Content);
  }
  EXPECT_EQ(second, (std::vector<std::string>{"u1", "u2", "u3", "new"}));
  EXPECT_EQ(agent.session->Retry().Size(), 0u);
}

// The session may close between the moment a sender puts its item into
// RetryQueue and the moment it writes it: the sender keeps the item for the
// next session, and the resend must not carry it as well, or it arrives
// twice (and a flushed item behind it would come before the resend's copy).
TEST(Failover, AnItemWhoseSessionClosedBeforeItsWriteArrivesOnce) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128, "127.0.0.1", "net_failover_retry_send_data_enabled=true\n"),
              /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  std::atomic<int> closes{0};
  agent.StartSenders(1, [&] {
    // Only for the first unflushed item, once.
    if (agent.session->Retry().Size() == 1 && closes.fetch_add(1) == 0) agent.session->Close();
  });
  for (const char* s : {"u1", "u2"}) ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, s, false)));
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "new", true)));
  ASSERT_TRUE(server.WaitForPacks(3, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> got;
  for (const auto& f : server.Frames()) {
    if (f.code == NET_TIME_SYNC) continue;
    got.push_back(static_cast<pack::LogSinkPack&>(*pack::ToPack(f.plain)).Content);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"u1", "u2", "new"}));
  EXPECT_EQ(agent.session->Retry().Size(), 0u);
}

// An item whose frame the server always refuses (it resets the connection
// at the frame's header) would go first again on every new connection and
// keep the link down for good: after kMaxResendAttempts failed resends it
// is given up, counted, and the items beside it go out.
TEST(Failover, AnItemTheServerAlwaysRefusesIsGivenUpAfterThreeResends) {
  // More than the loopback socket buffers hold, so the write of it is
  // still under way when the reset comes.
  constexpr size_t kBig = 16u << 20;
  struct Case {
    const char* name;
    std::vector<std::string> items;  // "BIG" stands for the refused one
    int64_t buffer;                  // net_write_buffer_size
  };
  const Case cases[] = {
      {"first, straight to the socket", {"BIG", "s1", "s2"}, 8388608},
      {"after items the writer flushed before it", {"s1", "s2", "BIG"}, 8388608},
      {"held in the writer, cut at the flush", {"s1", "BIG", "s2"}, 2 * static_cast<int64_t>(kBig)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ServerAt(128));
    server.SetFault({Fault::kRefuseSize, 1 << 20});
    Agent agent(AgentConf(server, 128, "127.0.0.1",
                          "net_failover_retry_send_data_enabled=true\nnet_write_buffer_size=" +
                              std::to_string(c.buffer) + "\n"));
    for (const std::string& s : c.items) {
      // Flag 0: plain whatever the session keys.
      agent.session->Retry().Put(Agent::Item(0, s == "BIG" ? std::string(kBig, 'b') : s, false));
    }
    for (int attempt = 1; attempt <= kMaxResendAttempts; ++attempt) {
      EXPECT_FALSE(agent.session->open()) << attempt;
      EXPECT_EQ(server.Refused(), attempt);
      EXPECT_EQ(agent.session->Retry().Size(), attempt < kMaxResendAttempts ? 3u : 2u);
    }
    EXPECT_EQ(agent.counters.resend_given_up.load(), 1u);
    ASSERT_TRUE(agent.session->open());
    const int last = server.Connections();
    auto on_last = [&] {
      std::vector<std::string> got;
      for (const auto& f : server.Frames()) {
        if (f.connection != last || f.code == NET_TIME_SYNC || !f.error.empty()) continue;
        got.push_back(static_cast<pack::LogSinkPack&>(*pack::ToPack(f.plain)).Content);
      }
      return got;
    };
    EXPECT_TRUE(server.WaitFor([&] { return on_last().size() == 2; }, 5000));
    EXPECT_EQ(on_last(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(agent.session->Retry().Size(), 0u);
    EXPECT_EQ(agent.counters.resend_given_up.load(), 1u);
  }
}

TEST(ConnectionTest, EachOutcome) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  NetSyncTestOptions o;
  o.source = &agent.source;
  o.cipher_wait_seconds = 1;
  o.answer_wait_ms = 1000;
  EXPECT_EQ(NetSyncTest("", "", o), "");

  server.SetFault({Fault::kNoTimeSync, 0});
  o.answer_wait_ms = 300;
  EXPECT_EQ(NetSyncTest("", "", o), "Received no response");
  server.SetFault({});

  // Two addresses: the single attempt goes to the second.
  o.answer_wait_ms = 1000;
  EXPECT_EQ(NetSyncTest("127.0.0.9/127.0.0.1", "", o), "");
  EXPECT_EQ(server.Handshakes().back().local_address, "127.0.0.1");

  uint16_t free_port;
  {
    TestServer probe(ServerAt(128));
    free_port = probe.Port();
  }
  const std::string conf_free = AgentConf(server, 128);
  Agent refused(conf_free.substr(0, conf_free.find("vondle.server.port=")) +
                "vondle.server.port=" + std::to_string(free_port) + "\ncypher_level=128\n");
  o.source = &refused.source;
  EXPECT_EQ(NetSyncTest("127.0.0.1", "", o), "connection to 127.0.0.1 6600 failed");

  // A -license key of another master key: the server refuses the key reset.
  testserver::ServerOptions other = ServerAt(128);
  other.master_key[3] ^= 1;
  o.source = &agent.source;
  EXPECT_EQ(NetSyncTest("", TestServer::MakeAccessKey(4242, other.master_key), o),
            "connection to  6600 failed");
}

}  // namespace
}  // namespace vondle::net
