#include "app/agent/trace/step_handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using hash::HashStr;
using namespace steptest;  // NOLINT

constexpr int64_t kTx = 77;

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// XOR with the key again gives the text back.
std::string Unhide(const io::Bytes& b, std::string_view key = DEFAULT_PARAM_KEY) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += static_cast<char>(b[i] ^ key[i % key.size()]);
  return out;
}

// ---- SQL.

TEST(StepHandlersTest, SqlFetchCountAddsAResultSetStep) {
  struct Case {
    const char* name;
    int32_t fetch;
    int32_t packIndex;  // -1: numbered by the collector
    size_t steps;
  } cases[] = {
      {"no fetch count", -1, -1, 1},
      {"fetch 0, numbered", 0, -1, 2},
      {"fetch 3, numbered", 3, -1, 2},
      {"fetch 0, profiler index", 0, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRig r([](TracerConfig& k) { k.AppType = 4; });  // PHP: indexes stay as given
    r.Start(kTx);
    r.Put(Msg(kTx, "first", ""));  // so that the SQL step is not number 0
    r.Put(Sql(kTx, "select 1", c.fetch, [&](udp::UdpTxSqlPack& s) {
      s.Index = c.packIndex;
      s.Parent = c.packIndex >= 0 ? 2 : -1;
    }));
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    ASSERT_EQ(steps.size(), 1 + c.steps);
    const auto* sql = As<step::SqlStepX>(steps[1]);
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->Index, c.packIndex >= 0 ? c.packIndex : 1);
    if (c.steps == 1) continue;
    const auto* rs = As<step::ResultSetStep>(steps[2]);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->Fetch, c.fetch);
    EXPECT_EQ(rs->Elapsed, 0);
    EXPECT_EQ(rs->Index, sql->Index + 1);
    EXPECT_EQ(rs->Parent, sql->Parent);
    EXPECT_EQ(rs->SqlHash, sql->Hash);
    EXPECT_EQ(rs->Dbc, sql->Dbc);
    EXPECT_EQ(rs->StartTime, sql->StartTime);
    if (c.packIndex >= 0) {
      EXPECT_TRUE(rs->IsTrue(step::FLAG_ALREADY_SET_INDEX));
    }
  }
}

