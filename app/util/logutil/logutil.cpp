/*
 * Builds log lines, writes them to a file or the console, and keeps that file rotated and old ones
 * purged. WriteCoded and EmitRaw build a line and pass it to Emit, which writes it under write_mu,
 * so lines do not mix. OpenFileNow enables the file, runs one Process cycle and starts a thread
 * that repeats it. Process purges, then reopens when the day, id, home or rotation setting has
 * changed, so SetLogID and SetLogRotationEnabled need only store a value. Until a file is open,
 * lines go to the console. `lock` is taken before id_mu or write_mu, not after them.
 */
#include "app/util/logutil/logutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/ansi/ansi.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/hmap/number_linked_map.h"

namespace vondle::logutil {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPurgeEveryMs = 60000;
constexpr auto kMaintenancePeriod = std::chrono::seconds(10);

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is cut off here; without this test "+-5"
    // would be read as -5.
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::error_code(err, std::generic_category()).message();
  return s;
}

// A write may take only part of the data, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated. After another error the remainder of the line is lost, as
// Emit does not look at the result.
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

// "2006/01/02 15:04:05 " in local time; the text is cached per second and
// per thread, since local-time conversion costs more than the rest of a line.
void AppendPrefix(std::string& out, int64_t ms) {
  thread_local int64_t cached_sec = std::numeric_limits<int64_t>::min();
  thread_local char buf[32];
  thread_local size_t len = 0;
  // Rounds down before 1970 too: -1 ms gives -((1 + 999) / 1000) = -1, where plain division would
  // give 0.
  const int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (sec != cached_sec) {
    const auto t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    cached_sec = sec;
  }
  out.append(buf, len);
}

// A message's own trailing line end is the line's.
std::string_view WithoutLineEnd(std::string_view s) {
  if (s.ends_with('\n')) {
    s.remove_suffix(1);
    if (s.ends_with('\r')) s.remove_suffix(1);
  }
  return s;
}

// Opens a log file for appending. The name must not be a link, and what it
// names must be a regular file: root appending to a planted link or device
// would write wherever the planter chose. O_NONBLOCK keeps a FIFO from
// blocking the open; it is cleared again for the file.
int OpenAppend(const std::string& path, std::string& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = ErrnoText("open", path, errno);
    return -1;
  }
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the test and the later writes concern
  // the same file even if the name is replaced.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "open " + path + ": not a regular file";
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

// Makes the folder (one level) when missing. A failure shows in the open
// that follows, which names the path.
void MakeFolder(const std::string& dir) { (void)::mkdir(dir.c_str(), 0750); }

struct DirEntry {
  std::string name;
  int64_t size;
};

// The regular files of a folder in name order; links and folders are left
// out. A folder that cannot be listed gives none.
std::vector<DirEntry> ListFiles(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    // A file removed since readdir is skipped. The flag makes the call describe a link itself,
    // which then fails the regular-file test.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({e->d_name, static_cast<int64_t>(st.st_size)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The date text of a log file name, or nullopt when the name is not one the
// purge considers.
std::optional<std::string_view> PurgeDateText(std::string_view name, std::string_view log_id) {
  const size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  if (name.size() > 11 && (name.starts_with("vondle-boot-") || name.starts_with("vondle-hook-"))) {
    if (last_dot < 12) return std::nullopt;
    // Both prefixes have 12 characters: "vondle-hook-20060102.log" has its last dot at 20, which
    // leaves the 8 characters "20060102".
    return name.substr(12, last_dot - 12);
  }
  if (!log_id.empty() && name.size() > log_id.size() && name.starts_with(log_id) &&
      name[log_id.size()] == '-') {
    const size_t last_dash = name.rfind('-');
    // Keeps the length below from wrapping: in "vondle-x-.log" nothing lies between dash and dot,
    // and in "vondle-x.log-1" the dash comes after the dot.
    if (last_dash + 1 >= last_dot) return std::nullopt;
    return name.substr(last_dash + 1, last_dot - last_dash - 1);
  }
  return std::nullopt;
}

void DefaultConsole(std::string_view line) { WriteAll(STDOUT_FILENO, line); }

}  // namespace

