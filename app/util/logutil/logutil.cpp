// Interim writer: standard output with the date prefix and the drop rule.
// The file, maintenance thread and viewer functions replace it.
#include "app/util/logutil/logutil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commonlib/lang/value/map_value.h"

namespace vondle::logutil {
namespace {
std::mutex g_write_mu;
std::mutex g_drop_mu;
std::unordered_map<std::string, int64_t>& DropMap() {
  static auto* m = new std::unordered_map<std::string, int64_t>();
  return *m;
}
std::atomic<int> g_interval{10};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

namespace detail {
bool ShouldDrop(std::string_view id) noexcept {
  const int interval = g_interval.load(std::memory_order_relaxed);
  if (interval <= 0) return false;
  try {
    const int64_t now = SteadyMs();
    std::lock_guard lock(g_drop_mu);
    auto [it, fresh] = DropMap().try_emplace(std::string(id), now);
    if (fresh) return false;
    if (now < it->second + static_cast<int64_t>(interval) * 1000) return true;
    it->second = now;
    return false;
  } catch (...) {
    return false;
  }
}

void WriteCoded(std::string_view id, std::string_view message, bool red) noexcept {
  try {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(prefix);
    if (red) line += "\x1b[31m";
    line += '[';
    line.append(id);
    line += "] ";
    line.append(message);
    if (red) line += "\x1b[0m";
    line += '\n';
    std::lock_guard lock(g_write_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
  }
}
}  // namespace detail

void OpenFileNow() {}
void SetLogID(std::string_view) {}
void SetLogInterval(int seconds) noexcept { g_interval.store(seconds); }
void SetLogKeepDays(int) noexcept {}
void SetLogRotationEnabled(bool) noexcept {}
void SetLogStdoutEnabled(bool) {}
void SetShutdown() noexcept {}
std::string GetLogHome() { return "."; }
std::shared_ptr<value::MapValue> GetLogFiles() { return std::make_shared<value::MapValue>(); }
std::optional<LogData> Read(std::string_view, int64_t, int64_t) { return std::nullopt; }

}  // namespace vondle::logutil
