// Rebuilds while lookups run: every answer must belong to the URL's own
// pattern family, every pattern text handed out must stay readable, and a
// lookup that started in an old generation must not leave its answer in the
// new one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/trace/url_pattern_detector.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::trace {
namespace {

constexpr int kReaders = 4;
constexpr int kRebuilds = 300;

template <class D>
void Hammer(D& d, const std::function<void(int)>& rebuild) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (!stop.load(std::memory_order_relaxed)) {
        const bool a = (i & 1) == 0;
        const std::string url = (a ? "/a/" : "/b/") + std::to_string(i % 50);
        PatternPtr p = d.Normalize(url);
        if (p && *p != (a ? "/a/{x}" : "/b/{y}")) bad.fetch_add(1);
        ++i;
      }
    });
  }
  for (int k = 0; k < kRebuilds; ++k) rebuild(k);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(UrlPatternDetectorThreadTest, ServiceRebuildsDuringLookups) {
  dateutil::ManualClock clock;
  fake::FakeTracerConfig conf;
  ServiceURLPatternDetector d(conf, clock);
  conf.AddConfObserver("ServiceURLPatternDetector", [&] { d.Run(); });
  Hammer(d, [&](int k) {
    clock.Advance(ServiceURLPatternDetector::kRebuildSpacingMs);
    conf.Reload([&](TracerConfig& c) { c.TraceNormalizeUrls = (k & 1) ? "/b/{y}" : "/a/{x}"; });
    d.BuildIfDue();
    std::this_thread::yield();
  });
  // The last rebuild decides which family is normalised now; the other must
  // be unchanged, whatever the readers looked up before.
  const bool last_b = ((kRebuilds - 1) & 1) != 0;
  for (int i = 0; i < 50; ++i) {
    PatternPtr a = d.Normalize("/a/" + std::to_string(i));
    PatternPtr b = d.Normalize("/b/" + std::to_string(i));
    EXPECT_EQ(a != nullptr, !last_b) << i;
    EXPECT_EQ(b != nullptr, last_b) << i;
  }
}

TEST(UrlPatternDetectorThreadTest, HttpcRebuildsDuringLookups) {
  fake::FakeTracerConfig conf;
  URLPatternDetector d(conf);
  conf.AddConfObserver("URLPatternDetector", [&] { d.Run(); });
  Hammer(d, [&](int k) {
    conf.Reload(
        [&](TracerConfig& c) { c.TraceHttpcNormalizeUrls = (k & 1) ? "/b/{y}" : "/a/{x}"; });
    std::this_thread::yield();
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(d.Normalize("/a/" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(d.Normalize("/b/" + std::to_string(i)), nullptr) << i;
  }
}

}  // namespace
}  // namespace vondle::trace