// The first non-empty value wins. A type that is not a number, is not listed here, or whose own
// variable is empty falls through to VONDLE_HOME and then to the current folder.
std::string GetLogHome(const EnvLookup& env) {
  if (std::string h = env("vondle.home"); !h.empty()) return h;
  if (const auto type = ParseInt(env("VONDLE_APP_TYPE"))) {
    if (*type == 7 || *type == 22) {
      if (std::string h = env("VONDLE_DOTNET_HOME"); !h.empty()) return h;
    } else if (*type == 4 || *type == 21) {
      if (std::string h = env("VONDLE_PHP_HOME"); !h.empty()) return h;
    }
  }
  if (std::string h = env("VONDLE_HOME"); !h.empty()) return h;
  return ".";
}

struct Logger::Impl {
  // The callbacks get their defaults first, since the id below is already looked up through
  // opt.env. The id chosen here stays until SetLogID replaces it.
  explicit Impl(Options o) : opt(std::move(o)) {
    if (!opt.env) opt.env = [](std::string_view name) { return envutil::Getenv(name); };
    if (!opt.console) opt.console = &DefaultConsole;
    last_log.SetMax(kLastLogMax);
    const auto type = ParseInt(opt.env("VONDLE_APP_TYPE"));
    log_id = type && *type >= 20 && *type <= 22 ? "ombrelvix" : "vondle";
  }

  Options opt;

  // Code -> steady time + 1 of its last written dropping line; 0 (absent)
  // means never written, so a steady reading of 0 drops nothing.
  hmap::StringLongLinkedMap last_log;

  std::atomic<int> interval{10};
  std::atomic<int> keep_days{7};
  std::atomic<bool> rotation{true};
  std::atomic<bool> stdout_enabled{false};

  mutable std::mutex id_mu;
  std::string log_id;  // guarded by id_mu

  // The line writer. Lines go to fd when one is open, and to the console
  // when no file is open or while mirroring.
  std::mutex write_mu;
  int fd = -1;              // guarded by write_mu
  bool to_console = false;  // guarded by write_mu

  // Maintenance state, guarded by lock (held by each cycle).
  mutable std::mutex lock;
  bool file_enabled = false;
  bool purged = false;
  int64_t last_purge = 0;  // steady ms
  // This and the fields below describe the last open; Process compares them with the current
  // values to decide whether to open again.
  int64_t last_day = 0;    // UTC day number of the open file
  bool last_rotation = true;
  bool has_file = false;
  std::string open_path;
  std::string open_id;
  std::string open_home;

  // The maintenance thread.
  std::mutex cv_mu;
  std::condition_variable cv;
  bool stop = false;      // guarded by cv_mu
  bool shutdown = false;  // guarded by cv_mu
  bool started = false;   // guarded by cv_mu
  std::thread thread;

  std::string LogId() const {
    std::lock_guard l(id_mu);
    return log_id;
  }
  std::string Home() const { return logutil::GetLogHome(opt.env); }
  std::string LogsFolder() const { return (fs::path(Home()) / "logs").string(); }

  // The console callback runs with write_mu held, so it must not log through this logger: the
  // mutex is not recursive. What it throws is swallowed, so logging does not disturb the caller.
  void Emit(std::string_view line) noexcept {
    std::lock_guard l(write_mu);
    if (fd >= 0) WriteAll(fd, line);
    if (fd < 0 || to_console) {
      try {
        opt.console(line);
      } catch (...) {
      }
    }
  }

  // A line with the prefix only (the header's empty lines) or a raw text.
  void EmitRaw(std::string_view text) noexcept {
    try {
      std::string line;
      line.reserve(24 + text.size());
      AppendPrefix(line, opt.clock->SystemNow());
      ansi::AppendEscaped(line, text);
      line += '\n';
      Emit(line);
    } catch (...) {
    }
  }

