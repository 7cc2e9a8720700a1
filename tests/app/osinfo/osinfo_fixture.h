// A host-metrics instance over a fixture tree, with a manual clock,
// switchable settings and a recording error log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/osinfo/osinfo.h"
#include "tests/support/app/host_fixture.h"

namespace vondle::osinfo {

// Keeps each message as one line: kind, text, then the error's text or "<nil>". The mutex covers
// both writing and reading, and Lines hands out a copy, so a caller never holds a reference into
// the guarded vector.
class RecordingLog final : public ErrorLog {
 public:
  void WriteError(std::string_view text, const Error* err) override { Add("[Error] ", text, err); }
  void WriteDebug(std::string_view text, const Error* err) override { Add("[DEBUG] ", text, err); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string_view kind, std::string_view text, const Error* err) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kind) + std::string(text) + (err ? err->text : "<nil>"));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct OsinfoFixture {
  testsupport::HostTree tree;
  std::shared_ptr<testsupport::FakeOs> os = std::make_shared<testsupport::FakeOs>();
  dateutil::ManualClock clock{1700000000000};
  std::atomic<bool> wmi{true};
  std::atomic<bool> native{false};
  RecordingLog log;
  std::unique_ptr<HostMetrics> m;

  // Options take pointers to clock and log and a lambda that captures this, so the fixture must
  // stay where it was built. m is declared last and is therefore destroyed first, while all it
  // points to still exists.
  explicit OsinfoFixture(std::chrono::milliseconds statvfs_limit = std::chrono::milliseconds(500)) {
    os->cpus = 2;
    HostMetrics::Options o;
    o.roots = tree.roots();
    o.os = os;
    o.clock = &clock;
    // Read through a function, so a test can flip wmi or native after construction.
    o.settings = [this] { return Settings{wmi.load(), native.load()}; };
    o.error_log = &log;
    o.statvfs_limit = statvfs_limit;
    m = std::make_unique<HostMetrics>(std::move(o));
  }

  void WriteBasics() {
    tree.Write("proc/meminfo", testsupport::MeminfoText(8388608, 1048576, 2097152, 102400, 921600,
                                                        2097152, 1048576, 5242880));
    tree.Write("proc/stat", testsupport::StatText({.user = 1, .idle = 1}, {{}, {}}));
    tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    os->SetSpace("/", 1ull << 36, 1ull << 34);
  }
  // Returns void because the ASSERT macros need that. The files must exist before Startup, which
  // fails without them.
  void StartAll() {
    WriteBasics();
    ASSERT_FALSE(m->Startup());
    m->InitializeWmi();
  }
};

}  // namespace vondle::osinfo
