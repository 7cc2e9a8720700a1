/*
 * Checks how two URL normalisers map a concrete URL to its configured pattern, when a changed
 * setting takes effect and what happens to remembered answers. The service tests share a fixture
 * in which SetUrls reloads the fake config, whose observer calls Run() on the detector. That
 * detector spaces its rebuilds by a manual clock, so tests advance the clock before a change that
 * should apply at once; an earlier change waits for BuildIfDue(). The HTTP-call detector in the
 * last test takes no clock and rebuilds on each change.
 */
#include "app/agent/trace/url_pattern_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/stringutil/hash_code.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::trace {
namespace {

// A template so that both detectors can use it. Null from Normalize means the URL stays as it is,
// so this cannot tell "no match" from a pattern equal to the URL; tests that care call Normalize
// directly.
template <class D>
std::string Norm(const D& d, std::string_view url) {
  PatternPtr p = d.Normalize(url);
  return p ? *p : std::string(url);
}

class ServiceNormalizerTest : public ::testing::Test {
 protected:
  void SetUrls(const char* urls) {
    conf.Reload([&](TracerConfig& c) { c.TraceNormalizeUrls = urls; });
  }
  dateutil::ManualClock clock{1000000};
  // The URLs are in place before d is constructed, so the first test needs no reload.
  fake::FakeTracerConfig conf{[](TracerConfig& c) { c.TraceNormalizeUrls = "/user/{id},/health"; }};
  ServiceURLPatternDetector d{conf, clock};
  void SetUp() override {
    // This link is what carries a reload to d; without it SetUrls would change conf alone.
    conf.AddConfObserver("ServiceURLPatternDetector", [this] { d.Run(); });
  }
};

TEST_F(ServiceNormalizerTest, Patterns) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A placeholder covers exactly one non-empty segment and the whole URL must fit: "/user/42/edit"
  // has a segment too many and "/user/" has nothing for {id}.
  for (const Case& c : std::vector<Case>{
           {"/user/42", "/user/{id}"},
           {"/user/43", "/user/{id}"},
           {"/health", "/health"},
           {"/about", "/about"},
           {"/user/42/edit", "/user/42/edit"},
           {"/user/", "/user/"},
       }) {
    EXPECT_EQ(Norm(d, c.url), c.want) << c.url;
    EXPECT_EQ(Norm(d, c.url), c.want) << c.url << " (cached)";
  }
  EXPECT_EQ(d.Normalize("/health"), nullptr);                  // exact URLs are not looked up
  EXPECT_EQ(d.Normalize("/user/42"), d.Normalize("/user/7"));  // one shared text
}

// "/user/me" also fits "/user/{id}", yet the exact entry wins. The loop sends ten more distinct
// unmatched URLs than the bound, enough to overflow the cache.
TEST_F(ServiceNormalizerTest, ExactUrlBesidePatternIsNeverNormalised) {
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("/user/me,/user/{id}");
  EXPECT_EQ(Norm(d, "/user/me"), "/user/me");
  // Traffic that fills the bounded cache cannot evict the configured URL.
  for (size_t i = 0; i < ServiceURLPatternDetector::kNoNeedCount + 10; ++i) {
    d.Normalize("/x/" + std::to_string(i));
  }
  EXPECT_EQ(Norm(d, "/user/me"), "/user/me");
  EXPECT_EQ(Norm(d, "/user/1"), "/user/{id}");
}

// Counting from construction, builds happen at 10 s and 20 s. The change at 13 s has to wait,
// because the spacing runs from the last build and not from the last change.
TEST_F(ServiceNormalizerTest, DeferredRebuild) {
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("/a/{x}");  // 10 s after construction: built at once
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(Norm(d, "/a/1"), "/a/{x}");

  clock.Advance(3000);
  SetUrls("/b/{y}");  // too soon: recorded, not built
  EXPECT_TRUE(d.Pending());
  // While a build is pending the old tables keep answering: the new pattern is unknown and the old
  // one still applies.
  EXPECT_EQ(Norm(d, "/b/1"), "/b/1");
  EXPECT_EQ(Norm(d, "/a/1"), "/a/{x}");
  EXPECT_FALSE(d.BuildIfDue());

  d.Run();  // the same setting again changes nothing
  // 3000 + 6999 = 9999 ms since the last build, one short of due.
  clock.Advance(6999);
  EXPECT_FALSE(d.BuildIfDue());
  clock.Advance(1);
  EXPECT_TRUE(d.BuildIfDue());  // 10 s after the last build, without another change
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(Norm(d, "/b/1"), "/b/{y}");
  EXPECT_EQ(Norm(d, "/a/1"), "/a/1");
  EXPECT_FALSE(d.BuildIfDue());

  // The auto switch alone also asks for a build.
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  conf.Reload([](TracerConfig& c) { c.TraceAutoNormalizeEnabled = false; });
  EXPECT_FALSE(d.Pending());
}

