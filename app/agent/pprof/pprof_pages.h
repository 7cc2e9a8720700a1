// The self-profiler's pages, served over HTTP on a loopback address:
//   /debug/pprof/                  the index
//   /debug/pprof/cmdline           the command line, arguments NUL-separated
//                                  (the value after -license masked)
//   /debug/pprof/profile?seconds=N a CPU profile over N seconds (1 to 60,
//                                  default 30); 409 while a profile file is
//                                  being recorded, 503 without a profiler
//   /debug/pprof/symbol            GET: "num_symbols: 1"; POST (or a GET
//                                  query) of '+'-separated hex addresses:
//                                  "<address> <name>" per resolved address
//   /debug/pprof/trace             501 (no execution tracer)
//   /debug/pprof/threads, memory   text pages
//   any other name                 404
// GET only (and POST for symbol); a request body is capped at 64 KiB. Two
// worker threads serve the requests.
//
// A profile page records into an unnamed 0600 file in the folder the
// sources name, then streams it; the file disappears with its descriptor.
//
// Thread safety: ListenAndServe runs on one thread (it blocks); Close,
// Port and WaitListening may be called from any other. Close ends a
// profile page under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/pprof/cpu_profiler.h"

namespace vondle::pprof {

struct PageSources {
  CpuProfiler* profiler = nullptr;
  // The folder of the profile page's temporary file.
  std::function<std::string()> temp_dir;
  // The process arguments, program first.
  std::function<std::vector<std::string>()> cmdline;
  std::function<std::string()> threads_text;
  std::function<std::string()> memory_text;
};

// The command line as the page shows it: arguments joined by NUL, the value
// after "-license" / "--license" (or behind its '=') masked.
std::string CmdlinePage(const std::vector<std::string>& args);

// The symbol page's answer for `query` ('+'-separated hex addresses); empty
// query: "num_symbols: 1\n".
std::string SymbolPage(std::string_view query);

class PProfPages final {
 public:
  explicit PProfPages(PageSources sources);
  ~PProfPages();
  PProfPages(const PProfPages&) = delete;
  PProfPages& operator=(const PProfPages&) = delete;

  // Binds `host` (a numeric loopback address) and `port` (0: any free port)
  // and serves until Close. Returns the error that ended it: the bind's, or
  // "server closed" after Close.
  std::string ListenAndServe(const std::string& host, int port);
  // Ends serving (and a ListenAndServe that has not begun yet) and waits
  // until ListenAndServe has returned, if it runs. Idempotent.
  void Close();
  // The bound port; 0 until bound.
  int Port() const;
  // Waits up to `ms` for the server to be bound; returns whether it is.
  bool WaitListening(int64_t ms) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vondle::pprof
