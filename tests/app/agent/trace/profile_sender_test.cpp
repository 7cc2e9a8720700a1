/*
 * Runs the profile sender one worker cycle at a time on the calling thread and checks the profile
 * it sends and the statistics it records. A transaction is started and ended through a StepRig,
 * waits in the rig's queue as a pooled context, and process(0) takes it from there; the rig's
 * sink, clock, tables and pool then show the outcome. RunTx wraps that path and lets a test edit
 * the ended context before the worker sees it. State in a rig carries over from one transaction to
 * the next, so tests that send several through one rig depend on their order.
 */
#include "app/agent/trace/profile_sender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/hexa32/hexa32.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::trace {
namespace {

using hash::HashStr;
using namespace steptest;  // NOLINT

// Forwards to a real collector and claims to have shipped a chunk until its
// next Reset (the pooled context then behaves as new).
class ShippedCollector final : public IProfileCollector {
 public:
  // Takes ownership of the wrapped collector. The claim to have shipped holds from construction,
  // so wrapping a context's collector is enough to change how the worker sees it.
  explicit ShippedCollector(ProfileCollectorPtr inner) : inner_(std::move(inner)) {}
  void Add(step::StepPtr s) override { inner_->Add(std::move(s)); }
  void AddHeavy(step::StepPtr s) override { inner_->AddHeavy(std::move(s)); }
  void AddTail(step::StepPtr s) override { inner_->AddTail(std::move(s)); }
  void Append(std::vector<step::StepPtr> s) override { inner_->Append(std::move(s)); }
  void AppendParentOffsetTime(int64_t o, std::vector<step::StepPtr> s) override {
    inner_->AppendParentOffsetTime(o, std::move(s));
  }
  std::vector<const step::Step*> GetLastSteps(int64_t n) override {
    return inner_->GetLastSteps(n);
  }
  // The 3 is an arbitrary marker that SamplingSequence looks for in the sent record's
  // StepSplitCount; after Reset it drops to 0 together with HasShipped.
  int64_t GetSplitCount() override { return shipped_ ? 3 : 0; }
  std::vector<const step::Step*> GetStep4Error() override { return inner_->GetStep4Error(); }
  std::vector<step::StepPtr> GetSteps() override { return inner_->GetSteps(); }
  bool HasStep() override { return inner_->HasStep(); }
  bool IsReal() const override { return true; }
  step::Step* Push(step::StepPtr s) override { return inner_->Push(std::move(s)); }
  void Pop(const step::Step* s) override { inner_->Pop(s); }
  bool HasShipped() override { return shipped_; }
  void Reset(const CollectorLimits& l) override {
    shipped_ = false;
    inner_->Reset(l);
  }

