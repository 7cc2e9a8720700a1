// End-to-end tests of the session against the test collection server on
// loopback: handshakes, packs through the senders, failures of the open and
// the address rotation.
#include <gtest/gtest.h>

#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/ecbrule/ecbrule.h"
#include "commonlib/util/envutil/envutil.h"
#include "tests/app/net/net_fixture.h"

namespace vondle::net {
namespace {

using testing::Agent;
using testing::AgentConf;
using testing::Eventually;
using testing::ServerAt;
using testserver::Fault;
using testserver::TestServer;

// One row of the handshake table: both ends run at level, and the server must then record this
// code and key_field. Only the 128 row expects code 255. The other three share 253, so key_field
// is what tells 192 and 256 apart.
struct LevelCase {
  int32_t level;
  uint8_t code;
  int32_t key_field;
};

class HandshakeTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(HandshakeTest, KeysTheSessionAndCarriesEveryFlag) {
  const LevelCase c = GetParam();
  TestServer server(ServerAt(c.level));
  Agent agent(AgentConf(server, c.level));
  ASSERT_TRUE(agent.session->open());
  // Has to pass before the record is read: at(0) throws when the list is still empty.
  ASSERT_TRUE(server.WaitForHandshakes(1, 15000));
  const testserver::Handshake hs = server.Handshakes().at(0);
  EXPECT_EQ(hs.code, c.code);
  EXPECT_EQ(hs.key_field, c.key_field);
  EXPECT_EQ(hs.level, c.level);
  EXPECT_EQ(hs.oname, agent.master->Get()->ONAME);
  // Both ends must end up with the same transfer key. The frames further down are compared with
  // the server's copy too.
  EXPECT_EQ(agent.keys.TRANSFER_KEY(), server.TransferKey());
  EXPECT_EQ(agent.session->HandshakeLevel(), c.level);

  agent.StartSenders();
  // The first argument of Item comes back as the frame code, and all three items go through lane
  // 1, so the codes must arrive in the order 0, 1, 2.
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(0, "plain")));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(1, "hidden")));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "encrypted")));
  ASSERT_TRUE(server.WaitForPacks(3, 15000));
  const auto frames = server.Frames();
  // Three packs plus at least one time-sync request make four frames. The check is fatal because
  // frames[0] is read next.
  ASSERT_GE(frames.size(), 4u);
  // The first item of a sender is preceded by a time-sync request.
  EXPECT_EQ(frames[0].code, NET_TIME_SYNC);
  EXPECT_EQ(frames[0].size, 8u);
  std::vector<uint8_t> codes;
  for (const auto& f : frames) {
    // Time-sync frames are no packs, so they are kept out of the pack checks and out of the list
    // of codes.
    if (f.code == NET_TIME_SYNC) continue;
    EXPECT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.pack_name, "LogSinkPack");
    EXPECT_EQ(f.key, server.TransferKey());
    codes.push_back(f.code);
  }
  EXPECT_EQ(codes, (std::vector<uint8_t>{0, 1, 2}));
  // The encrypted item was queued last and is therefore the last frame. Level 0 is left out of the
  // padding check.
  if (c.level > 0) {
    // An encrypted pack travels padded to the level's unit.
    EXPECT_EQ(frames.back().size % ecbrule::PadUnit(c.level), 0u);
  }
  // Counted once the write returned, which may be after the server read it.
  EXPECT_TRUE(Eventually([&] { return agent.counters.sent.load() == 3u; }))
      << agent.counters.sent.load();
}

// The name generator yields L0, L128, L192 and L256. GoogleTest needs the suffixes to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Levels, HandshakeTest,
                         ::testing::Values(LevelCase{0, 253, 0}, LevelCase{128, 255, 0},
                                           LevelCase{192, 253, 0x01180000},
                                           LevelCase{256, 253, 0x01200000}),
                         [](const auto& info) { return "L" + std::to_string(info.param.level); });

