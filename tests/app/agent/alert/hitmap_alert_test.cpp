/*
 * Checks the two hitmap events and the throttle in front of them. Each call either returns a new
 * event or null when one of the same kind was given out too recently. A manual clock stands in for
 * time, so the interval's edge can be tested to the millisecond.
 */
#include "app/agent/alert/hitmap_alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::alert {
namespace {

std::vector<std::string> AttrKeys(const pack::EventPack& p) { return p.Attr->KeyArray(); }

TEST(HitMapAlertTest, BuildsTheTwoEvents) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  HitMapAlert a(conf, clock);

  auto v = a.HitMapVertical(85, 20);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Level, 20);
  EXPECT_EQ(v->Title, "HITMAP_VERTICAL");
  EXPECT_EQ(v->Message, "HitMap vertical 85");
  EXPECT_EQ(AttrKeys(*v), std::vector<std::string>{"percent"});
  EXPECT_EQ(v->Attr->Get("percent"), "85");
  // The data layer stamps the rest.
  EXPECT_TRUE(v->Uuid.empty());
  EXPECT_EQ(v->GetTime(), 0);

  auto h = a.HitMapHorizontal(12000);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Level, 30);
  EXPECT_EQ(h->Title, "HITMAP_HORIZONTAL");
  EXPECT_EQ(h->Message, "response time is 12000 ms ");
  EXPECT_EQ(AttrKeys(*h), std::vector<std::string>{"hitmap_time"});
  EXPECT_EQ(h->Attr->Get("hitmap_time"), "12000");
}

TEST(HitMapAlertTest, ThrottlesEachKindApart) {
  struct Case {
    const char* name;
    int64_t gap;
    bool second;
  };
  // The default interval is 300000 ms and its end is inclusive: a gap of 299999 is held back,
  // 300000 passes.
  const std::vector<Case> cases = {
      {"within the interval", 299999, false},
      {"at the interval", 300000, true},
      {"beyond it", 300001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeTracerConfig conf;
    dateutil::ManualClock clock(1710072000000);
    HitMapAlert a(conf, clock);
    // The first of each kind is never held back, even at steady time 0.
    ASSERT_NE(a.HitMapVertical(80, 20), nullptr);
    // The other kind is not throttled by this one.
    ASSERT_NE(a.HitMapHorizontal(12000), nullptr);
    clock.Advance(c.gap);
    EXPECT_EQ(a.HitMapVertical(95, 30) != nullptr, c.second);
    EXPECT_EQ(a.HitMapHorizontal(15000) != nullptr, c.second);
  }
}

TEST(HitMapAlertTest, IntervalsComeFromTheConfiguration) {
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) {
    c.HitMapVerEventInterval = 1000;
    c.HitMapHorizEventInterval = 60000;
  });
  // Starting at 5 ms, less than either interval, shows that a first alert does not pass merely
  // because much time has gone by since zero.
  dateutil::ManualClock clock(5);
  HitMapAlert a(conf, clock);
  ASSERT_NE(a.HitMapVertical(80, 20), nullptr);
  ASSERT_NE(a.HitMapHorizontal(12000), nullptr);
  clock.Advance(1000);
  EXPECT_NE(a.HitMapVertical(80, 20), nullptr);
  EXPECT_EQ(a.HitMapHorizontal(12000), nullptr);
  // 1000 + 59000 is exactly 60000 ms after the first horizontal alert. Had the refused call at
  // 1000 restarted the interval, only 59000 would have passed and this one would be held back too.
  clock.Advance(59000);
  EXPECT_NE(a.HitMapHorizontal(12000), nullptr);
}

TEST(HitMapAlertTest, AWallClockStepBackDoesNotSilenceAlerts) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  HitMapAlert a(conf, clock);
  ASSERT_NE(a.HitMapVertical(80, 20), nullptr);
  clock.Set(1710072000000 - 86400000);  // the system clock steps back a day
  // Set moved the wall time back, while Advance lets 300000 ms really pass. A throttle that
  // compared wall times would see the last alert almost a day in the future and stay silent until
  // the clock caught up.
  clock.Advance(300000);
  EXPECT_NE(a.HitMapVertical(80, 20), nullptr);
}

}  // namespace
}  // namespace vondle::alert
