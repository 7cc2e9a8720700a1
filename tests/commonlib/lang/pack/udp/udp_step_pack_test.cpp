/*
 * Checks the wire layouts and post-read behaviour of the UDP step packs. The layout tests give
 * CheckLayouts a field list and a table of protocol versions, each with the fields expected in the
 * body at that version. Versions fall into bands that end on round ten-thousands, so 20000 still
 * behaves like 10111 while 20001 starts afresh. Later tests round-trip packs through Write and
 * ToPack, call Process directly for derived values, or go through CreatePack and ClosePack to see
 * that pooled packs come back blank.
 */
#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/step_common.h"
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_start_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_web_socket_pack.h"
#include "commonlib/util/hash/hash.h"
#include "layout_oracle.h"

namespace vondle::udp {
namespace {

using testing::CheckLayouts;
using testing::FieldDef;

// Joins the parts in argument order and keeps duplicates, since a layout is a sequence of fields
// rather than a set.
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The SQL, DBC and HTTPC tables add or drop these three texts as one block. The error pack is
// different: in some versions it carries the first two without Stack.
const std::vector<std::string> kErr = {"ErrorType", "ErrorMessage", "Stack"};

// Fields come and go by band instead of accumulating: the error texts join at 10105 and Fetch at
// 10111, both vanish at 20001, and Fetch alone returns at 20102. Rows such as 10104 and 10105
// bracket a threshold, so moving one means changing both.
TEST(UdpTxSqlPackTest, LayoutsAtEveryThreshold) {
  using P = UdpTxSqlPack;
  const std::vector<FieldDef<P>> defs = {
      UDP_TEXT_FIELD(P, Dbc),          UDP_TEXT_FIELD(P, Sql),   UDP_TEXT_FIELD(P, ErrorType),
      UDP_TEXT_FIELD(P, ErrorMessage), UDP_TEXT_FIELD(P, Stack), UDP_NUM_FIELD(P, Fetch, 120),
  };
  const std::vector<std::string> base = {"Dbc", "Sql"};
  const std::vector<std::string> fetch = {"Fetch"};
  CheckLayouts<P>(defs, {
                            {0, base},
                            {10104, base},
                            {10105, Cat({base, kErr})},
                            {10110, Cat({base, kErr})},
                            {10111, Cat({base, kErr, fetch})},
                            {20000, Cat({base, kErr, fetch})},
                            {20001, base},
                            {20101, base},
                            {20102, Cat({base, fetch})},
                            {30000, Cat({base, fetch})},
                            {30001, Cat({base, kErr})},
                            {40000, Cat({base, kErr})},
                            {40001, base},
                            {50000, base},
                            {50001, Cat({base, kErr})},
                            {60000, Cat({base, kErr})},
                            {60001, Cat({base, fetch})},
                            {60100, Cat({base, fetch})},
                        });
}

// Here the error texts are present in each row, unlike in UdpTxSqlPack. Fetch is the conditional
// field: absent at 10110, carried from 10111 to 20000, then gone again.
TEST(UdpTxSqlParamPackTest, LayoutsAtEveryThreshold) {
  using P = UdpTxSqlParamPack;
  const std::vector<FieldDef<P>> defs = {
      UDP_TEXT_FIELD(P, Dbc),       UDP_TEXT_FIELD(P, Sql),          UDP_TEXT_FIELD(P, Param),
      UDP_TEXT_FIELD(P, ErrorType), UDP_TEXT_FIELD(P, ErrorMessage), UDP_TEXT_FIELD(P, Stack),
      UDP_NUM_FIELD(P, Fetch, 7),
  };
  const auto all6 = Cat({{"Dbc", "Sql", "Param"}, kErr});
  CheckLayouts<P>(defs, {{10110, all6},
                         {10111, Cat({all6, {"Fetch"}})},
                         {20000, Cat({all6, {"Fetch"}})},
                         {20001, all6},
                         {40001, all6},
                         {50100, all6},
                         {60102, all6}});
}

TEST(UdpTxDbcPackTest, LayoutsAtEveryThreshold) {
  using P = UdpTxDbcPack;
  const std::vector<FieldDef<P>> defs = {UDP_TEXT_FIELD(P, Dbc), UDP_TEXT_FIELD(P, ErrorType),
                                         UDP_TEXT_FIELD(P, ErrorMessage), UDP_TEXT_FIELD(P, Stack)};
  const std::vector<std::string> d = {"Dbc"};
  CheckLayouts<P>(defs, {{10104, d},
                         {10105, Cat({d, kErr})},
                         {20000, Cat({d, kErr})},
                         {20001, d},
                         {30000, d},
                         {30001, Cat({d, kErr})},
                         {40000, Cat({d, kErr})},
                         {40001, d},
                         {50001, Cat({d, kErr})},
                         {60000, Cat({d, kErr})},
                         {60001, d}});
}

// StepId joins Url at 10102 and is missing again from 40001 to 50000. Driver and the error texts
// never share a row: 20105 and 60102 add Driver, while 10105, 30001 and 50001 add the error texts.
TEST(UdpTxHttpcPackTest, LayoutsAtEveryThreshold) {
  using P = UdpTxHttpcPack;
  // The StepId sample is negative and needs more than 32 bits, so narrowing it on either side
  // would change the value.
  const std::vector<FieldDef<P>> defs = {
      UDP_TEXT_FIELD(P, Url),          UDP_NUM_FIELD(P, StepId, int64_t{-987654321012}),
      UDP_TEXT_FIELD(P, Driver),       UDP_TEXT_FIELD(P, ErrorType),
      UDP_TEXT_FIELD(P, ErrorMessage), UDP_TEXT_FIELD(P, Stack),
  };
  const std::vector<std::string> u = {"Url"};
  const std::vector<std::string> us = {"Url", "StepId"};
  CheckLayouts<P>(defs, {{10101, u},
                         {10102, us},
                         {10104, us},
                         {10105, Cat({us, kErr})},
                         {20000, Cat({us, kErr})},
                         {20001, us},
                         {20104, us},
                         {20105, Cat({us, {"Driver"}})},
                         {30000, Cat({us, {"Driver"}})},
                         {30001, Cat({us, kErr})},
                         {40000, Cat({us, kErr})},
                         {40001, u},
                         {50000, u},
                         {50001, Cat({us, kErr})},
                         {60000, Cat({us, kErr})},
                         {60001, us},
                         {60101, us},
                         {60102, Cat({us, {"Driver"}})}});
}

// Stack is the part that varies: carried from 20001 to 40000, and left out at 20000 and from 40001
// on.
TEST(UdpTxErrorPackTest, LayoutsAtEveryThreshold) {
  using P = UdpTxErrorPack;
  const std::vector<FieldDef<P>> defs = {UDP_TEXT_FIELD(P, ErrorType),
                                         UDP_TEXT_FIELD(P, ErrorMessage), UDP_TEXT_FIELD(P, Stack)};
  const std::vector<std::string> two = {"ErrorType", "ErrorMessage"};
  CheckLayouts<P>(defs, {{20000, two},
                         {20001, kErr},
                         {25000, kErr},
                         {40000, kErr},
                         {40001, two},
                         {50100, two},
                         {60102, two}});
}

// These packs keep one field list in all the versions tried, so a few rows from distant bands are
// enough to show that the version does not matter.
TEST(UdpStepPackTest, FixedLayouts) {
  {
    using P = UdpTxResultSetPack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, Dbc), UDP_TEXT_FIELD(P, Sql), UDP_NUM_FIELD(P, Fetch, 5)},
                    {{0, {"Dbc", "Sql", "Fetch"}},
                     {50100, {"Dbc", "Sql", "Fetch"}},
                     {60102, {"Dbc", "Sql", "Fetch"}}});
  }
  {
    using P = UdpTxHttpcStartPack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, Url)}, {{10000, {"Url"}}, {60102, {"Url"}}});
  }
  {
    using P = UdpTxMessagePack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, Hash), UDP_TEXT_FIELD(P, Value), UDP_TEXT_FIELD(P, Desc)},
                    {{10000, {"Hash", "Value", "Desc"}}, {60102, {"Hash", "Value", "Desc"}}});
  }
  {
    using P = UdpTxSecureMessagePack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, Hash), UDP_TEXT_FIELD(P, Value), UDP_TEXT_FIELD(P, Desc)},
                    {{20001, {"Hash", "Value", "Desc"}}, {50100, {"Hash", "Value", "Desc"}}});
  }
  {
    using P = UdpTxMethodPack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, Method), UDP_TEXT_FIELD(P, Stack)},
                    {{10109, {"Method", "Stack"}}, {60001, {"Method", "Stack"}}});
  }
  {
    using P = UdpTxWebSocketPack;
    CheckLayouts<P>({UDP_TEXT_FIELD(P, IpAddr), UDP_NUM_FIELD(P, Port, 8080),
                     UDP_NUM_FIELD(P, Elapsed, 250), UDP_NUM_FIELD(P, Error, int64_t{-10054})},
                    {{10109, {"IpAddr", "Port", "Elapsed", "Error"}},
                     {50100, {"IpAddr", "Port", "Elapsed", "Error"}}});
  }
}

