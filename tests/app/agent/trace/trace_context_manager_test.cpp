/*
 * Drives the transaction manager with start, end, whole and step packs and checks the contexts,
 * queued profiles, meter counts, announced texts and log lines that result. A start takes a
 * context from the pool and opens it under its transaction id, an end closes it and hands it to
 * the profile queue, and a whole pack does both at once. A context goes back to the pool when its
 * last handle is dropped, so the pool's idle count shows whether a path has let go of it. Time
 * comes from a clock the tests advance by hand, and log checks start capturing before the pack
 * they watch.
 */
#include "app/agent/trace/trace_context_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/alert/hitmap_alert.h"
#include "app/agent/appctx/collector.h"
#include "app/agent/counter/meter/meter_conn_pool.h"
#include "app/agent/counter/meter/meter_service.h"
#include "app/agent/counter/meter/meter_status.h"
#include "app/agent/counter/meter/meter_users.h"
#include "app/agent/stat/tables.h"
#include "app/agent/trace/profile_queue.h"
#include "app/agent/trace/url_pattern_detector.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/tx_test_util.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using hash::HashStr;

using namespace txtest;  // NOLINT

// ---- Parsers.

TEST(TraceContextManagerTest, ClientAddress) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"10.0.0.1, 10.0.0.2", 0x0A000001u},
      {"1.2.3.4", 0x01020304u},
      {"200.1.1.1", 0xC8010101u},
      {"::1", 0},
      {"1.2.3.256", 0},
      {"1.2.3.-1", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.x.4", 0x01020004u},  // a part that is not a number counts 0
      // A number too long for any integer is still out of range, not "not a
      // number": the address is not one.
      {"1.2.3.99999999999999999999", 0},
      {"1.2.3.-99999999999999999999", 0},
      {"99999999999999999999.2.3.4", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(ParseRemoteIp(c.text)), c.want) << c.text;
  }
}

TEST(TraceContextManagerTest, ClientIdFromAddressOrClientText) {
  struct Case {
    const char* ip;
    const char* client;
    int64_t want;
  } cases[] = {
      {"1.2.3.4", "", 0x01020304},
      {"200.1.1.1", "", static_cast<int32_t>(0xC8010101u)},  // sign-extended
      {"::1", "", 0},
      {"1.2.3.4", "user-7", HashStr("user-7")},
  };
  int64_t txid = 1;
  for (const Case& c : cases) {
    Rig r;
    StartOpts o;
    o.ip = c.ip;
    o.client = c.client;
    r.mgr->TxPut(StartPack(txid, o));
    r.Open(txid, [&](const TraceContext& ctx) { EXPECT_EQ(ctx.WClientId, c.want) << c.ip; });
    // An id of 0 means no known client, so "::1" adds nobody to the user meter.
    EXPECT_EQ(r.users.Size(), c.want != 0 ? 1 : 0) << c.ip;
    ++txid;
  }
  // Without user tracing the client id stays 0.
  Rig off([](TracerConfig& c) { c.TraceUserEnabled = false; });
  off.mgr->TxPut(StartPack(9));
  off.Open(9, [](const TraceContext& ctx) { EXPECT_EQ(ctx.WClientId, 0); });
}

TEST(TraceContextManagerTest, CallerKeys) {
  // A key is up to three comma-separated parts, and a missing part counts 0. An "x" leads a
  // positive base-32 number and a "z" a negative one: "xa" is 10 and "z5" is -5. "x100000001" is
  // 2^40 + 1, whose low 32 bits are 1.
  struct Case {
    const char* text;
    int64_t pcode;
    int32_t okind;
    int32_t oid;
  } cases[] = {
      {"", 0, 0, 0},
      {"xa", 10, 0, 0},
      {"xa,0", 10, 0, 0},
      {"xa,0,z5", 10, 0, -5},
      {" xa , x1 ,z5 ", 10, 1, -5},
      // Beyond 32 bits the object parts keep their low 32 bits.
      {"1,x100000001,x100000002", 1, 1, 2},
  };
  for (const Case& c : cases) {
    const CallerKey k = ParseCallerKey(c.text);
    EXPECT_EQ(k.Pcode, c.pcode) << c.text;
    EXPECT_EQ(k.Okind, c.okind) << c.text;
    EXPECT_EQ(k.Oid, c.oid) << c.text;
  }
}

TEST(TraceContextManagerTest, EndTakesTheCallerKeyOverThePackCaller) {
  // The empty key matters most here: the caller code becomes 0 although the pack itself says 99,
  // so the pack's own value is not a fallback.
  for (const char* key : {"", "xa,0,z5"}) {
    Rig r;
    r.mgr->TxPut(StartPack(1));
    r.mgr->TxPut(EndPack(1, 1250, [&](udp::UdpTxEndPack& e) {
      e.McallerPcode = 99;
      e.McallerPoidKey = key;
    }));
    PooledContext c = r.queue->GetNoWait();
    ASSERT_TRUE(c);
    // The expected parts come from the parser itself, so this test is about precedence; the
    // parsing has its own cases above.
    const CallerKey want = ParseCallerKey(key);
    EXPECT_EQ(c->McallerPcode, want.Pcode) << key;
    EXPECT_EQ(c->McallerOkind, want.Okind) << key;
    EXPECT_EQ(c->McallerOid, want.Oid) << key;
  }
}

TEST(TraceContextManagerTest, UpdatePoidWritesTheIdentityInBase32) {
  Rig r;
  AgentIdentity id;
  id.PCODE = 10;
  id.OKIND = 0;
  id.OID = -5;
  r.id.SetIdentity(id);
  // The identity has to be set first, because this call writes the current one into the transfer
  // text.
  r.mgr->UpdatePOID();
  EXPECT_EQ(r.mgr->GetTransferPoid(), "xa,0,z5");
  // Reading the text back with the caller-key parser proves that both sides agree on the format,
  // the negative object id included.
  const CallerKey back = ParseCallerKey(r.mgr->GetTransferPoid());
  EXPECT_EQ(back.Pcode, 10);
  EXPECT_EQ(back.Okind, 0);
  EXPECT_EQ(back.Oid, -5);
}

