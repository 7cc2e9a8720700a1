#include "platform/perfquery/calculate.h"

#include <gtest/gtest.h>

namespace vondle::perfquery {
namespace {

PDH_RAW_COUNTER Sample(uint64_t ts, int64_t first, int64_t second = 0) {
  PDH_RAW_COUNTER s;
  s.TimeStamp = MakeFileTime(ts);
  s.FirstValue = first;
  s.SecondValue = second;
  s.MultiCount = 1;
  return s;
}

constexpr uint64_t kSecond = 10000000;  // 100 ns units
constexpr uint64_t kT0 = 133000000000000000ull;

TEST(CalculateTest, ValueByType) {
  struct Case {
    const char* name;
    CounterType type;
    double scale;
    uint32_t format;
    PDH_RAW_COUNTER older, newer;
    double want;
  } cases[] = {
      {"raw", CounterType::RAW, 1, PDH_FMT_DOUBLE, {}, Sample(kT0, 42), 42},
      {"raw scaled", CounterType::RAW, 0.001, PDH_FMT_DOUBLE, {}, Sample(kT0, 1500), 1.5},
      {"fraction", CounterType::RAW_FRACTION, 1, PDH_FMT_DOUBLE, {}, Sample(kT0, 1, 4), 25},
      {"fraction of 0", CounterType::RAW_FRACTION, 1, PDH_FMT_DOUBLE, {}, Sample(kT0, 1, 0), 0},
      {"rate", CounterType::RATE, 1, PDH_FMT_DOUBLE, Sample(kT0, 100),
       Sample(kT0 + 2 * kSecond, 700), 300},
      {"timer 100ns", CounterType::TIMER_100NS, 1, PDH_FMT_DOUBLE, Sample(kT0, 0),
       Sample(kT0 + kSecond, kSecond / 4), 25},
      {"timer over 100", CounterType::TIMER_100NS, 1, PDH_FMT_DOUBLE, Sample(kT0, 0),
       Sample(kT0 + kSecond, 3 * kSecond), 100},
      {"timer uncapped", CounterType::TIMER_100NS, 1, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100,
       Sample(kT0, 0), Sample(kT0 + kSecond, 3 * kSecond), 300},
      {"time share", CounterType::TIME_PERCENT, 1, PDH_FMT_DOUBLE, Sample(kT0, 10, 100),
       Sample(kT0 + 1, 40, 300), 15},
      {"queue", CounterType::QUEUE_AVG, 1, PDH_FMT_DOUBLE, Sample(kT0, 0, 0),
       Sample(kT0 + 1, 2500, 1000), 2.5},
      {"average", CounterType::AVERAGE, 0.001, PDH_FMT_DOUBLE, Sample(kT0, 0, 0),
       Sample(kT0 + 1, 100, 50), 0.002},
      {"average without events", CounterType::AVERAGE, 0.001, PDH_FMT_DOUBLE, Sample(kT0, 5, 5),
       Sample(kT0 + 1, 5, 5), 0},
      {"x1000", CounterType::RAW, 1, PDH_FMT_DOUBLE | PDH_FMT_1000, {}, Sample(kT0, 3), 3000},
  };
  for (const Case& c : cases) {
    PDH_FMT_COUNTERVALUE v;
    const bool two = NeedsTwoSamples(c.type);
    EXPECT_EQ(Calculate(c.type, c.scale, c.format, &c.newer, two ? &c.older : nullptr, v),
              PDH_CSTATUS_VALID_DATA)
        << c.name;
    EXPECT_EQ(v.CStatus, PDH_CSTATUS_VALID_DATA) << c.name;
    EXPECT_DOUBLE_EQ(v.DoubleValue, c.want) << c.name;
  }
}

TEST(CalculateTest, Statuses) {
  PDH_FMT_COUNTERVALUE v;
  const PDH_RAW_COUNTER a = Sample(kT0, 10, 10);
  // Needs two samples.
  EXPECT_EQ(Calculate(CounterType::RATE, 1, PDH_FMT_DOUBLE, &a, nullptr, v), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_INVALID_DATA);
  // An older sample never taken (all zeros) is no sample.
  const PDH_RAW_COUNTER zero{};
  EXPECT_EQ(Calculate(CounterType::RATE, 1, PDH_FMT_DOUBLE, &a, &zero, v), PDH_INVALID_DATA);
  EXPECT_EQ(v.DoubleValue, 0);
  // Time did not advance.
  EXPECT_EQ(Calculate(CounterType::RATE, 1, PDH_FMT_DOUBLE, &a, &a, v),
            PDH_CALC_NEGATIVE_DENOMINATOR);
  const PDH_RAW_COUNTER later_same = Sample(kT0 + kSecond, 20, 10);
  EXPECT_EQ(Calculate(CounterType::TIME_PERCENT, 1, PDH_FMT_DOUBLE, &later_same, &a, v),
            PDH_CALC_NEGATIVE_DENOMINATOR);
  // The count went back.
  const PDH_RAW_COUNTER back = Sample(kT0 + kSecond, 5, 20);
  EXPECT_EQ(Calculate(CounterType::RATE, 1, PDH_FMT_DOUBLE, &back, &a, v), PDH_CALC_NEGATIVE_VALUE);
  EXPECT_EQ(v.CStatus, PDH_CALC_NEGATIVE_VALUE);
  EXPECT_EQ(v.DoubleValue, 0);
  // The newer sample's own status.
  PDH_RAW_COUNTER missing = Sample(kT0, 1);
  missing.CStatus = PDH_CSTATUS_NO_INSTANCE;
  EXPECT_EQ(Calculate(CounterType::RAW, 1, PDH_FMT_DOUBLE, &missing, nullptr, v), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(Calculate(CounterType::RAW, 1, PDH_FMT_DOUBLE, nullptr, nullptr, v),
            PDH_INVALID_ARGUMENT);
}

TEST(CalculateTest, IntegerFormsSaturate) {
  PDH_FMT_COUNTERVALUE v;
  const PDH_RAW_COUNTER big = Sample(kT0, int64_t{1} << 40);
  ASSERT_EQ(Calculate(CounterType::RAW, 1, PDH_FMT_LONG, &big, nullptr, v), 0u);
  EXPECT_EQ(v.LongValue, INT32_MAX);
  EXPECT_EQ(v.LargeValue, int64_t{1} << 40);
}

}  // namespace
}  // namespace vondle::perfquery