 private:
  ProfileCollectorPtr inner_;
  // Goes from true to false once, in Reset, and is not raised again.
  bool shipped_ = true;
};

// Describes one transaction for RunTx. The uri here replaces start.uri, so setting a uri on start
// alone has no effect.
struct TxOpts {
  std::string uri = "/a";
  int32_t elapsed = 100;
  // Edits the end pack before it is put, for values that arrive with the end of a transaction,
  // such as the login or the caller's key.
  std::function<void(udp::UdpTxEndPack&)> end;
  // Applied to the ended context before the worker takes it.
  std::function<void(TraceContext&)> ctx;
  txtest::StartOpts start;
};

// Note the parameter order: ctx comes before end, the reverse of the struct. A test that needs
// only end passes {} for ctx, which leaves the function empty and makes RunTx skip that stage.
TxOpts Tx(int32_t elapsed, std::function<void(TraceContext&)> ctx = {},
          std::function<void(udp::UdpTxEndPack&)> end = {}, std::string uri = "/a") {
  TxOpts o;
  o.elapsed = elapsed;
  o.ctx = std::move(ctx);
  o.end = std::move(end);
  o.uri = std::move(uri);
  return o;
}

// Runs one transaction through TxPut and one worker cycle; the profile
// sent, or null.
std::unique_ptr<pack::ProfilePack> RunTx(StepRig& r, int64_t txid, TxOpts o = {}) {
  o.start.uri = o.uri;
  r.Start(txid, o.start);
  // The end time is derived from the start time, so a negative elapsed yields a transaction that
  // ends before it began.
  r.Put(txtest::EndPack(txid, o.start.time + o.elapsed, o.end));
  if (o.ctx) {
    // Put has already queued the ended context, so it is taken out, edited and queued again.
    // Ownership moves with it each way, and the worker still finds exactly one entry.
    PooledContext c = r.queue->GetNoWait();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    o.ctx(*c);
    r.queue->PutForce(std::move(c));
  }
  // Comparing the count before and after the cycle tells a profile sent now from one sent earlier.
  // When nothing new was sent, the function returns without draining the sink.
  const size_t before = r.sink.PackCount(fake::SinkOp::SendProfile);
  r.sender->process(0);
  EXPECT_EQ(r.queue->Size(), 0);
  if (r.sink.PackCount(fake::SinkOp::SendProfile) == before) return nullptr;
  std::unique_ptr<pack::ProfilePack> out;
  // This empties the sink. Packs other than the profile die with the vector, so a test that wants
  // them, like EndToEnd, has to run the cycle itself.
  std::vector<fake::SentPack> packs = r.sink.TakePacks();
  for (fake::SentPack& sp : packs) {
    if (sp.op == fake::SinkOp::SendProfile) {
      // The op tag is what justifies the static cast. Ownership passes from the sink's entry to
      // the caller.
      out.reset(static_cast<pack::ProfilePack*>(sp.pack.release()));
    }
  }
  return out;
}

// Copies the entry out from inside the table's callback. If the callback does not run, the caller
// gets a default-constructed entry rather than an error.
stat::TranxEntry TranxOf(StepRig& r, const std::string& service) {
  stat::TranxEntry out;
  r.tables.Tranx.GetService(HashStr(service), [&](stat::TranxEntry& e) { out = e; });
  return out;
}

// ---- Apdex.

TEST(ProfileSenderTest, Apdex) {
  TracerConfig conf;
  conf.Finish();
  // The limits are inclusive: 1200 ms still scores 2, 1201 scores 1, 4800 (four times 1200) still
  // scores 1 and 4801 scores 0. A business-level error leaves a fast 300 ms call at 2, while a
  // real error forces 0 whatever the time.
  struct Case {
    int32_t elapsed;
    uint8_t level;
    uint8_t want;
  } cases[] = {
      {1200, ERROR_LEVEL_NONE, 2}, {1201, ERROR_LEVEL_NONE, 1}, {4800, ERROR_LEVEL_NONE, 1},
      {4801, ERROR_LEVEL_NONE, 0}, {300, ERROR_LEVEL_BIZ, 2},   {300, ERROR_LEVEL_ERROR, 0},
      {0, ERROR_LEVEL_NONE, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApdexOf(conf, c.elapsed, c.level), c.want) << c.elapsed << " " << int{c.level};
  }
  // Through a worker cycle: the record and the transaction table.
  StepRig r;
  // One millisecond over the first limit, so the tolerated counter moves and the satisfied one
  // must not.
  std::unique_ptr<pack::ProfilePack> p = RunTx(r, 1, Tx(1201));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Transaction.Apdex, 1);
  const stat::TranxEntry e = TranxOf(r, "/a");
  EXPECT_EQ(e.ApdexTolerated, 1);
  EXPECT_EQ(e.ApdexSatisfied, 0);
}

// ---- Sampling.