// ---- Naming.

TEST(TraceContextManagerTest, HostAndQueryRules) {
  // With the host rule the name starts with "/" and the host. A start keeps a port other than 80
  // and 443, a whole pack drops it. With the query rule and both lists empty the query stays as it
  // is. Once URLs are listed, other paths lose their query, and a listed path keeps just the
  // listed keys, in the order of the key list, or its whole query if no keys are given. "/A "
  // matching "/a" shows that list entries are trimmed and compared without case.
  struct Case {
    const char* name;
    bool host_rule;
    bool query_rule;
    const char* urls;
    const char* keys;
    const char* host;
    const char* uri;
    bool whole;
    const char* want;
  } cases[] = {
      {"start with port", true, false, "", "", "h:8080", "/a", false, "/h:8080/a"},
      {"whole host alone", true, false, "", "", "h:8080", "/a", true, "/h/a"},
      {"port 80 left out", true, false, "", "", "h:80", "/a", false, "/h/a"},
      {"port 443 left out", true, false, "", "", "h:443", "/a", false, "/h/a"},
      {"host rule off", false, false, "", "", "h:8080", "/a", false, "/a"},
      {"both lists empty", false, true, "", "", "h", "/a?b=2&a=1", false, "/a?b=2&a=1"},
      {"keys a,c", false, true, "/a", "a,c", "h", "/a?a=1&b=2&c=3", false, "/a?a=1&c=3"},
      {"keys c,a", false, true, "/a", "c,a", "h", "/a?a=1&b=2&c=3", false, "/a?c=3&a=1"},
      {"only a", false, true, "/a", "a,c", "h", "/a?a=1", false, "/a?a=1"},
      {"two values", false, true, "/A ", "a", "h", "/a?a=1&a=2", false, "/a?a=ARRAY"},
      {"url not listed", false, true, "/b", "a", "h", "/a?a=1", false, "/a"},
      {"listed, no keys", false, true, "/a", "", "h", "/a?x=1", false, "/a?x=1"},
      {"both rules", true, true, "", "", "h:8080", "/a?q=1", false, "/h:8080/a?q=1"},
  };
  for (const Case& c : cases) {
    Rig r([&](TracerConfig& t) {
      t.ProfileHttpHostEnabled = c.host_rule;
      t.QueryStringEnabled = c.query_rule;
      t.SetQueryStringUrls(c.urls);
      t.SetQueryStringKeys(c.keys);
    });
    StartOpts o;
    o.host = c.host;
    o.uri = c.uri;
    std::string name;
    int32_t hash = 0;
    // A whole pack is finished within TxPut and is never found open, so its context is read from
    // the queue; a started one is looked at in place.
    if (c.whole) {
      r.mgr->TxPut(WholePack(1, o));
      PooledContext ctx = r.queue->GetNoWait();
      ASSERT_TRUE(ctx) << c.name;
      name = ctx->ServiceName;
      hash = ctx->ServiceHash;
    } else {
      r.mgr->TxPut(StartPack(1, o));
      r.Open(1, [&](const TraceContext& ctx) {
        name = ctx.ServiceName;
        hash = ctx.ServiceHash;
      });
    }
    EXPECT_EQ(name, c.want) << c.name;
    EXPECT_EQ(hash, HashStr(c.want)) << c.name;
    // The name is announced once, under the same hash the context carries, so that the hash can be
    // resolved to its text.
    EXPECT_EQ(r.sink.TextCount(pack::TEXT_SERVICE, HashStr(c.want)), 1) << c.name;
  }
}

// The method is compared without case and surrounding blanks. The start still counts as an arrival
// and announces its service name, but no context stays open.
TEST(TraceContextManagerTest, IgnoredMethodInAnyCase) {
  for (const char* method : {"OPTIONS", "options", "Head", " trace "}) {
    Rig r;
    testsupport::StdoutCapture log;
    logutil::SetLogInterval(0);
    StartOpts o;
    o.method = method;
    r.mgr->TxPut(StartPack(7, o));
    EXPECT_EQ(r.mgr->OpenCount(), 0) << method;
    EXPECT_EQ(r.service.GetArrival(), 1) << method;
    EXPECT_EQ(r.sink.TextCount(pack::TEXT_SERVICE, HashStr("/a")), 1) << method;
    EXPECT_EQ(r.pool.IdleCount(), 1u) << method;  // the context went back
    // Its packs are not to be parked: their statistics go at once.
    EXPECT_TRUE(r.mgr->ContainsTxid(7)) << method;
    r.mgr->TxPut(SqlPack(7));
    // The step reaches the handler during TxPut instead of waiting for a start, which will not
    // come for this id.
    ASSERT_EQ(r.steps.calls.size(), 1u) << method;
    EXPECT_EQ(r.steps.calls[0].type, udp::TX_SQL);
    EXPECT_FALSE(r.steps.calls[0].open) << "counted under service 0";
    // Its end is dropped silently and forgets the id.
    r.mgr->TxPut(EndPack(7));
    EXPECT_FALSE(r.mgr->ContainsTxid(7)) << method;
    EXPECT_EQ(r.queue->Size(), 0) << method;
    // KX560 marks the line for an end whose transaction is not found, so its absence shows that
    // the id was still remembered when the end arrived.
    EXPECT_EQ(log.Text().find("KX560"), std::string::npos) << log.Text();
  }
}

