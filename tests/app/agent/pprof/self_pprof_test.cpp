/*
 * Drives the self-profiling loop through replaceable parts: a config source, a manual clock, a
 * sleeper that goes on only when stepped, and in one test a fake profiler. Most loop tests keep
 * one order: build the object, capture stdout, call Run, wait for the loop to pause, change the
 * config or clock, then Step so that the next cycle sees the change. Results come from the state
 * getters, the log codes in the captured text and the files under the logs folder. The loop has a
 * thread of its own, so waiting for a pause before looking is what makes the checks repeatable.
 */
#include "app/agent/pprof/self_pprof.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/agent/config/config_store.h"
#include "app/util/logutil/logutil.h"
#include "tests/app/agent/pprof/pprof_test_support.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::pprof {
namespace {

using testing::Accepts;
using testing::CountLines;
using testing::HttpRequest;
using testing::LineAt;
using testing::PortHolder;
using testing::PProfRecord;
using testing::StepSleeper;
using testing::ValidProfileHeader;

// 2025-03-14 10:11:12 UTC.
constexpr int64_t kStart = 1741947072000;

// Sorted, because directory_iterator promises no order and callers compare whole lists. A missing
// directory gives an empty list, since the error goes to ec instead of being thrown.
std::vector<std::string> ProfileFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    if (name.rfind("cpupprof", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A profiler that records nothing, for the paths around a start.
class FakeProfiler final : public CpuProfiler {
 public:
  // When false, the log must say "profiler not available" and not the text set by StartInto; the
  // table of failing starts relies on that difference.
  bool available = true;
  Start answer = Start::kFailed;
  bool Available() const noexcept override { return available; }
  // Ownership is taken only with the answer kStarted. Any other answer leaves the owner as it was
  // and fills error with a text that a test looks for in the log. The descriptor is ignored, so
  // the fake never writes to the file.
  Start StartInto(int, ProfileOwner owner, std::string& error) override {
    if (answer == Start::kStarted) {
      owner_ = owner;
    } else {
      error = "fake start failure";
    }
    return answer;
  }
  void Stop(ProfileOwner owner) noexcept override {
    // A Stop from anyone but the present owner changes nothing.
    if (owner_ == owner) owner_ = ProfileOwner::kNone;
  }
  ProfileOwner Owner() const noexcept override { return owner_; }

 private:
  ProfileOwner owner_ = ProfileOwner::kNone;
};

// Holds everything the object under test borrows by raw pointer. Members are destroyed in reverse
// order of declaration, so p_ goes before the source, sleepers and clock it points to; keep p_
// last.
class SelfPProfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearKeyVariables();
    // Tests count repeated log codes, so the interval is zero while they run. The setting outlives
    // the fixture, hence the reset to 10 in TearDown.
    logutil::SetLogInterval(0);
    clock_.Set(kStart);
  }
  void TearDown() override {
    // Null in tests that build their own object or have already reset this one.
    if (p_) p_->Stop();
    logutil::SetLogInterval(10);
  }

  // An object left from an earlier call must be stopped and reset first: source_ is replaced
  // before p_, and the old p_ would still point to the destroyed source.
  void Make(std::shared_ptr<const agentconfig::Config> cfg, CpuProfiler* profiler = nullptr,
            StepSleeper* sleeper = nullptr) {
    source_ = std::make_unique<agentconfig::StaticConfigSource>(std::move(cfg));
    SelfPProfSeams s;
    s.config = source_.get();
    s.clock = &clock_;
    // A sleeper passed in must outlive p_, which keeps only its address.
    s.sleeper = sleeper != nullptr ? sleeper : &sleeper_;
    // Null leaves the choice of profiler to the code under test; the tests that check real profile
    // bytes depend on it.
    s.profiler = profiler;
    s.home = [this] { return env_.Dir(); };
    s.cmdline = [] {
      return std::vector<std::string>{"vondle", "-license", "secret-key", "foreground"};
    };
    p_ = std::make_unique<SelfPProf>(std::move(s));
  }
  std::string Logs() const { return env_.Dir() + "/logs"; }

  vondle::testing::ConfigEnv env_;
  dateutil::ManualClock clock_;
  StepSleeper sleeper_;
  std::unique_ptr<agentconfig::StaticConfigSource> source_;
  std::unique_ptr<SelfPProf> p_;
};

// Uses a real ConfigStore, so the switch travels the whole way from the file through Reload and
// the registered observer to the start of the loop. Run at boot finds the switch off and must
// leave no loop behind.
TEST_F(SelfPProfTest, OffAtBootThenStartedByTheReloadThatLoadsTheFile) {
  testsupport::StdoutCapture out;
  dateutil::ManualClock steady;
  conf::ObserverRegistry observers;
  env_.WriteConf("pprof_enabled=false\n", 100);
  agentconfig::ConfigStore store(env_.Options({"vondle"}, &steady, &observers));
  SelfPProfSeams s;
  s.config = &store;
  s.clock = &clock_;
  s.sleeper = &sleeper_;
  s.home = [this] { return env_.Dir(); };
  SelfPProf p(std::move(s));
  p.Run();
  AddSelfPProfObserver(p, observers);
  EXPECT_FALSE(p.IsStart());
  observers.RunAll();  // a reload with the switch still off
  EXPECT_FALSE(p.IsStart());

  env_.WriteConf("pprof_enabled=true\npprof_interval=5000\n", 101);
  steady.Advance(3000);
  store.Reload();
  // The start happens on another thread; the first pause shows that the loop really got through a
  // cycle with the new settings.
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  EXPECT_TRUE(p.IsStart());
  // A further reload (and the boot's Run) find the loop running.
  env_.WriteConf("pprof_enabled=true\npprof_interval=6000\n", 102);
  steady.Advance(3000);
  store.Reload();
  p.Run();
  // Stopped before the text is read, so that the loop can add no more lines.
  p.Stop();
  const std::string text = out.Text();
  EXPECT_EQ(CountLines(text, "KXPPROF001"), 1) << text;
  EXPECT_EQ(CountLines(text, "KXPPROF003"), 1) << text;
  // Nobody calls Step, so the loop never reaches a second pause and the interval of 6000 is never
  // used. A second loop would show here as another pause or thread.
  EXPECT_EQ(sleeper_.Pauses(), std::vector<int64_t>{5000});
  EXPECT_EQ(sleeper_.Threads(), 1u);
}

// One step after the switch goes off, the CPU profile, the HTTP listener and the loop itself must
// all have ended, in the logged order checked below.
TEST_F(SelfPProfTest, SwitchedOffWithinOneCycle) {
  // The flags are the main switch, the CPU profile and the HTTP listener. Port 0 lets the system
  // pick a free port, so the real one has to be asked for with WaitHttpPort.
  Make(PProfRecord(true, true, true, "127.0.0.1:0"));
  testsupport::StdoutCapture out;
  p_->Run();
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  const int port = p_->WaitHttpPort(10000);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(Accepts(port));
  ASSERT_TRUE(p_->IsStartCpuPProf());
  const std::string path = p_->ProfilePath();
  EXPECT_EQ(path, Logs() + "/cpupprof20250314101112.pprof");

  // The CPU and HTTP flags stay on, so both can end only because of the main switch.
  source_->Set(PProfRecord(false, true, true, "127.0.0.1:0"));
  sleeper_.Step();
  ASSERT_TRUE(p_->WaitLoopEnded(10000));
  p_->Stop();
  EXPECT_FALSE(p_->IsStart());
  EXPECT_FALSE(p_->IsStartCpuPProf());
  EXPECT_FALSE(p_->IsStartHttpPProf());
  EXPECT_FALSE(Accepts(port));
  const std::string text = out.Text();
  const size_t a = LineAt(text, "KXPPROF002");
  // Each search begins where the one before matched, so the lines must exist and also follow one
  // another in this order.
  const size_t b = LineAt(text, "KXPPROF104", a);
  const size_t c = LineAt(text, "KXPPROF106", b);
  const size_t d = LineAt(text, "KXPPROF001-1", c);
  EXPECT_NE(a, std::string::npos) << text;
  EXPECT_NE(b, std::string::npos) << text;
  EXPECT_NE(c, std::string::npos) << text;
  EXPECT_NE(d, std::string::npos) << text;
  // Still one pause: the loop ended in the cycle that saw the switch off, without sleeping again.
  EXPECT_EQ(sleeper_.Pauses().size(), 1u);
  EXPECT_NE(text.find("[KXPROF10001] Start CpuPProf file=" + path), std::string::npos) << text;

  // The profile is complete, and no user but the owner (and group, to read)
  // may touch it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers execute for the owner, write and execute for the group, and everything for
  // others. Mode 0640 gives 0 and passes; 0644 leaves 4 and fails.
  EXPECT_EQ(st.st_mode & 0137, 0u);
  EXPECT_TRUE(ValidProfileHeader(vondle::testing::ScratchDir::ReadFile(path)));
}

// Three cycles run with the CPU flag on, off and on again. The clock moves 2 s and then 1 s, so
// the first file is stamped 10:11:12 and the second 10:11:15.
TEST_F(SelfPProfTest, EveryStartWritesANewFileNamedByItsTime) {
  Make(PProfRecord(true, true, false));
  // A leftover of the same name is written over from its start and cut.
  std::filesystem::create_directories(Logs());
  // Has to be the name derived from kStart, or the first start would not meet the leftover at all.
  const std::string first = Logs() + "/cpupprof20250314101112.pprof";
  {
    FILE* f = std::fopen(first.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One mebibyte, more than the profile is expected to take. If the file were not cut, the tail
    // of x would survive behind the profile and fail the size and "xxxxxxxx" checks.
    const std::string junk(1 << 20, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
    ::chmod(first.c_str(), 0666);
  }
  testsupport::StdoutCapture out;
  p_->Run();
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  EXPECT_TRUE(p_->IsStartCpuPProf());
  // The main switch stays on, so only the profile stops and the loop goes on to a second pause.
  source_->Set(PProfRecord(true, false, false));
  clock_.Advance(2000);
  sleeper_.Step();
  ASSERT_TRUE(sleeper_.WaitPauses(2));
  EXPECT_FALSE(p_->IsStartCpuPProf());
  source_->Set(PProfRecord(true, true, false));
  clock_.Advance(1000);
  sleeper_.Step();
  ASSERT_TRUE(sleeper_.WaitPauses(3));
  EXPECT_TRUE(p_->IsStartCpuPProf());
  // Ends the second profile, which is still running; that completes its file and accounts for the
  // second KXPPROF104 line.
  p_->Stop();

  EXPECT_EQ(ProfileFiles(Logs()), (std::vector<std::string>{"cpupprof20250314101112.pprof",
                                                            "cpupprof20250314101115.pprof"}));
  for (const std::string& name : ProfileFiles(Logs())) {
    SCOPED_TRACE(name);
    const std::string path = Logs() + "/" + name;
    const std::string bytes = vondle::testing::ScratchDir::ReadFile(path);
    EXPECT_TRUE(ValidProfileHeader(bytes));
    EXPECT_LT(bytes.size(), size_t{1} << 20);
    EXPECT_EQ(bytes.find("xxxxxxxx"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Holds for the leftover too, which was set to 0666. A mode given at open applies only to new
    // files, so the old one must be tightened separately.
    EXPECT_EQ(st.st_mode & 0137, 0u);
  }
  const std::string text = out.Text();
  EXPECT_EQ(CountLines(text, "KXPPROF101"), 2) << text;
  EXPECT_EQ(CountLines(text, "KXPPROF104"), 2) << text;
}

// A failed start must leave no profile file, yet the loop has to reach its pause as usual.
TEST_F(SelfPProfTest, ProfileFileThatCannotBeOpenedOrStartedLeavesNothing) {
  // Both code and text must appear in the log; text tells apart the two failures that share
  // KXPPROF102.
  struct Case {
    const char* name;
    bool available;
    bool symlink;
    const char* code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no profiler in the build", false, false, "KXPPROF102", "profiler not available"},
      {"profiler refuses", true, false, "KXPPROF102", "fake start failure"},
      {"a link at the file's name", true, true, "KXPPROF100", "Error Start open file open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer stays kFailed, so the available profiler refuses in the second case. In the third
    // the open fails first, as the expected text shows.
    FakeProfiler fake;
    fake.available = c.available;
    StepSleeper sleeper;
    Make(PProfRecord(true, true, false), &fake, &sleeper);
    std::filesystem::remove_all(Logs());
    const std::string target = env_.Dir() + "/target";
    std::filesystem::create_directories(Logs());
    ::unlink(target.c_str());
    {
      FILE* f = std::fopen(target.c_str(), "w");
      std::fputs("keep", f);
      std::fclose(f);
    }
    if (c.symlink) {
      ASSERT_EQ(::symlink(target.c_str(), (Logs() + "/cpupprof20250314101112.pprof").c_str()), 0);
    }
    testsupport::StdoutCapture out;
    p_->Run();
    ASSERT_TRUE(sleeper.WaitPauses(1));
    EXPECT_FALSE(p_->IsStartCpuPProf());
    p_->Stop();
    // The fake and the sleeper end with this iteration, so the object that points to them has to
    // go now.
    p_.reset();
    const std::string text = out.Text();
    EXPECT_NE(text.find(std::string("[") + c.code + "]"), std::string::npos) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(CountLines(text, "KXPPROF101"), 0);
    // An open that followed the link would have emptied or overwritten this file.
    EXPECT_EQ(vondle::testing::ScratchDir::ReadFile(target), "keep");
    // The link itself bears a profile's name and would be listed by the check that follows.
    if (c.symlink) {
      ::unlink((Logs() + "/cpupprof20250314101112.pprof").c_str());
    }
    EXPECT_TRUE(ProfileFiles(Logs()).empty());
  }
}

// A failed listen must not end the loop or be final: two cycles fail while the port is held, and
// the third succeeds once it is released.
TEST_F(SelfPProfTest, AddressInUseIsLoggedAndTriedAgainAtTheNextCycle) {
  PortHolder holder;
  const std::string address = "127.0.0.1:" + std::to_string(holder.port());
  Make(PProfRecord(true, false, true, address));
  testsupport::StdoutCapture out;
  p_->Run();
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  // The failed attempt must be over before the step, so that the next cycle cannot find it still
  // under way.
  ASSERT_TRUE(p_->WaitHttpEnded(10000));
  sleeper_.Step();
  // The next cycle tries again.
  ASSERT_TRUE(sleeper_.WaitPauses(2));
  ASSERT_TRUE(p_->WaitHttpEnded(10000));
  std::string text = out.Text();
  // Two attempts give two lines of each code. Counting KXPPROF105 as a plain substring would take
  // in the -1 and -2 lines as well and give six.
  EXPECT_EQ(CountLines(text, "KXPPROF105"), 2) << text;
  EXPECT_EQ(CountLines(text, "KXPPROF105-1"), 2) << text;
  EXPECT_EQ(CountLines(text, "KXPPROF105-2"), 2) << text;
  EXPECT_NE(text.find("[KXPPROF105] Start http pprof " + address), std::string::npos) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;

  holder.Release();
  sleeper_.Step();
  ASSERT_TRUE(sleeper_.WaitPauses(3));
  const int port = p_->WaitHttpPort(10000);
  EXPECT_EQ(port, std::stoi(address.substr(10)));
  const testing::HttpAnswer index = HttpRequest(port, "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  p_->Stop();
  EXPECT_FALSE(Accepts(port));
}

TEST_F(SelfPProfTest, NonLoopbackAddressIsRefused) {
  Make(PProfRecord(true, false, true, "0.0.0.0:0"));
  testsupport::StdoutCapture out;
  p_->Run();
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  ASSERT_TRUE(p_->WaitHttpEnded(10000));
  // The attempt has already ended, so no waiting time is needed; 0 means that no port was opened.
  EXPECT_EQ(p_->WaitHttpPort(0), 0);
  p_->Stop();
  const std::string text = out.Text();
  EXPECT_NE(text.find("[KXPPROF105-1] Error listen tcp 0.0.0.0:0: refused: not a loopback address"),
            std::string::npos)
      << text;
}

// Accepted are IPv4 and IPv6 loopback addresses and localhost, which becomes 127.0.0.1. Wildcard,
// outside and IPv4-mapped outside addresses are refused, and so are missing, malformed or
// out-of-range ports: 65536 is one too many.
TEST(ResolveLoopback, Addresses) {
  struct Case {
    const char* address;
    const char* host;  // empty: refused
    // Compared only for accepted addresses; the zero in refused rows is a filler.
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:6600", "127.0.0.1", 6600},
      {"127.9.8.7:1", "127.9.8.7", 1},
      {"[::1]:6600", "::1", 6600},
      {"localhost:6600", "127.0.0.1", 6600},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"0.0.0.0:6600", "", 0},
      {":6600", "", 0},
      {"[::]:6600", "", 0},
      {"192.0.2.1:6600", "", 0},
      {"10.0.0.1:6600", "", 0},
      {"[::ffff:10.0.0.1]:6600", "", 0},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:66x", "", 0},
      {"[::1]6600", "", 0},
      {"::1:6600", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const HttpAddress a = ResolveLoopback(c.address);
    // A refusal sets error and leaves host empty, so no half-parsed host reaches a caller.
    if (*c.host == '\0') {
      EXPECT_FALSE(a.error.empty());
      EXPECT_TRUE(a.host.empty());
    } else {
      EXPECT_EQ(a.error, "");
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
}

// The config stays enabled throughout, so the loop can end only because of the shutdown flag,
// which it notices after the step.
TEST_F(SelfPProfTest, ShutdownEndsTheLoopWithItsLines) {
  Make(PProfRecord(true, false, false));
  testsupport::StdoutCapture out;
  p_->Run();
  ASSERT_TRUE(sleeper_.WaitPauses(1));
  source_->Shutdown.store(true);
  sleeper_.Step();
  ASSERT_TRUE(p_->WaitLoopEnded(10000));
  p_->Stop();
  EXPECT_FALSE(p_->IsStart());
  const std::string text = out.Text();
  const size_t a = LineAt(text, "KX211-07");
  EXPECT_NE(a, std::string::npos) << text;
  EXPECT_NE(LineAt(text, "KXPPROF001-1", a), std::string::npos) << text;
  // The woken loop left before writing another cycle line.
  EXPECT_EQ(CountLines(text, "KXPPROF003"), 1);
}

TEST_F(SelfPProfTest, CycleLinesCarryThreadsAndHeapFigures) {
  Make(PProfRecord(true, false, false));
  // A block the allocator maps by itself counts in both figures (the
  // sanitizers bring allocators of their own, which the figures miss).
  const size_t big = size_t{64} << 20;
  std::unique_ptr<char[]> block(new char[big]);
  block[0] = 1;
  block[big - 1] = 1;
  size_t tasks = 0;
  // Linux lists one entry per thread of the process here.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++tasks;
  }
  testsupport::StdoutCapture out;
  // Called directly, without Run, so no loop thread starts between the count above and the log
  // line.
  p_->process(*source_->Get());
  const std::string text = out.Text();
  EXPECT_NE(text.find("[KXPPROF003] Threads: " + std::to_string(tasks) + ", NativeCalls: 0"),
            std::string::npos)
      << text;
  const size_t at = text.find("[KXPPROF005] Alloc = ");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned long alloc = 0, total = 0, sys = 0, gc = 0;
  const std::string line = text.substr(at);
  // The suppressed sets skip whatever separates the figures, up to the first letter of the next
  // label. They store nothing and do not count, so a full match returns 4.
  ASSERT_EQ(std::sscanf(line.c_str(),
                        "[KXPPROF005] Alloc = %lu MiB%*[^T]TotalAlloc = %lu MiB%*[^S]Sys = %lu "
                        "MiB%*[^N]NumGC = %lu",
                        &alloc, &total, &sys, &gc),
            4)
      << line;
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(gc, 0u);
  EXPECT_LE(alloc, sys);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The block alone is 64 MiB, so Alloc cannot be lower.
  EXPECT_GE(alloc, 64u);
#endif
}

// Names are in UTC with milliseconds dropped: kStart + 999 is still 10:11:12. Two starts within
// one second therefore share a name.
TEST(SelfPProfNames, ProfileFileName) {
  EXPECT_EQ(CpuProfileFileName(kStart), "cpupprof20250314101112.pprof");
  EXPECT_EQ(CpuProfileFileName(kStart + 999), "cpupprof20250314101112.pprof");
  // 2025-12-31 23:59:59 UTC.
  EXPECT_EQ(CpuProfileFileName(1767225599000), "cpupprof20251231235959.pprof");
}

}  // namespace
}  // namespace vondle::pprof