  // The log's own lines: the parts separated by single blanks, no brackets.
  void Internal(std::initializer_list<std::string_view> parts) noexcept {
    // Does not pass through ShouldDrop. Emit takes write_mu, so this must not be called with that
    // mutex held.
    try {
      std::string text;
      bool first = true;
      for (std::string_view p : parts) {
        if (!first) text += ' ';
        text.append(p);
        first = false;
      }
      EmitRaw(text);
    } catch (...) {
    }
  }

  // Does not ask ShouldDrop; a caller that wants repeats held back must do so first. The message
  // loses its line end before it is escaped, and the colour codes are appended without escaping.
  void WriteCoded(std::string_view id, std::string_view message, bool red) noexcept {
    try {
      message = WithoutLineEnd(message);
      red = red && ansi::Enabled();
      std::string line;
      line.reserve(32 + id.size() + message.size());
      AppendPrefix(line, opt.clock->SystemNow());
      if (red) line.append(ansi::kRed);
      line += '[';
      ansi::AppendEscaped(line, id);
      line += "] ";
      ansi::AppendEscaped(line, message);
      if (red) line.append(ansi::kReset);
      line += '\n';
      Emit(line);
    } catch (const std::exception& e) {
      Internal({"KX10002", "println Recover", e.what()});
    } catch (...) {
      Internal({"KX10002", "println Recover"});
    }
  }

  // With an interval of 10 the window is 10000 ms. A line at steady time 5000 stores 5001; up to
  // 14999 the code is dropped, and at 15000 it passes and stores 15001. A drop leaves the stored
  // time alone, so a code that repeats without pause still shows up once per window. An interval
  // of 0 or less turns dropping off, and an exception lets the line through.
  bool ShouldDrop(std::string_view id) noexcept {
    const int64_t window = static_cast<int64_t>(interval.load(std::memory_order_relaxed)) * 1000;
    if (window <= 0) return false;
    try {
      const int64_t now = opt.clock->SteadyNow();
      const int64_t last = last_log.Get(id);
      if (last != 0 && now < last - 1 + window) return true;
      last_log.Put(id, now + 1);
    } catch (...) {
    }
    return false;
  }

  // Puts the new output in place under the writer's lock, then closes the
  // old file, so no writer ever holds a closed descriptor. Mirroring is
  // read under the same lock that SetLogStdoutEnabled takes, so a switch
  // made meanwhile is not undone.
  void SwapOutput(int new_fd) {
    int old;
    {
      std::lock_guard l(write_mu);
      old = std::exchange(fd, new_fd);
      to_console = stdout_enabled.load();
    }
    if (old >= 0) ::close(old);
  }

  // REQUIRES: lock held.
  void OpenFileLocked(const std::string& home, const std::string& id, bool rotate) {
    try {
      const std::string dir = (fs::path(home) / "logs").string();
      MakeFolder(dir);
      std::string name = id + "-" + std::string(kOname);
      // PurgeDateText and GetLogFiles take this name apart again, so a change to its form must be
      // made there too.
      if (rotate) name += "-" + dateutil::YYYYMMDD(opt.clock->Now());
      name += ".log";
      const std::string path = (fs::path(dir) / name).string();
      std::string error;
      const int new_fd = OpenAppend(path, error);

      // Read again at each open, so a value in the environment replaces what SetLogStdoutEnabled
      // stored before. Text that ParseBool refuses changes nothing.
      if (const auto b = ParseBool(opt.env("log_stdout_enabled"))) stdout_enabled.store(*b);
      const bool mirror = stdout_enabled.load();
      // These lines come before the swap and so go to the output in use until now, such as the
      // previous day's file.
      if (new_fd < 0 && !mirror) {
        Internal({"KX10004", "openFile Recover ", error});
      } else if (new_fd >= 0 && mirror) {
        Internal({"KX1000402", "Logger is set up by multiwriter have file and stdout"});
      } else if (new_fd < 0) {
        Internal({"KX1000401", "Logger is set up by stdout"});
      }
      SwapOutput(new_fd);
      // After a failed open this is false, which makes the next Process cycle try again.
      has_file = new_fd >= 0;
      open_path = has_file ? path : std::string();
      open_id = id;
      open_home = home;

      EmitRaw("");
      EmitRaw("## OPEN LOG FILE  " + std::string(kOname) + "  " +
              dateutil::TimeStamp(opt.clock->Now()) + " ##");
      EmitRaw("");
    } catch (const std::exception& e) {
      Internal({"KX10004", "openFile Recover ", e.what()});
    }
  }