// Unlike an ignored method, a dropped daemon or CLI start leaves no arrival and no text behind.
// The two ids are remembered all the same, which is why ContainsTxid() holds while nothing is
// open.
TEST(TraceContextManagerTest, DroppedStartsDaemonAndCli) {
  Rig r([](TracerConfig& c) {
    c.TraceDaemonEnabled = true;
    c.SetTraceDaemonUrls("/health");
    c.TraceCLIEnabled = false;
  });
  StartOpts daemon;
  daemon.uri = "/health";
  StartOpts cli;
  cli.host = "CLI";
  r.mgr->TxPut(StartPack(1, daemon));
  r.mgr->TxPut(StartPack(2, cli));
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.service.GetArrival(), 0);  // nothing counted
  EXPECT_EQ(r.sink.Texts().size(), 0u);
  EXPECT_TRUE(r.mgr->ContainsTxid(1));
  EXPECT_TRUE(r.mgr->ContainsTxid(2));
  // An end from "CLI" for an id never seen logs nothing either.
  testsupport::StdoutCapture log;
  logutil::SetLogInterval(0);
  r.mgr->TxPut(EndPack(3, 1250, [](udp::UdpTxEndPack& e) { e.Host = "CLI"; }));
  EXPECT_EQ(log.Text().find("KX560"), std::string::npos);
}

TEST(TraceContextManagerTest, DroppedIdsAreBounded) {
  Rig r([](TracerConfig& c) { c.TraceCLIEnabled = false; });
  StartOpts cli;
  cli.host = "CLI";
  // One more than the bound, so exactly one id, the first, has to fall out.
  const int64_t n = TraceContextManager::kDroppedMax + 1;
  for (int64_t i = 1; i <= n; ++i) r.mgr->TxPut(StartPack(i, cli));
  EXPECT_FALSE(r.mgr->ContainsTxid(1)) << "the oldest goes first";
  EXPECT_TRUE(r.mgr->ContainsTxid(2));
  EXPECT_TRUE(r.mgr->ContainsTxid(n));
}

TEST(TraceContextManagerTest, OriginUrl) {
  // When the pattern "/a/{id}" replaces a path, the name no longer shows what was requested, so
  // the real path is kept as the origin URL. "/b" matches no pattern and leaves it empty, whatever
  // the switches say.
  struct Case {
    const char* name;
    bool with_query;
    bool step;
    const char* uri;
    const char* want;
  } cases[] = {
      {"normalised", false, false, "/a/1?x=1", "/a/1"},
      {"with its query", true, false, "/a/1?x=1", "/a/1?x=1"},
      {"no query to add", true, false, "/a/1", "/a/1"},
      {"unchanged path", true, true, "/b?x=1", ""},
      {"with the step", false, true, "/a/1", "/a/1"},
  };
  for (const Case& c : cases) {
    Rig r([&](TracerConfig& t) {
      t.TraceNormalizeUrls = "/a/{id}";
      t.OriginUrlQuerystringEnabled = c.with_query;
      t.StepOriginUrlEnabled = c.step;
    });
    StartOpts o;
    o.uri = c.uri;
    r.mgr->TxPut(StartPack(1, o));
    r.mgr->TxPut(EndPack(1));
    PooledContext ctx = r.queue->GetNoWait();
    ASSERT_TRUE(ctx) << c.name;
    EXPECT_EQ(ctx->OriginURL, c.want) << c.name;
    std::vector<step::StepPtr> steps = ctx->Profile->GetSteps();
    // The step needs both the switch and a changed path: "/b?x=1" has the switch on and still adds
    // none.
    const bool want_step = c.step && std::string(c.want) != "";
    ASSERT_EQ(steps.size(), want_step ? 1u : 0u) << c.name;
    if (want_step) {
      auto* m = dynamic_cast<step::MessageStep*>(steps[0].get());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Hash, HashStr("OriginURL"));
      EXPECT_EQ(m->Desc, c.want);
      EXPECT_EQ(m->Value, 0);
      EXPECT_EQ(r.sink.TextCount(pack::TEXT_MESSAGE, HashStr("OriginURL")), 1);
    }
  }
  // A whole pack adds the step without the switch.
  Rig w([](TracerConfig& t) { t.TraceNormalizeUrls = "/a/{id}"; });
  StartOpts o;
  o.uri = "/a/2";
  w.mgr->TxPut(WholePack(1, o));
  PooledContext ctx = w.queue->GetNoWait();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ServiceName, "/a/{id}");
  EXPECT_EQ(ctx->OriginURL, "/a/2");
  EXPECT_EQ(ctx->Profile->GetSteps().size(), 1u);
}

// The profiler's clock is used only for the difference: 1250 - 1000 gives 250 ms elapsed. The end
// time is the agent's corrected now, and the start time is reckoned back from it, so a profiler
// with a wrong clock cannot shift the transaction.
TEST(TraceContextManagerTest, EndTimesFollowTheAgentClock) {
  Rig r;
  r.clock.SetDelta(7);  // server-time correction
  StartOpts o;
  o.time = 1000;  // the profiler's clock, far from the agent's
  r.mgr->TxPut(StartPack(1, o));
  r.mgr->TxPut(EndPack(1, 1250));
  PooledContext c = r.queue->GetNoWait();
  ASSERT_TRUE(c);
  const int64_t now = r.clock.Now();
  EXPECT_EQ(c->Elapsed, 250);
  EXPECT_EQ(c->EndTime, now);
  EXPECT_EQ(c->StartTime, now - 250);
  EXPECT_EQ(c->EndCpu, 150);
  EXPECT_EQ(c->StartCpu, 100);
  EXPECT_EQ(r.service.GetBucket().Count, 1);
  EXPECT_EQ(r.service.GetBucket().Timesum, 250);
}

