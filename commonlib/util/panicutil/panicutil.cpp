/*
 * Keeps a rotating error file, and times tasks that named switches can turn off. ErrorLog::Write
 * builds a whole line in memory and hands it to RotatingFile, turning to standard error when that
 * fails. RotatingFile opens its file lazily and, when a line would exceed the limit, renames it,
 * purges old backups and opens a new one. A backup's age is read from its name, so BackupStamp and
 * ParseStamp must agree on the format. The task side is separate: SetTaskSwitch fills a shared map
 * that TaskGuard::Safe consults before it runs a task.
 */
#include "commonlib/util/panicutil/panicutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "commonlib/util/ansi/ansi.h"
#include "platform/process/self_process.h"

namespace vondle::panicutil {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::milliseconds;

// write may take fewer bytes than offered, so the rest is offered again, and a call interrupted by
// a signal is repeated. After a false return, part of the data may already be out.
bool WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "2006-01-02T15-04-05.000" of an epoch-millisecond time, UTC.
std::string BackupStamp(int64_t ms) {
  const std::chrono::sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds towards the past, so the time of day stays non-negative even before 1970.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char buf[40];
  // With a four-digit year the text has 23 characters, the length ParseStamp insists on: 10 for
  // the date, 1 for the T and 12 for the time.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld-%02ld-%02ld.%03ld", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  return buf;
}

// The epoch milliseconds of a BackupStamp text, or nullopt.
std::optional<int64_t> ParseStamp(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  char tail;
  const std::string text(s);
  // The final %c catches leftovers: seven conversions mean that the text ended after the
  // milliseconds, eight that something followed.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms,
                  &tail) != 7) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  // %2d accepts a sign, so "-1" would pass as an hour without the lower bounds. ymd.ok() refuses
  // dates such as February 30. A second of 60 is accepted and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60 || h < 0 || mi < 0 || se < 0 || ms < 0) {
    return std::nullopt;
  }
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(se) + milliseconds(ms);
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct NameParts {
  std::string dir;
  std::string stem;  // "error"
  std::string ext;   // ".log"
};

