/*
 * Checks the profiling pages by real HTTP requests over loopback, and the command line and symbol
 * pages also by direct calls. The fixture serves on its own thread at a free port, with fixed text
 * behind the pages but the real CPU profiler. That profiler is one shared resource with a single
 * owner at a time, so a page and a file profile shut each other out. Tests that need a profile to
 * be running wait for a signal from a wrapper around it instead of sleeping.
 */
#include "app/agent/pprof/pprof_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/pprof/cpu_profiler.h"
#include "tests/app/agent/pprof/pprof_test_support.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::pprof {
namespace {

using testing::HttpAnswer;
using testing::HttpRequest;
using testing::ValidProfileHeader;

// Joins with a NUL between parts and none at the end: {"a", "b"} gives three bytes, and an empty
// list gives an empty string.
std::string Nul(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

// Tells when a start for the page is under way, over the real profiler.
class SignallingProfiler final : public CpuProfiler {
 public:
  bool Available() const noexcept override { return PlatformCpuProfiler().Available(); }
  Start StartInto(int fd, ProfileOwner owner, std::string& error) override {
    const Start s = PlatformCpuProfiler().StartInto(fd, owner, error);
    // Signals after the real start has succeeded, so a waiter finds the profiler already owned. A
    // promise can be set only once, so one instance allows for a single successful page start.
    // Refused starts and file profiles do not signal.
    if (owner == ProfileOwner::kPage && s == Start::kStarted) page_started_.set_value();
    return s;
  }
  void Stop(ProfileOwner owner) noexcept override { PlatformCpuProfiler().Stop(owner); }
  ProfileOwner Owner() const noexcept override { return PlatformCpuProfiler().Owner(); }
  std::future<void> PageStarted() { return page_started_.get_future(); }

 private:
  std::promise<void> page_started_;
};

class PagesTest : public ::testing::Test {
 protected:
  // Returns once the server listens. Port 0 lets the system choose, so the real number can be read
  // only after that wait.
  void Serve(CpuProfiler* profiler = &PlatformCpuProfiler()) {
    PageSources s;
    s.profiler = profiler;
    // Profiles go through the scratch folder, which lets a test check that none is left behind.
    s.temp_dir = [this] { return dir_.path(); };
    s.cmdline = [] {
      return std::vector<std::string>{"vondle", "-license", "abc", "--license=def", "foreground"};
    };
    s.threads_text = [] { return std::string("threads: 3\n"); };
    s.memory_text = [] { return std::string("# Alloc = 1\n"); };
    pages_ = std::make_unique<PProfPages>(std::move(s));
    // `ended_` is written by this thread, so it may be read only after the join.
    thread_ = std::thread([this] { ended_ = pages_->ListenAndServe("127.0.0.1", 0); });
    ASSERT_TRUE(pages_->WaitListening(10000));
    port_ = pages_->Port();
  }
  void TearDown() override {
    // Close comes first because ListenAndServe returns only once serving ends; the join would
    // otherwise hang. Both guards matter: a skipped test never served, and one test has already
    // joined.
    if (pages_) pages_->Close();
    if (thread_.joinable()) thread_.join();
  }

  vondle::testing::ScratchDir dir_;
  std::unique_ptr<PProfPages> pages_;
  std::thread thread_;
  std::string ended_;
  int port_ = 0;
};

TEST_F(PagesTest, PagesAndTheirStatuses) {
  Serve();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_has;
  };
  // An empty `body_has` is found in any body, so those rows check the status alone. The durations
  // 0 and 61 lie just outside the accepted range; a later test starts a profile with 60.
  const std::vector<Case> cases = {
      {"GET", "/debug/pprof/", 200, "profile"},
      {"GET", "/debug/pprof/threads", 200, "threads: 3"},
      {"GET", "/debug/pprof/memory", 200, "# Alloc = 1"},
      {"GET", "/debug/pprof/trace", 501, ""},
      {"GET", "/debug/pprof/goroutine", 404, ""},
      {"GET", "/debug/pprof/profile?seconds=0", 400, ""},
      {"GET", "/debug/pprof/profile?seconds=61", 400, ""},
      {"GET", "/debug/pprof/profile?seconds=x", 400, ""},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"GET", "/elsewhere", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = HttpRequest(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
  // The command line, NUL-separated, the licence values masked.
  const HttpAnswer cmd = HttpRequest(port_, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  // Both spellings are masked: the value in the next argument and the value after the equals sign.
  EXPECT_EQ(cmd.body, Nul({"vondle", "-license", "********", "--license=********", "foreground"}));
  // A body over the cap is refused.
  const HttpAnswer big = HttpRequest(port_, "POST", "/debug/pprof/symbol", std::string(70000, '1'));
  EXPECT_EQ(big.status, 413);
}

TEST(CmdlinePage, MasksTheLicenceValue) {
  struct Case {
    std::vector<std::string> args;
    std::string page;
  };
  // The mask has eight stars whatever the value's length, and even "-license=" gets it. A final
  // "-license" has no value to hide, and "-licensex" is a different flag, so both stay as they
  // are. The last row gives its length, 6 + 1 + 0 + 1 + 1 = 9, because a plain C string would end
  // at the first NUL.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"vondle"}, "vondle"},
      {{"vondle", "-license"}, Nul({"vondle", "-license"})},
      {{"vondle", "-license", "k", "x"}, Nul({"vondle", "-license", "********", "x"})},
      {{"vondle", "--license", "k"}, Nul({"vondle", "--license", "********"})},
      {{"vondle", "-license=k"}, Nul({"vondle", "-license=********"})},
      {{"vondle", "-license="}, Nul({"vondle", "-license=********"})},
      {{"vondle", "-licensex=k", "-vondleip", "1.2.3.4"},
       Nul({"vondle", "-licensex=k", "-vondleip", "1.2.3.4"})},
      {{"vondle", "", "x"}, std::string("vondle\0\0x", 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CmdlinePage(c.args), c.page);
  }
}

TEST(SymbolPage, ResolvesLibraryAddresses) {
  EXPECT_EQ(SymbolPage(""), "num_symbols: 1\n");
  const auto pc = reinterpret_cast<uintptr_t>(&std::terminate);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%#lx", static_cast<unsigned long>(pc));
  // Of the three entries only the first yields a line: "zz" is not a number and 0x1 resolves to no
  // symbol. Both are left out without spoiling the rest.
  const std::string answer = SymbolPage(std::string(hex) + "+zz+0x1");
  EXPECT_EQ(answer, std::string(hex) + " std::terminate()\n");
}

TEST_F(PagesTest, ProfileOverLoopback) {
  if (!PlatformCpuProfiler().Available()) GTEST_SKIP() << "built without a CPU profiler";
  Serve();
  std::atomic<bool> done{false};
  // Something to sample.
  std::thread burn([&] {
    // Volatile keeps the compiler from removing the loop's work, so the process uses CPU time
    // while the profile runs.
    volatile uint64_t x = 0;
    while (!done.load()) x = x + 1;
  });
  const HttpAnswer a = HttpRequest(port_, "GET", "/debug/pprof/profile?seconds=2");
  done.store(true);
  burn.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(ValidProfileHeader(a.body)) << a.body.size();
  // By the time the answer has been read in full, the page must have given the profiler back.
  EXPECT_EQ(PlatformCpuProfiler().Owner(), ProfileOwner::kNone);
  // Nothing is left in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(PagesTest, OneProfileAtATime) {
  if (!PlatformCpuProfiler().Available()) GTEST_SKIP() << "built without a CPU profiler";
  SignallingProfiler profiler;
  std::future<void> started = profiler.PageStarted();
  Serve(&profiler);
  // A profile file under way: the page answers 409.
  const std::string file = dir_ / "file.pprof";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string error;
  // Starts on the real profiler directly. The wrapper forwards to the same one, so the page runs
  // into this owner.
  ASSERT_EQ(PlatformCpuProfiler().StartInto(fd, ProfileOwner::kFile, error),
            CpuProfiler::Start::kStarted);
  const HttpAnswer busy = HttpRequest(port_, "GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(busy.status, 409);
  // Stopped before its descriptor is closed, so the profiler has finished with it.
  PlatformCpuProfiler().Stop(ProfileOwner::kFile);
  ::close(fd);
  // A page profile under way: a file profile must wait.
  auto page = std::async(std::launch::async, [&] {
    return HttpRequest(port_, "GET", "/debug/pprof/profile?seconds=1");
  });
  // Without this wait the file profile below could start first, and the page would be the one
  // refused.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int fd2 = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_EQ(PlatformCpuProfiler().StartInto(fd2, ProfileOwner::kFile, error),
            CpuProfiler::Start::kBusy);
  ::close(fd2);
  // The refused file start must leave the running page profile intact.
  EXPECT_EQ(page.get().status, 200);
}

TEST_F(PagesTest, CloseEndsAProfileUnderWayAndServing) {
  if (!PlatformCpuProfiler().Available()) GTEST_SKIP() << "built without a CPU profiler";
  SignallingProfiler profiler;
  std::future<void> started = profiler.PageStarted();
  Serve(&profiler);
  auto page = std::async(std::launch::async, [&] {
    return HttpRequest(port_, "GET", "/debug/pprof/profile?seconds=60");
  });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  pages_->Close();
  thread_.join();
  // The profile was asked to run for 60 seconds, so ending within 30 shows that Close cut it
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(ended_, "server closed");
  // Waits for the client thread only; what it received is not checked.
  page.get();
  EXPECT_EQ(PlatformCpuProfiler().Owner(), ProfileOwner::kNone);
  EXPECT_FALSE(testing::Accepts(port_));
}

TEST(PProfPagesBind, CloseBeforeServingAndAPortInUse) {
  PageSources s;
  {
    PProfPages pages(s);
    pages.Close();
    // Close is remembered: serving begun after it returns at once. This call runs on the test's
    // own thread, so nothing else could end it.
    EXPECT_EQ(pages.ListenAndServe("127.0.0.1", 0), "server closed");
  }
  // Keeps its port bound for the rest of the test, so the bind below has to fail.
  testing::PortHolder holder;
  PProfPages pages(s);
  const std::string err = pages.ListenAndServe("127.0.0.1", holder.port());
  EXPECT_EQ(err, "listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                     ": bind: Address already in use");
}

}  // namespace
}  // namespace vondle::pprof
