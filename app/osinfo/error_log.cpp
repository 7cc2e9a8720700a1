#include "app/osinfo/error_log.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "app/osinfo/osinfo.h"

namespace vondle::osinfo {
namespace {

class StderrLog final : public ErrorLog {
 public:
  void WriteError(std::string_view text, const Error* err) override {
    std::string line(text);
    // Joined as the agent log joins a text and an error: no blank between.
    if (err != nullptr) line += err->text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void WriteDebug(std::string_view, const Error*) override {}
};

std::atomic<ErrorLog*> g_log{nullptr};

}  // namespace

ErrorLog& StderrErrorLog() {
  static auto* log = new StderrLog();
  return *log;
}

void SetErrorLog(ErrorLog* log) { g_log.store(log, std::memory_order_release); }

ErrorLog& CurrentErrorLog() {
  ErrorLog* log = g_log.load(std::memory_order_acquire);
  return log != nullptr ? *log : StderrErrorLog();
}

}  // namespace vondle::osinfo
