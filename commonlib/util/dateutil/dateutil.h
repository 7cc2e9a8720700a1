// The agent clock and calendar.
//
// Clock: Now() is the local wall clock in epoch milliseconds plus `delta`,
// the correction that keeps the agent in step with the collection server
// (set by the server link through SetServerTime). SystemNow() is the local
// part alone. When the process starts with VONDLE_DATETIME_MODE set to a
// non-empty value other than "default", a ticker thread caches the wall
// clock every millisecond and SystemNow() becomes one atomic load.
//
// Calendar: DateTimeHelper turns millisecond times into the agent's fixed
// texts (day texts of log-file names, time stamps of log lines, compact
// date-times of profile files) and into period numbers counted from
// 2000-01-01 00:00 in its zone, through a day table built once. Times before
// 2000 give fixed texts; times after 2099 are computed from the civil
// calendar. Every day counts exactly 86,400,000 ms, whatever a named zone
// does with daylight saving.
//
// Thread safety: every function may be called from any thread. `delta` and
// the cached clock are atomics; a DateTimeHelper never changes once built;
// the table of per-zone calendars is guarded by its own mutex. Faults are
// DateError exceptions (an unparseable day text, an unknown zone).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::dateutil {

inline constexpr int64_t MILLIS_PER_SECOND = 1000;
inline constexpr int64_t MILLIS_PER_MINUTE = 60000;
inline constexpr int64_t MILLIS_PER_FIVE_MINUTE = 300000;
inline constexpr int64_t MILLIS_PER_TEN_MINUTE = 600000;
inline constexpr int64_t MILLIS_PER_HOUR = 3600000;
inline constexpr int64_t MILLIS_PER_DAY = 86400000;
inline constexpr int64_t TIME_SYNC_INTERVAL = 5000;

// Month lengths of a common year, and the week-day texts from Monday
// ("Thr" for Thursday is the agent's own spelling).
inline constexpr int mdayLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr std::string_view wday[7] = {"Mon", "Tue", "Wed", "Thr", "Fri", "Sat", "Sun"};

class DateError : public std::runtime_error {
 public:
  explicit DateError(const std::string& what) : std::runtime_error(what) {}
};

// ---- Clock -----------------------------------------------------------------

// The local wall clock in epoch milliseconds (rounded down); the cached value
// while the cached clock runs.
int64_t SystemNow() noexcept;

// SystemNow() + delta: the server-corrected time of every pack and record.
int64_t Now() noexcept;

// Sets delta to (serverTime - SystemNow()) * syncfactor, truncated toward
// zero and clamped to the 64-bit range (a NaN product gives 0), and returns
// it. The difference itself is taken without overflow.
int64_t SetServerTime(int64_t serverTime, double syncfactor) noexcept;

// The current delta (server time minus local time).
int64_t GetDelta() noexcept;

// Whether the cached clock runs.
bool IsSyncTime() noexcept;

// Starts the process-wide cached clock, once; later calls do nothing.
void StartSyncTime();

// Stops and joins the process-wide cached clock; SystemNow() reads the
// system clock again. For orderly shutdown and tests.
void StopSyncTime();

// Whether a value of VONDLE_DATETIME_MODE (nullopt when unset) asks for the
// cached clock: any non-empty value other than exactly "default".
bool IsSyncTimeMode(const std::optional<std::string>& mode) noexcept;

// The wall clock read directly, never the cached value.
int64_t ReadSystemClock() noexcept;

// ---- Calendar --------------------------------------------------------------

struct Day {
  int yyyy = 0;
  int mm = 0;
  int dd = 0;
  std::string date;       // yyyyMMdd
  std::string_view wday;  // from wday[]
  int64_t time = 0;       // BASE_TIME + day number * MILLIS_PER_DAY
};

// One zone's calendar. Built once, never changed: share it freely.
class DateTimeHelper {
 public:
  // Days 2000-01-01 to 2099-12-31 are in the table.
  static constexpr int kTableDays = 36525;
  static constexpr int kTableYears = 100;

