// End to end: the data layer over a link in miniature (send queue, sender,
// session) to the test collection server, which decodes every frame; the
// containers are then unpacked as the server would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/agent/data/data_layer.h"
#include "app/agent/data/net_lanes.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/sql_rec.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/net/net_fixture.h"

namespace vondle::data {
namespace {

using net::testing::Agent;
using net::testing::AgentConf;
using net::testing::Eventually;
using net::testing::ServerAt;
using testserver::TestServer;

pack::PackPtr SqlStats(int64_t time, int n) {
  std::vector<pack::SqlRec> recs(n);
  for (int i = 0; i < n; ++i) {
    recs[i].Sql = 1000 + i;
    recs[i].CountTotal = i;
  }
  auto p = std::make_unique<pack::StatSqlPack>();
  p->Time = time;
  p->SetRecordsList(recs);
  return p;
}

TEST(DataLinkTest, ContainersAndTextsReachTheServerDecoded) {
  TestServer server(ServerAt(128));
  Agent agent(AgentConf(server, 128, "127.0.0.1", "encrypt_level=2\n"), /*keeper=*/true);
  agent.StartReceiver();
  ASSERT_TRUE(Eventually([&] { return agent.session->isOpen(); }));
  agent.StartSenders();

  QueueLanes lanes(*agent.queue, *agent.session);
  dateutil::ManualClock clock(1'700'000'000'000);
  DataLayerOptions o;
  o.lanes = &lanes;
  o.config = &agent.source;
  o.identity = [&] { return agent.master->Get(); };
  o.clock = &clock;
  o.start_threads = false;  // the test runs the passes
  DataLayer layer(std::move(o));

  // Two batches: one compressed (large), one plain (small), then the idle
  // wait sends the second.
  ZipPackThread& zip = layer.Zip();
  zip.Process(SqlStats(5000, 50));
  zip.Process(SqlStats(5000, 50));
  zip.Process(SqlStats(6000, 50));  // 1000 ms after the first: closes the batch of three
  auto tiny = pack::NewTextPack();  // a few bytes: stays plain
  tiny->Time = 7000;
  zip.Process(std::move(tiny));
  zip.Process(nullptr);

  layer.SendText(pack::TEXT_SQL, "select * from t where id = ?");
  layer.SendText(pack::TEXT_SQL, "select * from t where id = ?");
  layer.Text().Pass(0);
  clock.Advance(5000);
  layer.Text().Pass(0);  // the 5-s rule: Sent, flushed, encrypted at level 2

  // Containers travel unflushed; the counter pack's flush carries them out.
  ASSERT_TRUE(Eventually([&] { return agent.queue->Size2() == 0; }));
  layer.Send(std::make_unique<pack::CounterPack1>());
  ASSERT_TRUE(server.WaitForPacks(4, 10000));

  std::vector<pack::PackPtr> unpacked;
  std::vector<uint8_t> statuses;
  int texts = 0;
  for (const auto& f : server.Frames()) {
    if (f.pack_type == 0) continue;  // time sync
    ASSERT_TRUE(f.error.empty()) << f.error;
    EXPECT_EQ(f.pcode, int64_t{4242});
    if (f.pack_type == pack::PACK_ZIP) {
      EXPECT_EQ(f.code, kFlagPlain);
      auto p = pack::ToPack(f.plain);
      auto& zp = dynamic_cast<pack::ZipPack&>(*p);
      EXPECT_EQ(zp.Pcode, int64_t{4242});
      EXPECT_EQ(zp.Time, 1'700'000'000'000);
      statuses.push_back(zp.Status);
      auto recs = zp.GetRecords();
      ASSERT_TRUE(recs.has_value());
      for (auto& r : *recs) unpacked.push_back(std::move(r));
    } else if (f.pack_type == pack::PACK_TEXT) {
      EXPECT_EQ(f.code, kFlagCypher);
      auto p = pack::ToPack(f.plain);
      auto& tp = dynamic_cast<pack::TextPack&>(*p);
      ASSERT_EQ(tp.records.size(), 1u);
      EXPECT_EQ(tp.records[0].Text, "select * from t where id = ?");
      EXPECT_EQ(tp.records[0].Hash, hash::HashStr("select * from t where id = ?"));
      ++texts;
    } else {
      EXPECT_EQ(f.pack_type, pack::PACK_COUNTER_1);
      EXPECT_EQ(f.code, kFlagHide);
    }
  }
  EXPECT_EQ(statuses, (std::vector<uint8_t>{pack::ZIPPED, pack::UN_ZIPPED}));
  EXPECT_EQ(texts, 1);
  ASSERT_EQ(unpacked.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    auto& sp = dynamic_cast<pack::StatSqlPack&>(*unpacked[i]);
    EXPECT_EQ(sp.GetRecords().size(), 50u);
    EXPECT_EQ(sp.Time, i < 2 ? 5000 : 6000);
  }
  EXPECT_EQ(unpacked[3]->GetPackType(), pack::PACK_TEXT);
  layer.Stop();
}

}  // namespace
}  // namespace vondle::data