// Each lie of the server gets its own server and agent, so the attempt count starts afresh. The
// keeper makes the attempts here; the test itself never calls open and only moves the clock.
TEST(SessionOpen, AWrongIdentityFailsTheOpenAndTheKeeperRetriesThreeSecondsLater) {
  for (Fault f : {Fault::kLiePcode, Fault::kLieOid}) {
    TestServer server(ServerAt(128));
    server.SetFault({f, 0});
    Agent agent(AgentConf(server, 128), /*keeper=*/true);
    ASSERT_TRUE(Eventually([&] { return agent.session->Attempts() >= 1; }));
    ASSERT_TRUE(server.WaitForHandshakes(1, 15000));
    // No second attempt while the injected clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(agent.session->Attempts(), 1);
    EXPECT_FALSE(agent.session->isOpen());
    // One millisecond short of the delay: 2999 must not trigger an attempt, and the single
    // millisecond added below makes it 3000.
    agent.clock.Advance(2999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(agent.session->Attempts(), 1);
    // The fault is cleared before the last millisecond passes. In the other order the second
    // attempt could still meet the lying server.
    server.SetFault({});
    agent.clock.Advance(1);
    EXPECT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
    // The attempt is counted once the open returns, just after the session
    // shows open.
    EXPECT_TRUE(Eventually([&] { return agent.session->Attempts() >= 2; }));
    EXPECT_EQ(agent.session->Attempts(), 2);
  }
}

TEST(SessionOpen, AWrongMasterKeyIsRefusedByTheServer) {
  TestServer server(ServerAt(128));
  testserver::ServerOptions other = ServerAt(128);
  // Flipping every bit of the first byte gives a different key whatever the byte was.
  other.master_key[0] ^= 0xFF;
  const std::string wrong_key = TestServer::MakeAccessKey(4242, other.master_key);
  std::string conf = AgentConf(server, 128);
  // The configuration is built with the valid access key, which is then swapped for one made from
  // the altered master key. The key must occur in the text, since replace throws when find returns
  // npos.
  conf.replace(conf.find(server.AccessKey()), server.AccessKey().size(), wrong_key);
  Agent agent(conf);
  EXPECT_FALSE(agent.session->open());
  // The refusal comes early enough that the server records no handshake at all.
  EXPECT_TRUE(server.Handshakes().empty());
}

// The server listens on three loopback addresses and records which one each connection came in on,
// so the list of handshakes shows the path of the rotation.
TEST(SessionOpen, RotatesAcrossTheAddressesStartingAtTheSecond) {
  TestServer server(ServerAt(128, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  Agent agent(AgentConf(server, 128, "127.0.0.1/127.0.0.2/127.0.0.3"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(agent.session->open()) << i;
    // Closing after each open makes the next open dial again, and that is what moves the rotation
    // on.
    agent.session->Close();
  }
  ASSERT_TRUE(server.WaitForHandshakes(4, 3000));
  std::vector<std::string> seen;
  for (const auto& h : server.Handshakes()) seen.push_back(h.local_address);
  // Four opens over three addresses use the indexes 1, 2, 0, 1: the fourth shows that the rotation
  // wraps and does not stop at the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2"}));
}

TEST(SessionOpen, RefusedConnectionAndMissingHostFail) {
  uint16_t free_port = 0;
  {
    // This server is wanted for its port alone. It is destroyed at the end of the block, before
    // the agent dials that port.
    TestServer probe(ServerAt(128));
    free_port = probe.Port();
  }
  TestServer server(ServerAt(128));
  std::string conf = AgentConf(server, 128);
  // Swaps the whole port entry. The length to replace is the 5 characters of "port=" plus the
  // digits of the old port, and the new number may have more or fewer digits.
  conf.replace(conf.find("port=" + std::to_string(server.Port())),
               5 + std::to_string(server.Port()).size(), "port=" + std::to_string(free_port));
  Agent refused(conf);
  EXPECT_FALSE(refused.session->open());
  // The empty host list must make open return false, just as a refused connection does.
  Agent no_host(AgentConf(server, 128, ""));
  EXPECT_FALSE(no_host.session->open());
}

// Adds up what the session reports. The total is atomic so that it can be read whichever thread
// does the reporting.
class CountingMeter final : public PacketMeter {
 public:
  void AddMeterSelfPacket(int64_t bytes) noexcept override { total += bytes; }
  std::atomic<int64_t> total{0};
};

TEST(SessionSend, FlushedBytesReachTheSelfMeterWhileItIsOn) {
  for (bool on : {true, false}) {
    TestServer server(ServerAt(128));
    Agent agent(AgentConf(server, 128, "127.0.0.1",
                          on ? "meter_self_enabled=true\n" : "meter_self_enabled=false\n"));
    CountingMeter meter;
    // Set before the open, so the later zero also shows that handshake bytes are not reported to
    // the meter.
    agent.session->SetPacketMeter(&meter);
    ASSERT_TRUE(agent.session->open());
    const uint8_t payload[8] = {};
    // Without a flush the frame stays in the writer. Send reports success although nothing has
    // left yet, and the meter must still read 0.
    ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, payload, false));
    EXPECT_EQ(meter.total.load(), 0);
    ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, payload, true));
    // Two frames of 22 + 8 bytes left with the flush.
    EXPECT_EQ(meter.total.load(), on ? 60 : 0);
    // This counter does not depend on the setting: it is 60 in both rounds, and it leaves out the
    // bytes of the handshake.
    EXPECT_EQ(agent.counters.flushed_bytes.load(), 60u);
  }
}

