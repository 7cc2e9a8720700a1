// End to end: control requests from the test collection server through the
// receiver, the control loop and the data layer back to the server; a
// configuration map is applied by the store's reload with its observers
// called.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/agent/config/config_store.h"
#include "app/agent/control/control_handler.h"
#include "app/agent/data/data_layer.h"
#include "app/agent/data/net_lanes.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "tests/app/net/net_fixture.h"
#include "tests/support/app/config_env.h"
#include "tools/test_server/demo.h"

namespace vondle::control {
namespace {

using net::testing::Agent;
using net::testing::AgentConf;
using net::testing::Eventually;
using net::testing::ServerAt;
using testserver::TestServer;

// The answers the server received, by their response id.
std::map<int64_t, std::unique_ptr<pack::ParamPack>> Answers(const TestServer& server) {
  // An answer is known by a non-zero Response; packs of other kinds and those with Response 0 are
  // left out. The map is built anew from all frames on each call, and a second answer with the
  // same id replaces the first, so its size counts distinct ids.
  std::map<int64_t, std::unique_ptr<pack::ParamPack>> out;
  for (const auto& f : server.Frames()) {
    if (f.pack_type != pack::PACK_PARAMETER) continue;
    // The type check above is what makes the static_cast below valid. Ownership stays with p until
    // the id is known, so a skipped pack is freed by continue; release() then hands it to the map
    // without a second delete.
    pack::PackPtr p = pack::ToPack(f.plain);
    auto* pp = static_cast<pack::ParamPack*>(p.get());
    if (pp->Response == 0) continue;
    p.release();
    out[pp->Response].reset(pp);
  }
  return out;
}

TEST(ControlLinkThreadTest, CommandsAnsweredAndMapApplied) {
  vondle::testing::ConfigEnv env;
  env.WriteConf("app_process_name=before\n");
  conf::ObserverRegistry store_observers;
  std::atomic<int> observed{0};
  store_observers.Add("test", [&] { observed.fetch_add(1); });
  agentconfig::StoreOptions so = env.Options({"vondle"}, nullptr, &store_observers);
  // Without this thread nothing in the test would load the file again after SET_CONFIG has written
  // it.
  so.start_reload_thread = true;
  agentconfig::ConfigStore store(so);
  ASSERT_EQ(store.Get()->AppProcessName, "before");

  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128), /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  agent.StartSenders();
  data::QueueLanes lanes(*agent.queue, *agent.session);
  data::DataLayerOptions o;
  o.lanes = &lanes;
  o.config = &agent.source;
  o.identity = [&] { return agent.master->Get(); };
  o.start_threads = false;
  data::DataLayer layer(std::move(o));

  ControlSeams s;
  s.config = &agent.source;
  s.sink = &layer;
  // The handler reads its own settings from the agent's source, but the file and the new values go
  // to the real store, which is why the end of the test looks at store.
  s.conf_file = [&] { return store.GetConfFile(); };
  s.set_values = [&](const std::map<std::string, std::string>& v) {
    store.SetValues(v, agentconfig::Origin::kServer);
  };
  s.environ = [] { return std::vector<std::pair<std::string, std::string>>{{"A", "1"}}; };
  ControlHandler handler(std::move(s));
  handler.Start(agent.recv);

  auto round = testserver::DemoRound(100);
  // The round's requests take the ids 100 to 100 + n - 1, and SET_CONFIG takes 200, apart from
  // them.
  const size_t n = round.size();
  for (auto& p : round) ASSERT_TRUE(server.SendPack(*p, 2));
  auto set = pack::NewParamPack();
  set->Id = SET_CONFIG;
  set->Request = 200;
  auto m = std::make_shared<value::MapValue>();
  m->PutString("app_process_name", "after");
  // One key that may be set and one that may not, in the same map: the refusal of the second must
  // not stop the first.
  m->PutString("accesskey", "stolen");
  set->Put("config", m);
  ASSERT_TRUE(server.SendPack(*set, 2));

  // The n answers of the round plus the one to SET_CONFIG.
  ASSERT_TRUE(Eventually([&] { return Answers(server).size() == n + 1; }, 10000));
  auto answers = Answers(server);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(answers.count(100 + static_cast<int64_t>(i)), 1u) << i;
  EXPECT_NE(answers[200]->GetString("error").find("accesskey"), std::string::npos);
  EXPECT_EQ(answers[105]->GetMap("env")->GetString("A"), "1");

  // The reload (every 3 s) applies the file and tells the observers.
  ASSERT_TRUE(Eventually([&] { return store.Get()->AppProcessName == "after"; }, 5000));
  // A wait of its own, since the new record may be visible before the observer has run.
  EXPECT_TRUE(Eventually([&] { return observed.load() > 0; }, 2000));
  // The refused value must be absent from the file too, not just reported in the answer.
  EXPECT_EQ(env.ReadConf().find("stolen"), std::string::npos);

  // The handler goes first because its seams hold references to the store, the agent and the data
  // layer.
  handler.Stop();
  agent.StopAll();
  store.Stop();
}

}  // namespace
}  // namespace vondle::control