TEST(ProfileSenderTest, SamplingSequence) {
  // Room for a single service: /a fills the transaction table, and /b later finds it full.
  StepRig r([](TracerConfig& c) { c.StatTxMaxCount = 1; });
  struct Row {
    const char* name;
    TxOpts tx;
    bool flushBefore;
    bool sent;
  };
  // The rows share one rig and must run in this order. The first /a of a period is sent; after
  // that a fast one is sent only for a reason of its own: reaching 500 ms (499 is not enough), an
  // error, a multi-transaction id, an active dump or chunks already shipped. A service the full
  // table cannot take is sent each time, which is why both /b rows expect a profile.
  std::vector<Row> rows = {
      {"first of the period", Tx(100), false, true},
      {"second fast one", Tx(100), false, false},
      {"at the base time", Tx(500), false, true},
      {"below the base time again", Tx(499), false, false},
      {"an error", Tx(100, [](TraceContext& c) { c.Error = 42; }), false, true},
      {"a distributed trace", Tx(100, {}, [](udp::UdpTxEndPack& e) { e.Mtid = 9; }), false, true},
      {"an active dump", Tx(100, [](TraceContext& c) { c.ProfileActive = 1; }), false, true},
      {"a shipped chunk",
       Tx(100,
          [](TraceContext& c) {
            // The context's own collector moves into the wrapper before the wrapper replaces it,
            // so the steps gathered so far stay reachable.
            c.Profile = std::make_unique<ShippedCollector>(std::move(c.Profile));
          }),
       false, true},
      {"a full table, first", Tx(100, {}, {}, "/b"), false, true},
      {"a full table, second", Tx(100, {}, {}, "/b"), false, true},
      {"fast again", Tx(100), false, false},
      {"the next period", Tx(100), true, true},
      {"and its second", Tx(100), false, false},
  };
  int64_t txid = 100;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sending the table starts a new period, so the next /a counts as the first one again.
    if (row.flushBefore) r.tables.Tranx.Send(r.clock.Now());
    std::unique_ptr<pack::ProfilePack> p = RunTx(r, ++txid, row.tx);
    EXPECT_EQ(p != nullptr, row.sent);
    if (p == nullptr) continue;
    EXPECT_EQ(p->Transaction.Txid, txid);
    if (std::string_view(row.name) == "an active dump") {
      EXPECT_TRUE(p->Transaction.Active);
    }
    // This number comes from ShippedCollector, which shows that the record asks the collector for
    // its split count.
    if (std::string_view(row.name) == "a shipped chunk") {
      EXPECT_EQ(p->Transaction.StepSplitCount, 3);
    }
  }
  // Every transaction of /a is counted, sent or not.
  const stat::TranxEntry e = TranxOf(r, "/a");
  // The flush emptied the earlier counts. Of the two rows behind it one was sent and one was not,
  // and both are in the count.
  EXPECT_EQ(e.Count, 2);  // the ones after the flush
}

TEST(ProfileSenderTest, NegativeElapsedCountsAsZero) {
  StepRig r;
  // The end lies 250 ms before the start. The time is raised to zero before it reaches the record
  // or the table, so it still counts as one transaction but cannot pull the sums or the minimum
  // below zero.
  std::unique_ptr<pack::ProfilePack> p = RunTx(r, 1, Tx(-250));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Transaction.Elapsed, 0);
  const stat::TranxEntry e = TranxOf(r, "/a");
  EXPECT_EQ(e.Count, 1);
  EXPECT_EQ(e.TimeSum, 0);
  EXPECT_EQ(e.TimeMax, 0);
  EXPECT_EQ(e.TimeMin, 0);
  EXPECT_EQ(e.TimeStd, 0);
}

// ---- The other tables.

