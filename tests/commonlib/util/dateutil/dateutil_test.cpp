/*
 * Turns epoch milliseconds into date texts, unit counts and weekdays, parses day texts back, and
 * checks the clocks behind them. A helper per time zone holds a table of the days from 2000 to
 * 2099; later times are computed, and earlier ones give fixed texts. The server-time offset is
 * shared by the whole process, so the test that changes it resets it at the end. The clock mode is
 * fixed at program start, so its test runs this binary again as a child and reads the result from
 * the exit code.
 */
#include "commonlib/util/dateutil/dateutil.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/envutil/envutil.h"

namespace vondle::dateutil {
namespace {

constexpr int64_t kBase = 946684800000;  // 2000-01-01 00:00:00 UTC

// Epoch ms of a UTC civil time, computed independently of the code under test.
int64_t Utc(int y, unsigned m, unsigned d, int hh = 0, int mi = 0, int ss = 0, int ms = 0) {
  using namespace std::chrono;
  const sys_days sd{year{y} / month{m} / day{d}};
  return duration_cast<milliseconds>(sd.time_since_epoch()).count() +
         ((int64_t{hh} * 60 + mi) * 60 + ss) * 1000 + ms;
}

TEST(DateutilTest, Texts) {
  struct Case {
    int64_t t;
    const char* timestamp;
    const char* datetime;
    const char* ymdhms;
    const char* yyyymmdd;
  };
  // Before 2000 the timestamp has no milliseconds, so it is 17 characters long instead of 21. For
  // INT64_MAX the day is held at 99991231, but the time of day still comes from the value itself.
  const Case cases[] = {
      {kBase, "20000101 00:00:00.000", "20000101 00:00:00", "20000101000000", "20000101"},
      // Before 2000: fixed texts.
      {kBase - 1, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101"},
      {Utc(1999, 12, 30), "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101"},
      {0, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101"},
      {INT64_MIN, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "20000101"},
      {Utc(2024, 2, 29, 13, 5, 7, 5), "20240229 13:05:07.005", "20240229 13:05:07",
       "20240229130507", "20240229"},
      {Utc(2000, 2, 29, 23, 59, 59, 999), "20000229 23:59:59.999", "20000229 23:59:59",
       "20000229235959", "20000229"},
      {Utc(2096, 2, 29, 10), "20960229 10:00:00.000", "20960229 10:00:00", "20960229100000",
       "20960229"},
      {Utc(2099, 12, 31, 23, 59, 59, 999), "20991231 23:59:59.999", "20991231 23:59:59",
       "20991231235959", "20991231"},
      // After the day table: computed from the calendar, not a fault.
      {Utc(2100, 1, 1), "21000101 00:00:00.000", "21000101 00:00:00", "21000101000000", "21000101"},
      {Utc(2100, 3, 1, 1, 2, 3, 4), "21000301 01:02:03.004", "21000301 01:02:03", "21000301010203",
       "21000301"},  // 2100 is no leap year
      {Utc(2400, 2, 29, 12), "24000229 12:00:00.000", "24000229 12:00:00", "24000229120000",
       "24000229"},
      {Utc(9999, 12, 31, 23, 59, 59, 999), "99991231 23:59:59.999", "99991231 23:59:59",
       "99991231235959", "99991231"},
      // Beyond four-digit years the day stays the last one.
      {INT64_MAX, "99991231 07:12:55.807", "99991231 07:12:55", "99991231071255", "99991231"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeStamp(c.t), c.timestamp) << c.t;
    EXPECT_EQ(DateTime(c.t), c.datetime) << c.t;
    EXPECT_EQ(Ymdhms(c.t), c.ymdhms) << c.t;
    EXPECT_EQ(YYYYMMDD(c.t), c.yyyymmdd) << c.t;
    // The starting "x" shows that the text is appended and not assigned.
    std::string out = "x";
    GetHelper().AppendTimestamp(out, c.t);
    EXPECT_EQ(out, std::string("x") + c.timestamp);
  }
}

TEST(DateutilTest, Units) {
  struct Case {
    int64_t t, date, min, five;
  };
  // Units count from 2000-01-01. For 2024-02-29 that is 24 * 365 + 6 leap days + 59 = 8825 days,
  // and 13:05 adds 785 minutes. One millisecond before the base, -1 / 86400000 gives 0, so the
  // last moment of 1999 shares day 0; a full day before gives -1.
  const Case cases[] = {
      {kBase, 0, 0, 0},
      {Utc(1999, 12, 31, 23, 59, 59, 999), 0, 0, 0},  // truncation toward zero
      {Utc(1999, 12, 31), -1, -1440, -288},
      {kBase + 86399999, 0, 1439, 287},
      {kBase + 86400000, 1, 1440, 288},
      {Utc(2024, 2, 29, 13, 5), 8825, 8825 * 1440 + 785, (8825 * 1440 + 785) / 5},
      {Utc(2100, 1, 1), 36525, 36525LL * 1440, 36525LL * 288},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDateUnit(c.t), c.date) << c.t;
    EXPECT_EQ(GetMinUnit(c.t), c.min) << c.t;
    EXPECT_EQ(GetFiveMinUnit(c.t), c.five) << c.t;
    EXPECT_EQ(GetHelper().getDateUnit(c.t), c.date);
  }
  // Extreme times wrap instead of overflowing.
  EXPECT_EQ(GetDateUnit(INT64_MIN),
            static_cast<int64_t>(static_cast<uint64_t>(INT64_MIN) - kBase) / MILLIS_PER_DAY);

  const DateTimeHelper& h = GetHelper();
  const int64_t t = Utc(2024, 2, 29, 13, 5, 7, 5);
  // 13 h = 46800000, 5 min = 300000, and 7.005 s = 7005, together 47107005.
  EXPECT_EQ(h.getDateMillis(t), 47107005);
  EXPECT_EQ(h.getDateStartTime(t), Utc(2024, 2, 29));
  EXPECT_EQ(h.getHour(t), 13);
  EXPECT_EQ(h.getMM(t), 5);
  EXPECT_EQ(h.getTimeUnit(t), t - kBase);
  EXPECT_EQ(h.getHourUnit(t), (t - kBase) / 3600000);
  EXPECT_EQ(h.getTenMinUnit(t), (t - kBase) / 600000);
  // Going back from a unit gives its start, so minutes and smaller parts are lost: 13:05:07.005
  // becomes 13:00 by the hour and 13:05 by five minutes.
  EXPECT_EQ(h.reverseHourUnit(h.getHourUnit(t)), Utc(2024, 2, 29, 13));
  EXPECT_EQ(h.reverseUnit(h.getFiveMinUnit(t), MILLIS_PER_FIVE_MINUTE), Utc(2024, 2, 29, 13, 5));
  EXPECT_EQ(h.hhmm(t), "1305");
  EXPECT_EQ(h.hhmmss(t), "130507");
  EXPECT_EQ(h.logtime(t), "13:05:07.005");
  for (int64_t before : {kBase - 1, int64_t{0}}) {
    EXPECT_EQ(h.getDateMillis(before), 0);
    // The day start before the base is 0, the epoch, and not BASE_TIME.
    EXPECT_EQ(h.getDateStartTime(before), 0);
    EXPECT_EQ(h.hhmm(before), "0000");
    EXPECT_EQ(h.hhmmss(before), "000000");
    EXPECT_EQ(h.logtime(before), "00:00:00.000");
  }
}

TEST(DateutilTest, DayTablesAndWeekdays) {
  const DateTimeHelper& h = GetHelper();
  EXPECT_EQ(h.BASE_TIME, kBase);
  EXPECT_EQ(h.LAST_DATE, 0);
  ASSERT_NE(h.Table(2000, 2, 29), nullptr);
  ASSERT_NE(h.Table(2096, 2, 29), nullptr);
  EXPECT_EQ(h.Table(2001, 2, 29), nullptr);
  EXPECT_EQ(h.Table(2099, 12, 32), nullptr);
  const Day* last = h.Table(2099, 12, 31);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->wday, "Thr");
  EXPECT_EQ(last->date, "20991231");
  EXPECT_EQ(last->time, Utc(2099, 12, 31));
  // Both lookups lead to the same Day object. The table has 36525 entries, 100 * 365 + 25 leap
  // days, so 36524 is the last index.
  EXPECT_EQ(h.DateTable(36524), last);
  EXPECT_EQ(h.DateTable(36525), nullptr);
  EXPECT_EQ(h.DateTable(0)->wday, "Sat");

  // Every table day agrees with the civil calendar.
  using namespace std::chrono;
  for (int64_t n = 0; n < DateTimeHelper::kTableDays; ++n) {
    const Day* d = h.DateTable(n);
    const sys_days sd = sys_days{year{2000} / 1 / 1} + days{n};
    const year_month_day ymd{sd};
    // Fatal checks, since one day out of step would make the days after it fail as well.
    ASSERT_EQ(d->yyyy, static_cast<int>(ymd.year())) << n;
    ASSERT_EQ(d->mm, static_cast<int>(static_cast<unsigned>(ymd.month()))) << n;
    ASSERT_EQ(d->dd, static_cast<int>(static_cast<unsigned>(ymd.day()))) << n;
    // iso_encoding counts Monday as 1 up to Sunday as 7, so subtracting 1 gives an index that
    // starts at Monday.
    ASSERT_EQ(d->wday, wday[(weekday{sd}.iso_encoding() - 1)]) << n;
  }

  EXPECT_EQ(h.weekday(Utc(2024, 2, 29, 12)), "Thr");
  EXPECT_EQ(h.weekday(Utc(1990, 1, 1)), "Sat");  // negative day: day 0
  EXPECT_EQ(h.weekday(Utc(2100, 1, 1)), "Fri");  // computed past the table
  EXPECT_EQ(h.weekday(Utc(2100, 1, 4)), "Mon");
  EXPECT_EQ(h.getWeekDay("20240229"), "Thr");
  EXPECT_EQ(h.getWeekDay("19991231"), "Sat");
  // A day text past the table is held at its last day, Thursday 2099-12-31, whereas the same day
  // given as a time is computed and is a Friday.
  EXPECT_EQ(h.getWeekDay("21000101"), "Thr");
  EXPECT_EQ(h.getWeekDay(""), "");
}

TEST(DateutilTest, ParsingDayTexts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Years before 2000 give the base. Years from 2100 on all give 4102444800000, the start of 2100,
  // whatever their month and day. An empty text gives 0 and is no error.
  const Case cases[] = {
      {"20000101", kBase},
      {"19991231", kBase},
      {"21000101", 4102444800000},
      {"99990101", 4102444800000},
      {"", 0},
      {"20240229", Utc(2024, 2, 29)},
      {"20240229xyz", Utc(2024, 2, 29)},  // beyond the eighth character ignored
      {"abcd0101", kBase},                // a year that is not a number is 0
  };
  for (const auto& c : cases) EXPECT_EQ(GetYmdTime(c.text), c.want) << c.text;

  // A text that is too short, names a day that does not exist, or has letters in its month or day
  // throws; letters in the year do not.
  for (const char* bad :
       {"2024", "2024022", "20230229", "20241301", "20240100", "2024xx01", "202401zz"}) {
    EXPECT_THROW(GetYmdTime(bad), DateError) << bad;
    EXPECT_THROW(GetHelper().getWeekDay(bad), DateError) << bad;
  }

  const DateTimeHelper& h = GetHelper();
  // The result is milliseconds since midnight, here 46800000 + 300000. Letters in the hour count
  // as 0, and so does an empty text, but three characters throw.
  EXPECT_EQ(h.hhmmTo("1305"), 13 * 3600000 + 5 * 60000);
  EXPECT_EQ(h.hhmmTo("0930xx"), 9 * 3600000 + 30 * 60000);
  EXPECT_EQ(h.hhmmTo("xx30"), 30 * 60000);
  EXPECT_EQ(h.hhmmTo(""), 0);
  EXPECT_THROW(h.hhmmTo("130"), DateError);
}

bool HaveZoneData() { return std::filesystem::exists("/usr/share/zoneinfo/Asia/Seoul"); }

TEST(DateutilTest, NamedZones) {
  if (!HaveZoneData()) GTEST_SKIP() << "no time-zone database on this machine";
  const DateTimeHelper& seoul = getDateTimeHelper("Asia/Seoul");
  EXPECT_EQ(&seoul, &getDateTimeHelper("Asia/Seoul"));  // built once
  // Seoul is nine hours ahead of UTC, so its year 2000 began nine hours earlier.
  EXPECT_EQ(seoul.BASE_TIME, kBase - 9 * 3600000);
  EXPECT_EQ(seoul.timestamp(kBase), "20000101 09:00:00.000");
  // 20:00 UTC is 05:00 on the next day in Seoul.
  EXPECT_EQ(seoul.yyyymmdd(Utc(2024, 2, 29, 20)), "20240301");
  EXPECT_EQ(seoul.getYmdTime("20240301"), Utc(2024, 2, 29, 15));

  // Every day is 86,400,000 ms, even across daylight-saving changes.
  const DateTimeHelper& ny = getDateTimeHelper("America/New_York");
  EXPECT_EQ(ny.BASE_TIME, kBase + 5 * 3600000);
  // January to June 2024 has 182 days. Real midnights in New York would be an hour less apart,
  // because summer time starts in between; the helper keeps its winter offset, so its day start on
  // 1 July is 01:00 by local clocks.
  EXPECT_EQ(ny.getYmdTime("20240701") - ny.getYmdTime("20240101"), 182 * MILLIS_PER_DAY);

  EXPECT_THROW(getDateTimeHelper("Nowhere/Atlantis"), DateError);
  EXPECT_THROW(newDateTimeHelper("Nowhere/Atlantis"), DateError);
}

TEST(DateutilTest, ServerTime) {
  // Guard against other cases leaving a delta behind.
  struct Reset {
    // A factor of 0 makes the offset 0 whatever the time given. The destructor also runs if a
    // check ends the test early.
    ~Reset() { SetServerTime(SystemNow(), 0); }
  } reset;

  const int64_t ahead = 1'000'000'000;  // far enough that clock steps do not matter
  // The offset is the given time minus the system time, multiplied by the factor, and is both
  // stored and returned. The tolerance of 5000 ms below covers the time between the two clock
  // readings.
  int64_t d = SetServerTime(SystemNow() + ahead, 1);
  EXPECT_NEAR(static_cast<double>(d), static_cast<double>(ahead), 5000);
  EXPECT_EQ(GetDelta(), d);
  EXPECT_NEAR(static_cast<double>(Now() - SystemNow()), static_cast<double>(d), 5000);
  d = SetServerTime(SystemNow() + ahead, 0.5);
  EXPECT_NEAR(static_cast<double>(d), ahead / 2.0, 5000);

  // No signed overflow, products clamped, NaN gives 0.
  EXPECT_EQ(SetServerTime(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(SetServerTime(INT64_MIN, 2), INT64_MIN);
  EXPECT_EQ(SetServerTime(INT64_MAX, 1e300), INT64_MAX);
  // Converting a NaN to an integer is undefined in C++, so it needs a result of its own.
  EXPECT_EQ(SetServerTime(INT64_MAX, std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(SetServerTime(INT64_MAX, std::numeric_limits<double>::infinity()), INT64_MAX);
  EXPECT_EQ(SetServerTime(INT64_MAX, -1e300), INT64_MIN);
  // Now() wraps rather than overflows with an extreme delta.
  SetServerTime(INT64_MAX, 2);
  (void)Now();
}

TEST(DateutilTest, SyncTimeMode) {
  // Only an unset variable, an empty one and the exact text "default" leave the mode off; neither
  // letter case nor blanks are evened out.
  EXPECT_FALSE(IsSyncTimeMode(std::nullopt));
  EXPECT_FALSE(IsSyncTimeMode(std::string()));
  EXPECT_FALSE(IsSyncTimeMode(std::string("default")));
  EXPECT_TRUE(IsSyncTimeMode(std::string("Default")));
  EXPECT_TRUE(IsSyncTimeMode(std::string("sync")));
  EXPECT_TRUE(IsSyncTimeMode(std::string(" default")));
}

// Run in a child process: its exit code tells whether the cached clock was
// started when the program started, and whether it serves advancing values.
[[noreturn]] void ExitWithClockState() {
  // _Exit ends the process at once, without gtest's report, so the code alone carries the answer:
  // 4 for clock off, 3 for advancing, 5 for no advance within 20 seconds.
  if (!IsSyncTime()) std::_Exit(4);
  const int64_t first = SystemNow();
  // The deadline uses the steady clock, so the loop ends even if the clock under test stands
  // still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (SystemNow() > first) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(5);
}

// A run of this binary as a child process of DatetimeModeAtStartUp.
TEST(DateutilChild, ClockState) {
  // In an ordinary run the variable is not set, and the case skips itself instead of ending the
  // whole test program.
  if (envutil::Getenv("VONDLE_DATEUTIL_CHILD") != "1") {
    GTEST_SKIP() << "run by DateutilStartUpTest.DatetimeModeAtStartUp";
  }
  ExitWithClockState();
}

// Runs this binary anew, with the merged environment as its own (the way
// every child process of the agent gets it), and returns its exit status.
int RunChildWithEnvironment() {
  char self[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  // Set just long enough to be copied into the child's block, so that this process does not take
  // itself for a child.
  envutil::Setenv("VONDLE_DATEUTIL_CHILD", "1");
  std::vector<std::string> env = envutil::EnvironBlock();
  envutil::Unsetenv("VONDLE_DATEUTIL_CHILD");
  // These pointers lead into the strings of env, which must stay unchanged until the child has
  // been started. The null entry marks the end of the list.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=DateutilChild.ClockState";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so anything but 0 is a failure.
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait, in which case it is tried again; giving up would leave the
  // child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1, which matches none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// VONDLE_DATETIME_MODE is read once, as the program starts: each child
// starts with the value set here.
TEST(DateutilStartUpTest, DatetimeModeAtStartUp) {
  constexpr const char* kVar = "VONDLE_DATETIME_MODE";
  const std::optional<std::string> saved = envutil::LookupEnv(kVar);
  struct Case {
    std::optional<std::string> value;
    int code;  // 3: cached clock on and advancing; 4: off
  } cases[] = {
      {std::nullopt, 4}, {"", 4}, {"default", 4}, {"Default", 3}, {"sync", 3},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(envutil::Setenv(kVar, *c.value));
    } else {
      ASSERT_TRUE(envutil::Unsetenv(kVar));
    }
    // The code is compared for each value in turn; "Default" turns the clock on because the
    // comparison with "default" is exact.
    EXPECT_EQ(RunChildWithEnvironment(), c.code) << c.value.value_or("(unset)");
  }
  if (saved) {
    envutil::Setenv(kVar, *saved);
  } else {
    envutil::Unsetenv(kVar);
  }
}

TEST(DateutilTest, ManualClock) {
  ManualClock clock(kBase);
  const Clock& c = clock;
  EXPECT_EQ(c.Now(), kBase);
  // The manual time moves by exactly the step given, while the offset changes Now() and leaves
  // SystemNow() as it is.
  clock.Advance(MILLIS_PER_FIVE_MINUTE);
  clock.SetDelta(-1);
  EXPECT_EQ(c.SystemNow(), kBase + MILLIS_PER_FIVE_MINUTE);
  EXPECT_EQ(c.Now(), kBase + MILLIS_PER_FIVE_MINUTE - 1);
  const int64_t before = ReadSystemClock();
  const int64_t now = DefaultClock().SystemNow();
  // The default clock may lag a little behind a direct reading, so up to 5000 ms is allowed.
  EXPECT_GE(now, before - 5000);
}

}  // namespace
}  // namespace vondle::dateutil