// UdpTxWebSocketPack declares an Elapsed that hides the one in AbstractPack. Both must survive the
// round trip separately, 11 in the base member and 22 in the derived one.
TEST(UdpTxWebSocketPackTest, BodyElapsedIsItsOwn) {
  UdpTxWebSocketPack w;
  w.Ver = 50100;
  w.AbstractPack::Elapsed = 11;
  w.Elapsed = 22;
  io::DataOutputX out;
  w.Write(out);
  UdpPackPtr p = ToPack(TX_WEB_SOCKET, 50100, out.ToByteArray());
  const auto* r = PackAs<UdpTxWebSocketPack>(p);
  EXPECT_EQ(r->AbstractPack::Elapsed, 11);
  EXPECT_EQ(r->Elapsed, 22);
  EXPECT_NE(r->ToString().find(",elapsed=22,"), std::string::npos) << r->ToString();
}

// Process puts a marker in front once the statement reaches UDP_PACKET_SQL_MAX_SIZE, and does not
// cut the text. The limit is 32768, so 32767 characters pass unchanged, while 32768 become 18 +
// 32768 = 32786.
TEST(UdpTxSqlPackTest, LongStatementMarkedInF50AndF10Only) {
  const std::string exact(UDP_PACKET_SQL_MAX_SIZE - 1, 's');
  const std::string longer(UDP_PACKET_SQL_MAX_SIZE, 's');
  for (int32_t ver : {50100, 10111, 60100, 40001, 30001, 20102}) {
    SCOPED_TRACE(ver);
    const Family f = FamilyOf(ver);
    const bool marks = f == Family::F50 || f == Family::F10;
    UdpTxSqlPack a;
    a.Ver = ver;
    a.Sql = exact;
    a.Process();
    EXPECT_EQ(a.Sql, exact);
    UdpTxSqlPack b;
    b.Ver = ver;
    b.Sql = longer;
    b.Process();
    if (marks) {
      EXPECT_EQ(b.Sql.size(), 32786u);
      // The marker is 16 visible characters plus CR and LF, so the statement itself starts at
      // offset 18.
      EXPECT_EQ(b.Sql.substr(0, 18), "[QUERY TOO LONG]\r\n");
      EXPECT_EQ(b.Sql.substr(18), longer);
    } else {
      EXPECT_EQ(b.Sql, longer);
    }
    UdpTxSqlParamPack c;
    c.Ver = ver;
    c.Sql = longer;
    c.Process();
    EXPECT_EQ(c.Sql.size(), marks ? 32786u : 32768u);
  }
}