  // REQUIRES: lock held.
  void ClearOldLogLocked(const std::string& home, const std::string& id) {
    const int keep = keep_days.load();
    if (!rotation.load() || keep <= 0) return;
    const int64_t today = dateutil::GetDateUnit(opt.clock->Now());
    const std::string dir = (fs::path(home) / "logs").string();
    for (const DirEntry& e : ListFiles(dir)) {
      // The handlers sit inside the loop so that one name that cannot be handled does not keep the
      // other files from being purged.
      try {
        const auto date = PurgeDateText(e.name, id);
        if (!date || date->size() != 8) continue;
        const int64_t day = dateutil::GetDateUnit(dateutil::GetYmdTime(*date));
        // With 7 days to keep, a file from 7 days ago stays and one from 8 days ago goes. A date
        // in the future gives a negative difference and stays.
        if (today - day <= keep) continue;
        const std::string path = (fs::path(dir) / e.name).string();
        if (::unlink(path.c_str()) != 0) {
          Internal({"KX10007", " File Remove Error", ErrnoText("remove", path, errno)});
        }
      } catch (const std::exception& ex) {
        Internal({"KX10006", " File Delete Error", ex.what()});
      }
    }
  }

  // Holds `lock` for the whole cycle, so a direct call and the maintenance thread cannot both open
  // a file at once. Does nothing until OpenFileNow has set file_enabled.
  void Process() noexcept {
    std::lock_guard l(lock);
    try {
      if (!file_enabled) return;
      const std::string home = Home();
      const std::string id = LogId();
      const int64_t steady = opt.clock->SteadyNow();
      // `purged` lets the first cycle purge whatever the steady clock reads; later ones wait until
      // more than 60000 ms have passed. Both fields are set before the purge, so one that throws
      // is not repeated in the very next cycle.
      if (!purged || steady > last_purge + kPurgeEveryMs) {
        purged = true;
        last_purge = steady;
        ClearOldLogLocked(home, id);
      }
      const int64_t today = dateutil::GetDateUnit(opt.clock->Now());
      const bool rotate = rotation.load();
      if (!has_file || rotate != last_rotation || today != last_day || id != open_id ||
          home != open_home) {
        last_rotation = rotate;
        last_day = today;
        OpenFileLocked(home, id, rotate);
      }
    } catch (const std::exception& e) {
      Internal({"KX10005", " Recover", e.what()});
    } catch (...) {
      Internal({"KX10005", " Recover"});
    }
  }

  // OpenFileNow has run the first cycle; the thread runs the next ones.
  void Run() {
    for (;;) {
      {
        std::unique_lock l(cv_mu);
        // The condition is tested under cv_mu before sleeping, so a Stop or SetShutdown made
        // earlier is not missed. On a timeout both flags are false and a cycle runs.
        cv.wait_for(l, kMaintenancePeriod, [this] { return stop || shutdown; });
        // Shutdown wins over Stop, so its line is written when both are set.
        if (shutdown) break;
        if (stop) return;
      }
      Process();
    }
    // Reached on shutdown only. The file stays open and still takes lines, but this thread no
    // longer rotates or purges.
    WriteCoded("KX211-19", "Shutdown logutil", false);
  }
};

