/*
 * Checks which user ids MeterUsers still counts after time passes, after the map fills up and
 * after settings change. A sketch does not give its ids back, so each test builds a second sketch
 * from the ids it expects and compares the bytes. A manual clock makes every age exact to the
 * millisecond.
 */
#include "app/agent/counter/meter/meter_users.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/hll/hyper_log_log.h"
#include "tests/support/app/fake_tracer_config.h"

namespace vondle::meter {
namespace {

// The sketch of exactly these ids, made apart from the meter.
io::Bytes SketchOf(const std::vector<int64_t>& ids) {
  // The argument has to match the one the meter builds its sketch with, or equal sets of ids would
  // give different bytes.
  auto s = hll::NewHyperLogLogInt(10);
  for (int64_t id : ids) s->OfferLong(id);
  return s->GetBytes();
}

// Both ends are included, and a from above to gives an empty vector.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(MeterUsersTest, ThinkTimeBoundary) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  MeterUsers m(conf, clock);
  m.AddMeterUsers(101);  // will be 300001 ms old
  clock.Advance(1);
  m.AddMeterUsers(202);  // will be 300000 ms old
  clock.Advance(300000);
  auto sketch = m.GetRealtimeUsers();
  ASSERT_NE(sketch, nullptr);
  EXPECT_EQ(sketch->GetBytes(), SketchOf({202}));
  EXPECT_EQ(m.Size(), 1);  // the expired user is forgotten

  // This takes id 202 to an age of 300001 ms. An age equal to the limit of 300000 still counts;
  // one millisecond more does not.
  clock.Advance(1);
  EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf({}));
  EXPECT_EQ(m.Size(), 0);
}

TEST(MeterUsersTest, ThinkTimeFromTheConfigurationAndTheServerClock) {
  fake::FakeTracerConfig conf([](trace::TracerConfig& c) { c.RealtimeUserThinktimeMax = 1000; });
  dateutil::ManualClock clock(1710072000000);
  MeterUsers m(conf, clock);
  m.AddMeterUsers(1);
  // Ages run on the agent clock, server delta included.
  clock.SetDelta(1001);
  // The clock itself did not advance: the delta alone makes the age 1001 ms, just over the limit
  // of 1000.
  EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf({}));
}

TEST(MeterUsersTest, IgnoredIds) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  MeterUsers m(conf, clock);
  m.AddMeterUsers(0);
  m.AddActiveMeterUsers(0);
  EXPECT_EQ(m.Size(), 0);
  // The meter already exists here, so the switch has to be read at each add and not just at
  // construction.
  conf.Update([](trace::TracerConfig& c) { c.RealtimeUserEnabled = false; });
  m.AddMeterUsers(5);
  m.AddActiveMeterUsers(6);
  EXPECT_EQ(m.Size(), 0);
}

TEST(MeterUsersTest, FullMapEvictsTheOldestEnd) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  {
    // A start moves the id to the newest end: id 2 is the oldest then.
    MeterUsers m(conf, clock);
    for (int64_t id : Range(1, kUsersMax)) m.AddMeterUsers(id);
    m.AddMeterUsers(1);
    m.AddMeterUsers(kUsersMax + 1);
    EXPECT_EQ(m.Size(), kUsersMax);
    // Id 2 was evicted and id 1 sits at the end. The order of this vector does not affect the
    // comparison, as such a sketch keeps maxima per register.
    std::vector<int64_t> want = Range(3, kUsersMax + 1);
    want.push_back(1);
    EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf(want));
  }
  {
    // A running transaction renews the time in place: id 1 stays oldest.
    MeterUsers m(conf, clock);
    for (int64_t id : Range(1, kUsersMax)) m.AddMeterUsers(id);
    clock.Advance(1000);
    // Id 1 now has the latest time but still the oldest position. The next add evicts it, which
    // shows that eviction goes by position and not by time.
    m.AddActiveMeterUsers(1);
    m.AddActiveMeterUsers(kUsersMax + 1);
    EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf(Range(2, kUsersMax + 1)));
  }
}

TEST(MeterUsersTest, ActiveRenewalKeepsAUserAlive) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  MeterUsers m(conf, clock);
  m.AddMeterUsers(9);
  clock.Advance(200000);
  m.AddActiveMeterUsers(9);
  clock.Advance(200000);
  // The user started 400000 ms ago but was renewed 200000 ms ago, which is within the 300000
  // limit.
  EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf({9}));
}

TEST(MeterUsersTest, Clear) {
  fake::FakeTracerConfig conf;
  dateutil::ManualClock clock(1710072000000);
  MeterUsers m(conf, clock);
  m.AddMeterUsers(1);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.GetRealtimeUsers()->GetBytes(), SketchOf({}));
}

}  // namespace
}  // namespace vondle::meter