// "/a/error.log" gives "/a", "error" and ".log". A bare file name gives an empty dir, which
// PurgeLocked reads as the current directory.
NameParts SplitPath(const std::string& path) {
  const fs::path p(path);
  return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

// lstat looks at the link itself, so a symbolic link named like a backup does not count as one.
bool IsRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// localtime_r fills the caller's own tm, so threads do not share a static buffer.
void AppendLocalTime(std::string& out, int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  out.append(buf, n);
}

std::mutex g_switch_mu;
// Callers must hold g_switch_mu. The map is never freed, so a task still running during static
// destruction finds it intact.
std::unordered_map<std::string, bool>& OnOffLookup() {
  static auto* m = new std::unordered_map<std::string, bool>();
  return *m;
}

// AllOff overrides the map. A name without an entry counts as on, so a single task stops only
// after an explicit false.
bool SwitchedOff(std::string_view name) {
  if (AllOff.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(g_switch_mu);
  const auto& m = OnOffLookup();
  if (m.empty()) return false;
  const auto it = m.find(std::string(name));
  return it != m.end() && !it->second;
}

}  // namespace

// ---- RotatingFile ---------------------------------------------------------

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFile::OpenLocked() noexcept {
  // O_NONBLOCK so that a FIFO planted under the name fails instead of
  // blocking; the regular-file check refuses it anyway.
  int fd;
  do {
    fd = ::open(options_.path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // fstat examines the opened descriptor, so the name cannot come to mean another file between the
  // check and the use.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  // Set only after the checks, so fd_ >= 0 means an open regular file. The size starts from the
  // existing content, which lets a restarted process count on from there.
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

bool RotatingFile::Write(std::string_view line) noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return false;
  // With max_bytes 100, a file of 90 bytes takes a line of 10 but rotates for one of 11. The size_
  // > 0 test lets an oversized line into an empty file, where rotating would gain nothing.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > options_.max_bytes) {
    RotateLocked();
    // RotateLocked leaves the descriptor closed. If the rename failed, this opens the old file
    // again and OpenLocked restores its true size.
    if (fd_ < 0 && !OpenLocked()) return false;
  }
  const bool ok = WriteAll(fd_, line);
  // On a short write the file holds an unknown part of the line; the size
  // is then re-read at the next rotation check through fstat.
  if (ok) {
    size_ += static_cast<int64_t>(line.size());
  } else {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = st.st_size;
  }
  return ok;
}

// The caller holds mu_ and has the file open.
void RotatingFile::RotateLocked() noexcept {
  try {
    ::close(fd_);
    // Reset before the string work below, which may throw; Write then sees a closed file and
    // reopens it.
    fd_ = -1;
    size_ = 0;
    const NameParts parts = SplitPath(options_.path);
    int64_t stamp = options_.clock->Now();
    std::string backup;
    // Two rotations within one millisecond must not overwrite a backup.
    for (int tries = 0; tries < 1000; ++tries, ++stamp) {
      backup = (fs::path(parts.dir) / (parts.stem + "-" + BackupStamp(stamp) + parts.ext)).string();
      struct stat st {};
      // A failing lstat is taken as a free name. Otherwise the stamp moves on by 1 ms, so a name
      // can run slightly ahead of the clock.
      if (::lstat(backup.c_str(), &st) != 0) break;
    }
    ::rename(options_.path.c_str(), backup.c_str());
    // Comes after the rename, so the backup just made counts towards max_backups.
    PurgeLocked();
  } catch (...) {
  }
}

void RotatingFile::PurgeLocked() noexcept {
  try {
    const NameParts parts = SplitPath(options_.path);
    const std::string prefix = parts.stem + "-";
    struct Backup {
      int64_t time;
      std::string path;
    };
    std::vector<Backup> backups;
    DIR* d = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (!name.starts_with(prefix) || !name.ends_with(parts.ext)) continue;
      const auto stamp =
          ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - parts.ext.size()));
      // A file that shares the prefix but has no valid stamp, such as error-old.log, is left
      // alone.
      if (!stamp) continue;
      std::string full = (fs::path(parts.dir) / std::string(name)).string();
      if (!IsRegularNoFollow(full)) continue;
      backups.push_back({*stamp, std::move(full)});
    }
    ::closedir(d);
    // Newest first, so that an index tells how many backups are newer.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.time > b.time; });
    // Widened to 64 bits before the product: 37 days are 3,196,800,000 ms, more than an int32
    // holds.
    const int64_t cutoff =
        options_.clock->Now() - int64_t{options_.max_age_days} * dateutil::MILLIS_PER_DAY;
    for (size_t i = 0; i < backups.size(); ++i) {
      // With max_backups 2, indexes 0 and 1 stay and index 2 goes. A limit of zero or less turns
      // its rule off.
      const bool surplus = options_.max_backups > 0 && i >= size_t(options_.max_backups);
      const bool old = options_.max_age_days > 0 && backups[i].time < cutoff;
      if (surplus || old) ::unlink(backups[i].path.c_str());
    }
  } catch (...) {
  }
}

// ---- Caller names ---------------------------------------------------------

