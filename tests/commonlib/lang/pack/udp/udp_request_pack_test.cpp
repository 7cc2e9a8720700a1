/*
 * Tests packs that carry requests and settings as texts or raw bytes, most of them without a head
 * and with the same layout at every version tried. Texts builds a body, ToPack reads it, and
 * Process splits the text into typed fields. Numbers that can't be read become 0 and malformed
 * records are skipped, whereas an active stack with too few parts raises a DecodeError. The relay
 * pack works differently, as its Len must be set before Read. The last test closes used packs and
 * checks that the next ones come out empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack1.h"
#include "commonlib/lang/pack/udp/udp_active_stats_pack.h"
#include "commonlib/lang/pack/udp/udp_config_pack.h"
#include "commonlib/lang/pack/udp/udp_db_con_pool_pack.h"
#include "commonlib/lang/pack/udp/udp_relay_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_param_pack.h"
#include "layout_oracle.h"

namespace vondle::udp {
namespace {

using ::testing::ElementsAre;

// Puts the length before each text, as the packs' Read expects, so one call makes a whole body:
// Texts({"1", "2"}) is a body of two fields.
io::Bytes Texts(std::initializer_list<std::string_view> texts) {
  io::DataOutputX out;
  for (auto t : texts) out.WriteTextShortLength(t);
  return out.TakeBytes();
}

// Data is cut at the first two ", " only, and everything after them is the stack. The second part
// becomes TxId, or 0 if it isn't a number. An empty third part is accepted, as in "0, -5, ", but a
// missing one is a fault.
TEST(UdpActiveStackPackTest, SplitsAtMostTwice) {
  const struct {
    std::string_view data;
    int64_t txid;
    std::string_view stack;
  } cases[] = {
      {"0, 1234, a.B()\nc.D()", 1234, "a.B()\nc.D()"},
      {"0, x, s", 0, "s"},
      // A .NET stack line with a parameter list keeps its ", ".
      {"0, 77, at Shop.Cart.Add(Int32 id, String name)\nat Shop.Page.Load()", 77,
       "at Shop.Cart.Add(Int32 id, String name)\nat Shop.Page.Load()"},
      {"0, -5, ", -5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    UdpPackPtr p = ToPack(ACTIVE_STACK, 50100, Texts({c.data}));
    const auto* s = PackAs<UdpActiveStackPack>(p);
    EXPECT_EQ(s->TxId, c.txid);
    EXPECT_EQ(s->Stack, c.stack);
  }
  EXPECT_THROW(ToPack(ACTIVE_STACK, 50100, Texts({"0, 1234"})), io::DecodeError);
  EXPECT_THROW(ToPack(ACTIVE_STACK, 50100, Texts({"nothing"})), io::DecodeError);
  EXPECT_THROW(ToPack(ACTIVE_STACK, 50100, Texts({""})), io::DecodeError);
  // With exactly two parts TxId is set before the fault.
  UdpActiveStackPack two;
  // Process is called directly because a fault inside ToPack would leave no pack to look at.
  two.Data = "0, 1234";
  EXPECT_THROW(two.Process(), io::DecodeError);
  EXPECT_EQ(two.TxId, 1234);
}

// Any count other than five leaves the list empty. Values are cut to 16 bits, not limited: 70000 -
// 65536 gives 4464, and 65535 becomes -1. A part that isn't a plain number counts as 0, even " 5"
// with its leading space.
TEST(UdpActiveStatsPackTest, FiveNumbersOnly) {
  const struct {
    std::string_view data;
    std::vector<int16_t> want;
  } cases[] = {
      {"1,2,3,4,5", {1, 2, 3, 4, 5}},
      {"1,2,3,4", {}},
      {"1,2,3,4,5,6", {}},
      {"70000,2,3,4,5", {4464, 2, 3, 4, 5}},
      {"a,2,3,4,5", {0, 2, 3, 4, 5}},
      {"-1,65535,,4, 5", {-1, -1, 0, 4, 0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    UdpPackPtr p = ToPack(ACTIVE_STATS, 50100, Texts({c.data}));
    EXPECT_EQ(PackAs<UdpActiveStatsPack>(p)->ActiveStats, c.want);
  }
  UdpActiveStatsPack w;
  w.ActiveStats = {9, -2, 0, 4, 5};
  io::DataOutputX out;
  w.Write(out);
  // Write first rebuilds Data from ActiveStats if there are values, so the pack itself changes.
  // The ToString check further down also needs this to have happened.
  EXPECT_EQ(w.Data, "9,-2,0,4,5");
  EXPECT_EQ(out.ToByteArray(), Texts({"9,-2,0,4,5"}));
  // No values: Data is written as it stands.
  UdpActiveStatsPack raw;
  raw.Data = "1,2";
  io::DataOutputX out2;
  raw.Write(out2);
  EXPECT_EQ(out2.ToByteArray(), Texts({"1,2"}));
  EXPECT_NE(w.ToString().find(",data=9,-2,0,4,5,active_stats=[9 -2 0 4 5]"), std::string::npos);
}

// Commas separate the records and bars their fields, and a record counts only with exactly four
// fields. Each good record overwrites the one before, so in "12|poolA|3|7,13|x|1" the short second
// record is skipped and poolA stays. Counts outside the 32-bit range stop at its limits, unlike
// the active stats, which wrap.
TEST(UdpDBConPoolPackTest, LastWellFormedRecordWins) {
  const struct {
    std::string_view data;
    int32_t pid;
    std::string_view url;
    int32_t act, inact;
  } cases[] = {
      {"12|poolA|3|7,13|poolB|1|2", 13, "poolB", 1, 2},
      {"12|x|3", 0, "", 0, 0},
      {"12|poolA|3|7,13|x|1", 12, "poolA", 3, 7},
      {"1|a|2|3|4", 0, "", 0, 0},
      {"x|u|99999999999|-99999999999", 0, "u", INT32_MAX, INT32_MIN},
      {"", 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    UdpPackPtr p = ToPack(DBCONN_POOL, 50100, Texts({c.data}));
    const auto* d = PackAs<UdpDBConPoolPack>(p);
    EXPECT_EQ(d->Pid, c.pid);
    // The class has a Pid of its own that hides the one in the head, and only its own is filled.
    EXPECT_EQ(d->AbstractPack::Pid, 0);
    EXPECT_EQ(d->Url, c.url);
    EXPECT_EQ(d->ActCnt, c.act);
    EXPECT_EQ(d->InactCnt, c.inact);
  }
}

// A line is split at its first "=", so "b=x=y" gives the value "x=y". The "\r" before a line break
// is dropped, while spaces in a value are kept. A line without "=" is ignored, an empty key is
// allowed, and the later of two equal keys wins.
TEST(UdpConfigPackTest, Lines) {
  UdpPackPtr p = ToPack(CONFIG_INFO, 50100, Texts({"a=1\r\nb=x=y\nc\n=v\nk= spaced \na=2"}));
  const auto* c = PackAs<UdpConfigPack>(p);
  EXPECT_EQ(c->MapData, (ConfigMap{{"a", "2"}, {"b", "x=y"}, {"", "v"}, {"k", " spaced "}}));

  // A line longer than the limit ends the reading.
  UdpConfigPack big;
  big.Data = "a=1\n" + std::string(kMaxConfigLine + 1, 'x') + "=2\nb=3";
  // This doesn't throw: the entries before the long line stay, and neither that line nor b=3 after
  // it is taken.
  big.Process();
  EXPECT_EQ(big.MapData, (ConfigMap{{"a", "1"}}));

  UdpConfigPack set;
  // Set works in the other direction and fills Data from the pairs, with a line break after each,
  // the last one included.
  set.Set({{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(set.Data, "x=1\ny=2\n");
  EXPECT_EQ(set.ToString(), "UdpConfigPack,data=x=1\ny=2\n");
}

TEST(UdpConfigPackTest, PoolFlagAndReuse) {
  UdpPackPtr fresh = CreatePack(CONFIG_INFO, 50100);
  auto* c = PackAs<UdpConfigPack>(fresh);
  c->Data = "a=1";
  c->Process();
  ASSERT_EQ(c->MapData.size(), 1u);
  ClosePack(std::move(fresh));
  UdpPackPtr again = CreatePack(CONFIG_INFO, 50100);
  EXPECT_TRUE(PackAs<UdpConfigPack>(again)->MapData.empty());
  EXPECT_TRUE(PackAs<UdpConfigPack>(again)->Data.empty());
#ifndef VONDLE_NO_POOL
  EXPECT_FALSE(again->IsFlush());  // cleared packs carry Flush false
#else
  EXPECT_TRUE(again->IsFlush());  // every pack is new
#endif
  // A pack the pool has to make starts with Flush true.
  std::vector<UdpPackPtr> drain;
  // The idle packs stay in drain until the check below, so the pool has none left to hand out.
  // With pools off the count is 0 and the loop does nothing.
  const size_t idle = PoolIdleCount(CONFIG_INFO);
  for (size_t i = 0; i < idle; ++i) {
    drain.push_back(CreatePack(CONFIG_INFO, 50100));
  }
  EXPECT_TRUE(CreatePack(CONFIG_INFO, 50100)->IsFlush());
}

// The body is three texts: the id, the response and the data. Process builds ParamPack from the
// first two, sets its Time, and splits the third at each ", ".
TEST(UdpTxParamPackTest, Process) {
  UdpPackPtr p = ToPack(TX_PARAM, 50100, Texts({"26", "77", "0, 99, s"}));
  const auto* t = PackAs<UdpTxParamPack>(p);
  ASSERT_NE(t->ParamPack, nullptr);
  EXPECT_EQ(t->ParamPack->Id, 26);
  EXPECT_EQ(t->ParamPack->Response, 77);
  EXPECT_GT(t->ParamPack->Time, 0);
  EXPECT_THAT(t->StrDatas, ElementsAre("0", "99", "s"));

  const struct {
    std::string_view id, resp;
    int32_t want_id;
    int64_t want_resp;
  } cases[] = {
      {"x", "", 0, 0},
      {"4294967297", "99999999999999999999", 1, INT64_MAX},
      {"-99999999999999999999", "-99999999999999999999", 0, INT64_MIN},
      {"+7", "-3", 7, -3},
  };
  // The id is read as a 64-bit number and then cut to its low 32 bits: 4294967297 is 2^32 + 1 and
  // gives 1, and a huge negative id stops at INT64_MIN, whose low half is 0. The response keeps
  // all 64 bits and stops at the limits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    UdpPackPtr q = ToPack(TX_PARAM, 50100, Texts({c.id, c.resp, ""}));
    const auto* r = PackAs<UdpTxParamPack>(q);
    EXPECT_EQ(r->ParamPack->Id, c.want_id);
    EXPECT_EQ(r->ParamPack->Response, c.want_resp);
    // An empty text still splits into one empty part, not into none.
    EXPECT_THAT(r->StrDatas, ElementsAre(""));
  }
}

// The body doesn't carry its own length. Through ToPack Len stays 0, so nothing is read although
// three bytes are there.
TEST(UdpRelayPackTest, LengthChecks) {
  UdpPackPtr p = ToPack(RELAY_PACK, 50100, io::Bytes{1, 2, 3});
  EXPECT_TRUE(PackAs<UdpRelayPack>(p)->Data.empty());

  const io::Bytes body{1, 2, 3, 4};
  UdpRelayPack r;
  r.Len = 3;
  io::DataInputX in(body);
  r.Read(in);
  EXPECT_EQ(r.Data, (io::Bytes{1, 2, 3}));
  EXPECT_EQ(in.Remaining(), 1);
  // Len may be neither negative nor larger than what is left, which is four bytes here.
  for (int32_t bad : {-1, 5, INT32_MAX, INT32_MIN}) {
    UdpRelayPack b;
    b.Len = bad;
    io::DataInputX i2(body);
    EXPECT_THROW(b.Read(i2), io::DecodeError) << bad;
  }
  io::DataOutputX out;
  r.Write(out);
  // Only Data is written, without Len in front, so a reader has to learn the length some other
  // way.
  EXPECT_EQ(out.ToByteArray(), (io::Bytes{1, 2, 3}));
  EXPECT_NE(r.ToString().find(",relay Type=0,len=3"), std::string::npos);
}

// A whole server pack travels inside Data, and ToServerPack decodes it again. The cast shows that
// the original class comes back and not just its bytes.
TEST(UdpRelayPackTest, RelayedServerPack) {
  pack::ParamPack inner;
  inner.Id = 5;
  inner.Response = 9;
  inner.PutString("k", "v");
  const io::Bytes bytes = pack::ToBytesPack(inner);
  UdpRelayPack r;
  r.Len = static_cast<int32_t>(bytes.size());
  io::DataInputX in(bytes);
  r.Read(in);
  pack::PackPtr out = r.ToServerPack();
  auto* pp = dynamic_cast<pack::ParamPack*>(out.get());
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(pp->Id, 5);
  EXPECT_EQ(pp->GetString("k"), "v");

  UdpRelayPack bad;
  bad.Data = {0x7f, 0x7f, 1};
  EXPECT_THROW(bad.ToServerPack(), io::DecodeError);
}

// Unlike the other text packs here, this one has a head before its text. Version 10109 is used
// because its head carries Index and Parent as well.
TEST(UdpActiveStackPack1Test, HeadAndStack) {
  UdpActiveStackPack1 w;
  w.Ver = 10109;
  testing::SetHead(w);
  w.Stack = "a\nb";
  io::DataOutputX out;
  w.Write(out);
  io::DataOutputX want;
  testing::WriteHeadOracle(want, 10109);
  want.WriteTextShortLength("a\nb");
  EXPECT_EQ(out.ToByteArray(), want.ToByteArray());
  UdpPackPtr p = ToPack(ACTIVE_STACK_1, 10109, out.ToByteArray());
  const auto* s = PackAs<UdpActiveStackPack1>(p);
  EXPECT_EQ(s->Stack, "a\nb");
  EXPECT_EQ(s->Index, 3);
  EXPECT_EQ(s->Parent, 2);
  EXPECT_NE(s->ToString().find(",data=a\nb"), std::string::npos);
}

// Read and Write are called without Process, so the text needn't suit each type. The active stats
// have no values yet and therefore write Data back unchanged. The versions come from four
// different families.
TEST(UdpRequestPackTest, NoHeadAndNoVersionSwitch) {
  for (int32_t ver : {0, 20001, 50100, 60102}) {
    for (uint8_t t : {ACTIVE_STACK, ACTIVE_STATS, DBCONN_POOL, CONFIG_INFO}) {
      UdpPackPtr p = CreatePack(t, ver);
      const io::Bytes body = Texts({"1, 2, 3"});
      io::DataInputX in(body);
      p->Read(in);
      EXPECT_EQ(in.Remaining(), 0) << int(t);
      io::DataOutputX out;
      p->Write(out);
      EXPECT_EQ(out.ToByteArray(), Texts({"1, 2, 3"})) << int(t);
    }
    UdpPackPtr t = CreatePack(TX_PARAM, ver);
    const io::Bytes body = Texts({"1", "2", "3"});
    io::DataInputX in(body);
    t->Read(in);
    EXPECT_EQ(in.Remaining(), 0);
  }
  EXPECT_THROW(ToPack(TX_PARAM, 50100, Texts({"1", "2"})), io::DecodeError);
  // The length announces nine bytes but only one follows.
  EXPECT_THROW(ToPack(ACTIVE_STATS, 50100, io::Bytes{0, 9, 'a'}), io::DecodeError);
}

// Each block fills one type, mostly by decoding, so that the fields set by Process must be cleared
// as well as those set by Read.
TEST(UdpRequestPackTest, PoolReuseClearsEveryField) {
  {
    UdpPackPtr p = ToPack(TX_PARAM, 50100, Texts({"1", "2", "a, b"}));
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_PARAM, 50100);
    const auto* t = PackAs<UdpTxParamPack>(q);
    EXPECT_TRUE(t->ParamId.empty() && t->ParamResponse.empty() && t->Data.empty());
    EXPECT_TRUE(t->StrDatas.empty());
    EXPECT_EQ(t->ParamPack, nullptr);
  }
  {
    ClosePack(ToPack(ACTIVE_STACK, 50100, Texts({"0, 5, s"})));
    UdpPackPtr q = CreatePack(ACTIVE_STACK, 50100);
    const auto* s = PackAs<UdpActiveStackPack>(q);
    EXPECT_TRUE(s->Data.empty() && s->Stack.empty());
    EXPECT_EQ(s->TxId, 0);
  }
  {
    ClosePack(ToPack(ACTIVE_STATS, 50100, Texts({"1,2,3,4,5"})));
    UdpPackPtr q = CreatePack(ACTIVE_STATS, 50100);
    EXPECT_TRUE(PackAs<UdpActiveStatsPack>(q)->ActiveStats.empty());
  }
  {
    ClosePack(ToPack(DBCONN_POOL, 50100, Texts({"1|u|2|3"})));
    UdpPackPtr q = CreatePack(DBCONN_POOL, 50100);
    const auto* d = PackAs<UdpDBConPoolPack>(q);
    EXPECT_EQ(d->Pid, 0);
    EXPECT_TRUE(d->Url.empty());
    EXPECT_EQ(d->ActCnt, 0);
    EXPECT_EQ(d->InactCnt, 0);
  }
  {
    UdpPackPtr p = CreatePack(RELAY_PACK, 50100);
    auto* r = PackAs<UdpRelayPack>(p);
    // The fields are set by hand because ToPack would leave Len at 0 and Data empty, with nothing
    // to clear.
    r->Len = 2;
    r->RelayType = 6;
    r->Data = {1, 2};
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(RELAY_PACK, 50100);
    const auto* c = PackAs<UdpRelayPack>(q);
    EXPECT_EQ(c->Len, 0);
    EXPECT_EQ(c->RelayType, 0);
    EXPECT_TRUE(c->Data.empty());
  }
}

}  // namespace
}  // namespace vondle::udp