TEST(ProfileSenderTest, ClientUserAgentLoginDomainAndCallerCounts) {
  // The login and address-by-service tables need their switches here; SwitchedOffTablesStayEmpty
  // shows them staying empty without.
  StepRig r([](TracerConfig& c) {
    c.TraceUserAgentEnabled = true;
    c.StatIPURLEnabled = true;
    c.StatLoginEnabled = true;
  });
  TxOpts o;
  o.elapsed = 30;
  o.start.ip = "10.0.0.7";
  o.start.ua = "curl/8";
  o.start.host = "shop.local";
  o.end = [](udp::UdpTxEndPack& e) {
    e.LoginId = "alice";
    // The caller's key is three base-32 numbers joined by commas. The first, 5, must come back as
    // McallerPcode, and 5 and 6 together open the key of the caller table.
    e.McallerPoidKey =
        hexa32::ToString32(5) + "," + hexa32::ToString32(6) + "," + hexa32::ToString32(7);
    e.McallerSpec = "v2";
    e.McallerUrl = std::to_string(HashStr("/caller"));  // the caller sends the hash
    e.Mtid = 1;
  };
  // Setting the error on the ended context lets the tables' Error counters be checked beside their
  // Count.
  o.ctx = [](TraceContext& c) {
    c.Error = 3;
    c.ErrorLevel = ERROR_LEVEL_ERROR;
  };
  std::unique_ptr<pack::ProfilePack> p = RunTx(r, 1, o);
  ASSERT_NE(p, nullptr);
  const int32_t svc = HashStr("/a");
  EXPECT_EQ(r.tables.RemoteIp.Size(), 1);
  EXPECT_EQ(r.tables.UserAgent.Size(), 1);
  pack::TimeCount t;
  EXPECT_TRUE(r.tables.RemoteIPURL.GetService(0x0A000007, svc, [&](pack::TimeCount& x) { t = x; }));
  EXPECT_EQ(t.Count, 1);
  EXPECT_EQ(t.Error, 1);
  EXPECT_EQ(t.Time, 30);

  EXPECT_EQ(p->Transaction.Login, HashStr("alice"));
  // Records carry only the hash of a login, so its text has to be announced for the hash to be
  // resolved later.
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_LOGIN, HashStr("alice")), 1);
  r.tables.Login.GetService(HashStr("alice"), svc, [&](pack::TimeCount& x) { t = x; });
  EXPECT_EQ(t.Count, 1);
  EXPECT_EQ(t.Error, 1);

  r.tables.Domain.GetService(HashStr("shop.local"), svc, [&](pack::TimeCount& x) { t = x; });
  EXPECT_EQ(t.Count, 1);

  EXPECT_EQ(p->Transaction.McallerPcode, 5);
  EXPECT_EQ(p->Transaction.McallerSpec, HashStr("v2"));
  EXPECT_EQ(p->Transaction.McallerUrl, HashStr("/caller"));
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_MTRACE_SPEC, HashStr("v2")), 1);
  // The caller's URL travelled as the decimal text of its hash and must arrive as that same
  // number, not as a hash of the digits. The last part of the key is the called service.
  const stat::MtraceKEY key(5, 6, HashStr("v2"), HashStr("/caller"), svc);
  r.tables.MtCaller.GetService(key, [&](pack::TimeCount& x) { t = x; });
  EXPECT_EQ(t.Count, 1);
  EXPECT_EQ(t.Time, 30);
}

TEST(ProfileSenderTest, SwitchedOffTablesStayEmpty) {
  StepRig r([](TracerConfig& c) {
    c.StatDomainEnabled = false;
    c.StatMtraceEnabled = false;
  });
  TxOpts o;
  // Login and caller are supplied on purpose: their tables must stay empty because of the
  // switches, not for want of data.
  o.end = [](udp::UdpTxEndPack& e) {
    e.LoginId = "bob";
    e.McallerPoidKey = hexa32::ToString32(5) + ",1,1";
  };
  ASSERT_NE(RunTx(r, 1, o), nullptr);
  EXPECT_EQ(r.tables.Login.Size(), 0);  // stat_login_enabled off by default
  EXPECT_EQ(r.tables.Domain.Size(), 0);
  EXPECT_EQ(r.tables.MtCaller.Size(), 0);
  EXPECT_EQ(r.tables.RemoteIPURL.Size(), 0);
}

