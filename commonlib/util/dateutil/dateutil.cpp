/*
 * Supplies the process's corrected wall clock and turns epoch-millisecond times into day texts,
 * time stamps and period numbers. A clock reading comes from the cached word or, while that is 0,
 * from the system clock, and the server delta is added on top. A calendar is built once per zone:
 * its constructor fixes the zone's base time and fills a day table, and the formatters then split
 * the time since that base into a day number and a remainder within the day. Days past the table
 * fall back to civil-calendar arithmetic. The free functions at the end work on the UTC calendar.
 */
#include "commonlib/util/dateutil/dateutil.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <date/tz.h>
#include <fmt/format.h>

#include "commonlib/util/castutil/castutil.h"
#include "commonlib/util/dateutil/sync_time_ticker.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::dateutil {

// ---- Clock -----------------------------------------------------------------

namespace {

// Constant initialisation gives the clock's words their values before any dynamic initialiser
// runs, so the start-up lambda further down, or a static initialiser elsewhere that asks for the
// time, finds them ready.
constinit std::atomic<int64_t> g_delta{0};
// The cached clock (SyncTimeMillis), kept current by the process-wide
// ticker; 0 while no ticker runs, so that SystemNow needs one load only.
// g_sync_on answers IsSyncTime.
constinit std::atomic<bool> g_sync_on{false};
constinit std::atomic<int64_t> g_sync_millis{0};
// Serialises starting and stopping; readers of the clock never take it.
constinit std::mutex g_sync_mu;                // guards g_ticker
constinit SyncTimeTicker* g_ticker = nullptr;  // guarded by g_sync_mu

inline int64_t WrapAdd(int64_t a, int64_t b) noexcept {
  // Signed overflow is undefined in C++, while unsigned arithmetic wraps, so the sum is taken on
  // unsigned values: INT64_MAX + 1 gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

int64_t ReadSystemClock() noexcept {
  using namespace std::chrono;
  // floor: times before 1970 round down as well.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemNow() noexcept {
  // Relaxed order is enough because the word stands alone: no other data is read on the strength
  // of it. One load serves both the test and the result, so a stop in between cannot make this
  // return 0.
  const int64_t cached = g_sync_millis.load(std::memory_order_relaxed);
  return cached != 0 ? cached : ReadSystemClock();
}

int64_t Now() noexcept { return WrapAdd(SystemNow(), g_delta.load(std::memory_order_relaxed)); }

int64_t GetDelta() noexcept { return g_delta.load(std::memory_order_relaxed); }

int64_t SetServerTime(int64_t serverTime, double syncfactor) noexcept {
  // Measured against the uncorrected clock, so a new correction replaces the old one instead of
  // adding to it. The 128-bit type holds the difference of any two 64-bit values.
  const __int128 d = static_cast<__int128>(serverTime) - static_cast<__int128>(SystemNow());
  int64_t delta = 0;
  // With a server time of 10,000, a local time of 9,000 and a factor of 0.5 the delta is 500.
  // Equal clocks skip the product, so the delta is 0 whatever the factor, even an infinite one.
  if (d != 0) delta = castutil::SaturateCast<int64_t>(static_cast<double>(d) * syncfactor);
  g_delta.store(delta, std::memory_order_relaxed);
  return delta;
}

bool IsSyncTime() noexcept { return g_sync_on.load(std::memory_order_relaxed); }

void StartSyncTime() {
  std::lock_guard<std::mutex> lock(g_sync_mu);
  // Tested under the lock, so two threads starting at once cannot create two tickers.
  if (g_ticker != nullptr) return;
  SyncTimeTickerOptions options;
  // The ticker's thread stores straight into this word; it has static storage and so outlives the
  // ticker.
  options.target = &g_sync_millis;
  // The constructor publishes a first reading before the flag goes up.
  g_ticker = new SyncTimeTicker(std::move(options));
  g_sync_on.store(true, std::memory_order_release);
}

void StopSyncTime() {
  std::lock_guard<std::mutex> lock(g_sync_mu);
  if (g_ticker == nullptr) return;
  g_sync_on.store(false, std::memory_order_release);
  // Readers only ever touch g_sync_millis, never the ticker, so it can go;
  // once its thread is joined nothing publishes, and 0 sends readers back
  // to the system clock.
  delete g_ticker;
  // A null pointer lets a later StartSyncTime build a new ticker.
  g_ticker = nullptr;
  g_sync_millis.store(0, std::memory_order_relaxed);
}

bool IsSyncTimeMode(const std::optional<std::string>& mode) noexcept {
  // The comparison is exact: "default" gives false, but "Default" gives true.
  return mode.has_value() && !mode->empty() && *mode != "default";
}

namespace {
// The cached clock starts with the program when the environment asks for it.
[[maybe_unused]] const bool g_sync_from_env = [] {
  // Runs during static initialisation. It depends on no other file's initialisation order, because
  // the environment state is created on first use and the clock's words are constant-initialised.
  if (IsSyncTimeMode(envutil::LookupEnv("VONDLE_DATETIME_MODE"))) StartSyncTime();
  return true;
}();
}  // namespace

// ---- Calendar --------------------------------------------------------------

namespace {

// 10,957 days of 86,400,000 ms after 1970-01-01.
constexpr int64_t kUtcBase = 946684800000;  // 2000-01-01 00:00:00 UTC
constexpr std::chrono::sys_days kEpochDay{std::chrono::year{2000} / 1 / 1};
// Texts keep four-digit years: later times show the last day of 9999.
constexpr int64_t kMaxDay =
    (std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} - kEpochDay).count();
constexpr int kSaturday = 5;  // index in wday[] of 2000-01-01

// 2000 is a leap year by the 400 rule and 2100 is not. Within the table every fourth year is one,
// which gives 100 * 365 + 25 = 36,525 days.
bool IsLeap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t ZoneBase(std::string_view zone) {
  // UTC needs no lookup, so the default calendar works without a time-zone database.
  if (zone.empty()) return kUtcBase;
  try {
    const date::time_zone* tz = date::locate_zone(std::string(zone));
    // Where clocks were set back over that midnight it occurs twice; the earlier instant is taken
    // instead of an exception. A zone nine hours ahead of UTC gets 946684800000 - 32400000 =
    // 946652400000.
    const auto start =
        tz->to_sys(date::local_days{date::year{2000} / 1 / 1}, date::choose::earliest);
    return std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  } catch (const std::exception& e) {
    throw DateError(fmt::format("unknown time zone {}: {}", zone, e.what()));
  }
}

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v mod 100.
inline char* Put2(char* p, int64_t v) noexcept {
  // REQUIRES: v >= 0, since a negative remainder would become a huge unsigned index. For 37 the
  // pair is read at offsets 74 and 75.
  const auto i = static_cast<uint32_t>(v % 100) * 2;
  p[0] = kDigits2[i];
  p[1] = kDigits2[i + 1];
  return p + 2;
}

// Splits 2024 into 20 and 24. Only four digits fit, which is why DayOf stops at the year 9999.
inline char* Put4(char* p, int64_t v) noexcept {
  p = Put2(p, v / 100);
  return Put2(p, v % 100);
}

// Pads with zeros: 7 becomes 007.
inline char* Put3(char* p, int64_t v) noexcept {
  p[0] = static_cast<char>('0' + v / 100 % 10);
  return Put2(p + 1, v % 100);
}

// Characters [b, e) of a day text as a number, 0 when they are not one.
int32_t Part(std::string_view s, size_t b, size_t e) noexcept {
  // REQUIRES: b <= s.size(). substr throws beyond that, which would end the process in a noexcept
  // function, so callers check the text's length first.
  return stringutil::ParseInt32(s.substr(b, e - b));
}

}  // namespace

// The base time is resolved first, so an unknown zone raises its error before any of the table is
// built. One pass over years, months and days then keeps the day number and the week day in step.
DateTimeHelper::DateTimeHelper(std::string_view zone) : BASE_TIME(ZoneBase(zone)) {
  dateTable_.reserve(kTableDays);
  int n = 0;
  int wd = kSaturday;
  char buf[16];
  for (int y = 2000; y < 2000 + kTableYears; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // Recorded before the month's days are added, so it is the number of day 1: 0 for January
      // 2000, 31 for February, 60 for March.
      monthStart_[y - 2000][m - 1] = n;
      const int len = mdayLen[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
      for (int d = 1; d <= len; ++d) {
        char* p = Put4(buf, y);
        p = Put2(p, m);
        p = Put2(p, d);
        dateTable_.push_back(
            Day{y, m, d, std::string(buf, p), wday[wd], BASE_TIME + n * MILLIS_PER_DAY});
        wd = (wd + 1) % 7;
        ++n;
      }
    }
  }
}

// Null tells callers that the day must be computed instead of looked up.
const Day* DateTimeHelper::DateTable(int64_t n) const noexcept {
  if (n < 0 || n >= static_cast<int64_t>(dateTable_.size())) return nullptr;
  return &dateTable_[static_cast<size_t>(n)];
}

const Day* DateTimeHelper::Table(int yyyy, int mm, int dd) const noexcept {
  if (yyyy < 2000 || yyyy >= 2000 + kTableYears || mm < 1 || mm > 12 || dd < 1) return nullptr;
  const int len = mdayLen[mm - 1] + (mm == 2 && IsLeap(yyyy) ? 1 : 0);
  // Without this test 29 February 2001 would land on the entry of 1 March.
  if (dd > len) return nullptr;
  // For 2001-03-01 the month starts at 366 + 31 + 28 = 425, and day 1 adds nothing.
  return &dateTable_[static_cast<size_t>(monthStart_[yyyy - 2000][mm - 1] + dd - 1)];
}

DateTimeHelper::Ymd DateTimeHelper::DayOf(int64_t n) const noexcept {
  if (const Day* d = DateTable(n)) return {d->yyyy, d->mm, d->dd};
  // The upper limit is day 2,921,939, 9999-12-31. It keeps the year to four digits and the count
  // within the range of the calendar types.
  n = std::clamp<int64_t>(n, 0, kMaxDay);
  const std::chrono::year_month_day ymd{kEpochDay + std::chrono::days{n}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Writes at most 21 bytes (8 for the day, 9 for the separated time, 4 for the milliseconds) and no
// terminating zero; `out` must have room for them.
size_t DateTimeHelper::Format(char* out, int64_t time, bool sep, bool millis) const noexcept {
  // REQUIRES: time >= BASE_TIME, so the difference cannot overflow.
  const int64_t since = time - BASE_TIME;
  // A time 90,061,001 ms after the base gives day 1 and a remainder of 3,661,001 ms, written as
  // 20000102 01:01:01.001. Past 9999 only the day text stays fixed; the time of day still runs.
  const int64_t n = since / MILLIS_PER_DAY;
  char* p = out;
  if (const Day* d = DateTable(n)) {
    // Table texts are exactly eight characters long, as the constructor writes them.
    std::memcpy(p, d->date.data(), 8);
    p += 8;
  } else {
    const Ymd ymd = DayOf(n);
    p = Put4(p, ymd.y);
    p = Put2(p, ymd.m);
    p = Put2(p, ymd.d);
  }
  // Within a day everything fits 32 bits, which divides faster.
  const uint32_t r = static_cast<uint32_t>(since % MILLIS_PER_DAY);
  const uint32_t secs = r / 1000;
  if (sep) *p++ = ' ';
  p = Put2(p, secs / 3600);
  if (sep) *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  if (sep) *p++ = ':';
  p = Put2(p, secs % 60);
  if (millis) {
    *p++ = '.';
    p = Put3(p, r % 1000);
  }
  return static_cast<size_t>(p - out);
}

std::string DateTimeHelper::timestamp(int64_t time) const {
  // The fixed text has no millisecond part: 17 characters, against 21 for later times.
  if (time < BASE_TIME) return "20000101 00:00:00";
  char buf[32];
  return std::string(buf, Format(buf, time, true, true));
}

// Formats on the stack and appends from there, so no temporary string is made.
void DateTimeHelper::AppendTimestamp(std::string& out, int64_t time) const {
  if (time < BASE_TIME) {
    out.append("20000101 00:00:00");
    return;
  }
  char buf[32];
  out.append(buf, Format(buf, time, true, true));
}

std::string DateTimeHelper::datetime(int64_t time) const {
  if (time < BASE_TIME) return "20000101 00:00:00";
  char buf[32];
  return std::string(buf, Format(buf, time, true, false));
}

std::string DateTimeHelper::ymdhms(int64_t time) const {
  if (time < BASE_TIME) return "20000101000000";
  char buf[32];
  return std::string(buf, Format(buf, time, false, false));
}

std::string DateTimeHelper::yyyymmdd(int64_t time) const {
  // Earlier times count as day 0 and give 20000101.
  const Ymd ymd = DayOf(time < BASE_TIME ? 0 : (time - BASE_TIME) / MILLIS_PER_DAY);
  char buf[8];
  char* p = Put4(buf, ymd.y);
  p = Put2(p, ymd.m);
  p = Put2(p, ymd.d);
  return std::string(buf, p);
}

std::string DateTimeHelper::hhmm(int64_t time) const {
  if (time < BASE_TIME) return "0000";
  const int64_t r = getDateMillis(time);
  char buf[4];
  // The inner call writes the hour and returns the place for the minute: 48,780,000 ms gives 1333.
  // The four digits fill the buffer, so the string is built with an explicit length.
  Put2(Put2(buf, r / MILLIS_PER_HOUR), r % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
  return std::string(buf, 4);
}

std::string DateTimeHelper::hhmmss(int64_t time) const {
  if (time < BASE_TIME) return "000000";
  const int64_t r = getDateMillis(time);
  char buf[6];
  char* p = Put2(buf, r / MILLIS_PER_HOUR);
  p = Put2(p, r % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
  Put2(p, r % MILLIS_PER_MINUTE / MILLIS_PER_SECOND);
  return std::string(buf, 6);
}

std::string DateTimeHelper::logtime(int64_t time) const {
  if (time < BASE_TIME) return "00:00:00.000";
  const int64_t r = getDateMillis(time);
  char buf[12];
  char* p = Put2(buf, r / MILLIS_PER_HOUR);
  *p++ = ':';
  p = Put2(p, r % MILLIS_PER_HOUR / MILLIS_PER_MINUTE);
  *p++ = ':';
  p = Put2(p, r % MILLIS_PER_MINUTE / MILLIS_PER_SECOND);
  *p++ = '.';
  Put3(p, r % MILLIS_PER_SECOND);
  return std::string(buf, 12);
}

std::string_view DateTimeHelper::weekday(int64_t time) const {
  const int64_t n = time < BASE_TIME ? 0 : (time - BASE_TIME) / MILLIS_PER_DAY;
  if (const Day* d = DateTable(n)) return d->wday;
  // Day 0 is a Saturday, index 5. For day 36,525 (2100-01-01) the remainder by 7 is 6, and (5 + 6)
  // % 7 = 4 is Friday.
  return wday[(kSaturday + n % 7) % 7];
}

int64_t DateTimeHelper::getYmdTime(std::string_view text) const {
  if (text.empty()) return 0;
  if (text.size() < 8) throw DateError(fmt::format("bad day text {:?}", text));
  const int y = Part(text, 0, 4);
  // The year is judged before the month and day, so those are not checked outside the table's
  // years: 19991301 gives BASE_TIME.
  if (y < 2000) return BASE_TIME;
  // Any later year gives the start of 2100-01-01, the end of the table's last day.
  if (y >= 2000 + kTableYears) return dateTable_.back().time + MILLIS_PER_DAY;
  const Day* d = Table(y, Part(text, 4, 6), Part(text, 6, 8));
  if (d == nullptr) throw DateError(fmt::format("bad day text {:?}", text));
  return d->time;
}

// The returned view points at the constant week-day texts or is empty, so it stays valid after the
// call.
std::string_view DateTimeHelper::getWeekDay(std::string_view text) const {
  if (text.empty()) return {};
  if (text.size() < 8) throw DateError(fmt::format("bad day text {:?}", text));
  const int y = Part(text, 0, 4);
  if (y < 2000) return dateTable_.front().wday;
  if (y >= 2000 + kTableYears) return dateTable_.back().wday;
  const Day* d = Table(y, Part(text, 4, 6), Part(text, 6, 8));
  if (d == nullptr) throw DateError(fmt::format("bad day text {:?}", text));
  return d->wday;
}

int64_t DateTimeHelper::hhmmTo(std::string_view text) const {
  if (text.empty()) return 0;
  if (text.size() < 4) throw DateError(fmt::format("bad HHmm text {:?}", text));
  // 0130 gives 3,600,000 + 1,800,000 = 5,400,000. Characters after the fourth are ignored.
  return int64_t{Part(text, 0, 2)} * MILLIS_PER_HOUR +
         int64_t{Part(text, 2, 4)} * MILLIS_PER_MINUTE;
}

int64_t DateTimeHelper::getTimeUnit(int64_t time) const noexcept {
  return WrapSub(time, BASE_TIME);
}
int64_t DateTimeHelper::getDateUnit(int64_t time) const noexcept {
  // Truncation puts BASE_TIME - 1 in unit 0 as well; unit -1 begins a full day before the base.
  return getTimeUnit(time) / MILLIS_PER_DAY;
}
int64_t DateTimeHelper::getHourUnit(int64_t time) const noexcept {
  return getTimeUnit(time) / MILLIS_PER_HOUR;
}
int64_t DateTimeHelper::getTenMinUnit(int64_t time) const noexcept {
  return getTimeUnit(time) / MILLIS_PER_TEN_MINUTE;
}
int64_t DateTimeHelper::getFiveMinUnit(int64_t time) const noexcept {
  return getTimeUnit(time) / MILLIS_PER_FIVE_MINUTE;
}
int64_t DateTimeHelper::getMinUnit(int64_t time) const noexcept {
  return getTimeUnit(time) / MILLIS_PER_MINUTE;
}
int64_t DateTimeHelper::reverseHourUnit(int64_t unit) const noexcept {
  return reverseUnit(unit, MILLIS_PER_HOUR);
}
int64_t DateTimeHelper::reverseUnit(int64_t unit, int64_t unit_millis) const noexcept {
  // Gives the start of a unit counted from the base: hour unit 3 is BASE_TIME + 10,800,000, and
  // getHourUnit turns that back into 3.
  return WrapAdd(WrapMul(unit, unit_millis), BASE_TIME);
}

int64_t DateTimeHelper::getDateMillis(int64_t time) const noexcept {
  // Without this the remainder of an earlier time would be negative, and the digit writers need
  // values from 0 up.
  if (time < BASE_TIME) return 0;
  return (time - BASE_TIME) % MILLIS_PER_DAY;
}
int64_t DateTimeHelper::getDateStartTime(int64_t time) const noexcept {
  // An earlier time gives 0, the Unix epoch, and not BASE_TIME.
  if (time < BASE_TIME) return 0;
  return time - getDateMillis(time);
}
int64_t DateTimeHelper::getHour(int64_t time) const noexcept {
  return getDateMillis(time) / MILLIS_PER_HOUR;
}
int64_t DateTimeHelper::getMM(int64_t time) const noexcept {
  return getDateMillis(time) % MILLIS_PER_HOUR / MILLIS_PER_MINUTE;
}

std::unique_ptr<DateTimeHelper> newDateTimeHelper(std::string_view zone) {
  return std::make_unique<DateTimeHelper>(zone);
}

const DateTimeHelper& getDateTimeHelper(std::string_view zone) {
  // Never destroyed: calendars are handed out by reference for the life of
  // the process, also to threads still running at exit.
  static std::mutex* lock = new std::mutex();
  static auto* table = new std::map<std::string, std::unique_ptr<DateTimeHelper>, std::less<>>();
  std::lock_guard<std::mutex> guard(*lock);
  // The transparent comparator lets the map be searched by string_view without building a string.
  auto it = table->find(zone);
  if (it == table->end()) {
    // Built with the lock held, so threads asking for the same new zone share one calendar. An
    // unknown zone throws before anything is stored, and the next request tries again. Calendars
    // sit behind pointers, so references handed out stay valid as the map grows.
    it = table->emplace(std::string(zone), newDateTimeHelper(zone)).first;
  }
  return *it->second;
}

const DateTimeHelper& GetHelper() {
  // Keeping the reference spares later calls the mutex and the map search.
  static const DateTimeHelper& helper = getDateTimeHelper("");
  return helper;
}

std::string TimeStamp(int64_t time) { return GetHelper().timestamp(time); }
std::string TimeStampNow() { return GetHelper().timestamp(Now()); }
std::string DateTime(int64_t time) { return GetHelper().datetime(time); }
std::string Ymdhms(int64_t time) { return GetHelper().ymdhms(time); }
std::string YYYYMMDD(int64_t time) { return GetHelper().yyyymmdd(time); }
int64_t GetYmdTime(std::string_view yyyymmdd) { return GetHelper().getYmdTime(yyyymmdd); }
// Uses the UTC base directly, which equals the default calendar's, so no calendar has to be built
// and nothing here can throw.
int64_t GetDateUnit(int64_t time) noexcept { return WrapSub(time, kUtcBase) / MILLIS_PER_DAY; }
int64_t GetDateUnitNow() noexcept { return GetDateUnit(Now()); }
int64_t GetMinUnit(int64_t time) noexcept { return WrapSub(time, kUtcBase) / MILLIS_PER_MINUTE; }
int64_t GetFiveMinUnit(int64_t time) noexcept {
  return WrapSub(time, kUtcBase) / MILLIS_PER_FIVE_MINUTE;
}

}  // namespace vondle::dateutil