TEST(StepHandlersTest, SqlStepFieldsAndContextCounters) {
  struct Case {
    const char* sql;
    uint8_t xtype;
  } cases[] = {
      {"select a from t", step::SQL_XTYPE_METHOD_QUERY},
      {"update t set a = 1", step::SQL_XTYPE_METHOD_UPDATE},
      {"insert into t values (1)", step::SQL_XTYPE_METHOD_EXECUTE},
      {"DELETE FROM t", step::SQL_XTYPE_METHOD_EXECUTE},
      {"exec p", step::SQL_XTYPE_METHOD_EXECUTE},
      {"(1)", step::SQL_XTYPE_METHOD_EXECUTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    StepRig r;
    r.Start(kTx);
    r.Put(Sql(kTx, c.sql, 4));
    r.Open(kTx, [](const TraceContext& ctx) {
      EXPECT_EQ(ctx.SqlCount, 1);
      EXPECT_EQ(ctx.SqlTime, 7);
      EXPECT_EQ(ctx.RsCount, 4);
    });
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    ASSERT_FALSE(steps.empty());
    const auto* s = As<step::SqlStepX>(steps[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Xtype, c.xtype);
    EXPECT_EQ(s->Dbc, HashStr("db://main"));
    EXPECT_EQ(s->Elapsed, 7);
    EXPECT_EQ(s->StartTime, 100);  // pack 1100, start 1000
    EXPECT_GE(r.sink.TextCount(pack::TEXT_DB_URL, HashStr("db://main")), 1);
  }
}

TEST(StepHandlersTest, PacksOfTransactionsNotOpenFeedStatisticsUnderServiceZero) {
  StepRig r;
  r.Put(Sql(kTx, "select a from t1", 2));
  r.Put(Sql(kTx, "select b from t2", -1, [](udp::UdpTxSqlPack& s) {
    s.ErrorType = "DbError";
    s.ErrorMessage = "boom";
  }));
  r.Put(Pack<udp::UdpTxHttpcPack>(kTx, 1, [](udp::UdpTxHttpcPack& h) {
    h.Url = "http://api:81/x";
    h.Elapsed = 9;
  }));
  r.Put(Pack<udp::UdpTxResultSetPack>(kTx, 1, [](udp::UdpTxResultSetPack& s) {
    s.Dbc = "db://main";
    s.Sql = "select c from t3";
    s.Fetch = 11;
  }));
  // Handlers that need an open transaction add nothing.
  r.Put(Msg(kTx, "m", "d"));
  r.Put(Pack<udp::UdpTxMethodPack>(kTx, 1, [](udp::UdpTxMethodPack& m) { m.Method = "F"; }));
  r.Put(Error(kTx, "Closed", "lost"));

  std::vector<pack::SqlRec> sql = r.FlushSql();
  ASSERT_EQ(sql.size(), 3u);
  for (const pack::SqlRec& rec : sql) EXPECT_EQ(rec.Service, 0);
  EXPECT_EQ(sql[0].CountTotal, 1);
  EXPECT_EQ(sql[0].FetchCount, 0);  // the closed path does not count the fetch of type 4
  EXPECT_EQ(sql[1].CountError, 1);
  EXPECT_EQ(sql[2].FetchCount, 11);
  std::vector<pack::HttpcRec> httpc = r.FlushHttpc();
  ASSERT_EQ(httpc.size(), 1u);
  EXPECT_EQ(httpc[0].Service, 0);
  std::vector<pack::ErrorRec> errors = r.FlushErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].ClassHash, HashStr("DbError"));
  EXPECT_EQ(errors[1].ClassHash, HashStr("Closed"));
  for (const pack::ErrorRec& e : errors) EXPECT_EQ(e.Service, 0);
}

TEST(StepHandlersTest, IdsDroppedAtTheirStartStillFeedStatistics) {
  StepRig r([](TracerConfig& c) { c.TraceCLIEnabled = false; });
  txtest::StartOpts o;
  o.host = "CLI";
  r.Start(kTx, o);
  EXPECT_TRUE(r.mgr->ContainsTxid(kTx));
  r.Put(Sql(kTx, "select 1"));
  std::vector<pack::SqlRec> sql = r.FlushSql();
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0].Service, 0);
}

TEST(StepHandlersTest, ResultSetAndMetersOnAnOpenTransaction) {
  StepRig r;
  r.Start(kTx);
  r.Put(Sql(kTx, "select a from t", 5));  // 7 ms, 5 rows
  r.Put(Pack<udp::UdpTxResultSetPack>(kTx, 1120, [](udp::UdpTxResultSetPack& s) {
    s.Dbc = "db://main";
    s.Sql = "select a from t";
    s.Fetch = 30;
    s.Elapsed = 4;
  }));
  r.Put(Pack<udp::UdpTxHttpcPack>(kTx, 1130, [](udp::UdpTxHttpcPack& h) {
    h.Url = "http://api/x";
    h.Elapsed = 9;
    h.ErrorType = "Timeout";
    h.ErrorMessage = "slow";
  }));
  r.Open(kTx, [](const TraceContext& c) {
    EXPECT_EQ(c.RsCount, 5);
    EXPECT_EQ(c.FetchCount, 30);
    EXPECT_EQ(c.FetchTime, 4);
    EXPECT_EQ(c.HttpcCount, 1);
    EXPECT_NE(c.Error, 0);
  });
  const meter::SQLBucket sql = r.meterSql.GetBucketReset();
  EXPECT_EQ(sql.Count, 1);
  EXPECT_EQ(sql.Time, 7);
  EXPECT_EQ(sql.FetchCount, 35);
  EXPECT_EQ(sql.FetchTime, 4);
  const meter::HTTPCBucket httpc = r.meterHttpc.GetBucketReset();
  EXPECT_EQ(httpc.Count, 1);
  EXPECT_EQ(httpc.Error, 1);
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 4u);  // SQL, its result set, the result set, the call
  const auto* rs = As<step::ResultSetStep>(steps[2]);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Fetch, 30);
  EXPECT_EQ(rs->Elapsed, 4);
  EXPECT_EQ(rs->SqlHash, As<step::SqlStepX>(steps[0])->Hash);
  const auto* h = As<step::HttpcStepX>(steps[3]);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->Error, 0);
  std::vector<pack::SqlRec> recs = r.FlushSql();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].FetchCount, 35);
  EXPECT_EQ(recs[0].FetchTime, 4);
}