Logger::Logger() : Logger(Options{}) {}
Logger::Logger(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread has to end first; a cycle running after the swap could open a new file that nothing
// closes.
Logger::~Logger() {
  Stop();
  impl_->SwapOutput(-1);
}

bool Logger::ShouldDrop(std::string_view id) noexcept { return impl_->ShouldDrop(id); }
void Logger::WriteCoded(std::string_view id, std::string_view message, bool red) noexcept {
  impl_->WriteCoded(id, message, red);
}

void Logger::OpenFileNow() {
  {
    // Released before Process, which takes the same non-recursive mutex. The first cycle runs on
    // the caller's thread, so the open has been tried by the time this returns.
    std::lock_guard l(impl_->lock);
    impl_->file_enabled = true;
  }
  impl_->Process();
  Start();
}

void Logger::Process() noexcept { impl_->Process(); }

void Logger::Start() {
  std::lock_guard l(impl_->cv_mu);
  // The thread starts at most once, and not after Stop or SetShutdown, since neither flag is
  // reset.
  if (impl_->started || impl_->stop || impl_->shutdown) return;
  impl_->started = true;
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void Logger::Stop() {
  {
    std::lock_guard l(impl_->cv_mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  // A thread cannot join itself, and a later Stop finds the thread no longer joinable.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

void Logger::SetLogID(std::string_view id) {
  std::lock_guard l(impl_->id_mu);
  impl_->log_id.assign(id);
}
void Logger::SetLogInterval(int seconds) noexcept { impl_->interval.store(seconds); }
void Logger::SetLogKeepDays(int days) noexcept { impl_->keep_days.store(days); }
void Logger::SetLogRotationEnabled(bool enabled) noexcept { impl_->rotation.store(enabled); }

void Logger::SetLogStdoutEnabled(bool enabled) {
  // The mutex keeps the setting and to_console in step with SwapOutput, which copies one to the
  // other. The switch counts from the next line, without reopening the file.
  std::lock_guard l(impl_->write_mu);
  if (impl_->stdout_enabled.load() == enabled) return;
  impl_->stdout_enabled.store(enabled);
  impl_->to_console = enabled;
}

void Logger::SetShutdown() noexcept {
  {
    std::lock_guard l(impl_->cv_mu);
    impl_->shutdown = true;
  }
  impl_->cv.notify_all();
}

std::string Logger::GetLogID() const { return impl_->LogId(); }
std::string Logger::GetLogHome() const { return impl_->Home(); }

std::string Logger::OpenFilePath() const {
  std::lock_guard l(impl_->lock);
  return impl_->open_path;
}

std::shared_ptr<value::MapValue> Logger::GetLogFiles() const {
  auto out = std::make_shared<value::MapValue>();
  const std::string prefix = impl_->LogId() + "-" + std::string(kOname) + "-";
  int taken = 0;
  for (const DirEntry& e : ListFiles(impl_->LogsFolder())) {
    if (taken >= 100) break;
    try {
      const std::string_view name = e.name;
      const size_t first_dot = name.find('.');
      if (first_dot == std::string_view::npos) continue;
      // "vondle-hook-" has 12 characters, so a first dot at 20 leaves 8 for the date; agent names
      // are measured the same way from their prefix. Only the length is tested, not that the
      // characters are digits.
      const bool hook_day = name.starts_with("vondle-hook-") && first_dot == 20;
      const bool agent_day = name.starts_with(prefix) && first_dot == prefix.size() + 8;
      if (!hook_day && !agent_day && name != "vondle-hook.log") continue;
      out->PutLong(name, e.size);
      ++taken;
    } catch (const std::exception& ex) {
      const std::string line = std::string("KX10008 ") + ex.what() + "\n";
      WriteAll(STDERR_FILENO, line);
    }
  }
  if (const std::string pd = impl_->opt.env("ProgramData"); !pd.empty()) {
    const std::string path = (fs::path(pd) / "Vondle" / "dotnet-profiler.log").string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out->PutLong("dotnet-profiler.log", static_cast<int64_t>(st.st_size));
    }
  }
  return out;
}

std::optional<LogData> Logger::Read(std::string_view file, int64_t endpos, int64_t length) const {
  if (file.empty() || length <= 0) return std::nullopt;
  // The name must be a single path component, so that joining it to the folder below cannot lead
  // out of it. NUL is refused because these tests see the whole view, while c_str() would end at
  // the NUL.
  if (file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos ||
      file.find("..") != std::string_view::npos || file.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string agent_prefix = impl_->LogId() + "-" + std::string(kOname);
  const bool profiler = file == "dotnet-profiler.log";
  if (!profiler && file != "vondle-hook.log" && !file.starts_with("vondle-hook-") &&
      !file.starts_with(agent_prefix)) {
    return std::nullopt;
  }
  length = std::min(length, kMaxReadLength);
  int fd = -1;
  try {
    std::string path;
    if (profiler) {
      const std::string pd = impl_->opt.env("ProgramData");
      if (pd.empty()) return std::nullopt;
      path = (fs::path(pd) / "Vondle" / std::string(file)).string();
    } else {
      const std::string dir = impl_->LogsFolder();
      MakeFolder(dir);
      path = (fs::path(dir) / std::string(file)).string();
    }
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    const int64_t size = st.st_size;
    if (endpos > size) {
      ::close(fd);
      return std::nullopt;
    }
    if (endpos < 0) endpos = size;
    // With a size of 1000 and a length of 300, a negative endpos becomes 1000 and gives bytes 700
    // to 999. An endpos of 100 gives start 0 and still a count of 300, so the first page keeps its
    // full length and reaches past endpos.
    const int64_t start = std::max<int64_t>(0, endpos - length);
    const int64_t count = std::min(size - start, length);
    LogData data;
    data.Text.resize(static_cast<size_t>(count));
    int64_t got = 0;
    while (got < count) {
      const ssize_t n =
          ::pread(fd, data.Text.data() + got, static_cast<size_t>(count - got), start + got);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        impl_->Internal({"KX1000901", " Read Error ", ErrnoText("read", path, err)});
        return std::nullopt;
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += n;
    }
    ::close(fd);
    // Tells the handler below that there is nothing left to close.
    fd = -1;
    data.Text.resize(static_cast<size_t>(got));
    data.Before = start;
    // Next is the endpos of the following page: after bytes 0 to 299 of 1000 it is 0 + 300 + 300 =
    // 600, and reading there gives 300 to 599. A value beyond the size becomes -1.
    data.Next = start + got + length;
    if (data.Next > size) data.Next = -1;
    return data;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    impl_->Internal({"KX10009", " Read Recover", e.what()});
    return std::nullopt;
  }
}

// ---- The process-wide log -------------------------------------------------

Logger& GetLogger() {
  // Made on first use and not deleted, so code that logs during static destruction still finds it.
  // Its destructor does not run, so nothing joins the maintenance thread at exit.
  static Logger* const logger = new Logger();
  return *logger;
}

namespace detail {
bool ShouldDrop(std::string_view id) noexcept { return GetLogger().ShouldDrop(id); }
void WriteCoded(std::string_view id, std::string_view message, bool red) noexcept {
  GetLogger().WriteCoded(id, message, red);
}
}  // namespace detail

// These free functions act on the process-wide logger, and the first call to reach GetLogger makes
// it.
void OpenFileNow() { GetLogger().OpenFileNow(); }
void SetLogID(std::string_view id) { GetLogger().SetLogID(id); }
void SetLogInterval(int seconds) noexcept { GetLogger().SetLogInterval(seconds); }
void SetLogKeepDays(int days) noexcept { GetLogger().SetLogKeepDays(days); }
void SetLogRotationEnabled(bool enabled) noexcept { GetLogger().SetLogRotationEnabled(enabled); }
void SetLogStdoutEnabled(bool enabled) { GetLogger().SetLogStdoutEnabled(enabled); }
void SetShutdown() noexcept { GetLogger().SetShutdown(); }
std::string GetLogHome() { return GetLogger().GetLogHome(); }
std::shared_ptr<value::MapValue> GetLogFiles() { return GetLogger().GetLogFiles(); }
std::optional<LogData> Read(std::string_view file, int64_t endpos, int64_t length) {
  return GetLogger().Read(file, endpos, length);
}

}  // namespace vondle::logutil