TEST(ProfileSenderTest, RefererFormats) {
  struct Case {
    int32_t format;
    std::string text;  // empty: the context's referer as it is
  } cases[] = {{1, "http://h"}, {2, "http://h:8080/p"}, {3, "/p"}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    StepRig r([&](TracerConfig& k) {
      k.TraceRefererEnabled = true;
      k.StatRefererEnabled = true;
      k.StatRefererFormat = c.format;
    });
    TxOpts o;
    o.start.ref = "http://h:8080/p?q=1";
    int32_t ctx_referer = 0;
    // The referer hash is copied while the context is still at hand, because the worker returns
    // the context to the pool.
    o.ctx = [&](TraceContext& ctx) { ctx_referer = ctx.Referer; };
    ASSERT_NE(RunTx(r, 1, o), nullptr);
    const int32_t key = c.text.empty() ? ctx_referer : HashStr(c.text);
    EXPECT_NE(key, 0);
    pack::TimeCount t;
    r.tables.Referer.GetService(key, HashStr("/a"), [&](pack::TimeCount& x) { t = x; });
    EXPECT_EQ(t.Count, 1);
    if (!c.text.empty()) {
      // A reshaped referer is a new text, so it needs its own announcement under the new hash.
      EXPECT_EQ(r.sink.TextCount(pack::TEXT_REFERER, key), 1);
    }
  }
}

// ---- Worker cycle.