// ---- Errors.

TEST(StepHandlersTest, DotNetErrorMarksTheNextSqlStepOnly) {
  StepRig r;  // application type 7
  r.Start(kTx);
  r.Put(Error(kTx, "System.IO.IOException", "disk", "at A\nat B"));
  r.Put(Sql(kTx, "select 1"));
  r.Put(Sql(kTx, "select 2"));
  int64_t error = 0;
  r.Open(kTx, [&](const TraceContext& c) {
    error = c.Error;
    EXPECT_EQ(c.ErrorLevel, ERROR_LEVEL_ERROR);
    ASSERT_TRUE(c.Thr.has_value());
    EXPECT_EQ(c.Thr->ErrorClassName, "System.IO.IOException");
    EXPECT_EQ(c.Thr->ErrorStack, (std::vector<int32_t>{HashStr("at B"), HashStr("at A")}));
  });
  EXPECT_NE(error, 0);
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 2u);  // no step for the error itself
  EXPECT_EQ(As<step::SqlStepX>(steps[0])->Error, error);
  EXPECT_EQ(As<step::SqlStepX>(steps[1])->Error, 0);
}

TEST(StepHandlersTest, PhpErrorIsAHeavyMessageCutOnACharacterBoundary) {
  StepRig r([](TracerConfig& c) {
    c.AppType = 4;
    c.ProfileStepNormalCount = 1;  // ordinary steps beyond the first are refused
    c.ProfileStepHeavyCount = 1;
  });
  r.Start(kTx);
  r.Put(Msg(kTx, "fills the normal room", ""));
  std::string msg = "  ";
  for (int i = 0; i < 150; ++i) msg += "\xE2\x82\xAC";  // 450 bytes of euro signs
  r.Put(Error(kTx, "E_WARNING", msg));
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 2u);  // heavy: kept beyond the normal count
  const auto* m = As<step::MessageStep>(steps[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Hash, HashStr("E_WARNING"));
  EXPECT_EQ(m->Value, 0);
  EXPECT_LE(m->Desc.size(), 400u);
  EXPECT_EQ(m->Desc.size(), 399u);  // 133 whole characters
  EXPECT_TRUE(ValidUtf8(m->Desc));
}

TEST(StepHandlersTest, IgnoredAndBusinessExceptions) {
  StepRig r([](TracerConfig& c) {
    c.SetIgnoreExceptions(" Ignored.One , Other");
    c.SetBizExceptions("Biz.Rule");
  });
  r.Start(kTx);
  r.Put(Sql(kTx, "select 1", -1, [](udp::UdpTxSqlPack& s) {
    s.ErrorType = "Ignored.One";
    s.ErrorMessage = "x";
    s.Stack = "l1\nl2";
  }));
  r.Open(kTx, [](const TraceContext& c) {
    EXPECT_EQ(c.Error, 0);
    EXPECT_EQ(c.ErrorLevel, ERROR_LEVEL_NONE);
    EXPECT_FALSE(c.Thr.has_value());
  });
  r.Put(Error(kTx, "Ignored.One", "y"));
  r.Open(kTx, [](const TraceContext& c) { EXPECT_FALSE(c.ErrorStep); });
  r.Put(Sql(kTx, "select 2", -1, [](udp::UdpTxSqlPack& s) {
    s.ErrorType = "Biz.Rule";
    s.ErrorMessage = "no stock";
  }));
  r.Open(kTx, [](const TraceContext& c) {
    EXPECT_NE(c.Error, 0);
    EXPECT_EQ(c.ErrorLevel, ERROR_LEVEL_BIZ);
  });
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(As<step::SqlStepX>(steps[0])->Error, 0);
  EXPECT_TRUE(As<step::SqlStepX>(steps[0])->Stack.empty());
  EXPECT_NE(As<step::SqlStepX>(steps[1])->Error, 0);
  std::vector<pack::ErrorRec> errors = r.FlushErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ClassHash, HashStr("Biz.Rule"));
}