// Process derives its values from Url and accepts an empty one: the HTTPC pack still gets a URL
// object, with port 80, and the start pack gets hash 0.
TEST(UdpTxHttpcPackTest, ProcessMakesURLAndHash) {
  UdpTxHttpcPack h;
  h.Url = "https://api.example:8443/v1/x?y=1";
  h.Process();
  ASSERT_NE(h.HttpcURL, nullptr);
  EXPECT_EQ(h.HttpcURL->Host, "api.example");
  EXPECT_EQ(h.HttpcURL->Port, 8443);
  UdpTxHttpcPack empty;
  empty.Process();
  ASSERT_NE(empty.HttpcURL, nullptr);
  EXPECT_EQ(empty.HttpcURL->Port, 80);

  UdpTxHttpcStartPack s;
  s.Url = "http://a/b";
  s.Process();
  EXPECT_EQ(s.UrlHash, hash::HashStr("http://a/b"));
  UdpTxHttpcStartPack e;
  e.Process();
  EXPECT_EQ(e.UrlHash, 0);
}

// Each text has its own write limit: Hash is cut to 2048 and Desc to 32768, while a Value of 40000
// arrives whole.
TEST(UdpTxMessagePackTest, WriterLimits) {
  UdpTxMessagePack m;
  m.Hash = std::string(3000, 'h');
  m.Value = std::string(40000, 'v');
  m.Desc = std::string(40000, 'd');
  io::DataOutputX out;
  m.Write(out);
  UdpPackPtr p = ToPack(TX_MSG, UDP_PACK_VERSION, out.ToByteArray());
  const auto* r = PackAs<UdpTxMessagePack>(p);
  EXPECT_EQ(r->Hash.size(), 2048u);
  EXPECT_EQ(r->Value.size(), 40000u);
  EXPECT_EQ(r->Desc.size(), 32768u);
}

