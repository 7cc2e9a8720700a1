// Process lists over a fixture /proc tree: a host-metrics instance and a
// process-statistics facility on one tree, a manual clock, an injected
// sleeper (it records the pause, runs the test's hook and advances the
// clock, so no test sleeps), and an Os whose account lookups are counted.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/osinfo/osinfo.h"
#include "platform/procstat/procstat.h"
#include "tests/support/app/host_fixture.h"

namespace vondle::testsupport {

// Account names from a table (a uid missing from it has no passwd entry),
// each lookup counted; the rest as FakeOs answers.
class CountingOs final : public procfs::Os {
 public:
  int Statvfs(const std::string& path, procfs::FsStat& out) const override {
    return base.Statvfs(path, out);
  }
  int CpuCount() const override { return cpus; }
  bool Uname(procfs::UnameInfo& out) const override {
    base.Uname(out);
    out.nodename = nodename;
    return true;
  }
  std::string UserName(uint32_t uid) const override {
    std::lock_guard lock(mu_);
    ++lookups_[uid];
    auto it = users.find(uid);
    return it == users.end() ? std::string() : it->second;
  }
  long ClockTicks() const override { return 100; }
  long PageSize() const override { return 4096; }

  // Lookups since the last call, in total and per uid.
  int TakeLookups(std::map<uint32_t, int>* per_uid = nullptr) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [uid, c] : lookups_) n += c;
    if (per_uid) *per_uid = lookups_;
    lookups_.clear();
    return n;
  }

  FakeOs base;
  int cpus = 2;
  std::string nodename = "web01.example.com";
  std::map<uint32_t, std::string> users = {{0, "root"}, {1000, "app"}, {1001, "www"}};

 private:
  mutable std::mutex mu_;
  mutable std::map<uint32_t, int> lookups_;
};

class SilentLog final : public osinfo::ErrorLog {
 public:
  void WriteError(std::string_view, const osinfo::Error*) override {}
  void WriteDebug(std::string_view, const osinfo::Error*) override {}
};

struct ProcessFixture {
  struct Setup {
    bool owner = true;
    bool fd_count = true;
  };

  HostTree tree;
  std::shared_ptr<CountingOs> os = std::make_shared<CountingOs>();
  dateutil::ManualClock clock{1700000000000};
  std::atomic<bool> fallback{false};
  SilentLog log;
  std::mutex pauses_mu;
  std::vector<int64_t> pauses;  // guarded by pauses_mu (read them once the threads are joined)
  std::function<void()> during_pause;  // runs inside the pause, before the clock moves
  std::unique_ptr<osinfo::HostMetrics> m;
  std::unique_ptr<procstat::Facility> facility;

  ProcessFixture() : ProcessFixture(Setup{}) {}
  explicit ProcessFixture(Setup setup) {
    osinfo::HostMetrics::Options o;
    o.roots = tree.roots();
    o.os = os;
    o.clock = &clock;
    o.settings = [this] {
      osinfo::Settings s;
      s.processfallback = fallback.load();
      return s;
    };
    o.error_log = &log;
    o.statvfs_limit = std::chrono::milliseconds(500);
    o.sleeper = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(pauses_mu);
        pauses.push_back(d.count());
      }
      if (during_pause) during_pause();
      clock.Advance(d.count());
    };
    o.process_owner = setup.owner;
    o.process_fd_count = setup.fd_count;
    m = std::make_unique<osinfo::HostMetrics>(std::move(o));
    procstat::Facility::Options f;
    f.roots = tree.roots();
    f.os = os;
    f.clock = &clock;
    facility = std::make_unique<procstat::Facility>(std::move(f));
  }

  // meminfo (8 GiB), stat (boot time 1700000000), one root disk; start-up
  // and the WMI-like service.
  void Start() {
    tree.Write("proc/meminfo",
               MeminfoText(8388608, 1048576, 2097152, 102400, 921600, 2097152, 1048576, 5242880));
    tree.Write("proc/stat", StatText({.user = 1, .idle = 1}, {{}, {}}));
    tree.Write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    os->base.SetSpace("/", 1ull << 36, 1ull << 34);
    m->Startup();
    m->InitializeWmi();
  }

  // A process with a command line of NUL-separated arguments.
  static HostTree::Process Proc(int32_t pid, std::string comm, std::string cmdline,
                                uint32_t uid = 1000) {
    HostTree::Process p;
    p.pid = pid;
    p.ppid = 1;
    p.comm = std::move(comm);
    p.cmdline = std::move(cmdline);
    p.uid = uid;
    p.starttime = 1000 + static_cast<uint64_t>(pid);
    p.fds = 2;
    return p;
  }
};

}  // namespace vondle::testsupport