TEST(SessionSend, WithoutAConnectionSendFails) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  const uint8_t payload[8] = {};
  // The session was never opened. Send has to report that by its result, even with a flush asked
  // for.
  EXPECT_FALSE(agent.session->Send(NET_TIME_SYNC, payload, true));
}

// More than the loopback socket buffers hold while the server reads
// nothing: a write of it meets the write deadline.
constexpr size_t kBig = 16u << 20;
// Bytes a frame takes on top of its payload. A frame with an 8 byte payload therefore needs 30
// bytes of the write buffer.
constexpr size_t kFrame = 22;

// Makes the server stop reading (after the time-sync frame that starts the
// stall), so that the next big write fails at the deadline.
void StallServer(TestServer& server, Agent& agent) {
  server.SetFault({Fault::kStall, 10000});
  const uint8_t ts[8] = {};
  // Flushed at once, because a frame held in the writer would never start the stall.
  ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, ts, true));
  // Waits until the server has taken this frame. A big write sent earlier could still be read by
  // the server and would then not fail.
  ASSERT_TRUE(server.WaitFor([&] { return server.TimeSyncCount() == 1; }, 5000));
}

// A time-sync request carries no data: when the write that fails holds
// one, only the data frames count as lost.
TEST(SessionSend, AFailedWriteCountsOnlyDataFramesAsLost) {
  struct Case {
    const char* name;
    size_t buffer;  // net_write_buffer_size
    uint8_t code;   // of the frame in hand when the write fails
    uint64_t lost;
  };
  // The buffer size decides where the failure happens. With 2 * kBig both frames fit, so the write
  // fails at the flush. With kBig + kFrame + 10 the big frame leaves 10 bytes, too few for the
  // next frame's 30, so the held frame must be written out first. The big frame counts as lost in
  // every row, and the second one adds to it only when its code is 0.
  const Case cases[] = {
      {"time sync held behind a data frame, cut at the flush", 2 * kBig, NET_TIME_SYNC, 1},
      {"time sync with no room beside the held frame", kBig + kFrame + 10, NET_TIME_SYNC, 1},
      {"data frame held behind a data frame, cut at the flush", 2 * kBig, 0, 2},
      {"data frame with no room beside the held frame", kBig + kFrame + 10, 0, 2},
  };
  const io::Bytes big(kBig, 7);
  const uint8_t small[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ServerAt(128));
    // The short send timeout keeps the wait for the write deadline brief in each case.
    Agent agent(AgentConf(
        server, 128, "127.0.0.1",
        "tcp_so_send_timeout=200\nnet_write_buffer_size=" + std::to_string(c.buffer) + "\n"));
    ASSERT_TRUE(agent.session->open());
    StallServer(server, agent);
    // Held by the writer: the buffer has room for it.
    ASSERT_TRUE(agent.session->Send(0, big, false));
    // This is the call that fails, whichever frame the bytes belong to: it has to push out the big
    // frame held from the call before.
    EXPECT_FALSE(agent.session->Send(c.code, small, true));
    // A failed write closes the session, and the frames that were in the writer are counted at
    // that moment.
    EXPECT_FALSE(agent.session->isOpen());
    EXPECT_EQ(agent.counters.lost_at_close.load(), c.lost);
  }
}