TEST(TraceContextManagerTest, ExtraFieldsByApplicationType) {
  // The keys are compared in order. "x-parent-id" appears only when the caller's transaction id is
  // 0, "is-llm" needs both application type 3 and the flag, and type 4 adds seven usage fields.
  // The case with type 7 and the flag set shows that the flag alone is not enough.
  struct Case {
    int16_t app_type;
    int32_t is_llm;
    int64_t caller_txid;
    std::vector<std::string> want;
  } cases[] = {
      {7, 0, 0, {"x-trace-id", "x-parent-id"}},
      {7, 0, 5, {"x-trace-id"}},
      {7, 1, 5, {"x-trace-id"}},
      {3, 1, 5, {"x-trace-id", "is-llm"}},
      {2, 0, 5, {"x-trace-id"}},
      {4,
       0,
       5,
       {"x-trace-id", "peak-memory", "elapsed-utime", "elapsed-stime", "external-func-count",
        "prof-external-func-count", "internal-func-count", "prof-internal-func-count"}},
  };
  for (const Case& c : cases) {
    Rig r([&](TracerConfig& t) { t.AppType = c.app_type; });
    r.mgr->TxPut(StartPack(1));
    r.mgr->TxPut(EndPack(1, 1250, [&](udp::UdpTxEndPack& e) {
      e.XTraceId = "";
      e.McallerTxid = c.caller_txid;
      e.McallerStepId = 77;
      e.IsLlm = c.is_llm;
      e.PeakMem = 4096;
      e.ElapsedUserCPUTime = 3;
      e.IFuncCount = 9;
    }));
    PooledContext ctx = r.queue->GetNoWait();
    ASSERT_TRUE(ctx);
    // Guards the reads below, which would otherwise go through a null pointer.
    ASSERT_NE(ctx->Fields, nullptr);
    EXPECT_EQ(ctx->Fields->KeyArray(), c.want) << "app type " << c.app_type;
    // x-trace-id is there even when empty.
    EXPECT_EQ(ctx->Fields->GetString("x-trace-id"), "");
    if (c.caller_txid == 0) {
      // The parent id is the caller's step id from the end pack.
      EXPECT_EQ(ctx->Fields->GetLong("x-parent-id"), 77);
    }
    if (c.app_type == 4) {
      EXPECT_EQ(ctx->Fields->GetLong("peak-memory"), 4096);
      // The value type is checked as well as the number, because reading it with GetInt() alone
      // would not show how it is stored.
      EXPECT_EQ(ctx->Fields->Get("elapsed-utime")->GetValueType(), value::VALUE_DECIMAL_INT);
      EXPECT_EQ(ctx->Fields->GetInt("elapsed-utime"), 3);
      EXPECT_EQ(ctx->Fields->GetInt("internal-func-count"), 9);
    }
    if (c.app_type == 3) {
      // The flag is kept as text, not as a number.
      EXPECT_EQ(ctx->Fields->GetString("is-llm"), "1");
    }
  }
}

TEST(TraceContextManagerTest, WholePackWithStatus404FeedsTheStatusMeterAndTable) {
  Rig r;
  StartOpts o;
  o.uri = "/s";
  r.mgr->TxPut(WholePack(1, o, [](udp::UdpTxStartEndPack& w) {
    w.Status = 404;
    w.Elapsed = 40;
  }));
  const meter::StatusBuckets b = r.status.GetBucketReset();
  // Status 404 falls into the 400 class of the meter, while the table below keeps the exact code
  // together with the service hash.
  EXPECT_EQ(b.Bucket400.Count, 1);
  EXPECT_EQ(b.Bucket400.Time, 40);
  EXPECT_EQ(b.Bucket200.Count, 0);
  pack::TimeCount seen;
  // The callback copies the entry out so that it can be checked after the call.
  r.tables.Status.GetService(404, HashStr("/s"), [&](pack::TimeCount& t) { seen = t; });
  EXPECT_EQ(seen.Count, 1);
  EXPECT_EQ(seen.Time, 40);
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.queue->Size(), 1);

  // Switched off, neither is fed.
  Rig off([](TracerConfig& c) {
    c.TxStatusMeterEnabled = false;
    c.StatTxStatusEnabled = false;
  });
  // The same status again, so only the two switches can explain the missing counts.
  off.mgr->TxPut(WholePack(1, o, [](udp::UdpTxStartEndPack& w) { w.Status = 404; }));
  EXPECT_EQ(off.status.GetBucketReset().Bucket400.Count, 0);
  EXPECT_EQ(off.tables.Status.Size(), 0);
}

TEST(TraceContextManagerTest, WholePackWithNegativeElapsedCountsZeroTime) {
  // A profiler whose clock stepped back reports a negative time: it counts
  // as 0, as in the service meter and the transaction table, instead of
  // lowering the sums.
  Rig r;
  StartOpts o;
  o.uri = "/s";
  r.mgr->TxPut(WholePack(1, o, [](udp::UdpTxStartEndPack& w) {
    w.Status = 404;
    w.Elapsed = -40;
  }));
  const meter::StatusBuckets b = r.status.GetBucketReset();
  EXPECT_EQ(b.Bucket400.Count, 1);
  EXPECT_EQ(b.Bucket400.Time, 0);
  pack::TimeCount seen;
  r.tables.Status.GetService(404, HashStr("/s"), [&](pack::TimeCount& t) { seen = t; });
  // The request still counts as one; only its time is held at 0.
  EXPECT_EQ(seen.Count, 1);
  EXPECT_EQ(seen.Time, 0);
}

TEST(TraceContextManagerTest, StaticWholePackCountsOnlyItsArrival) {
  Rig r;
  // The flag arrives as the text "true". The context taken for the pack has to return to the pool
  // although it is never queued.
  r.mgr->TxPut(
      WholePack(1, StartOpts{}, [](udp::UdpTxStartEndPack& w) { w.IsStaticContents = "true"; }));
  EXPECT_EQ(r.service.GetArrival(), 1);
  EXPECT_EQ(r.service.GetBucket().Count, 0);
  EXPECT_EQ(r.queue->Size(), 0);
  EXPECT_EQ(r.pool.IdleCount(), 1u);
}

// In contrast to an ignored method, this start does open a context. It is left out only at the
// end, which must still close it and give it back.
TEST(TraceContextManagerTest, IgnoredServiceIsMeasuredNowhereAtItsEnd) {
  Rig r([](TracerConfig& c) { c.TraceIgnoreUrlPrefix = "/static"; });
  StartOpts o;
  o.uri = "/static/x.css";
  r.mgr->TxPut(StartPack(1, o));
  EXPECT_EQ(r.mgr->OpenCount(), 1);
  r.mgr->TxPut(EndPack(1));
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.service.GetBucket().Count, 0);
  EXPECT_EQ(r.queue->Size(), 0);
  EXPECT_EQ(r.pool.IdleCount(), 1u);
}

