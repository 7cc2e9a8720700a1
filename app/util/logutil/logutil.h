// The agent log: coded lines from every component into a daily file under
// the agent home's "logs" folder (standard output until the entry point has
// settled the application type and called OpenFileNow).
//
// Line: the local date and time ("2006/01/02 15:04:05"), a blank, then
// "[" + id + "] " + message. The dropping writes (Println, Printf,
// PrintlnError) write a code at most once per drop interval (steady clock);
// the others are never dropped. A dropped line is checked before anything is
// formatted, so it costs one map look-up and allocates nothing. Errorf lines
// are red while the colour switch is on. The log's lines about itself
// ("KX10004 openFile Recover  <error>") carry no brackets.
//
// Values are joined as gofmt::Sprint joins them and formatted with Go-style
// verbs (gofmt::Sprintf). The format is always the caller's literal text.
// What lands in a line is escaped (ansi::AppendEscaped): a line feed in a
// value is followed by a tab, other control bytes are written as escapes,
// so no value can forge a line. One trailing line end of a message is the
// line's own.
//
// Files: <home>/logs/<logID>-boot-<yyyyMMdd>.log (UTC day of the agent
// clock), or <logID>-boot.log with rotation off; folder 0750, files 0640,
// opened without following links. The maintenance thread (started by
// OpenFileNow) re-opens the file every 10 s when the UTC day, the rotation
// setting, the log id or the home has changed, and with rotation on deletes
// files older than the kept days, at most once a minute.
//
// Thread safety: every function may be called from any thread. Lines never
// interleave and each line is flushed to its file at once. The setters
// store atomics (the id under a small mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commonlib/util/dateutil/clock.h"
#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::value {
class MapValue;
}

namespace vondle::logutil {

// A window of a log file (Read).
struct LogData {
  int64_t Before = 0;
  int64_t Next = -1;
  std::string Text;
};

// Largest window Read returns, whatever length it is asked for.
inline constexpr int64_t kMaxReadLength = 1 << 20;
// Codes the drop rule remembers; a new code beyond them evicts the oldest.
inline constexpr int64_t kLastLogMax = 1000;
// The middle part of every agent log file name.
inline constexpr std::string_view kOname = "boot";

// A lookup of the process environment: the value, or "" when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The agent home as the log sees it, from `env`: "vondle.home"; else by
// VONDLE_APP_TYPE (7 or 22: VONDLE_DOTNET_HOME, 4 or 21: VONDLE_PHP_HOME);
// else VONDLE_HOME; else ".". Empty values count as unset.
std::string GetLogHome(const EnvLookup& env);

// The log. The process has one (GetLogger); tests make their own with a
// manual clock, a fake environment and a captured standard output, and
// drive the maintenance cycle by Process() instead of the thread.
class Logger {
 public:
  struct Options {
    const dateutil::Clock* clock = &dateutil::DefaultClock();
    // The process environment (envutil::Getenv when empty).
    EnvLookup env;
    // Standard output (file descriptor 1 when empty). Called under the
    // writer's lock, one whole line at a time.
    std::function<void(std::string_view)> console;
  };

  Logger();
  explicit Logger(Options options);
  // Stops the maintenance thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Println(std::string_view id, const A&... values) {
    if (ShouldDrop(id)) return;
    WriteCoded(id, gofmt::Sprint(values...), false);
  }
  template <class... A>
  void Printf(std::string_view id, std::string_view format, const A&... values) {
    if (ShouldDrop(id)) return;
    WriteCoded(id, gofmt::Sprintf(format, values...), false);
  }
  template <class E>
  void PrintlnError(std::string_view id, std::string_view message, const E& err) {
    if (ShouldDrop(id)) return;
    WriteCoded(id, gofmt::Sprint(message, err), false);
  }
  template <class... A>
  void Infoln(std::string_view id, const A&... values) {
    WriteCoded(id, gofmt::Sprint(values...), false);
  }
  template <class... A>
  void Infof(std::string_view id, std::string_view format, const A&... values) {
    WriteCoded(id, gofmt::Sprintf(format, values...), false);
  }
  template <class... A>
  void Debugf(std::string_view id, std::string_view format, const A&... values) {
    WriteCoded(id, gofmt::Sprintf(format, values...), false);
  }
  template <class... A>
  void Errorf(std::string_view id, std::string_view format, const A&... values) {
    WriteCoded(id, gofmt::Sprintf(format, values...), true);
  }