// A write that fails on one connection, while another thread closes the
// session and a reconnection opens a new one, closes only the connection
// that write used.
TEST(SessionSend, AFailedWriteLeavesANewerConnectionOpen) {
  struct Case {
    const char* name;
    bool held;  // the big frame waits in the writer; the failure is at the flush
  };
  const io::Bytes big(kBig, 7);
  const uint8_t small[8] = {};
  for (const Case& c : {Case{"straight to the socket", false}, Case{"at the flush", true}}) {
    SCOPED_TRACE(c.name);
    TestServer server(ServerAt(128));
    Agent agent(AgentConf(
        server, 128, "127.0.0.1",
        "tcp_so_send_timeout=200\nnet_write_buffer_size=" + std::to_string(2 * kBig) + "\n"));
    ASSERT_TRUE(agent.session->open());
    StallServer(server, agent);
    // Set inside the hook and checked after Send has returned, to show that the hook ran and its
    // open succeeded.
    bool reopened = false;
    // The hook plays the other thread. It swaps the connection while the failed Send is still
    // under way, so that Send finishes with a newer connection in place.
    agent.on_failed_write = [&] {
      agent.session->Close();
      reopened = agent.session->open();
    };
    // Held, the big frame fits the buffer, so the first Send succeeds and the small frame's flush
    // fails. Otherwise the big frame's own Send is the one that fails.
    if (c.held) {
      ASSERT_TRUE(agent.session->Send(0, big, false));
      EXPECT_FALSE(agent.session->Send(NET_TIME_SYNC, small, true));
    } else {
      EXPECT_FALSE(agent.session->Send(0, big, true));
    }
    // The lambda refers to reopened, which goes out of scope before agent does, so the hook must
    // not stay set. It would also run again on a later failed write.
    agent.on_failed_write = nullptr;
    ASSERT_TRUE(reopened);
    // One handshake from the first open and one from the hook. A third would mean that something
    // else had reconnected.
    ASSERT_EQ(server.Handshakes().size(), 2u);
    EXPECT_TRUE(agent.session->isOpen());
    ASSERT_TRUE(agent.session->Send(NET_TIME_SYNC, small, true));
    EXPECT_TRUE(server.WaitFor(
        [&] {
          for (const auto& f : server.Frames()) {
            // StallServer already sent a time-sync frame on connection 1, so the code alone proves
            // nothing. The frame must have come in on the second connection.
            if (f.connection == 2 && f.code == NET_TIME_SYNC) return true;
          }
          return false;
        },
        5000));
  }
}