// SetHeader and SetParameter must produce the same Desc as a direct ParseHeader call limited to 20
// entries, 255 name characters and 256 value characters.
TEST(ParseHeaderTest, CountAndLimits) {
  HeaderMap m;
  // The 25 names h100 to h124 exceed the limit of 20. Of the two values under each name the first
  // is written, so "x" is absent from the expected first line.
  for (int i = 0; i < 25; ++i) m["h" + std::to_string(100 + i)] = {"v" + std::to_string(i), "x"};
  const std::string s = ParseHeader(m, 20, 255, 256);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 20);
  EXPECT_EQ(s.substr(0, 8), "h100=v0\n");

  // A name without values gives "empty=" and no line break, so the next entry continues on the
  // same line. It comes first although listed second, because entries follow key order. The other
  // entry is cut from 300 characters to 255 and 256.
  HeaderMap big{{std::string(300, 'n'), {std::string(300, 'v')}}, {"empty", {}}};
  const std::string b = ParseHeader(big, 20, 255, 256);
  EXPECT_EQ(b, "empty=" + std::string(255, 'n') + "=" + std::string(256, 'v') + "\n");
  EXPECT_EQ(ParseHeader({}, 20, 255, 256), "");
  EXPECT_EQ(ParseParameter(big, 1, 255, 256), "empty=");

  UdpTxMessagePack msg;
  msg.SetHeader(m);
  EXPECT_EQ(msg.Desc, s);
  UdpTxSecureMessagePack sec;
  sec.SetParameter(big);
  EXPECT_EQ(sec.Desc, b);
}

