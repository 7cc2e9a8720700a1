// Where this package's two error-log lines go: the start-up failure of the
// memory step ("MemoryWin.init") and the disk query's debug line
// ("DiskWin err:"). They belong in error.log beside the executable, written
// by the shared error-log package; until the entry point connects it with
// SetErrorLog, error lines go to standard error and debug lines nowhere
// (debug lines are written only while the error log's debug switch is on,
// and nothing turns it on).
//
// Thread safety: SetErrorLog publishes the pointer atomically; the log
// itself must accept calls from any thread.
#pragma once

#include <string_view>

namespace vondle::osinfo {

struct Error;

class ErrorLog {
 public:
  virtual ~ErrorLog() = default;
  // One "[Error]" line: the text followed by the error (null for none).
  virtual void WriteError(std::string_view text, const Error* err) = 0;
  // One "[DEBUG]" line, the same way.
  virtual void WriteDebug(std::string_view text, const Error* err) = 0;
};

// Error lines to standard error; debug lines dropped. Never destroyed.
ErrorLog& StderrErrorLog();

// The package-wide log (null restores StderrErrorLog). The log must outlive
// every later call of this package.
void SetErrorLog(ErrorLog* log);
ErrorLog& CurrentErrorLog();

}  // namespace vondle::osinfo
