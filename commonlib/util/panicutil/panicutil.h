// The error log and the timed task guard.
//
// error.log is a small second log beside the agent log, for faults that
// happen where the agent log may not be usable (host-metric start-up runs
// before the command line is read). It lives in the executable's folder,
// rotates before a line would take it past 10 MiB, keeps 2 rotated files
// (named error-<UTC time of rotation>.log) and deletes rotated files older
// than 37 days. A line:
//
//   2006/01/02 15:04:05 [Error] [osinfo::MemoryWin::init] values joined
//
// (local time; the caller in yellow while the colour switch is on; the
// values joined as the agent log joins them, escaped as ansi::AppendEscaped
// does). Debug lines read "[DEBUG]" and are written only while IsDebug is
// set, which nothing in the agent does.
//
// Error and Debug never throw. The process-wide writer is made on the first
// line under std::call_once; when the platform cannot name the executable,
// or the file cannot be opened, lines go to standard error. Write errors of
// the file are ignored.
//
// Safe(name, task) runs a periodic task unless the switches (AllOff, the
// per-name switch) turn it off, in which case it pauses OffSleepTime ms
// instead, and records the run's duration in microseconds under the name.
// A fault of the task is not caught here.
//
// Thread safety: every function may be called from any thread. The writer
// serialises whole lines under its own mutex; the switches are atomics or
// mutex-guarded; the duration map has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <version>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::process {
class SelfProcess;
}

namespace vondle::panicutil {

// Where a call stands. libstdc++ offers std::source_location only to
// compilers with its builtin (not clang 14, which builds the fuzz targets);
// there the function name alone is noted.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* fn = __builtin_FUNCTION()) noexcept {
    SourceLocation l;
    l.fn_ = fn;
    return l;
  }
  constexpr const char* function_name() const noexcept { return fn_; }

 private:
  const char* fn_ = "";
};
#endif

inline constexpr int64_t kErrorLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kErrorLogMaxBackups = 2;
inline constexpr int kErrorLogMaxAgeDays = 37;

// A file that rotates by size. Lines are appended whole; before a line
// would take the file past max_bytes it is renamed to
// <stem>-<yyyy-MM-ddTHH-mm-ss.SSS>.<ext> (UTC time of the clock), a new
// file is started and the rotated files beyond max_backups (oldest first)
// or older than max_age_days are deleted. The file is opened on the first
// line, refusing links and anything but a regular file.
class RotatingFile {
 public:
  struct Options {
    std::string path;
    int64_t max_bytes = kErrorLogMaxBytes;
    int max_backups = kErrorLogMaxBackups;
    int max_age_days = kErrorLogMaxAgeDays;
    const dateutil::Clock* clock = &dateutil::DefaultClock();
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // False when the line could not be written (the file cannot be opened or
  // the write failed).
  bool Write(std::string_view line) noexcept;

  const std::string& path() const noexcept { return options_.path; }

 private:
  bool OpenLocked() noexcept;
  void RotateLocked() noexcept;
  void PurgeLocked() noexcept;

  const Options options_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

// The calling function as the error log names it: the qualified name
// without the outer "vondle::", the return type and the parameters.
std::string CallerName(std::string_view function_name);

// The first value of an Error or Debug call, which also notes where the
// call stands.
struct FirstValue {
  template <class T>
  FirstValue(const T& v, SourceLocation where = SourceLocation::current())
      : value(v), where(where) {}
  gofmt::Arg value;
  SourceLocation where;
};

inline std::atomic<bool> IsDebug{false};

// An error log into `folder`/error.log; an empty folder writes to standard
// error.
class ErrorLog {
 public:
  explicit ErrorLog(std::string folder, const dateutil::Clock& clock = dateutil::DefaultClock());

  template <class... A>
  void Error(FirstValue first, const A&... rest) noexcept {
    try {
      const gofmt::Arg values[] = {first.value, gofmt::Arg(rest)...};
      Write("Error", first.where, values);
    } catch (...) {
    }
  }
  template <class... A>
  void Debug(FirstValue first, const A&... rest) noexcept {
    if (!IsDebug.load(std::memory_order_relaxed)) return;
    try {
      const gofmt::Arg values[] = {first.value, gofmt::Arg(rest)...};
      Write("DEBUG", first.where, values);
    } catch (...) {
    }
  }

  // Writes "<time> [<level>] <[caller]> <values joined>\n". Never throws.
  void Write(std::string_view level, const SourceLocation& where,
             std::span<const gofmt::Arg> values) noexcept;

  // The file's path; empty for standard error.
  std::string path() const;

 private:
  const dateutil::Clock& clock_;
  std::unique_ptr<RotatingFile> file_;
};

// The folder of the executable that `self` names; empty when the platform
// cannot name it.
std::string ExecutableFolder(const process::SelfProcess& self) noexcept;

// The process-wide error log: error.log beside the executable that
// `self` names (the platform's by default). Made once; later calls return
// the same log whatever they pass.
ErrorLog& DefaultErrorLog(const process::SelfProcess* self = nullptr);

// Switches of the guarded tasks (IsDebug, above, switches the debug lines).
inline std::atomic<bool> AllOff{false};
inline std::atomic<int> OffSleepTime{10};
// Switches the named task off (false) or on again.
void SetTaskSwitch(std::string_view name, bool on);

template <class... A>
void Error(FirstValue first, const A&... rest) noexcept {
  DefaultErrorLog().Error(std::move(first), rest...);
}
inline void Error(SourceLocation where = SourceLocation::current()) noexcept {
  DefaultErrorLog().Write("Error", where, {});
}

template <class... A>
void Debug(FirstValue first, const A&... rest) noexcept {
  if (!IsDebug.load(std::memory_order_relaxed)) return;
  DefaultErrorLog().Debug(std::move(first), rest...);
}

// Runs periodic tasks under the switches and keeps the last duration of
// each, in microseconds (saturated to int32).
class TaskGuard {
 public:
  struct Options {
    // A monotonic reading in microseconds.
    std::function<int64_t()> micros;
    // Pauses the given milliseconds.
    std::function<void(int)> sleep;
  };
  TaskGuard();
  explicit TaskGuard(Options options);

  void Safe(std::string_view name, const std::function<void()>& task);
  // The last duration of the named task; nullopt before its first run.
  std::optional<int32_t> Perf(std::string_view name) const;
  std::unordered_map<std::string, int32_t> PerfMap() const;

 private:
  Options options_;
  mutable std::mutex perf_map_lock_;
  std::unordered_map<std::string, int32_t> perf_map_;  // guarded by perf_map_lock_
};

// The process-wide guard.
TaskGuard& DefaultTaskGuard();

inline void Safe(std::string_view name, const std::function<void()>& task) {
  DefaultTaskGuard().Safe(name, task);
}
inline std::unordered_map<std::string, int32_t> PerfMap() { return DefaultTaskGuard().PerfMap(); }

}  // namespace vondle::panicutil
