// The agent log: coded lines from every component into a daily file under
// the agent home's "logs" folder (standard output until the entry point has
// settled the application type and called OpenFileNow).
//
// Line text: "[" + id + "] " + message. The dropping writes (Println, Printf,
// PrintlnError) write a code at most once per drop interval (steady clock);
// the others are never dropped. A dropped line is checked before anything is
// formatted, so it costs one map look-up and allocates nothing.
//
// Values are joined as gofmt::Sprint joins them and formatted with Go-style
// verbs (gofmt::Sprintf). The format is always the caller's literal text.
//
// Thread safety: every function may be called from any thread. Lines never
// interleave. The setters store atomics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

namespace detail {
// True when a dropping line under `id` is to be dropped now; otherwise
// records the time and returns false.
bool ShouldDrop(std::string_view id) noexcept;
// Writes "[id] message" (red when `red`).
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