TEST(StepHandlersTest, ExceptionListsMatchByNameNotBy31Hash) {
  // "Aa" and "BB" share their 31-hash.
  TracerConfig c;
  c.SetIgnoreExceptions("Aa");
  c.Finish();
  EXPECT_TRUE(IsIgnoreException(c, "Aa"));
  EXPECT_FALSE(IsIgnoreException(c, "BB"));
  EXPECT_FALSE(IsBizException(c, "Aa"));
}

TEST(StepHandlersTest, ConnectionStepWithError) {
  StepRig r;
  r.Start(kTx);
  const std::string long_msg = "  " + std::string(250, 'm') + "  ";
  r.Put(Pack<udp::UdpTxDbcPack>(kTx, 1010, [&](udp::UdpTxDbcPack& d) {
    d.Dbc = "db://x";
    d.Elapsed = 12;
    d.ErrorType = "ConnErr";
    d.ErrorMessage = long_msg;
  }));
  r.Open(kTx, [](const TraceContext& c) {
    EXPECT_EQ(c.DbcTime, 12);
    EXPECT_NE(c.Error, 0);
  });
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 1u);
  const auto* d = As<step::DBCStep>(steps[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Hash, HashStr("db://x"));
  EXPECT_EQ(d->Error, HashStr(std::string(200, 'm')));
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_ERROR, HashStr(std::string(200, 'm'))), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_DB_URL, HashStr("db://x")), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_METHOD, HashStr("db://x")), 1);
}

// ---- HTTP calls.

TEST(StepHandlersTest, HttpCallStepFromTheMaskedUrl) {
  StepRig r;
  r.Start(kTx);
  r.Put(Pack<udp::UdpTxHttpcPack>(kTx, 1200, [](udp::UdpTxHttpcPack& h) {
    h.Url = "http://user:secret@api.local:8080/v1/items?q=1";
    h.Elapsed = 30;
    h.StepId = 99;
    h.Driver = "HttpClient";
  }));
  r.Open(kTx, [](const TraceContext& c) {
    EXPECT_EQ(c.HttpcCount, 1);
    EXPECT_EQ(c.HttpcTime, 30);
  });
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 1u);
  const auto* h = As<step::HttpcStepX>(steps[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Version, step::HTTPC_STEP_DEFAULT_VERSION);
  EXPECT_EQ(h->Url, HashStr("/v1/items"));
  EXPECT_EQ(h->Host, HashStr("api.local"));
  EXPECT_EQ(h->Port, 8080);
  EXPECT_EQ(h->StepId, 99);
  EXPECT_EQ(h->Driver, "HttpClient");
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_HTTPC_URL, HashStr("/v1/items")), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_HTTPC_HOST, HashStr("api.local")), 1);
  for (const fake::SentText& t : r.sink.Texts()) {
    EXPECT_EQ(t.text.find("secret"), std::string::npos) << t.text;
  }
  std::vector<pack::HttpcRec> recs = r.FlushHttpc();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Service, HashStr("/a"));
}

// ---- Messages.