TEST(SessionSend, LaneOneGoesFirst) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  agent.StartSenders();
  // Queued while no session is open: the sender holds the first item taken.
  ASSERT_TRUE(agent.queue->Put2(Agent::Item(2, "lane2-a")));
  // An empty lane 2 means that the sender has taken lane2-a. If lane1 were queued before that, it
  // could be taken first and the expected order would not hold.
  ASSERT_TRUE(Eventually([&] { return agent.queue->Size2() == 0; }));
  ASSERT_TRUE(agent.queue->Put2(Agent::Item(2, "lane2-b")));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "lane1")));
  ASSERT_TRUE(agent.session->open());
  ASSERT_TRUE(server.WaitForPacks(3, 15000));
  std::vector<std::string> order;
  for (const auto& f : server.Frames()) {
    if (f.code == NET_TIME_SYNC) continue;
    pack::PackPtr p = pack::ToPack(f.plain);
    // The cast relies on Agent::Item building LogSinkPack objects, the type the handshake test
    // checks by name.
    order.push_back(static_cast<pack::LogSinkPack&>(*p).Content);
  }
  // The item already in the sender's hand goes first. After it lane1 overtakes lane2-b, which was
  // queued earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"lane2-a", "lane1", "lane2-b"}));
}

}  // namespace
}  // namespace vondle::net

namespace vondle::net {
namespace {

using testing::Agent;
using testing::AgentConf;
using testing::Eventually;
using testing::ServerAt;
using testserver::TestServer;

TEST(SenderTimeSync, OnlyWhenTheIntervalHasPassedAndSomethingIsQueued) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128));
  ASSERT_TRUE(agent.session->open());
  agent.StartSenders();
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "a")));
  // Each pack is awaited before the next step, so the clock never moves while an item is still on
  // its way.
  ASSERT_TRUE(server.WaitForPacks(1, 5000));
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "b")));
  ASSERT_TRUE(server.WaitForPacks(2, 5000));
  // Two packs but one request: the first item brought it, and no time has passed on the manual
  // clock since.
  EXPECT_EQ(server.TimeSyncCount(), 1u);
  agent.clock.Advance(30000);  // not yet past: the interval must be exceeded
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "c")));
  ASSERT_TRUE(server.WaitForPacks(3, 15000));
  EXPECT_EQ(server.TimeSyncCount(), 1u);
  agent.clock.Advance(1);
  // Nothing queued: no request however long the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server.TimeSyncCount(), 1u);
  // The clock now stands 30001 ms after the first request, so this item is the one that triggers
  // the second.
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, "d")));
  ASSERT_TRUE(server.WaitForPacks(4, 5000));
  const auto frames = server.Frames();
  ASSERT_GE(frames.size(), 2u);
  // The request goes out directly before the pack that caused it, which makes it the last frame
  // but one.
  EXPECT_EQ(frames[frames.size() - 2].code, NET_TIME_SYNC);
  EXPECT_EQ(server.TimeSyncCount(), 2u);
}

TEST(SenderOversize, ABigPackIsSentAndFollowedByAnOverflowRecord) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128, "127.0.0.1", "net_send_max_bytes=1000\n"));
  ASSERT_TRUE(agent.session->open());
  agent.StartSenders();
  // 4000 characters against a limit of 1000. The limit does not stop the pack; it adds a second
  // one that reports the size.
  ASSERT_TRUE(agent.queue->Put1(Agent::Item(2, std::string(4000, 'z'))));
  ASSERT_TRUE(server.WaitForPacks(2, 5000));
  const auto frames = server.Frames();
  std::vector<std::string> contents;
  for (const auto& f : frames) {
    if (f.code == NET_TIME_SYNC) continue;
    auto p = pack::ToPack(f.plain);
    auto& sink = static_cast<pack::LogSinkPack&>(*p);
    // Long content is shortened to a word so that a failed comparison does not print thousands of
    // characters.
    contents.push_back(sink.Content.size() > 100 ? "big" : sink.Content);
    // Holds for the second data frame, the overflow record, which must itself travel encrypted.
    if (contents.size() == 2) {
      EXPECT_EQ(sink.Category, "#VondleSys");
      EXPECT_EQ(f.code, NET_SECURE_CYPHER);
      ASSERT_NE(sink.Tags->Get("title"), nullptr);
      EXPECT_EQ(sink.Tags->Get("title")->ToString(), "NEW_OVERFLOW");
    }
  }
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0], "big");
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(contents[1].rfind("Too big data: ", 0), 0u) << contents[1];
  EXPECT_EQ(agent.counters.oversize.load(), 1u);
}

