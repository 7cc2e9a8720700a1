/*
 * Drives the collector of per-context transaction figures from path to report. A parser turns a
 * request path into a context name, ended and running transactions are counted under such names,
 * and Process turns the counts into one tagged pack for the sink. Configuration changes reach the
 * parser when Run is called again, whereas the report reads the path set at the time it is made.
 * The tests share a rig with a manual clock, so rates and the shortest interval come out exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/appctx/collector.h"
#include "app/agent/appctx/parser.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/service/tx_record.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::appctx {
namespace {

using Edit = std::function<void(trace::TracerConfig&)>;

constexpr int64_t kStart = 1705320000000;  // 2024-01-15 12:00:00 UTC

// The standard CRC-32 of a text, computed apart from the code under test.
int32_t Crc(std::string_view s) {
  // This is the bit-by-bit form with the polynomial in reversed bit order: the register starts as
  // all ones and is inverted at the end. The result is cast to signed because the report's "@id"
  // column holds signed ids.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return static_cast<int32_t>(~c);
}

struct Rig {
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  fake::FakeIdentity identity;
  dateutil::ManualClock clock{kStart};
  // The collector is built from the four members above it, so it has to be declared after them; it
  // is also destroyed before them.
  AppCtxStatCollector collector{sink, conf, identity, clock};

  explicit Rig(const Edit& edit = {}) {
    // The edit runs after the feature is switched on, so a test can override that too. Run has to
    // follow the update, as it is what picks the parser.
    conf.Update([&](trace::TracerConfig& c) {
      c.AppContextEnabled = true;
      if (edit) edit(c);
    });
    collector.Run();
  }
  std::string Context(std::string_view path) {
    // The hash goes in next to the path, as an unsigned number, because the parser's caches use
    // it.
    return collector.GetContextPath(static_cast<uint32_t>(Crc(path)), path);
  }
  void End(std::string_view name, int32_t elapsed, int64_t error = 0) {
    service::TxRecord rec;
    rec.Elapsed = elapsed;
    rec.Error = error;
    collector.EndTx(name, rec);
    // Ending a transaction also writes the context name into its record.
    EXPECT_EQ(rec.AppCtx, name);
  }
  // Processes after `advance_ms` and returns the report, if one was sent.
  std::unique_ptr<pack::TagCountPack> Report(int64_t advance_ms) {
    // The clock has to move before Process: the interval is measured on the clock, while the
    // argument only dates the pack.
    clock.Advance(advance_ms);
    collector.Process(clock.Now());
    auto packs = sink.TakePacks();
    if (packs.empty()) return nullptr;
    EXPECT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].op, fake::SinkOp::SendHide);
    auto* p = dynamic_cast<pack::TagCountPack*>(packs[0].pack.get());
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    // Ownership moves by hand here. The release must come before the new pointer is made, or two
    // owners would delete the same pack; when the cast fails, the sink's entry keeps the pack and
    // frees it.
    packs[0].pack.release();
    return std::unique_ptr<pack::TagCountPack>(p);
  }
};

std::vector<int64_t> Longs(const pack::TagCountPack& p, std::string_view name) {
  std::vector<int64_t> out;
  auto l = p.Data->GetList(name);
  EXPECT_NE(l, nullptr) << name;
  if (l == nullptr) return out;
  for (const auto& v : *l) {
    auto* d = dynamic_cast<const value::DecimalValue*>(v.get());
    EXPECT_NE(d, nullptr) << name;
    // A value of the wrong type fails the test but still leaves a -1, so the later entries keep
    // their places in the comparison.
    out.push_back(d ? d->Val : -1);
  }
  return out;
}

std::vector<std::string> Texts(const pack::TagCountPack& p, std::string_view name) {
  std::vector<std::string> out;
  auto l = p.Data->GetList(name);
  // A missing list gives an empty result here without a failure of its own; the comparison in the
  // test then shows it.
  for (int64_t i = 0; l && i < l->Size(); ++i) out.push_back(l->GetString(i));
  return out;
}

std::vector<float> Floats(const pack::TagCountPack& p, std::string_view name) {
  std::vector<float> out;
  auto l = p.Data->GetList(name);
  for (const auto& v : *l) {
    auto* f = dynamic_cast<const value::FloatValue*>(v.get());
    EXPECT_NE(f, nullptr) << name;
    out.push_back(f ? f->Val : -1);
  }
  return out;
}

TEST(AppCtxParserTest, ContextOfAPath) {
  struct Case {
    const char* parser;
    int32_t depth;
    const char* set;
    const char* path;
    const char* want;
  };
  // Default parser: depth 1 keeps the first segment, depth 2 the first two, and depth 3 acts like
  // 1. An empty segment keeps the path whole, as with "//x". With a set, an entry reads name@path
  // or just a path, and unlisted paths give "". Prefix takes the first entry that fits, so "/abc"
  // is "/a" or "B" depending on the order. Match wants the whole path, and of two equal paths the
  // later entry wins. Entries with a blank name or path are dropped.
  const Case cases[] = {
      {"default", 1, "", "/shop/cart/add", "/shop"},
      {"default", 1, "", "/shop/", "/shop"},
      {"default", 1, "", "/shop", "/shop"},
      {"default", 1, "", "/", "/"},
      {"default", 1, "", "//x", "//x"},
      {"default", 1, "", "", ""},
      {"default", 2, "", "/shop/cart/add", "/shop/cart"},
      {"default", 2, "", "/shop/cart", "/shop/cart"},
      {"default", 2, "", "/shop/cart/", "/shop/cart"},
      {"default", 2, "", "/shop", "/shop"},
      {"default", 2, "", "/shop//x", "/shop//x"},
      {"default", 3, "", "/shop/cart/add", "/shop"},
      {"default", 1, "Shop@/shop, /admin", "/shop/cart", "Shop"},
      {"default", 1, "Shop@/shop, /admin", "/admin/users", "/admin"},
      {"default", 1, "Shop@/shop, /admin", "/blog", ""},
      {"default", 1, " @/shop", "/shop", ""},
      {"prefix", 1, "Shop@/shop", "/shopping/list", "Shop"},
      {"prefix", 1, "Shop@/shop", "/sho", ""},
      {"prefix", 1, "/a, B@/ab", "/abc", "/a"},
      {"prefix", 1, "B@/ab, /a", "/abc", "B"},
      {"prefix", 1, "@/x, N@", "/x", ""},
      {"match", 1, "/a, A2@/a", "/a", "A2"},
      {"match", 1, "/a, A2@/a", "/a/b", ""},
      {"match", 1, "/b", "/b", "/b"},
      {" match ", 1, "A@/a", "/a", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser) + " depth " + std::to_string(c.depth) + " set '" + c.set +
                 "' path '" + c.path + "'");
    Rig r([&](trace::TracerConfig& t) {
      t.AppContextParser = c.parser;
      t.AppContextPathDepth = c.depth;
      t.AppContextPathSet = c.set;
    });
    EXPECT_EQ(r.Context(c.path), c.want);
    EXPECT_EQ(r.Context(c.path), c.want);  // again, through the caches
  }
}

TEST(AppCtxParserTest, PrefixCachesComparePathsNotTheirHashes) {
  // Two paths with one CRC-32.
  ASSERT_EQ(Crc("plumless"), Crc("buckeroo"));
  // Only "plumless" begins with "plum". A cache that trusted the hash alone would answer "P" for
  // "buckeroo" as well; the third call shows that the colliding path has not spoiled the first
  // one's answer.
  Rig r([](trace::TracerConfig& c) {
    c.AppContextParser = "prefix";
    c.AppContextPathSet = "P@plum";
  });
  EXPECT_EQ(r.Context("plumless"), "P");
  EXPECT_EQ(r.Context("buckeroo"), "");
  EXPECT_EQ(r.Context("plumless"), "P");
}

TEST(AppCtxParserTest, ParserUpdate) {
  Rig r;
  EXPECT_EQ(r.collector.ParserName(), "default");
  r.conf.Update([](trace::TracerConfig& c) {
    c.AppContextParser = "match";
    c.AppContextPathSet = "M@/m";
  });
  // The changed settings take effect through this call, which swaps the parser for one of the new
  // name.
  r.collector.Run();
  EXPECT_EQ(r.collector.ParserName(), "match");
  EXPECT_EQ(r.Context("/m"), "M");

  // A changed path set is read by the same parser.
  r.conf.Update([](trace::TracerConfig& c) { c.AppContextPathSet = "N@/m"; });
  r.collector.Run();
  EXPECT_EQ(r.Context("/m"), "N");

  // Switched off: the parser stays as it is.
  r.conf.Update([](trace::TracerConfig& c) {
    c.AppContextEnabled = false;
    c.AppContextParser = "prefix";
  });
  r.collector.Run();
  EXPECT_EQ(r.collector.ParserName(), "match");

  r.conf.Update([](trace::TracerConfig& c) {
    c.AppContextEnabled = true;
    // An unknown name falls back to the default parser instead of keeping the previous one.
    c.AppContextParser = "something else";
  });
  r.collector.Run();
  EXPECT_EQ(r.collector.ParserName(), "default");
}

TEST(AppCtxStatTest, ApdexCountsAtT1200) {
  Rig r;
  // With T = 1200 ms, up to T is satisfied and up to 4T = 4800 is tolerated, both ends included.
  // 4801 is in neither group, and the failed transaction is in neither although it took only 100
  // ms. All four still add to the count and to the time sum.
  r.End("/shop", 1200);
  r.End("/shop", 4800);
  r.End("/shop", 4801);
  r.End("/shop", 100, 55);
  auto p = r.Report(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Longs(*p, "tx_count"), std::vector<int64_t>{4});
  EXPECT_EQ(Longs(*p, "tx_error"), std::vector<int64_t>{1});
  EXPECT_EQ(Longs(*p, "tx_satisfied"), std::vector<int64_t>{1});
  EXPECT_EQ(Longs(*p, "tx_tolerated"), std::vector<int64_t>{1});
  EXPECT_EQ(Longs(*p, "tx_time_sum"), std::vector<int64_t>{1200 + 4800 + 4801 + 100});
}

TEST(AppCtxStatTest, ApdexThresholdOfZeroCountsAs1200) {
  Rig r([](trace::TracerConfig& c) { c.ApdexTime = 0; });
  r.End("/a", 1200);
  r.End("/a", 1201);
  auto p = r.Report(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Longs(*p, "tx_satisfied"), std::vector<int64_t>{1});
  EXPECT_EQ(Longs(*p, "tx_tolerated"), std::vector<int64_t>{1});
}

// If the idle minute stayed in the interval, the rate would be 10 in 65 s, about 0.15, and not 10
// in 5 s.
TEST(AppCtxStatTest, AnIdleMinuteThenTenTransactionsInFiveSecondsGiveTwoPerSecond) {
  Rig r;
  EXPECT_EQ(r.Report(60000), nullptr);  // both tables empty: a new interval starts
  for (int i = 0; i < 10; ++i) r.End("/shop", 10);
  auto p = r.Report(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Floats(*p, "tps"), std::vector<float>{2.0f});
  EXPECT_EQ(Longs(*p, "tx_count"), std::vector<int64_t>{10});
}

TEST(AppCtxStatTest, AReportWithinASecondSendsNothingAndKeepsTheCounts) {
  Rig r;
  r.End("/a", 10);
  ASSERT_NE(r.Report(2000), nullptr);
  r.End("/a", 10);
  r.End("/a", 10);
  // A refused report leaves both the counts and the start of the interval alone, so the waits of
  // 500, 500 and 1500 ms add up to the 2500 ms behind the rate below.
  EXPECT_EQ(r.Report(500), nullptr);
  EXPECT_EQ(r.Report(500), nullptr);  // exactly 1 s: still too short
  auto p = r.Report(1500);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Longs(*p, "tx_count"), std::vector<int64_t>{2});
  EXPECT_EQ(Floats(*p, "tps"), std::vector<float>{0.8f});  // 2 in 2.5 s
  EXPECT_EQ(r.Report(5000), nullptr);                      // nothing since
}

TEST(AppCtxStatTest, TheReportPacksTagsAndColumnsInOrder) {
  Rig r;
  r.identity.SetIdentity([] {
    trace::AgentIdentity id;
    id.PCODE = 31;
    id.OID = -7;
    id.ONAME = "web-1";
    // The address is packed with its first octet on top: C0, A8, 01, 02 reads 192.168.1.2. The
    // cast is there because the value does not fit a positive int32_t.
    id.IP = static_cast<int32_t>(0xC0A80102u);
    id.PUBLIC_IP = 0x0A000001;
    return id;
  }());
  r.End("/b", 100);
  r.End("/a", 300, 1);
  // The second argument picks the column: 0 goes to active_tx_0, 1 to active_tx_3 and 2 to
  // active_tx_8. "/a" is entered twice, so its active_tx_count is 2.
  r.collector.ActiveTx("/c", 1);
  r.collector.ActiveTx("/a", 2);
  r.collector.ActiveTx("/a", 0);
  r.clock.Advance(2000);
  // The time passed in differs from the clock on purpose. The pack is dated 5 s after the start,
  // yet the rate is 1 in 2 s = 0.5, taken from the clock's advance.
  const int64_t t = kStart + 5000;
  r.collector.Process(t);
  auto packs = r.sink.TakePacks();
  ASSERT_EQ(packs.size(), 1u);
  auto* p = dynamic_cast<pack::TagCountPack*>(packs[0].pack.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Pcode, 31);
  EXPECT_EQ(p->Oid, -7);
  EXPECT_EQ(p->Time, t);
  EXPECT_EQ(p->Category, "app_context_stat");
  EXPECT_EQ(p->Tags->KeyArray(),
            (std::vector<std::string>{"oname", "ip", "public_ip", "oid", "parser", "!rectype"}));
  EXPECT_EQ(p->Tags->GetString("oname"), "web-1");
  EXPECT_EQ(p->Tags->GetString("ip"), "192.168.1.2");
  EXPECT_EQ(p->Tags->GetString("public_ip"), "10.0.0.1");
  EXPECT_EQ(p->Tags->GetLong("oid"), -7);
  EXPECT_EQ(p->Tags->GetString("parser"), "default");
  EXPECT_EQ(p->Tags->GetLong("!rectype"), 2);
  EXPECT_EQ(p->Data->KeyArray(),
            (std::vector<std::string>{"@id", "path", "active_tx_count", "active_tx_0",
                                      "active_tx_3", "active_tx_8", "tps", "tx_count", "tx_error",
                                      "tx_time_sum", "tx_tolerated", "tx_satisfied"}));
  // Ended contexts in their order, then the running ones not among them.
  EXPECT_EQ(Texts(*p, "path"), (std::vector<std::string>{"/b", "/a", "/c"}));
  // The columns run in parallel: position i in each list belongs to the path at position i, so a
  // context that is only running needs zeros in the tx columns.
  EXPECT_EQ(Longs(*p, "@id"), (std::vector<int64_t>{Crc("/b"), Crc("/a"), Crc("/c")}));
  EXPECT_EQ(Longs(*p, "active_tx_count"), (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(Longs(*p, "active_tx_0"), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Longs(*p, "active_tx_3"), (std::vector<int64_t>{0, 0, 1}));
  EXPECT_EQ(Longs(*p, "active_tx_8"), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Floats(*p, "tps"), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(Longs(*p, "tx_count"), (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(Longs(*p, "tx_error"), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Longs(*p, "tx_time_sum"), (std::vector<int64_t>{100, 300, 0}));
  EXPECT_EQ(Longs(*p, "tx_tolerated"), (std::vector<int64_t>{0, 0, 0}));
  // "/a" took 300 ms, well under the threshold, but it ended with an error and so is not
  // satisfied.
  EXPECT_EQ(Longs(*p, "tx_satisfied"), (std::vector<int64_t>{1, 0, 0}));
}

TEST(AppCtxStatTest, APathSetChoosesAndOrdersTheContexts) {
  Rig r(
      [](trace::TracerConfig& c) { c.AppContextPathSet = "Shop@/shop, /admin, Nobody@/n, Shop"; });
  r.End("/admin", 10);
  r.End("Shop", 10);
  r.End("Other", 10);  // not chosen, emptied with the rest
  auto p = r.Report(2000);
  ASSERT_NE(p, nullptr);
  // The contexts come out in the order of the set. "Nobody" has no counts and is left out, while
  // "Shop", named twice, is reported twice with the same figures.
  EXPECT_EQ(Texts(*p, "path"), (std::vector<std::string>{"Shop", "/admin", "Shop"}));
  EXPECT_EQ(Longs(*p, "tx_count"), (std::vector<int64_t>{1, 1, 1}));
  r.conf.Update([](trace::TracerConfig& c) { c.AppContextPathSet = ""; });
  // An empty set chooses every context, so "Other" would show up here had the earlier report not
  // cleared it.
  EXPECT_EQ(r.Report(5000), nullptr);
}

TEST(AppCtxStatTest, NoContextChosenKeepsTheCountsForTheNextReport) {
  Rig r([](trace::TracerConfig& c) { c.AppContextPathSet = "A@/a"; });
  r.End("B", 10);
  // Nothing was chosen, so nothing is sent, and neither the counts nor the interval's start are
  // touched. In the test above "Other" was emptied because a report did go out.
  EXPECT_EQ(r.Report(3000), nullptr);
  r.conf.Update([](trace::TracerConfig& c) { c.AppContextPathSet = ""; });
  auto p = r.Report(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Texts(*p, "path"), std::vector<std::string>{"B"});
  // The interval runs from the last report that moved it: 4 s.
  EXPECT_EQ(Floats(*p, "tps"), std::vector<float>{0.25f});
}

TEST(AppCtxStatTest, BlankNamesAndNamesBeyondTheBoundAreNotCounted) {
  Rig r;
  service::TxRecord rec;
  r.collector.EndTx("  ", rec);
  EXPECT_EQ(rec.AppCtx, "");
  r.collector.ActiveTx("", 1);
  EXPECT_EQ(r.Report(5000), nullptr);
  // The loop makes 1001 names, "/n0" to "/n1000", and the table takes 1000, so the last is turned
  // away. A name already in the table still counts when it is full, which gives "/n0" its 2.
  for (int i = 0; i <= 1000; ++i) r.End("/n" + std::to_string(i), 1);
  r.End("/n0", 1);
  auto p = r.Report(5000);
  ASSERT_NE(p, nullptr);
  auto paths = Texts(*p, "path");
  ASSERT_EQ(paths.size(), 1000u);
  EXPECT_EQ(paths.back(), "/n999");
  EXPECT_EQ(Longs(*p, "tx_count").front(), 2);
}

TEST(AppCtxStatTest, TheCounterLogLineNamesTheReport) {
  logutil::SetLogInterval(0);
  Rig r([](trace::TracerConfig& c) { c.CounterLogEnabled = true; });
  r.End("/a", 1);
  std::string log;
  {
    testsupport::StdoutCapture out;
    r.clock.Advance(2000);
    r.collector.Process(kStart);
    // The text is read before the capture goes out of scope, and the check comes after it, so that
    // a failure message is not captured itself.
    log = out.Text();
  }
  EXPECT_NE(log.find("[Sending AppCtx TagCountPack:] app_context_stattime:"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace vondle::appctx
