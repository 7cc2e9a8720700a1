#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/agent/trace/identity.h"
#include "app/agent/trace/seams.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/util/hash/hash.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::trace {
namespace {

// 31-hash, written out apart from the code under test.
int32_t H31(std::string_view s) {
  uint32_t h = 0;
  for (unsigned char c : s) h = 31 * h + c;
  return static_cast<int32_t>(h);
}

TEST(TracerConfigTest, FinishClampsAndDerives) {
  struct Case {
    const char* name;
    std::function<void(TracerConfig&)> edit;
    std::function<void(const TracerConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", [](TracerConfig&) {},
       [](const TracerConfig& c) {
         EXPECT_EQ(c.ProfileStepNormalCount, 800);
         EXPECT_EQ(c.ProfileStepHeavyCount, 1000);
         EXPECT_EQ(c.InternalTraceCollectingMode, COLLECTING_MODE_NORMAL);
         EXPECT_EQ(c.ApdexTime4T, 4800);
         EXPECT_TRUE(c.StatEnabled);
         EXPECT_TRUE(c.StatZipEnabled);
         EXPECT_TRUE(c.TxTextErrorEnabled);
         EXPECT_EQ(c.MtraceSpecHash, 0);
       }},
      {"max 500 lowers heavy then normal", [](TracerConfig& c) { c.ProfileStepMaxCount = 500; },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.ProfileStepHeavyCount, 500);
         EXPECT_EQ(c.ProfileStepNormalCount, 500);
       }},
      {"normal above heavy",
       [](TracerConfig& c) {
         c.ProfileStepHeavyCount = 600;
         c.ProfileStepNormalCount = 700;
       },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.ProfileStepHeavyCount, 600);
         EXPECT_EQ(c.ProfileStepNormalCount, 600);
       }},
      {"percentages clamped",
       [](TracerConfig& c) {
         c.HitMapVerEventWarningPercent = -5;
         c.HitMapVerEventFatalPercent = 250;
       },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.HitMapVerEventWarningPercent, 0);
         EXPECT_EQ(c.HitMapVerEventFatalPercent, 100);
       }},
      {"self buffer raised to its minimum", [](TracerConfig& c) { c.MeterSelfBufferMax = 50; },
       [](const TracerConfig& c) { EXPECT_EQ(c.MeterSelfBufferMax, 100); }},
      {"error text length 0 turns error text off", [](TracerConfig& c) { c.TxTextErrorLength = 0; },
       [](const TracerConfig& c) { EXPECT_FALSE(c.TxTextErrorEnabled); }},
      {"split wins over circular",
       [](TracerConfig& c) {
         c.SplitProfileEnabled = true;
         c.CircularProfileEnabled = true;
       },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.InternalTraceCollectingMode, COLLECTING_MODE_SPLIT);
       }},
      {"large wins over circular",
       [](TracerConfig& c) {
         c.LargeProfileEnabled = true;
         c.CircularProfileEnabled = true;
       },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.InternalTraceCollectingMode, COLLECTING_MODE_LARGE);
       }},
      {"master switch off", [](TracerConfig& c) { c.Enabled = false; },
       [](const TracerConfig& c) {
         EXPECT_FALSE(c.StatEnabled);
         EXPECT_FALSE(c.Stat1MEnabled);
         EXPECT_FALSE(c.StatZipEnabled);
         EXPECT_FALSE(c.StatDomainEnabled);
         EXPECT_FALSE(c.RealtimeUserEnabled);
       }},
      {"QVR types lose user and caller meters", [](TracerConfig& c) { c.AppType = 21; },
       [](const TracerConfig& c) {
         EXPECT_FALSE(c.RealtimeUserEnabled);
         EXPECT_FALSE(c.TxCallerMeterEnabled);
         EXPECT_FALSE(c.SqlDbcMeterEnabled);
         EXPECT_FALSE(c.HttpcHostMeterEnabled);
         EXPECT_TRUE(c.TxCallerMeterPKindEnabled);
       }},
      {"mtrace spec commas", [](TracerConfig& c) { c.MtraceSpec = "a,b"; },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.MtraceSpec, "a_b");
         EXPECT_EQ(c.MtraceSpecHash, hash::HashStr("a_b"));
       }},
      {"normaliser lists trimmed, empties dropped",
       [](TracerConfig& c) {
         c.TraceNormalizeUrls = "/a/{x}, /b/{y},, ";
         c.TraceHttpcNormalizeUrls = " /c/{z} ";
       },
       [](const TracerConfig& c) {
         EXPECT_EQ(c.TraceNormalizeUrlList, (std::vector<std::string>{"/a/{x}", "/b/{y}"}));
         EXPECT_EQ(c.TraceHttpcNormalizeUrlList, (std::vector<std::string>{"/c/{z}"}));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TracerConfig c;
    tc.edit(c);
    c.Finish();
    tc.check(c);
    TracerConfig again = c;  // idempotent
    again.Finish();
    tc.check(again);
  }
}