  // The empty name means UTC; any other name is looked up in the system's
  // time-zone database. Raises DateError for a name it does not know.
  explicit DateTimeHelper(std::string_view zone);

  DateTimeHelper(const DateTimeHelper&) = delete;
  DateTimeHelper& operator=(const DateTimeHelper&) = delete;

  // Epoch milliseconds of 2000-01-01 00:00:00 in the zone.
  const int64_t BASE_TIME;
  // Kept at 0; nothing reads it.
  const int LAST_DATE = 0;

  // Texts. Times before BASE_TIME give fixed texts.
  std::string timestamp(int64_t time) const;  // yyyyMMdd HH:mm:ss.SSS
  std::string datetime(int64_t time) const;   // yyyyMMdd HH:mm:ss
  std::string ymdhms(int64_t time) const;     // yyyyMMddHHmmss
  std::string yyyymmdd(int64_t time) const;   // yyyyMMdd
  std::string hhmm(int64_t time) const;
  std::string hhmmss(int64_t time) const;
  std::string logtime(int64_t time) const;  // HH:mm:ss.SSS
  std::string_view weekday(int64_t time) const;

  // Appends timestamp(time) without any other allocation than the growth
  // of `out` (none once it has the capacity).
  void AppendTimestamp(std::string& out, int64_t time) const;

  // Day texts: epoch ms of the day's start, and its week-day text.
  int64_t getYmdTime(std::string_view yyyymmdd) const;
  std::string_view getWeekDay(std::string_view yyyymmdd) const;
  // HHmm text to milliseconds within a day.
  int64_t hhmmTo(std::string_view hhmm) const;

  // Units counted from BASE_TIME (divisions truncate toward zero).
  int64_t getTimeUnit(int64_t time) const noexcept;
  int64_t getDateUnit(int64_t time) const noexcept;
  int64_t getHourUnit(int64_t time) const noexcept;
  int64_t getTenMinUnit(int64_t time) const noexcept;
  int64_t getFiveMinUnit(int64_t time) const noexcept;
  int64_t getMinUnit(int64_t time) const noexcept;
  int64_t reverseHourUnit(int64_t unit) const noexcept;
  int64_t reverseUnit(int64_t unit, int64_t unit_millis) const noexcept;

  // Within the day (0 before BASE_TIME).
  int64_t getDateMillis(int64_t time) const noexcept;
  int64_t getDateStartTime(int64_t time) const noexcept;
  int64_t getHour(int64_t time) const noexcept;
  int64_t getMM(int64_t time) const noexcept;

  // The table entry of day number n (0 = 2000-01-01), or null outside it.
  const Day* DateTable(int64_t n) const noexcept;
  // The table entry of a date of 2000 to 2099, or null when there is none.
  const Day* Table(int yyyy, int mm, int dd) const noexcept;

 private:
  struct Ymd {
    int y;
    int m;
    int d;
  };
  Ymd DayOf(int64_t n) const noexcept;  // n >= 0
  // Writes the day text and time-of-day pieces; returns bytes written.
  size_t Format(char* out, int64_t time, bool sep, bool millis) const noexcept;

  std::vector<Day> dateTable_;
  int32_t monthStart_[kTableYears][12];  // day number of each month's first day
};

// A fresh calendar of the zone (see the constructor).
std::unique_ptr<DateTimeHelper> newDateTimeHelper(std::string_view zone);

// The shared calendar of the zone, built on first request.
const DateTimeHelper& getDateTimeHelper(std::string_view zone);

// The default (UTC) calendar that the functions below use.
const DateTimeHelper& GetHelper();

std::string TimeStamp(int64_t time);
std::string TimeStampNow();
std::string DateTime(int64_t time);
std::string Ymdhms(int64_t time);
std::string YYYYMMDD(int64_t time);
int64_t GetYmdTime(std::string_view yyyymmdd);
int64_t GetDateUnit(int64_t time) noexcept;
int64_t GetDateUnitNow() noexcept;
int64_t GetMinUnit(int64_t time) noexcept;
int64_t GetFiveMinUnit(int64_t time) noexcept;

}  // namespace vondle::dateutil