TEST(TcpManager, TheLanesFollowTheConfiguredCapacities) {
  NetCounters counters;
  // Starts with capacities other than the configured ones, so the values read back below can only
  // come from ApplyQueueCapacities.
  TcpQueue q(512, 1024, counters);
  ApplyQueueCapacities(
      q, *agentconfig::ConfigFromText("net_send_queue1_size=2\nnet_send_queue2_size=3\n"));
  EXPECT_EQ(q.GetCapacity1(), 2);
  EXPECT_EQ(q.GetCapacity2(), 3);
  // Three puts into a lane of two: the third finds it full and is counted, and the size stays at
  // 2.
  for (int i = 0; i < 3; ++i) q.Put1(Agent::Item(0, "x"));
  EXPECT_EQ(q.Size1(), 2);
  EXPECT_EQ(counters.full_lane1.load(), 1u);
  // From here on puts are refused. The two items still in lane 1 are counted as cleared, apart
  // from the one refused put.
  q.Shut();
  EXPECT_FALSE(q.Put2(Agent::Item(0, "late")));
  EXPECT_EQ(counters.refused_put.load(), 1u);
  EXPECT_EQ(counters.cleared_at_shutdown.load(), 2u);
}

TEST(AutoOname, TheServerNamesTheAgentAndAResetAsksAgain) {
  testserver::ServerOptions so = ServerAt(128);
  so.assigned_oname = "srv-name-7";
  TestServer server(so);
  // The name lives in the process environment, so a value left by an earlier test could decide it
  // here.
  envutil::Unsetenv("vondle.oname");
  const std::string base = AgentConf(server, 128, "127.0.0.1", "auto_oname_enabled=true\n");
  Agent agent(base + "auto_oname_reset=0\n", /*keeper=*/true);
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  // With the reset left at 0 no request is made.
  EXPECT_FALSE(server.Handshakes().at(0).auto_oname);
  agent.SetConf(base + "auto_oname_reset=1\n");
  // The keeper notices the changed reset at its 5000 ms check and closes the session. The 3000 ms
  // below are the separate delay before it opens again.
  agent.clock.Advance(5000);
  ASSERT_TRUE(Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  ASSERT_TRUE(server.WaitForHandshakes(2, 5000));
  const auto hs = server.Handshakes();
  EXPECT_TRUE(hs[1].auto_oname);
  EXPECT_EQ(hs[1].oname, "srv-name-7");
  EXPECT_EQ(envutil::Getenv("vondle.autoname"), "true");
  // The agent's threads are stopped before the variables are removed, so none of them can touch
  // the environment during the cleanup.
  agent.StopAll();
  envutil::Unsetenv("vondle.oname");
  envutil::Unsetenv("vondle.autoname");
}

}  // namespace
}  // namespace vondle::net

namespace vondle::net {
namespace {

TEST(NameReset, AChangedResetClosesTheSessionAtTheNextCheck) {
  testserver::TestServer server(testing::ServerAt(128));
  const std::string base = testing::AgentConf(server, 128);
  testing::Agent agent(base + "vondle_name_reset=0\n", /*keeper=*/true);
  ASSERT_TRUE(testing::Eventually([&] { return agent.session->isOpen(); }));
  agent.SetConf(base + "vondle_name_reset=1\n");
  // One millisecond before the check is due the changed setting must have no effect yet.
  agent.clock.Advance(4999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(agent.session->isOpen());
  agent.clock.Advance(1);
  ASSERT_TRUE(testing::Eventually([&] { return !agent.session->isOpen(); }));
  agent.clock.Advance(3000);
  ASSERT_TRUE(server.WaitForHandshakes(2, 5000));
  // The reopen decided the name again and kept the new reset value.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A further check falls due with the reset still at 1. Had the old value 0 been kept, this check
  // would close the session again.
  agent.clock.Advance(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(agent.session->isOpen());
  EXPECT_EQ(server.Handshakes().size(), 2u);
}

}  // namespace
}  // namespace vondle::net