std::string CallerName(std::string_view fn) {
  // GCC appends template arguments, as in "void f(T) [with T = int]"; they go first, as their
  // blanks and brackets would disturb the scans. Overall, "int vondle::a::B<int>::run(long) const"
  // becomes "a::B<int>::run".
  if (const size_t with = fn.find(" [with "); with != std::string_view::npos) {
    fn = fn.substr(0, with);
  }
  // The parameter list is the first "(" outside template brackets that is
  // not part of an operator's name or of an anonymous namespace's.
  int depth = 0;
  // Stays npos for a bare name without parameters, and substr then keeps the whole text.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < fn.size(); ++i) {
    const char c = fn[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // Held at zero, so the unmatched bracket of operator> or operator-> cannot turn the depth
      // negative.
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (fn.substr(i).starts_with("(anonymous namespace)")) {
        i += std::string_view("(anonymous namespace)").size() - 1;
        continue;
      }
      // The 8 characters before spell "operator", so this "()" belongs to the call operator's name
      // and the next parenthesis opens the parameters.
      if (i >= 8 && fn.substr(i - 8, 8) == "operator" && fn.substr(i).starts_with("()")) {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  std::string_view name = fn.substr(0, open);
  // The return type ends at the last blank outside brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Parentheses count here too, or the blank in "(anonymous namespace)" would pass for the end
    // of the return type.
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  // In "char *f" the star clings to the name, so leading stars and ampersands are dropped next.
  name = name.substr(start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  if (name.starts_with("vondle::")) name.remove_prefix(8);
  return std::string(name.empty() ? std::string_view("?") : name);
}

// ---- ErrorLog -------------------------------------------------------------

ErrorLog::ErrorLog(std::string folder, const dateutil::Clock& clock) : clock_(clock) {
  // No file is opened yet, so construction does not depend on the folder being writable.
  if (!folder.empty()) {
    file_ = std::make_unique<RotatingFile>(
        RotatingFile::Options{.path = (fs::path(folder) / "error.log").string(), .clock = &clock});
  }
}

std::string ErrorLog::path() const { return file_ ? file_->path() : std::string(); }

void ErrorLog::Write(std::string_view level, const SourceLocation& where,
                     std::span<const gofmt::Arg> values) noexcept {
  try {
    std::string line;
    line.reserve(128);
    AppendLocalTime(line, clock_.SystemNow());
    line += " [";
    line.append(level);
    line += "] ";
    line += ansi::Yellow("[" + CallerName(where.function_name()) + "]");
    line += ' ';
    ansi::AppendEscaped(line, gofmt::Join(values));
    line += '\n';
    // A line that failed part-way into the file is repeated in full on standard error.
    if (file_ && file_->Write(line)) return;
    WriteAll(STDERR_FILENO, line);
  } catch (...) {
  }
}

std::string ExecutableFolder(const process::SelfProcess& self) noexcept {
  try {
    std::error_code ec;
    const std::string exe = self.Executable(ec);
    if (ec || exe.empty()) return {};
    return fs::path(exe).parent_path().string();
  } catch (...) {
    return {};
  }
}

ErrorLog& DefaultErrorLog(const process::SelfProcess* self) {
  static std::once_flag once;
  static ErrorLog* log = nullptr;
  // Exceptions are caught inside the lambda: one that escaped would leave the flag unset and end
  // the process through the noexcept Error and Debug.
  std::call_once(once, [self] {
    try {
      log = new ErrorLog(ExecutableFolder(self != nullptr ? *self : process::DefaultSelfProcess()));
    } catch (...) {
      static ErrorLog fallback{std::string()};
      log = &fallback;
    }
  });
  return *log;
}

// Takes effect at the next Safe call; a task already running is not interrupted.
void SetTaskSwitch(std::string_view name, bool on) {
  std::lock_guard lock(g_switch_mu);
  OnOffLookup()[std::string(name)] = on;
}

// ---- TaskGuard ------------------------------------------------------------

TaskGuard::TaskGuard()
    : TaskGuard(Options{.micros =
                            [] {
                              return std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
                            },
                        .sleep = [](int ms) { std::this_thread::sleep_for(milliseconds(ms)); }}) {}

TaskGuard::TaskGuard(Options options) : options_(std::move(options)) {}

// No lock is held while the task runs, so tasks may overlap and may call back into the guard. If
// the task throws, its previous duration stays in the map.
void TaskGuard::Safe(std::string_view name, const std::function<void()>& task) {
  const int64_t start = options_.micros();
  if (SwitchedOff(name)) {
    // The pause keeps a loop around Safe from spinning while its task is off.
    options_.sleep(OffSleepTime.load(std::memory_order_relaxed));
  } else {
    task();
  }
  const int64_t elapsed = options_.micros() - start;
  // An int32 of microseconds reaches about 35.8 minutes; longer runs are stored as the maximum.
  const auto us =
      static_cast<int32_t>(std::clamp<int64_t>(elapsed, 0, std::numeric_limits<int32_t>::max()));
  std::lock_guard lock(perf_map_lock_);
  // A switched-off turn is recorded too, with its pause: at least 10,000 for the default 10 ms.
  perf_map_[std::string(name)] = us;
}

std::optional<int32_t> TaskGuard::Perf(std::string_view name) const {
  std::lock_guard lock(perf_map_lock_);
  const auto it = perf_map_.find(std::string(name));
  if (it == perf_map_.end()) return std::nullopt;
  return it->second;
}

// The copy is made under the lock, so callers can walk it while tasks go on recording.
std::unordered_map<std::string, int32_t> TaskGuard::PerfMap() const {
  std::lock_guard lock(perf_map_lock_);
  return perf_map_;
}

TaskGuard& DefaultTaskGuard() {
  static auto* guard = new TaskGuard();
  return *guard;
}

}  // namespace vondle::panicutil