// The first change is built at once and uses up the spacing, so the next two wait. Only the latest
// is kept: "/b/{y}" is never built.
TEST_F(ServiceNormalizerTest, PendingBuildTakesTheNewestSetting) {
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("/a/{x}");
  SetUrls("/b/{y}");
  SetUrls("/c/{z}");
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  EXPECT_TRUE(d.BuildIfDue());
  EXPECT_EQ(Norm(d, "/c/1"), "/c/{z}");
  EXPECT_EQ(Norm(d, "/b/1"), "/b/1");
}

// The list is split at commas, pieces are trimmed and the blank one between two commas is dropped.
// Were "{z}" accepted, the bare "x" would turn into it.
TEST_F(ServiceNormalizerTest, TrimmedPiecesAndSwitchOff) {
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls(" /a/{x} , /b/{y},, {z}, /c");
  EXPECT_EQ(Norm(d, "/a/1"), "/a/{x}");
  EXPECT_EQ(Norm(d, "/b/2"), "/b/{y}");  // untrimmed it would never match
  EXPECT_EQ(Norm(d, "/c"), "/c");
  EXPECT_EQ(Norm(d, "x"), "x");  // "{z}" alone is no pattern
  conf.Update([](TracerConfig& c) { c.TraceNormalizeEnabled = false; });
  EXPECT_EQ(d.Normalize("/a/1"), nullptr);
}

// "Aa" and "BB" collide in a hash that multiplies by 31: 65 * 31 + 97 = 66 * 31 + 66 = 2112. A
// cache keyed by the hash alone would give one URL the other's answer, hence the repeated "/Aa/1"
// after "/BB/1".
TEST_F(ServiceNormalizerTest, UrlsWithOneHashKeepTheirOwnEntries) {
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("/Aa/{x}");
  ASSERT_EQ(stringutil::HashCode("/Aa/1"), stringutil::HashCode("/BB/1"));
  EXPECT_EQ(Norm(d, "/Aa/1"), "/Aa/{x}");
  EXPECT_EQ(Norm(d, "/BB/1"), "/BB/1");
  EXPECT_EQ(Norm(d, "/Aa/1"), "/Aa/{x}");
}

// Had the remembered "needs nothing" outlived the rebuild, "/item/1" would never reach the new
// pattern.
TEST_F(ServiceNormalizerTest, RebuildForgetsTheCaches) {
  EXPECT_EQ(Norm(d, "/item/1"), "/item/1");  // remembered as needing nothing
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("/item/{n}");
  EXPECT_EQ(Norm(d, "/item/1"), "/item/{n}");
}

// A caller may hold a pattern across a rebuild: the detector stops returning it, but the text
// behind the held pointer stays readable.
TEST_F(ServiceNormalizerTest, PatternSurvivesRebuild) {
  PatternPtr kept = d.Normalize("/user/5");
  ASSERT_NE(kept, nullptr);
  clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
  SetUrls("");
  EXPECT_EQ(d.Normalize("/user/5"), nullptr);
  EXPECT_EQ(*kept, "/user/{id}");
}

// Unlike in the service detector, a URL without placeholders is an ordinary entry here, so
// Normalize returns it instead of null.
TEST(HttpcNormalizerTest, Patterns) {
  fake::FakeTracerConfig conf(
      [](TracerConfig& c) { c.TraceHttpcNormalizeUrls = "/api/{v}/items, /plain/path,{id}"; });
  URLPatternDetector d(conf);
  conf.AddConfObserver("URLPatternDetector", [&] { d.Run(); });
  EXPECT_EQ(Norm(d, "/api/2/items"), "/api/{v}/items");
  EXPECT_EQ(Norm(d, "/plain/path"), "/plain/path");
  EXPECT_NE(d.Normalize("/plain/path"), nullptr);  // a pattern whose value is itself
  EXPECT_EQ(Norm(d, "/api/2"), "/api/2");
  EXPECT_EQ(d.Normalize(""), nullptr);

  // Every change rebuilds at once, and the caches go with the old tables.
  conf.Reload([](TracerConfig& c) { c.TraceHttpcNormalizeUrls = "/api/2/{x}"; });
  // The same URL gave "/api/{v}/items" before the change, so a surviving cache entry would show
  // here.
  EXPECT_EQ(Norm(d, "/api/2/items"), "/api/2/{x}");
  EXPECT_EQ(Norm(d, "/plain/path"), "/plain/path");
  // Norm gives the same text whether or not the entry exists; only the null shows that it is gone.
  EXPECT_EQ(d.Normalize("/plain/path"), nullptr);

  conf.Update([](TracerConfig& c) { c.TraceHttpcNormalizeEnabled = false; });
  EXPECT_EQ(d.Normalize("/api/2/items"), nullptr);
}

}  // namespace
}  // namespace vondle::trace