TEST(StepHandlersTest, HttpHeadersRewrite) {
  TracerConfig c;
  c.Finish();
  struct Case {
    const char* desc;
    const char* want;
  } cases[] = {
      {"HTTP_USER-AGENT=x", "user_agent=#\n"},
      {"Cookie=y", "cookie=#\n"},
      {"Authorization=z", "authorization=#\n"},
      {"", "=\n"},
      {"no separator", "=\n"},
      {" X-Custom = v=w ", "x_custom=v=w\n"},
      {"HTTP_=1", "=1\n"},
      {"HTTP=1", "http=1\n"},
      {"HTTP_X=1\nHost=h\nProxy-Authorization=p\n", "x=1\nhost=#\nproxy_authorization=#\n=\n"},
      // The prefix is taken off only in capitals, but a credential keeps
      // hidden behind any spelling of it.
      {"http_cookie=y", "http_cookie=#\n"},
      {"HTTP-AUTHORIZATION=z", "http_authorization=#\n"},
      {"Http_Set-Cookie=s", "http_set_cookie=#\n"},
      {"http_x_custom=v", "http_x_custom=v\n"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(RewriteHttpHeaders(c, k.desc), k.want) << k.desc;
  }
}

TEST(StepHandlersTest, MessageStepThroughTxPut) {
  StepRig r;
  r.Start(kTx);
  r.Put(Msg(kTx, "HTTP-HEADERS", "HTTP_USER-AGENT=x\nCookie=y\nAccept-Encoding=gzip", "12"));
  r.Put(Msg(kTx, "note", "HTTP_USER-AGENT=x", "n/a"));
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 2u);
  const auto* h = As<step::MessageStep>(steps[0]);
  EXPECT_EQ(h->Desc, "user_agent=#\ncookie=#\naccept_encoding=gzip\n");
  EXPECT_EQ(h->Value, 12);
  const auto* n = As<step::MessageStep>(steps[1]);
  EXPECT_EQ(n->Desc, "HTTP_USER-AGENT=x");  // only that title is rewritten
  EXPECT_EQ(n->Value, 0);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_MESSAGE, HashStr("HTTP-HEADERS")), 1);
}

TEST(StepHandlersTest, SecureMessagesAndGetParameters) {
  struct Case {
    const char* name;
    bool enabled;
    const char* prefix;
    const char* title;
    const char* desc;
    const char* want;  // nullptr: no step
  } cases[] = {
      {"off by default", false, "/", "POST Parameter", "a=1\n", nullptr},
      {"outside the prefix", true, "/admin", "POST Parameter", "a=1\n", nullptr},
      {"inside the prefix", true, "/a", "POST Parameter", "a=1\n", "a=1\n"},
      {"GET adds what is missing, in query order", true, "/", "GET Parameter", "z=9\n",
       "z=9\nx=1\ny=ARRAY\nb=%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRig r([&](TracerConfig& k) {
      k.ProfileHttpParameterEnabled = c.enabled;
      k.ProfileHttpParameterUrlPrefix = c.prefix;
    });
    txtest::StartOpts o;
    o.uri = "/a?x=1&y=2&z=9&y=3&b=%25";
    r.Start(kTx, o);
    r.Put(Pack<udp::UdpTxSecureMessagePack>(kTx, 1070, [&](udp::UdpTxSecureMessagePack& m) {
      m.Hash = c.title;
      m.Desc = c.desc;
    }));
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    if (c.want == nullptr) {
      EXPECT_TRUE(steps.empty());
      continue;
    }
    ASSERT_EQ(steps.size(), 1u);
    const auto* s = As<step::SecureMsgStep>(steps[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Hash, HashStr(c.title));
    EXPECT_EQ(Unhide(s->Value), c.want);
    uint8_t check = 0;
    for (char ch : std::string_view(c.want)) check ^= static_cast<uint8_t>(ch);
    EXPECT_EQ(s->Crc, check);
    for (const fake::SentText& t : r.sink.Texts()) EXPECT_NE(t.text, c.want);
  }
}

