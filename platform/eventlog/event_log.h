// The event log: where the running service writes its information and
// error events, and the event-source registration that install makes.
//
// A source is registered by a file under the service state root
// (<root>/.eventlog/<escaped name>, made with O_EXCL, so an existing file
// is the "registry key already exists" cause). Messages go to syslog, and,
// when VONDLE_EVENTLOG_DIR is set, also to <dir>/<escaped name>.log as
// "<UTC time> <name>.<kind>(<id>): <message>"; a folder that cannot be
// written makes Open fail, so a failing event log can be tested.
//
// Thread safety: a Log may be used from any thread (writes are whole lines
// with O_APPEND); the free functions hold no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vondle::eventlog {

class Log {
 public:
  virtual ~Log() = default;
  // "" or the error.
  virtual std::string Info(uint32_t eid, std::string_view msg) = 0;
  virtual std::string Error(uint32_t eid, std::string_view msg) = 0;
  virtual void Close() = 0;
};

// Registers `source` under `root` with the supported event types; the
// cause of an existing registration reads "<path> registry key already
// exists".
std::string InstallAsEventCreate(const std::string& root, std::string_view source,
                                 uint32_t types_supported);
// Removes the registration ("" or the error).
std::string Remove(const std::string& root, std::string_view source);
// The registration's path.
std::string SourcePath(const std::string& root, std::string_view source);

// Opens the log of `source`; null and `error` set when it cannot be.
std::unique_ptr<Log> Open(std::string_view source, std::string* error);

// Event types.
inline constexpr uint32_t kError = 1;
inline constexpr uint32_t kWarning = 2;
inline constexpr uint32_t kInfo = 4;

}  // namespace vondle::eventlog