// ---- Table bound and pool.

TEST(TraceContextManagerTest, EvictionAtTheBound) {
  // With room for three, the fourth start pushes out id 1, the oldest.
  Rig r([](TracerConfig& c) { c.TxMaxCount = 3; });
  for (int64_t id = 1; id <= 4; ++id) r.mgr->TxPut(StartPack(id));
  EXPECT_EQ(r.OpenIds(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(r.pool.IdleCount(), 1u) << "the evicted context went back";
  EXPECT_EQ(r.service.GetBucket().Count, 0) << "and was not ended";
  testsupport::StdoutCapture log;
  logutil::SetLogInterval(0);
  // The end of the evicted id now counts as unknown. The line's content is the host followed by
  // the path, and the elapsed value is the 12 the pack reports.
  r.mgr->TxPut(EndPack(1, 1250, [](udp::UdpTxEndPack& e) {
    e.Host = "h";
    e.Uri = "/a";
    e.Elapsed = 12;
  }));
  EXPECT_NE(log.Text().find("KX560"), std::string::npos);
  EXPECT_NE(log.Text().find("endTx not found Txid=1,content=h/a,elapsed=12"), std::string::npos)
      << log.Text();
}

TEST(TraceContextManagerTest, UnknownEndLogsNoQueryText) {
  // A query may carry tokens or passwords: the log line keeps the path only.
  Rig r;
  testsupport::StdoutCapture log;
  logutil::SetLogInterval(0);
  r.mgr->TxPut(EndPack(7, 1250, [](udp::UdpTxEndPack& e) {
    e.Host = "h";
    e.Uri = "/reset?token=S3cret&x=1";
    e.Elapsed = 3;
  }));
  EXPECT_NE(log.Text().find("endTx not found Txid=7,content=h/reset,elapsed=3"), std::string::npos)
      << log.Text();
  // The search covers all captured output, not just the line matched above.
  EXPECT_EQ(log.Text().find("S3cret"), std::string::npos) << log.Text();
}

TEST(TraceContextManagerTest, RepeatedStartKeepsOneEntryWithTheLaterContext) {
  Rig r;
  r.mgr->TxPut(StartPack(1));
  StartOpts later;
  later.uri = "/later";
  r.mgr->TxPut(StartPack(2));
  r.mgr->TxPut(StartPack(1, later));
  // Id 1 is started again after id 2; had it been removed and added anew, the order would be 2, 1.
  EXPECT_EQ(r.OpenIds(), (std::vector<int64_t>{1, 2})) << "it keeps its place";
  r.Open(1, [](const TraceContext& c) { EXPECT_EQ(c.ServiceName, "/later"); });
  EXPECT_EQ(r.pool.IdleCount(), 1u) << "the earlier context is back in the pool";
}

// Follows one context through queue, pool and reuse. The clear happens as the handle is dropped,
// and that is also when the collector for the current profile mode is chosen, not when the mode
// changes.
TEST(TraceContextManagerTest, PooledContextIsFullyClearedWithTheModeAtItsClear) {
  Rig r([](TracerConfig& c) { c.AppContextEnabled = true; });
  r.mgr->TxPut(StartPack(1));
  r.mgr->TxPut(EndPack(1, 1250, [](udp::UdpTxEndPack& e) { e.XTraceId = "t"; }));
  PooledContext c = r.queue->GetNoWait();
  ASSERT_TRUE(c);
  // Kept to prove that the pool hands out this very object again; a freshly made one would pass
  // the checks for empty fields without any clear.
  TraceContext* const raw = c.get();
  // Fields of different kinds are dirtied by hand, so that each check after the reuse has
  // something that must have been undone.
  c->OriginURL = "/o";
  c->AppCtx = "ctx";
  c->SqlCount = 3;
  c->Error = 9;
  c->Thr = stat::ErrorThrowable{};
  c->Profile->Add(std::make_unique<step::MessageStep>());
  ASSERT_NE(c->Fields, nullptr);
  // The mode changes while the transaction is on its way: it keeps its
  // collector until it is cleared.
  r.conf.Update([](TracerConfig& t) { t.CircularProfileEnabled = true; });
  EXPECT_EQ(c->ProfileMode(), COLLECTING_MODE_NORMAL);
  EXPECT_NE(dynamic_cast<ProfileNormalCollector*>(c->Profile.get()), nullptr);
  // Dropping the last handle is what clears the context and returns it.
  c.reset();
  ASSERT_EQ(r.pool.IdleCount(), 1u);
  PooledContext again = r.pool.PoolTraceContext();
  ASSERT_EQ(again.get(), raw);
  EXPECT_EQ(again->OriginURL, "");
  EXPECT_EQ(again->AppCtx, "");
  EXPECT_EQ(again->ServiceName, "");
  EXPECT_EQ(again->SqlCount, 0);
  EXPECT_EQ(again->Error, 0);
  EXPECT_EQ(again->Txid, 0);
  EXPECT_EQ(again->EndTime, 0);
  EXPECT_FALSE(again->Thr.has_value());
  EXPECT_EQ(again->ServiceURL, nullptr);
  EXPECT_TRUE(again->Fields == nullptr || again->Fields->Size() == 0);
  EXPECT_FALSE(again->Profile->HasStep());
  EXPECT_EQ(again->ProfileMode(), COLLECTING_MODE_CIRCULAR);
  EXPECT_EQ(r.pool.MadeCount(), 1);
}

// A reader may keep a context past its end. As long as someone shares it, the pool must not clear
// or reuse it, or the reader would see the fields of another transaction.
TEST(TraceContextManagerTest, HeldContextIsNeverReused) {
  Rig r;
  r.mgr->TxPut(StartPack(1));
  std::shared_ptr<TraceContext> held = r.mgr->GetContext(1);
  ASSERT_NE(held, nullptr);
  r.mgr->TxPut(EndPack(1));
  // Drops the queue's own handle, leaving the test's as the last one.
  r.queue->Clear();
  // The context is not idle although the manager and the queue are done with it.
  EXPECT_EQ(r.pool.IdleCount(), 0u);
  EXPECT_EQ(held->Txid, 1) << "still readable, not cleared";
  EXPECT_EQ(held->Elapsed, 250);
}

TEST(TraceContextManagerTest, OtherPackTypesChangeNothing) {
  Rig r;
  r.mgr->TxPut(StartPack(1));
  for (uint8_t t : {udp::TX_HTTPC_START, udp::TX_PARAM, udp::CONFIG_INFO}) {
    udp::UdpPackPtr p = udp::CreatePack(t, udp::UDP_PACK_VERSION);
    ASSERT_TRUE(p) << int(t);
    r.mgr->TxPut(p);
  }
  // An empty handle is accepted and ignored like the other types.
  r.mgr->TxPut(udp::UdpPackPtr());
  EXPECT_TRUE(r.steps.calls.empty());
  EXPECT_EQ(r.OpenIds(), (std::vector<int64_t>{1}));
  EXPECT_EQ(r.queue->Size(), 0);
}

TEST(TraceContextManagerTest, StepPacksReachTheHandlerWithTheirContext) {
  Rig r;
  r.mgr->TxPut(StartPack(1));
  r.mgr->TxPut(SqlPack(1));
  // No transaction 2 is open, yet the pack is still handed over, marked as having no context.
  r.mgr->TxPut(SqlPack(2));
  ASSERT_EQ(r.steps.calls.size(), 2u);
  EXPECT_TRUE(r.steps.calls[0].open);
  EXPECT_FALSE(r.steps.calls[1].open);
  r.mgr->SetStepHandler(nullptr);
  r.mgr->TxPut(SqlPack(1));
  EXPECT_EQ(r.steps.calls.size(), 2u) << "without handlers step packs are ignored";
}

// An error in the sink passes through TxPut to the caller. On the way out the context and the lock
// must both be released, or the pool would lose an object and the next pack would block.
TEST(TraceContextManagerTest, FaultInAHandlerReturnsTheContextAndTheLock) {
  Rig r;
  // Only the first call fails, so the announcements for transaction 2 go through.
  r.sink.FailCall(1);  // the first announcement of the start raises
  EXPECT_THROW(r.mgr->TxPut(StartPack(1)), fake::SinkFailure);
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.pool.IdleCount(), 1u) << "the context taken for the pack went back";
  // The lock was let go: the next packs go through.
  r.mgr->TxPut(StartPack(2));
  r.mgr->TxPut(EndPack(2));
  EXPECT_EQ(r.queue->Size(), 1);
}

// ---- Profile queue.

TEST(TraceContextManagerTest, FullProfileQueueDropsTheOldestAndReleasesIt) {
  // Three transactions end while the queue holds two, so id 1 makes room for id 3.
  Rig r([](TracerConfig& c) {
    c.QueueProfileSize = 2;
    c.QueueLogEnabled = true;
  });
  testsupport::StdoutCapture log;
  logutil::SetLogInterval(0);
  for (int64_t id = 1; id <= 3; ++id) {
    r.mgr->TxPut(StartPack(id));
    r.mgr->TxPut(EndPack(id));
  }
  EXPECT_EQ(r.queue->Size(), 2);
  EXPECT_EQ(r.queue->Dropped(), 1);
  EXPECT_EQ(r.pool.IdleCount(), 1u);
  EXPECT_NE(log.Text().find("Profile Queue overflowed"), std::string::npos) << log.Text();
  // The oldest one left comes out first. The handle is a temporary that gives the context back at
  // the end of this statement, which is why the idle count is read earlier.
  EXPECT_EQ(r.queue->GetNoWait()->Txid, 2);
  EXPECT_EQ(r.service.GetBucket().Count, 3) << "dropped ones are measured";
}

// Without a queue there is nowhere to put an ended context. It goes straight back to the pool, but
// the service meter has counted it by then.
TEST(TraceContextManagerTest, BeforeTheProfileSenderTheContextIsReleased) {
  Rig r({}, /*with_queue=*/false);
  r.mgr->TxPut(StartPack(1));
  r.mgr->TxPut(EndPack(1));
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.pool.IdleCount(), 1u);
  EXPECT_EQ(r.service.GetBucket().Count, 1);
}