TEST(StepHandlersTest, LostConnectionStep) {
  StepRig r;
  r.Start(kTx);
  r.mgr->RemoveLostContext(kTx);
  PooledContext c = r.queue->GetNoWait();
  ASSERT_TRUE(c);
  std::vector<step::StepPtr> steps = c->Profile->GetSteps();
  ASSERT_EQ(steps.size(), 1u);
  const auto* m = As<step::MessageStep>(steps[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Hash, HashStr("Lost Connection"));
  EXPECT_EQ(c->EndCpu, -1);
}

// ---- Methods, web sockets.

TEST(StepHandlersTest, MethodNamesAndStacks) {
  struct Case {
    const char* method;
    const char* name;
  } cases[] = {{"Foo", "Foo()"}, {"", "()"}, {"Bar(int)", "Bar(int)"}, {"Baz(", "Baz(()"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    StepRig r;
    r.Start(kTx);
    r.Put(Pack<udp::UdpTxMethodPack>(kTx, 1030, [&](udp::UdpTxMethodPack& m) {
      m.Method = c.method;
      m.Elapsed = 3;
    }));
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(As<step::MethodStepX>(steps[0])->Hash, HashStr(c.name));
    EXPECT_EQ(r.sink.TextCount(pack::TEXT_METHOD, HashStr(c.name)), 1);
  }
}

TEST(StepHandlersTest, MethodWithAStackButNoIndexIsNumberedByTheCollector) {
  StepRig r([](TracerConfig& c) {
    c.AppType = 4;
    c.ProfileMethodResourceEnabled = true;
  });
  r.Start(kTx);
  r.Put(Msg(kTx, "first", ""));
  r.Put(Msg(kTx, "second", ""));
  r.Put(Pack<udp::UdpTxMethodPack>(kTx, 1030, [](udp::UdpTxMethodPack& m) {
    m.Method = "Run";
    m.Stack = "a\nb\n\nc";
    m.Cpu = 130;
    m.Mem = 1700;
  }));
  std::vector<step::StepPtr> steps = r.EndSteps(kTx);
  ASSERT_EQ(steps.size(), 3u);
  const auto* m = As<step::MethodStepX>(steps[2]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Index, 2);
  EXPECT_FALSE(m->IsTrue(step::FLAG_ALREADY_SET_INDEX));
  EXPECT_TRUE(m->IsTrue(kMethodStackFlag));
  EXPECT_TRUE(m->IsTrue(kMethodResourceFlag));
  EXPECT_EQ(m->StartCpu, 30);
  EXPECT_EQ(m->StartMem, 700);
  EXPECT_EQ(m->Stack, (std::vector<int32_t>{HashStr("a"), HashStr("b"), HashStr("c")}));
}

TEST(StepHandlersTest, WebSocketAddress) {
  struct Case {
    const char* ip;
    io::Bytes want;
  } cases[] = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"10.1.2.300", {0, 0, 0, 0}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    StepRig r;
    r.Start(kTx);
    r.Put(Pack<udp::UdpTxWebSocketPack>(kTx, 1040, [&](udp::UdpTxWebSocketPack& w) {
      w.IpAddr = c.ip;
      w.Port = 443;
      w.Elapsed = 5;
      w.Error = 8;
    }));
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    ASSERT_EQ(steps.size(), 1u);
    const auto* s = As<step::SocketStep>(steps[0]);
    EXPECT_EQ(s->IpAddr, c.want);
    EXPECT_EQ(s->Port, 443);
    EXPECT_EQ(s->Elapsed, 5);
    EXPECT_EQ(s->Error, 8);
  }
}

// ---- Stacks and parameter hiding.

TEST(StepHandlersTest, StackToArray) {
  std::string sixty;
  std::vector<int32_t> lines;
  for (int i = 1; i <= 60; ++i) {
    const std::string l = "line " + std::to_string(i);
    sixty += l + "\n";
    lines.push_back(HashStr(l));
  }
  const std::vector<int32_t> first50(lines.begin(), lines.begin() + 50);
  const std::vector<int32_t> reversed50(first50.rbegin(), first50.rend());
  struct Case {
    const char* name;
    int16_t app;
    int32_t depth;
    std::vector<int32_t> want;
  } cases[] = {
      {".NET, default depth", 7, 50, reversed50},
      {"PHP, default depth", 4, 50, first50},
      {"depth 2", 7, 2, {lines[1], lines[0]}},
      {"negative depth", 4, -3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracerConfig conf;
    conf.AppType = c.app;
    conf.TraceErrorCallstackDepth = c.depth;
    fake::RecordingSink sink;
    EXPECT_EQ(stackToArray(conf, sink, sixty), c.want);
    EXPECT_EQ(sink.TextCount(pack::TEXT_STACK_ELEMENTS), static_cast<int>(c.want.size()));
  }
}

TEST(StepHandlersTest, ToParamBytes) {
  for (const char* key : {"KQZMRB", ""}) {
    SCOPED_TRACE(key);
    const ParamKey k = ParamKey::Of(key);
    uint8_t check = 0;
    EXPECT_EQ(toParamBytes(k, "1,'x'", check), (io::Bytes{0x7a, 0x7d, 0x7d, 0x35, 0x75}));
    EXPECT_EQ(check, 0x65);
    uint8_t none = 0x11;
    EXPECT_TRUE(toParamBytes(k, "", none).empty());
    EXPECT_EQ(none, 0x11);
  }
}

TEST(StepHandlersTest, SqlParametersHiddenOnlyWhenCaptureIsOn) {
  struct Case {
    const char* name;
    std::function<void(TracerConfig&)> edit;
    io::Bytes p1, p2;
    uint8_t pcrc;
    bool warned;
  } cases[] = {
      {"off", {}, {}, {}, 0, false},
      {"on",
       [](TracerConfig& c) { c.ProfileSqlParamEnabled = true; },
       {0x7e},
       {0x2a, 0x33, 0x39},
       0x55,
       true},
      {"on through normalisation off",
       [](TracerConfig& c) { c.TraceSqlNormalizeEnabled = false; },
       {0x7e},
       {0x2a, 0x33, 0x39},
       0x55,
       true},
  };
  logutil::SetLogInterval(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StdoutCapture out;
    StepRig r(c.edit);
    r.Start(kTx);
    r.Put(Pack<udp::UdpTxSqlParamPack>(kTx, 1100, [](udp::UdpTxSqlParamPack& s) {
      s.Dbc = "db://main";
      s.Sql = "select 5";
      s.Param = "abc";
      s.Fetch = -1;
    }));
    r.Put(Pack<udp::UdpTxSqlParamPack>(kTx, 1100, [](udp::UdpTxSqlParamPack& s) {
      s.Dbc = "db://main";
      s.Sql = "select 6";
      s.Fetch = -1;
    }));
    std::vector<step::StepPtr> steps = r.EndSteps(kTx);
    ASSERT_EQ(steps.size(), 2u);
    const auto* s = As<step::SqlStepX>(steps[0]);
    EXPECT_EQ(s->P1, c.p1);
    EXPECT_EQ(s->P2, c.p2);
    EXPECT_EQ(s->Pcrc, c.pcrc);
    EXPECT_TRUE(As<step::SqlStepX>(steps[1])->P2.empty());
    // The statement as received is announced (kind 2) beside its shape.
    EXPECT_GE(r.sink.TextCount(pack::TEXT_SQL, HashStr("select 5")), 1);
    const std::string log = out.Text();
    EXPECT_EQ(log.find("KX556") != std::string::npos, c.warned) << log;
    EXPECT_EQ(log.find("abc"), std::string::npos);
    size_t warnings = 0;
    for (size_t at = log.find("KX556"); at != std::string::npos; at = log.find("KX556", at + 1)) {
      ++warnings;
    }
    EXPECT_LE(warnings, 1u);
  }
}

}  // namespace
}  // namespace vondle::trace
