// A Logger over a manual clock, a fake environment whose home is a scratch
// folder, and a captured standard output.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::logutil::test {

// 2024-03-10 12:00:00.005 UTC.
inline constexpr int64_t kT0 = 1710072000005;
inline constexpr std::string_view kToday = "20240310";
inline constexpr int64_t kDay = 86400000;

class LogHarness {
 public:
  explicit LogHarness(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {
    if (!env_.count("vondle.home")) env_["vondle.home"] = dir.path();
    Make();
  }
  // The logger's thread reads the environment and console below: it goes
  // first.
  ~LogHarness() { log.reset(); }

  // A new logger over the same clock, environment and console.
  void Make() {
    log.reset();
    log = std::make_unique<Logger>(Logger::Options{
        .clock = &clock,
        .env =
            [this](std::string_view name) {
              std::lock_guard l(mu_);
              auto it = env_.find(std::string(name));
              return it == env_.end() ? std::string() : it->second;
            },
        .console =
            [this](std::string_view line) {
              std::lock_guard l(mu_);
              console_.append(line);
            },
    });
  }

  void SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard l(mu_);
    env_[name] = value;
  }
  std::string Console() {
    std::lock_guard l(mu_);
    return console_;
  }
  std::string TakeConsole() {
    std::lock_guard l(mu_);
    return std::exchange(console_, std::string());
  }

  std::string LogsDir() const { return dir / "logs"; }
  std::string TodayFile(std::string_view id = "vondle") const {
    return LogsDir() + "/" + std::string(id) + "-boot-" + std::string(kToday) + ".log";
  }
  static std::string Read(const std::string& path) { return testing::ScratchDir::ReadFile(path); }

  testing::ScratchDir dir;
  dateutil::ManualClock clock{kT0};
  std::unique_ptr<Logger> log;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> env_;
  std::string console_;
};

// The lines of a text with the local date-and-time prefix checked and cut
// off; a line without the prefix is returned as "<no prefix>" + line.
inline std::vector<std::string> Bodies(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // A continuation line (a line feed inside a value) belongs to its line.
    while (end + 1 < text.size() && text[end + 1] == '\t') {
      size_t next = text.find('\n', end + 1);
      if (next == std::string::npos) next = text.size();
      line += text.substr(end, next - end);
      end = next;
    }
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      out.push_back(line.substr(m.length(0)));
    } else {
      out.push_back("<no prefix>" + line);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace vondle::logutil::test