TEST(TraceContextManagerTest, ClearReleasesEveryOpenContext) {
  Rig r;
  for (int64_t id = 1; id <= 3; ++id) r.mgr->TxPut(StartPack(id));
  // Open transactions are let go without an end.
  r.mgr->Clear();
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.pool.IdleCount(), 3u);
}

// ---- Lost transactions.

TEST(TraceContextManagerTest, RemoveLostContext) {
  Rig r;
  r.mgr->TxPut(StartPack(1));
  // Read before the call as a baseline, because the pack pools are shared and other tests may have
  // left packs in them.
  const size_t idle_ends = udp::PoolIdleCount(udp::TX_END);
  const size_t idle_msgs = udp::PoolIdleCount(udp::TX_MSG);
  r.mgr->RemoveLostContext(1);
  ASSERT_EQ(r.steps.calls.size(), 1u);
  EXPECT_EQ(r.steps.calls[0].type, udp::TX_MSG);
  // The message is handled while the context is still open, so it can become a step of the lost
  // transaction before the end closes it.
  EXPECT_TRUE(r.steps.calls[0].open);
  EXPECT_EQ(r.steps.calls[0].msgHash, "Lost Connection");
  PooledContext c = r.queue->GetNoWait();
  ASSERT_TRUE(c);
  // No profiler reported an end, so the end values for CPU and memory are -1, which cannot be
  // mistaken for a measured 0.
  EXPECT_EQ(c->EndCpu, -1);
  EXPECT_EQ(c->EndMalloc, -1);
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  // The packs were made for the call and never entered the pools.
  EXPECT_EQ(udp::PoolIdleCount(udp::TX_END), idle_ends);
  EXPECT_EQ(udp::PoolIdleCount(udp::TX_MSG), idle_msgs);

  testsupport::StdoutCapture log;
  logutil::SetLogInterval(0);
  // For an id that is not open the call logs the same line as an unknown end and queues nothing.
  r.mgr->RemoveLostContext(42);
  EXPECT_NE(log.Text().find("endTx not found Txid=42"), std::string::npos) << log.Text();
  EXPECT_EQ(r.queue->Size(), 0);
}