// A closed pack may be handed out again by its pool, so each block fills a pack, closes it and
// requests another of the same type. A field missed by the reset would carry one step's data into
// the next.
TEST(UdpStepPackTest, PoolReuseClearsEveryField) {
  {
    UdpPackPtr p = CreatePack(TX_SQL, 60100);
    auto* s = PackAs<UdpTxSqlPack>(p);
    testing::SetHead(*s);
    s->Dbc = s->Sql = s->ErrorType = s->ErrorMessage = s->Stack = "x";
    s->Fetch = 3;
    s->Flush = true;
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_SQL, 20102);
    auto* c = PackAs<UdpTxSqlPack>(q);
    EXPECT_EQ(c->Ver, 20102);
    EXPECT_EQ(c->Txid, 0);
    EXPECT_EQ(c->Index, -1);
    EXPECT_FALSE(c->Flush);
    for (const std::string* f : {&c->Dbc, &c->Sql, &c->ErrorType, &c->ErrorMessage, &c->Stack}) {
      EXPECT_TRUE(f->empty());
    }
    EXPECT_EQ(c->Fetch, 0);
  }
  {
    UdpPackPtr p = CreatePack(TX_HTTPC, 60102);
    auto* h = PackAs<UdpTxHttpcPack>(p);
    h->Url = h->Driver = h->ErrorType = h->ErrorMessage = h->Stack = "x";
    h->StepId = 4;
    // Process sets HttpcURL, which gives the reset a derived object to drop besides the plain
    // fields.
    h->Process();
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_HTTPC, 60102);
    auto* c = PackAs<UdpTxHttpcPack>(q);
    for (const std::string* f : {&c->Url, &c->Driver, &c->ErrorType, &c->ErrorMessage, &c->Stack}) {
      EXPECT_TRUE(f->empty());
    }
    EXPECT_EQ(c->StepId, 0);
    EXPECT_EQ(c->HttpcURL, nullptr);
  }
  {
    UdpPackPtr p = CreatePack(TX_WEB_SOCKET, 50100);
    auto* w = PackAs<UdpTxWebSocketPack>(p);
    w->IpAddr = "1.2.3.4";
    w->Port = w->Elapsed = 1;
    w->Error = 2;
    w->AbstractPack::Elapsed = 3;
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_WEB_SOCKET, 50100);
    auto* c = PackAs<UdpTxWebSocketPack>(q);
    EXPECT_TRUE(c->IpAddr.empty());
    EXPECT_EQ(c->Port, 0);
    EXPECT_EQ(c->Elapsed, 0);
    EXPECT_EQ(c->Error, 0);
    EXPECT_EQ(c->AbstractPack::Elapsed, 0);
  }
  {
    UdpPackPtr p = CreatePack(TX_HTTPC_START, 50100);
    auto* s = PackAs<UdpTxHttpcStartPack>(p);
    s->Url = "u";
    s->Process();
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_HTTPC_START, 50100);
    EXPECT_EQ(PackAs<UdpTxHttpcStartPack>(q)->UrlHash, 0);
    EXPECT_TRUE(PackAs<UdpTxHttpcStartPack>(q)->Url.empty());
  }
}

TEST(UdpStepPackTest, EveryStepTypeHasItsPool) {
  for (uint8_t t : {TX_DB_CONN, TX_SQL, TX_HTTPC, TX_HTTPC_START, TX_ERROR, TX_MSG, TX_METHOD,
                    TX_SECURE_MSG, TX_SQL_PARAM, TX_RESULT_SET, TX_WEB_SOCKET}) {
    UdpPackPtr p = CreatePack(t, 50100);
    ASSERT_NE(p, nullptr) << int(t);
    EXPECT_EQ(p->GetPackType(), t);
    EXPECT_EQ(p->GetVersion(), 50100);
    EXPECT_FALSE(p->IsFlush());
    EXPECT_EQ(p->ToString().rfind("ver=50100 ", 0), 0u);
  }
}

// Log labels differ from member names: StepId prints as Callee, and Url keeps its capital while
// dbc and sql do not.
TEST(UdpStepPackTest, ToStringLabels) {
  UdpTxSqlPack s;
  s.Dbc = "d";
  s.Sql = "q";
  EXPECT_NE(s.ToString().find(",dbc=d,sql=q,desc="), std::string::npos);
  UdpTxHttpcPack h;
  h.Url = "u";
  h.StepId = 9;
  EXPECT_NE(h.ToString().find(",Url=u,Callee=9"), std::string::npos);
  UdpTxResultSetPack r;
  r.Fetch = 4;
  EXPECT_NE(r.ToString().find(",dbc=,sql=,fetch=4"), std::string::npos);
}

}  // namespace
}  // namespace vondle::udp