TEST(ProfileSenderTest, RecordFieldsAndTheContextReturned) {
  StepRig r([](TracerConfig& c) { c.TxTextErrorLength = 5; });
  TxOpts o;
  o.elapsed = 80;
  o.ctx = [](TraceContext& c) {
    stat::ErrorThrowable thr;
    thr.ErrorClassName = "Boom";
    // Each of the three characters takes two bytes, six in all. Five bytes would split the third,
    // so the cut falls back to four and leaves valid UTF-8.
    thr.ErrorMessage = "\xC3\xA9\xC3\xA9\xC3\xA9";  // cut at 5 bytes: two characters
    c.Thr = thr;
    c.Error = 11;
    c.ErrorLevel = ERROR_LEVEL_ERROR;
  };
  // Read before the transaction starts. The fresh rig makes a new context for it, so handing that
  // back leaves one more idle than before; a context borrowed from the idle ones would have left
  // the number unchanged.
  const size_t idle = r.pool.IdleCount();
  std::unique_ptr<pack::ProfilePack> p = RunTx(r, 5, o);
  ASSERT_NE(p, nullptr);
  const service::TxRecord& t = p->Transaction;
  EXPECT_EQ(t.Txid, 5);
  EXPECT_EQ(p->Time, t.EndTime);
  EXPECT_EQ(t.EndTime, r.clock.Now());
  EXPECT_EQ(t.Elapsed, 80);
  EXPECT_EQ(t.Service, HashStr("/a"));
  EXPECT_EQ(t.TxName, "/a");
  EXPECT_EQ(t.ErrorClass, "Boom");
  EXPECT_EQ(t.ErrorMessage, "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(t.Error, 11);
  // 80 ms alone would score 2; the error level brings it down to 0.
  EXPECT_EQ(t.Apdex, 0);
  EXPECT_EQ(t.IpAddr, 0x01020304);
  EXPECT_EQ(t.CpuTime, 50);
  EXPECT_EQ(t.Malloc, 500);
  EXPECT_EQ(t.Cipher, HashStr(DEFAULT_PARAM_KEY));
  EXPECT_NE(t.Fields, nullptr);
  EXPECT_EQ(r.pool.IdleCount(), idle + 1);
}

TEST(ProfileSenderTest, StaticContextsAndEmptyWaitsSendNothing) {
  StepRig r;
  r.sender->process(0);  // nothing queued
  txtest::StartOpts o;
  r.Start(1, o);
  r.Put(txtest::EndPack(1));
  PooledContext c = r.queue->GetNoWait();
  ASSERT_TRUE(c);
  // The mark is set on the queued context, so it is the worker that has to drop it, before both
  // the profile and the transaction table.
  c->IsStaticContents = true;
  r.queue->PutForce(std::move(c));
  r.sender->process(0);
  EXPECT_EQ(r.sink.PackCount(fake::SinkOp::SendProfile), 0u);
  EXPECT_EQ(r.tables.Tranx.Size(), 0);
}

TEST(ProfileSenderTest, FaultWhileSendingIsLoggedAndTheContextReturned) {
  logutil::SetLogInterval(0);
  StepRig r;
  r.Start(1);
  r.Put(txtest::EndPack(1));
  // Taken while the context waits in the queue, so the rise by one afterwards is that context
  // coming back.
  const size_t idle = r.pool.IdleCount();
  // Armed only once the transaction is queued, so the failure cannot strike while it is being
  // started or ended.
  r.sink.FailCall(1);  // the profile's send
  testsupport::StdoutCapture out;
  r.sender->process(0);
  EXPECT_NE(out.Text().find("KX552"), std::string::npos) << out.Text();
  EXPECT_EQ(r.pool.IdleCount(), idle + 1);
  // Only profiles that really went out are counted; the failed one is not.
  EXPECT_EQ(r.sender->Sent(), 0);
}

// ---- End to end.

TEST(ProfileSenderTest, EndToEnd) {
  StepRig r;
  r.Start(9);
  for (int i = 0; i < 10; ++i) {
    // Ten runs of one statement, one millisecond apart. With -1 as third argument no result set
    // step is added, so the profile ends up with 10 + 1 + 1 = 12 steps.
    r.Put(Sql(9, "select * from t where id = 5", -1,
              [&](udp::UdpTxSqlPack& s) { s.Time = 1100 + i; }));
  }
  r.Put(Pack<udp::UdpTxHttpcPack>(9, 1150, [](udp::UdpTxHttpcPack& h) {
    h.Url = "http://api:81/x";
    h.Elapsed = 20;
  }));
  // The error adds no step of its own. Its place matters: the statement put after it is marked
  // with the error, the ten before it are not.
  r.Put(Error(9, "Oops", "bad", "frame1\nframe2"));
  r.Put(Sql(9, "select * from t where id = 5", -1, [](udp::UdpTxSqlPack& s) { s.Time = 1180; }));
  r.Put(txtest::EndPack(9, 1300));
  r.sender->process(0);

  std::vector<fake::SentPack> packs = r.sink.TakePacks();
  // Points into packs, which keeps ownership and therefore has to outlive every use of profile.
  const pack::ProfilePack* profile = nullptr;
  int snaps = 0;
  for (const fake::SentPack& sp : packs) {
    if (sp.op == fake::SinkOp::SendProfile)
      profile = static_cast<const pack::ProfilePack*>(sp.pack.get());
    if (dynamic_cast<const pack::ErrorSnapPack1*>(sp.pack.get()) != nullptr) ++snaps;
  }
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(snaps, 1);
  const service::TxRecord& t = profile->Transaction;
  EXPECT_EQ(t.Txid, 9);
  EXPECT_EQ(t.Elapsed, 300);
  EXPECT_EQ(t.SqlCount, 11);
  // Eleven statements at 7 ms each.
  EXPECT_EQ(t.SqlTime, 77);
  EXPECT_EQ(t.HttpcCount, 1);
  EXPECT_EQ(t.HttpcTime, 20);
  EXPECT_NE(t.Error, 0);
  EXPECT_EQ(t.ErrorLevel, ERROR_LEVEL_ERROR);
  EXPECT_EQ(t.ErrorClass, "Oops");

  std::vector<step::StepPtr> steps = step::ReadSteps(profile->Steps);
  ASSERT_EQ(steps.size(), 12u);
  // Indexes run from 0 without gaps, and start times never go backwards.
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]->GetIndex(), static_cast<int32_t>(i));
    if (i > 0) {
      EXPECT_GE(steps[i]->GetStartTime(), steps[i - 1]->GetStartTime());
    }
  }
  // Ten statements at 1100 to 1109 fill places 0 to 9, the HTTP call at 1150 takes place 10, and
  // the statement at 1180 comes last.
  EXPECT_EQ(steps[10]->GetStepType(), step::STEP_HTTPCALL_X);
  const auto* last = dynamic_cast<const step::SqlStepX*>(steps[11].get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Error, t.Error);  // the SQL step after the .NET error carries it

  // The statistics beside the profile.
  r.tables.Sql.Send(r.clock.Now());
  r.tables.Httpc.Send(r.clock.Now());
  r.tables.Error.Send(r.clock.Now());
  std::vector<pack::SqlRec> sql = r.Records<pack::StatSqlPack, pack::SqlRec>();
  ASSERT_EQ(sql.size(), 1u);  // one shape
  EXPECT_EQ(sql[0].CountTotal, 11);
  // Only the statement that followed the error counts as failed.
  EXPECT_EQ(sql[0].CountError, 1);
  EXPECT_EQ(sql[0].Service, HashStr("/a"));
  const size_t httpc_records = r.Records<pack::StatHttpcPack, pack::HttpcRec>().size();
  EXPECT_EQ(httpc_records, 1u);
  std::vector<pack::ErrorRec> errors = r.Records<pack::StatErrorPack, pack::ErrorRec>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Count, 1);

  // Every hash the profile refers to has been announced; the statement's
  // shape once (the cache answers the other ten).
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_SQL, last->Hash), 1);
  EXPECT_GE(r.sink.TextCount(pack::TEXT_DB_URL, last->Dbc), 1);
  const auto* h = dynamic_cast<const step::HttpcStepX*>(steps[10].get());
  EXPECT_GE(r.sink.TextCount(pack::TEXT_HTTPC_URL, h->Url), 1);
  EXPECT_GE(r.sink.TextCount(pack::TEXT_HTTPC_HOST, h->Host), 1);
  EXPECT_GE(r.sink.TextCount(pack::TEXT_SERVICE, t.Service), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_STACK_ELEMENTS, HashStr("frame1")), 1);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_STACK_ELEMENTS, HashStr("frame2")), 1);
}