// ---- Connection pools.

TEST(TraceContextManagerTest, ConnectionPoolReportsSumWithinASecond) {
  Rig r;
  const std::string url = "Server=db1;Database=app";
  const int32_t h = HashStr(url);
  r.mgr->AddDBConnPool(11, url, 1, 2);
  r.clock.Advance(400);
  r.mgr->AddDBConnPool(12, url, 3, 4);
  r.mgr->AddDBConnPool(13, url, 5, 6);
  // 400 + 599 puts the clock at 999 ms, one short of due.
  r.clock.Advance(599);
  EXPECT_FALSE(r.mgr->DrainConnPoolIfDue()) << "one second after the first report";
  r.clock.Advance(1);
  EXPECT_TRUE(r.mgr->DrainConnPoolIfDue());
  std::unique_ptr<meter::ConnPoolBucket> b = r.connPool.GetBucketReset();
  EXPECT_EQ(b->Active->Size(), 1);
  EXPECT_EQ(b->Active->Get(h), 9);
  EXPECT_EQ(b->InActive->Get(h), 12);
  EXPECT_FALSE(r.mgr->DrainConnPoolIfDue()) << "nothing pending";

  r.mgr->AddDBConnPool(11, url, 7, 8);  // a new sum
  r.clock.Advance(1000);
  EXPECT_TRUE(r.mgr->DrainConnPoolIfDue());
  b = r.connPool.GetBucketReset();
  // 7 and not 16: neither the pending sum nor the meter kept the earlier total.
  EXPECT_EQ(b->Active->Get(h), 7);
  EXPECT_EQ(b->InActive->Get(h), 8);

  // One tag-count pack per report, the URL announced as a connection text.
  EXPECT_EQ(r.sink.PackCount(fake::SinkOp::Send), 4u);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_DB_URL, h), 4);
  std::vector<fake::SentPack> packs = r.sink.TakePacks();
  auto* t = dynamic_cast<pack::TagCountPack*>(packs[0].pack.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Category, "db_pool_detail");
  EXPECT_EQ(t->GetTag("pool"), url);
  EXPECT_EQ(t->Tags->GetLong("pid"), 11);
  EXPECT_EQ(t->Data->GetLong("act"), 1);
  EXPECT_EQ(t->Data->GetLong("idle"), 2);
  // The first report went out before the clock moved, and it has since advanced by 400 + 599 + 1 +
  // 1000 ms.
  EXPECT_EQ(t->Time, r.clock.Now() - 2000);
}

// Once the list is full, a further URL is no longer summed, so the last five are missing from the
// meter. Their own packs are still sent.
TEST(TraceContextManagerTest, ConnectionPoolSumsAreBounded) {
  Rig r;
  const size_t n = TraceContextManager::kConnPoolMax;
  for (size_t i = 0; i < n + 5; ++i) {
    r.mgr->AddDBConnPool(1, "Server=db" + std::to_string(i), 1, 0);
  }
  // A pool already summed still adds up once the list is full.
  r.mgr->AddDBConnPool(2, "Server=db0", 2, 0);
  r.clock.Advance(1000);
  ASSERT_TRUE(r.mgr->DrainConnPoolIfDue());
  std::unique_ptr<meter::ConnPoolBucket> b = r.connPool.GetBucketReset();
  EXPECT_EQ(b->Active->Size(), static_cast<int64_t>(n));
  // 1 from the loop and 2 from the later report.
  EXPECT_EQ(b->Active->Get(HashStr("Server=db0")), 3);
  // n + 5 reports from the loop and one more for db0.
  EXPECT_EQ(r.sink.PackCount(fake::SinkOp::Send), n + 6) << "every report still leaves";
}

// The value after "Password=" is replaced by "#" before anything is derived from the URL. Text,
// tag and meter key therefore all use the masked form, and their hashes still match each other.
TEST(TraceContextManagerTest, ConnectionPoolPasswordIsMasked) {
  Rig r;
  r.mgr->AddDBConnPool(1, "Server=db1;Password=S3cret;Database=app", 1, 0);
  const std::string masked = "Server=db1;Password=#;Database=app";
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_DB_URL, HashStr(masked)), 1);
  // Goes through all announced texts, as the password must not appear under another kind or hash
  // either.
  for (const fake::SentText& t : r.sink.Texts()) {
    EXPECT_EQ(t.text.find("S3cret"), std::string::npos);
  }
  std::vector<fake::SentPack> packs = r.sink.TakePacks();
  ASSERT_EQ(packs.size(), 1u);
  auto* t = dynamic_cast<pack::TagCountPack*>(packs[0].pack.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetTag("pool"), masked);
  r.clock.Advance(1000);
  ASSERT_TRUE(r.mgr->DrainConnPoolIfDue());
  EXPECT_EQ(r.connPool.GetBucketReset()->Active->Get(HashStr(masked)), 1);
}

// ---- End to end.