TEST(TracerConfigTest, ParsersFollowTheGetters) {
  EXPECT_EQ(TracerConfig::ParseList(" a , ,b,,"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(TracerConfig::ParseList("").empty());
  EXPECT_EQ(TracerConfig::ParseList("h/p:q", "/:,"), (std::vector<std::string>{"h", "p", "q"}));
  EXPECT_EQ(TracerConfig::ParseHashCodeSet(" Foo ,, ,Bar"), (HashSet{H31("Foo"), H31("Bar")}));
  EXPECT_EQ(TracerConfig::ParseCrcSet("/x, /y,"),
            (HashSet{hash::HashStr("/x"), hash::HashStr("/y")}));
  EXPECT_EQ(TracerConfig::ParseTextSet(" a ,b,, "), (TextSet{"a", "b"}));
}

TEST(TracerConfigTest, Lookups) {
  TracerConfig c;
  c.SetBizExceptions("BizError, Other");
  c.SetIgnoreExceptions("Noise");
  c.SetTraceIgnoreUrlSet("/health");
  c.TraceIgnoreUrlPrefix = "/static";
  c.Finish();
  EXPECT_TRUE(c.IsIgnoreHttpMethod(" options "));
  EXPECT_TRUE(c.IsIgnoreHttpMethod("head"));
  EXPECT_FALSE(c.IsIgnoreHttpMethod("GET"));
  EXPECT_TRUE(c.IsBizException("BizError"));
  EXPECT_FALSE(c.IsBizException("bizerror"));
  EXPECT_TRUE(c.IsIgnoreException("Noise"));
  EXPECT_TRUE(c.IsIgnoreTrace(hash::HashStr("/health"), "/health"));
  EXPECT_TRUE(c.IsIgnoreTrace(0, "/static/a.js"));
  EXPECT_FALSE(c.IsIgnoreTrace(0, "/api"));
  EXPECT_TRUE(c.ProfileHttpHeaderIgnoreKeys.contains("user_agent"));
  EXPECT_TRUE(c.ProfileHttpHeaderIgnoreKeys.contains(std::string_view("accept_language")));

  TracerConfig blank;
  blank.TraceIgnoreUrlPrefix = "  ";
  blank.Finish();
  EXPECT_FALSE(blank.IsIgnoreTrace(0, "/anything"));
  EXPECT_FALSE(blank.IsBizException(""));
}

TEST(TracerConfigStoreTest, PublishSwapsWholeAndKeepsOldSnapshots) {
  TracerConfigStore store;
  TracerConfigPtr before = store.GetTracerConfig();
  TracerConfig next;
  next.ProfileStepMaxCount = 10;
  store.Publish(next);
  TracerConfigPtr after = store.GetTracerConfig();
  EXPECT_EQ(before->ProfileStepMaxCount, 1024);
  EXPECT_EQ(after->ProfileStepMaxCount, 10);
  EXPECT_EQ(after->ProfileStepHeavyCount, 10);  // finished on publish
}

TEST(FakeTracerConfigTest, ReloadPublishesThenRunsObservers) {
  fake::FakeTracerConfig conf;
  std::vector<int32_t> seen;
  conf.AddConfObserver("B", [&] { seen.push_back(conf.GetTracerConfig()->TextReset); });
  conf.AddConfObserver("A", [&] { seen.push_back(-1); });
  conf.Update([](TracerConfig& c) { c.TextReset = 1; });
  EXPECT_TRUE(seen.empty());
  conf.Reload([](TracerConfig& c) { c.TextReset = 2; });
  EXPECT_EQ(seen, (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ(conf.ObserverNames(), (std::vector<std::string>{"A", "B"}));
}

TEST(ParamKeyTest, HidesAndRestores) {
  fake::FakeIdentity id;
  ParamKeyPtr k = id.GetParamKey();
  EXPECT_EQ(k->key, "KQZMRB");
  EXPECT_EQ(k->KeyHash, hash::HashStr("KQZMRB"));

  uint8_t check = 0;
  io::Bytes hidden = k->ToParamBytes("abcdefgh", check);
  ASSERT_EQ(hidden.size(), 8u);
  const std::string key = "KQZMRB";
  const std::string plain = "abcdefgh";
  uint8_t want_check = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(hidden[i], static_cast<uint8_t>(plain[i] ^ key[i % key.size()])) << i;
    want_check ^= static_cast<uint8_t>(plain[i]);
  }
  EXPECT_EQ(check, want_check);
  uint8_t again = 0;
  k->Encrypt(hidden, again);
  EXPECT_EQ(std::string(hidden.begin(), hidden.end()), plain);

  uint8_t none = 7;
  EXPECT_TRUE(k->ToParamBytes("", none).empty());
  EXPECT_EQ(none, 7);

  ParamKey empty = ParamKey::Of("");
  uint8_t c2 = 0;
  EXPECT_EQ(empty.ToParamBytes("ab", c2), (io::Bytes{'a', 'b'}));
  EXPECT_EQ(c2, 'a' ^ 'b');

  id.SetParamKey("zz");
  EXPECT_EQ(id.GetParamKey()->KeyHash, hash::HashStr("zz"));
  EXPECT_EQ(k->key, "KQZMRB");  // an old snapshot stays whole
}

TEST(FakeIdentityTest, Preset) {
  fake::FakeIdentity id;
  AgentIdentityPtr a = id.GetIdentity();
  EXPECT_EQ(a->PCODE, fake::FakeIdentity::kPcode);
  EXPECT_EQ(a->OID, fake::FakeIdentity::kOid);
  EXPECT_EQ(a->OKIND, fake::FakeIdentity::kOkind);
  EXPECT_EQ(a->ONODE, fake::FakeIdentity::kOnode);
}

pack::PackPtr Text(std::string_view s) {
  auto p = pack::NewTextPack();
  p->Time = 5;
  p->AddText({2, hash::HashStr(s), std::string(s)});
  return p;
}

TEST(RecordingSinkTest, RecordsRoundTrippedPacksAndTexts) {
  fake::RecordingSink sink;
  sink.Send(Text("a"));
  sink.SendFlush(Text("b"), true);
  sink.Send(nullptr);
  sink.SendText(2, "select 1");
  sink.SendHashText(2, 77, "x");
  EXPECT_TRUE(sink.AddHashText(3, 77, "y"));
  EXPECT_EQ(sink.Calls(), 6);
  EXPECT_EQ(sink.PackCount(), 2u);
  EXPECT_EQ(sink.PackCount(fake::SinkOp::SendFlush), 1u);
  EXPECT_EQ(sink.TextCount(2), 2);
  EXPECT_EQ(sink.TextCount(2, hash::HashStr("select 1")), 1);
  EXPECT_EQ(sink.TextCount(2, 77), 1);
  EXPECT_EQ(sink.TextCount(3, 77), 1);

  auto packs = sink.TakePacks();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_TRUE(packs[1].flush);
  auto* tp = dynamic_cast<pack::TextPack*>(packs[1].pack.get());
  ASSERT_NE(tp, nullptr);
  ASSERT_EQ(tp->records.size(), 1u);
  EXPECT_EQ(tp->records[0].Text, "b");
  EXPECT_EQ(tp->Time, 5);
  EXPECT_EQ(sink.PackCount(), 0u);
}

TEST(RecordingSinkTest, FailsTheNthCall) {
  fake::RecordingSink sink;
  sink.Send(Text("a"));
  sink.FailCall(2);
  sink.Send(Text("b"));
  EXPECT_THROW(sink.SendText(1, "c"), fake::SinkFailure);
  sink.Send(Text("d"));  // only one call fails
  EXPECT_EQ(sink.PackCount(), 3u);
  EXPECT_EQ(sink.TextCount(1), 0);

  std::vector<fake::SinkOp> ops;
  sink.SetOnCall([&](fake::SinkOp op) { ops.push_back(op); });
  sink.SetAddHashTextResult(false);
  EXPECT_FALSE(sink.AddHashText(1, 1, "t"));
  EXPECT_EQ(ops, (std::vector<fake::SinkOp>{fake::SinkOp::AddHashText}));
}

TEST(ProcessSeamsTest, DefaultsThenFrozen) {
  const TracerSeams& s = ProcessSeams();
  ASSERT_NE(s.clock, nullptr);
  ASSERT_NE(s.sink, nullptr);
  ASSERT_NE(s.config, nullptr);
  ASSERT_NE(s.identity, nullptr);
  ASSERT_NE(s.observers, nullptr);
  EXPECT_EQ(s.config->GetTracerConfig()->ProfileStepMaxCount, 1024);
  s.sink->Send(Text("dropped"));  // the dropping sink takes it
  EXPECT_THROW(InstallProcessSeams(TracerSeams{}), std::logic_error);
}

}  // namespace
}  // namespace vondle::trace