// ---- SQL-cache reset.

TEST(ProfileSenderTest, SqlCacheResetAtTheHourAndOnTextReset) {
  logutil::SetLogInterval(0);
  StepRig r;
  r.clock.Set(int64_t{1798279199} * 1000);  // 09:59:59 UTC
  // Has to follow the setting of the clock: it fixes the state that later checks compare with, so
  // the first check below finds no change.
  r.sender->InitReset();
  const std::string stmt = "select x from y where z = 1";
  const int32_t shape = r.sql.EscapeLiteral(stmt)->Sql;
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_SQL, shape), 1);
  r.sql.EscapeLiteral(stmt);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_SQL, shape), 1);  // cached

  testsupport::StdoutCapture out;
  // At 09:59:59.000 and again at 09:59:59.999 the hour is still the same. The one further
  // millisecond crosses it and resets once; a second call within the new hour does nothing.
  EXPECT_FALSE(r.sender->resetTraceSQL());
  r.clock.Advance(999);
  EXPECT_FALSE(r.sender->resetTraceSQL());
  r.clock.Advance(1);  // 10:00:00
  EXPECT_TRUE(r.sender->resetTraceSQL());
  EXPECT_FALSE(r.sender->resetTraceSQL());
  r.sql.EscapeLiteral(stmt);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_SQL, shape), 2);  // scanned and announced again

  // A changed TextReset value triggers a reset of its own without waiting for the hour, again just
  // once per change.
  r.conf.Update([](TracerConfig& c) { c.TextReset = 1; });
  EXPECT_TRUE(r.sender->resetTraceSQL());
  EXPECT_FALSE(r.sender->resetTraceSQL());
  r.sql.EscapeLiteral(stmt);
  EXPECT_EQ(r.sink.TextCount(pack::TEXT_SQL, shape), 3);
  const std::string log = out.Text();
  size_t n = 0;
  // Counts the log lines with this code. Two resets took place and the four calls that returned
  // false must have logged nothing, so exactly two are expected.
  for (size_t at = log.find("KX555"); at != std::string::npos; at = log.find("KX555", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << log;
  EXPECT_NE(log.find("SQL Text Reset"), std::string::npos);
}

}  // namespace
}  // namespace vondle::trace