TEST(TraceContextManagerTest, StartEndAndWholeThroughTxPut) {
  Rig r;
  StartOpts a;
  a.uri = "/a";
  a.host = "www";
  a.client = "u1";
  r.mgr->TxPut(StartPack(1, a));
  EXPECT_EQ(r.mgr->OpenCount(), 1);
  r.mgr->TxPut(EndPack(1, 1250, [](udp::UdpTxEndPack& e) { e.Status = 200; }));
  StartOpts b;
  b.uri = "/b";
  b.host = "api";
  b.client = "u2";
  r.mgr->TxPut(WholePack(2, b, [](udp::UdpTxStartEndPack& w) {
    w.Status = 500;
    w.Elapsed = 30;
  }));

  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.queue->Size(), 2);
  EXPECT_EQ(r.service.GetArrival(), 2);
  const meter::HitBucket bucket = r.service.GetBucket();
  EXPECT_EQ(bucket.Count, 2);
  // 250 ms from the start and end times plus the 30 ms the whole pack reports.
  EXPECT_EQ(bucket.Timesum, 280);
  EXPECT_EQ(r.users.Size(), 2);
  const meter::StatusBuckets s = r.status.GetBucketReset();
  EXPECT_EQ(s.Bucket500.Count, 1);
  EXPECT_EQ(s.Bucket200.Count, 0) << "only whole packs feed the status meter";
  EXPECT_EQ(r.tables.Status.Size(), 1);
  for (const auto& [kind, text] :
       std::vector<std::pair<uint8_t, std::string>>{{pack::TEXT_SERVICE, "/a"},
                                                    {pack::TEXT_SERVICE, "/b"},
                                                    {pack::TEXT_HTTP_DOMAIN, "www"},
                                                    {pack::TEXT_HTTP_DOMAIN, "api"}}) {
    EXPECT_EQ(r.sink.TextCount(kind, HashStr(text)), 1) << text;
  }
  // Two service names and two domains, so nothing else was announced.
  EXPECT_EQ(r.sink.Texts().size(), 4u);
  PooledContext first = r.queue->GetNoWait();
  PooledContext second = r.queue->GetNoWait();
  ASSERT_TRUE(first && second);
  // The queue returns contexts in the order they ended.
  EXPECT_EQ(first->Txid, 1);
  EXPECT_EQ(first->ServiceName, "/a");
  EXPECT_EQ(first->HttpMethod, "GET");
  EXPECT_EQ(second->Txid, 2);
  EXPECT_EQ(second->Status, 500);
  EXPECT_EQ(second->Elapsed, 30);
}

// With the switches on, the context keeps the hash of each header, and the same hash is announced
// with its text. The referer is also parsed, and its host is stored without the port.
TEST(TraceContextManagerTest, UserAgentAndReferer) {
  Rig r([](TracerConfig& c) {
    c.TraceUserAgentEnabled = true;
    c.TraceRefererEnabled = true;
  });
  StartOpts o;
  o.ua = "Mozilla/5.0";
  o.ref = "http://ref.example:8080/p?q=1";
  r.mgr->TxPut(StartPack(1, o));
  r.Open(1, [&](const TraceContext& c) {
    EXPECT_EQ(c.UserAgent, HashStr("Mozilla/5.0"));
    EXPECT_EQ(c.UserAgentString, "Mozilla/5.0");
    EXPECT_EQ(c.Referer, HashStr("http://ref.example:8080/p?q=1"));
    ASSERT_NE(c.RefererURL, nullptr);
    EXPECT_EQ(c.RefererURL->Host, "ref.example");
  });
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_USER_AGENT, HashStr("Mozilla/5.0")), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_REFERER, HashStr("http://ref.example:8080/p?q=1")), 1);
}

TEST(TraceContextManagerTest, ApplicationContextOfTheStartReachesTheEnd) {
  // With the switch on, the context text is already set while the transaction is open; with it
  // off, the field stays empty.
  for (bool on : {false, true}) {
    Rig r([&](TracerConfig& c) { c.AppContextEnabled = on; });
    StartOpts o;
    o.uri = "/shop/cart";
    r.mgr->TxPut(StartPack(1, o));
    r.Open(1, [&](const TraceContext& c) {
      if (on) {
        EXPECT_NE(c.AppCtx.find("shop"), std::string::npos) << c.AppCtx;
      } else {
        EXPECT_EQ(c.AppCtx, "");
      }
    });
    r.mgr->TxPut(EndPack(1));
    ASSERT_EQ(r.queue->Size(), 1);
  }
  // A whole pack looks no application context up.
  Rig w([](TracerConfig& c) { c.AppContextEnabled = true; });
  StartOpts o;
  o.uri = "/shop/cart";
  w.mgr->TxPut(WholePack(1, o));
  PooledContext c = w.queue->GetNoWait();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AppCtx, "");
}

TEST(TraceContextManagerTest, AddMessageCutsTheDescription) {
  // This context does not come from the pool, so it needs a collector of its own before a message
  // can be added.
  TraceContext ctx;
  fake::RecordingSink sink;
  ctx.Profile = std::make_unique<ProfileNormalCollector>(CollectorLimits{});
  // Blanks are trimmed before the cut: "  abcdef  " becomes "abcdef" and then "abc", whereas
  // cutting first would leave "  a".
  addMessage(ctx, sink, 0, 6, "T", "12", "  abcdef  ", 3, true);
  // A length of 0 means no limit, not an empty text, and without the trim flag the blanks stay.
  addMessage(ctx, sink, 5, 0, "T", "x", "  keep  ", 0, false);
  std::vector<step::StepPtr> steps = ctx.Profile->GetSteps();
  ASSERT_EQ(steps.size(), 2u);
  auto* a = dynamic_cast<step::MessageStep*>(steps[0].get());
  auto* b = dynamic_cast<step::MessageStep*>(steps[1].get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Desc, "abc");
  EXPECT_EQ(a->Value, 12);
  EXPECT_EQ(a->Time, 6);
  EXPECT_EQ(b->Desc, "  keep  ");
  // "x" is not a number, so the value falls back to 0.
  EXPECT_EQ(b->Value, 0);
  // Both calls announce the title, even though the text is the same.
  EXPECT_EQ(sink.TextCount(pack::TEXT_MESSAGE, HashStr("T")), 2);
}

}  // namespace
}  // namespace vondle::trace
