// The process cache filled on a background thread while the counter thread
// queries through it, and process lists taken from two threads at once.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/util/logutil/logutil.h"
#include "app/util/sys/sys.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::sys {
namespace {

using testsupport::ProcessFixture;

TEST(ProcessCacheThreadTest, FillWhileQuerying) {
  ProcessFixture f;
  f.Start();
  for (int pid = 10; pid < 40; ++pid) {
    f.tree.WriteProcess(
        ProcessFixture::Proc(pid, pid % 3 == 0 ? "php-cgi" : "nginx", std::string("x\0", 2)));
  }
  Facade::Options o;
  o.metrics = f.m.get();
  o.facility = f.facility.get();
  o.app_type = [] { return 7; };
  o.self_pid = 12;
  Facade facade(std::move(o));
  ProcessCache cache(&facade);

  std::atomic<bool> done{false};
  std::thread fill([&] {
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0) {
        cache.InitFromOsinfo("php-cgi");
      } else {
        cache.InitFromPsutil("php-cgi");
      }
    }
    done = true;
  });
  std::thread lists([&] {
    for (int i = 0; i < 20; ++i) f.m->GetProcessPerfList();
  });
  int queries = 0;
  while (!done.load() || queries < 5) {
    const ProcessQuery q = facade.GetProcessInfoPsutil("php-cgi", cache);
    ASSERT_TRUE(q.cpu);
    for (const auto& [pid, ms] : *q.cpu) EXPECT_EQ(pid % 3, 0) << pid;
    ++queries;
  }
  fill.join();
  lists.join();
  EXPECT_EQ(cache.Size(), 10);
  EXPECT_EQ(cache.SizeAll(), 30);
}

// A device lookup that never returns for one path until released, as stat
// on a hard network mount whose server is gone.
class StalledLookup {
 public:
  explicit StalledLookup(std::string stalled) : stalled_(std::move(stalled)) {}
  std::optional<uint64_t> operator()(const std::string& path) {
    std::unique_lock lock(mu_);
    ++calls_[path];
    if (path == stalled_) cv_.wait(lock, [&] { return released_; });
    return path == "/" ? makedev(8, 1) : makedev(8, 17);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }

 private:
  const std::string stalled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> calls_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The counter thread asks for a path on a stalled mount: it gets 0 within
// the limit, one line, and the path is not asked again while the lookup
// hangs; other paths answer meanwhile, and the path once it returns.
TEST(DiskDeviceLookupThreadTest, AStalledLookupGivesNoDiskWithoutBlocking) {
  ProcessFixture f;
  f.Start();
  f.tree.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "23 22 8:17 / /nfs rw - nfs srv:/x rw\n");
  f.os->base.SetSpace("/nfs", 4ull << 30, 3ull << 30);  // 25 % used
  f.clock.Advance(1000);
  StalledLookup lookup("/nfs/stalled");
  Facade::Options o;
  o.metrics = f.m.get();
  o.facility = f.facility.get();
  o.app_type = [] { return 7; };
  o.self_pid = 12;
  o.path_device = [&lookup](const std::string& p) { return lookup(p); };
  o.path_device_limit = std::chrono::milliseconds(50);
  auto facade = std::make_unique<Facade>(std::move(o));
  logutil::SetLogInterval(0);
  testsupport::StdoutCapture out;

  struct Step {
    const char* path;
    double want;
    int calls_after;  // lookups of the path so far
  };
  const Step steps[] = {
      {"/nfs/stalled", 0.0, 1},  // times out
      {"/nfs/stalled", 0.0, 1},  // still in flight: not asked again
      {"/nfs/ok", 25.0, 1},      // other paths are not held up
      {"/", 75.0, 1},           {"/nfs/stalled", 0.0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    auto call =
        std::async(std::launch::async, [&] { return facade->GetSysDiskUsedPercent(s.path); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      lookup.Release();
      FAIL() << "GetSysDiskUsedPercent blocked on the stalled lookup";
    }
    EXPECT_NEAR(call.get(), s.want, 1e-4);
    EXPECT_EQ(lookup.Calls(s.path), s.calls_after);
  }
  const std::string line =
      "[KX851]  Usage Error path=/nfs/stalled,Error=device lookup timed out after 50 ms";
  EXPECT_EQ(Count(out.Text(), line), 1u) << out.Text();

  // Once the lookup returns, the next call asks again and answers.
  lookup.Release();
  double got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = facade->GetSysDiskUsedPercent("/nfs/stalled");
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NEAR(got, 25.0, 1e-4);
  EXPECT_EQ(lookup.Calls("/nfs/stalled"), 2);
  facade.reset();
}

}  // namespace
}  // namespace vondle::sys
