// The road on loopback: the test profiler's datagrams through the UDP
// listener, the channel's workers and the dispatcher to the counting
// stand-in and a recording data sink, and a server command 26 forwarded to
// the profiler whose answer comes back as the detail pack.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/agent/active/udp/profiler_requests.h"
#include "app/extension/counting_stand_in.h"
#include "app/extension/dispatcher.h"
#include "app/extension/udp_channel.h"
#include "app/extension/udp_session.h"
#include "commonlib/lang/pack/param_pack.h"
#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/recording_dispatcher_seams.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/scratch_dir.h"
#include "tools/test_profiler/profiler.h"

namespace vondle::extension {
namespace {

using testing::Eventually;

struct Road {
  Road()
      : port(testing::FreePortRun(1)),
        source(agentconfig::ConfigFromText("net_udp_port=" + std::to_string(port) + "\n", 1)),
        dispatcher(DispatcherSeams{source, sink, stand_in, stand_in.Missing(), stand_in, meters,
                                   meters, stats}),
        channel(source, dispatcher, ChannelOptions{}),
        session(source, &channel, Options(home.path())) {
    channel.Start();
    session.StartKeeper();
    session.InitUdpReceiver();
  }
  ~Road() {
    session.Stop();
    channel.Stop();
  }
  static SessionOptions Options(const std::string& home) {
    SessionOptions o;
    o.home = home;
    o.keeper_check_ms = 200;
    o.keeper_retry_ms = 100;
    o.socket_wait_ms = 50;
    o.recv_wait_ms = 50;
    o.on_port_taken = [] { ADD_FAILURE() << "the listener's own port was taken"; };
    return o;
  }
  udp::ProfilerRequests Requests() {
    return udp::ProfilerRequests(
        udp::RequestPeers{[] { return false; }, [this](bool) { return &session; },
                          []() -> UnixSession* { return nullptr; }, &stats});
  }

  testing::ScratchDir home;
  uint16_t port;
  agentconfig::StaticConfigSource source;
  fake::RecordingSink sink;
  CountingStandIn stand_in;
  fake::RecordingMeters meters;
  queue::Channel<ActiveStats> stats{100};
  Dispatcher dispatcher;
  UdpChannel channel;
  UdpSession session;
};

TEST(DispatcherRoadThreadTest, ProfilerTransactionsArriveInOrderAndTagCountsAreRelayed) {
  Road road;
  ASSERT_TRUE(road.session.WaitOpen(30000));
  testprofiler::ProfilerOptions o;
  o.port = road.port;
  o.rate = 0;
  o.count = 20;
  o.steps = 2;
  o.whole_every = 0;
  o.tag_every = 5;
  o.txid_base = 1000;
  o.quiet = true;
  testprofiler::Profiler profiler(o);
  std::string error;
  ASSERT_TRUE(profiler.Open(&error)) << error;
  const auto stats = profiler.Run();
  ASSERT_EQ(stats.send_errors, 0u);

  ASSERT_TRUE(Eventually([&] { return road.stand_in.Count(udp::TX_END) == 20; }));
  std::vector<std::pair<uint8_t, int64_t>> expected;
  for (int64_t t = 1000; t < 1020; ++t) {
    for (uint8_t type : {udp::TX_START, udp::TX_SQL, udp::TX_METHOD, udp::TX_END}) {
      expected.emplace_back(type, t);
    }
  }
  EXPECT_EQ(road.stand_in.Recent(), expected);
  ASSERT_TRUE(Eventually([&] { return road.sink.PackTypes().size() == 4; }));
  for (const fake::SentPack& p : road.sink.TakePacks()) {
    EXPECT_EQ(p.op, fake::SinkOp::SendTagCount);
    EXPECT_EQ(p.type, pack::TAG_COUNT);
  }
}

TEST(DispatcherRoadThreadTest, ForwardedDetailCommandComesBackAsAFlushedAnswer) {
  Road road;
  ASSERT_TRUE(road.session.WaitOpen(30000));
  testprofiler::ProfilerOptions o;
  o.port = road.port;
  o.rate = 0;
  o.count = 1;
  o.whole_every = 0;
  o.tag_every = 0;
  o.linger_ms = 60000;
  o.quiet = true;
  testprofiler::Profiler profiler(o);
  std::string error;
  ASSERT_TRUE(profiler.Open(&error)) << error;
  auto run = std::async(std::launch::async, [&] { return profiler.Run(); });
  ASSERT_TRUE(Eventually([&] { return road.session.GetClientAddrList()->size() == 1; }));

  udp::ProfilerRequests requests = road.Requests();
  const int64_t extras[] = {42, 4321};
  EXPECT_EQ(requests.SendUdpSession(udp::kRequestTxDetail, 777, extras), 1);
  ASSERT_TRUE(Eventually([&] {
    bool found = false;
    road.sink.Inspect([&](const std::vector<fake::SentPack>& packs) {
      for (const auto& p : packs) found = found || p.type == pack::PACK_PARAMETER;
    });
    return found;
  }));
  profiler.Stop();
  const auto totals = run.get();
  EXPECT_EQ(totals.requests.at(26), 1u);
  bool checked = false;
  for (const fake::SentPack& p : road.sink.TakePacks()) {
    if (p.type != pack::PACK_PARAMETER) continue;
    auto* param = dynamic_cast<pack::ParamPack*>(p.pack.get());
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(p.op, fake::SinkOp::SendFlush);
    EXPECT_EQ(param->Id, 26);
    EXPECT_EQ(param->Response, 777);
    auto detail = param->GetMap("detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->GetLong("txid"), 4321);
    checked = true;
  }
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace vondle::extension

namespace vondle::extension {
namespace {

TEST(DispatcherRoadThreadTest, ProfilerOverTheUnixSocketFromABoundName) {
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source(
      agentconfig::ConfigFromText("unix_socket_enabled=true\nunix_socket=agent.sock\n", 1));
  fake::RecordingSink sink;
  CountingStandIn stand_in;
  fake::RecordingMeters meters;
  queue::Channel<ActiveStats> stats{100};
  Dispatcher dispatcher(
      DispatcherSeams{source, sink, stand_in, stand_in.Missing(), stand_in, meters, meters, stats});
  UdpChannel channel(source, dispatcher, ChannelOptions{});
  UnixSession session(source, &channel, Road::Options(home.path()));
  channel.Start();
  session.StartKeeper();
  session.InitUnixReceiver();
  ASSERT_TRUE(session.WaitOpen(30000));

  testprofiler::ProfilerOptions o;
  o.unix_path = session.SocketPath();
  o.bind = home / "profiler.sock";
  o.rate = 0;
  o.count = 20;
  o.whole_every = 0;
  o.tag_every = 0;
  o.txid_base = 5000;
  o.quiet = true;
  testprofiler::Profiler profiler(o);
  std::string error;
  ASSERT_TRUE(profiler.Open(&error)) << error;
  EXPECT_EQ(profiler.Run().send_errors, 0u);
  ASSERT_TRUE(Eventually([&] { return stand_in.Count(udp::TX_END) == 20; }));
  const auto recent = stand_in.Recent();
  ASSERT_EQ(recent.size(), 80u);
  EXPECT_EQ(recent.front(), (std::pair<uint8_t, int64_t>{udp::TX_START, 5000}));
  EXPECT_EQ(recent.back(), (std::pair<uint8_t, int64_t>{udp::TX_END, 5019}));
  EXPECT_EQ(session.GetClientAddrMap()->count(o.bind), 1u);
  session.Stop();
  channel.Stop();
}

}  // namespace
}  // namespace vondle::extension