  // True when a dropping line under `id` is to be dropped now; otherwise
  // notes the time and returns false. Never allocates for a dropped line.
  bool ShouldDrop(std::string_view id) noexcept;
  // Writes "[id] message" (red when `red` and the colour switch is on).
  void WriteCoded(std::string_view id, std::string_view message, bool red) noexcept;

  // Lets the file open, runs one maintenance cycle (so the file is open on
  // return unless it cannot be) and starts the maintenance thread.
  void OpenFileNow();
  // One maintenance cycle: purge when due, re-open when needed. Does
  // nothing before OpenFileNow.
  void Process() noexcept;
  // The maintenance thread: a cycle every 10 s until SetShutdown (which
  // writes "[KX211-19] Shutdown logutil") or Stop. Stop is idempotent and
  // joins; a stopped log does not start again.
  void Start();
  void Stop();

  void SetLogID(std::string_view id);
  void SetLogInterval(int seconds) noexcept;
  void SetLogKeepDays(int days) noexcept;
  void SetLogRotationEnabled(bool enabled) noexcept;
  // Mirroring to standard output: when the value changes, the output is
  // replaced at once (file and standard output, or the file alone; standard
  // output while no file is open).
  void SetLogStdoutEnabled(bool enabled);
  void SetShutdown() noexcept;

  std::string GetLogID() const;
  std::string GetLogHome() const;
  // The path of the open file; empty while lines go to standard output.
  std::string OpenFilePath() const;
  std::shared_ptr<value::MapValue> GetLogFiles() const;
  std::optional<LogData> Read(std::string_view file, int64_t endpos, int64_t length) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide log, created on first use (never destroyed).
Logger& GetLogger();

namespace detail {
// The process-wide log's ShouldDrop and WriteCoded.
bool ShouldDrop(std::string_view id) noexcept;
void WriteCoded(std::string_view id, std::string_view message, bool red) noexcept;
}  // namespace detail

template <class... A>
void Println(std::string_view id, const A&... values) {
  if (detail::ShouldDrop(id)) return;
  detail::WriteCoded(id, gofmt::Sprint(values...), false);
}

template <class... A>
void Printf(std::string_view id, std::string_view format, const A&... values) {
  if (detail::ShouldDrop(id)) return;
  detail::WriteCoded(id, gofmt::Sprintf(format, values...), false);
}

// The message followed by the error's text.
template <class E>
void PrintlnError(std::string_view id, std::string_view message, const E& err) {
  if (detail::ShouldDrop(id)) return;
  detail::WriteCoded(id, gofmt::Sprint(message, err), false);
}

template <class... A>
void Infoln(std::string_view id, const A&... values) {
  detail::WriteCoded(id, gofmt::Sprint(values...), false);
}

template <class... A>
void Infof(std::string_view id, std::string_view format, const A&... values) {
  detail::WriteCoded(id, gofmt::Sprintf(format, values...), false);
}

template <class... A>
void Debugf(std::string_view id, std::string_view format, const A&... values) {
  detail::WriteCoded(id, gofmt::Sprintf(format, values...), false);
}

template <class... A>
void Errorf(std::string_view id, std::string_view format, const A&... values) {
  detail::WriteCoded(id, gofmt::Sprintf(format, values...), true);
}

// Opens the log file now (the entry point calls it once the application type
// is settled); until then lines go to standard output.
void OpenFileNow();

void SetLogID(std::string_view id);
void SetLogInterval(int seconds) noexcept;
void SetLogKeepDays(int days) noexcept;
void SetLogRotationEnabled(bool enabled) noexcept;
void SetLogStdoutEnabled(bool enabled);
// Ends the maintenance thread (the configuration's shutdown flag).
void SetShutdown() noexcept;

// The agent home as the log sees it.
std::string GetLogHome();
// File name -> size (DecimalValue), at most 101 entries.
std::shared_ptr<value::MapValue> GetLogFiles();
// A window of a log file, or nullopt (refused name, missing file, bad range).
std::optional<LogData> Read(std::string_view file, int64_t endpos, int64_t length);

}  // namespace vondle::logutil
