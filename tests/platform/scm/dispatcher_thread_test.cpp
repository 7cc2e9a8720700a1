// The service side against the manager side through a real FIFO: the
// dispatcher runs a handler on a thread of the test, the folder manager
// sends it requests.
#include "platform/scm/dispatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/scm/folder_manager.h"
#include "platform/scm/state_folder.h"
#include "tests/support/app/scratch_dir.h"

namespace vondle::scm {
namespace {

using vondle::testing::ScratchDir;

// Reports running, records every request, stops at stop.
class RecordingHandler final : public Handler {
 public:
  // Runs on the dispatcher's thread and leaves the loop in two ways, told apart by the second
  // value it returns: 3 when Receive gives nothing more, 7 after a stop request. The flag is set
  // only after Report has returned, so a test that sees it true knows the running status was
  // handed over first.
  HandlerResult Execute(const std::vector<std::string>&, RequestChannel& requests,
                        StatusSink& statuses) override {
    statuses.Report(Status{State::kRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0});
    running.store(true);
    for (;;) {
      std::optional<ChangeRequest> r = requests.Receive();
      if (!r) return {false, 3};
      {
        // The lock covers just the push; it is released before Report is called below, so no
        // status call is made while a test could be waiting for the list.
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(r->cmd);
      }
      // The request carries the status to answer with, and it is reported back unchanged.
      if (r->cmd == Cmd::kInterrogate) statuses.Report(r->current);
      if (r->cmd == Cmd::kStop) return {false, 7};
    }
  }
  std::atomic<bool> running{false};
  std::mutex mu;
  std::vector<Cmd> seen;  // guarded by mu
};

TEST(DispatcherTest, RequestsTravelThroughTheFifoAndStopEndsTheRun) {
  ScratchDir dir;
  FolderServiceManager m(dir.path());
  ServiceConfig c;
  c.name = "svc one";
  c.exe_path = "/bin/true";
  ASSERT_EQ(m.Create(c), "");
  EXPECT_EQ(m.Control("svc one", Cmd::kStop, nullptr), kErrNotActive);

  RecordingHandler h;
  RequestChannel requests(8);
  // Starts as a text no run returns, so the later check for an empty string proves that
  // RunDispatcher came back and its result was stored. The join orders that write before the read.
  std::string run_error = "not run";
  std::thread service([&] { run_error = RunDispatcher(dir.path(), "svc one", h, requests); });
  // A second view of the folder the dispatcher uses. The wait below needs both conditions: the
  // flag shows the handler is in its loop, the live status that its report is visible outside the
  // dispatcher.
  StateFolder f(dir.path(), "svc one");
  while (!h.running.load() || f.LiveStatus().state != State::kRunning) std::this_thread::yield();

  Status s;
  ASSERT_EQ(m.Query("svc one", &s), "");
  EXPECT_EQ(s.state, State::kRunning);
  // The handler reported only stop and shutdown as accepted, so pause is refused. It is also
  // absent from the recorded list further down, which means it never got as far as the handler.
  EXPECT_EQ(m.Control("svc one", Cmd::kPause, nullptr), kErrInvalidControl);
  ASSERT_EQ(m.Control("svc one", Cmd::kInterrogate, &s), "");
  EXPECT_EQ(s.state, State::kRunning);
  ASSERT_EQ(m.Control("svc one", Cmd::kStop, &s), "");
  service.join();
  EXPECT_EQ(run_error, "");
  {
    std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.seen, (std::vector<Cmd>{Cmd::kInterrogate, Cmd::kStop}));
  }
  const Status end = f.ReadStatus();
  EXPECT_EQ(end.state, State::kStopped);
  EXPECT_EQ(end.exit_code, 7u);
  // Every report is in the status log: running, the interrogate answer, stopped.
  const std::string log = ScratchDir::ReadFile(f.File("status.log"));
  // State 4 is running, and accepts 5 is the stop and shutdown bits together. The final line has
  // state 1, accepts nothing and carries the handler's 7 as its exit code.
  EXPECT_NE(log.find("state=4 accepts=5"), std::string::npos);
  EXPECT_NE(log.find("state=1 accepts=0 exit=7"), std::string::npos);
  EXPECT_EQ(m.Control("svc one", Cmd::kStop, nullptr), kErrNotActive);
}

TEST(DispatcherTest, GarbageOnTheFifoIsIgnored) {
  ScratchDir dir;
  FolderServiceManager m(dir.path());
  ServiceConfig c;
  c.name = "svc";
  c.exe_path = "/bin/true";
  ASSERT_EQ(m.Create(c), "");
  RecordingHandler h;
  RequestChannel requests(8);
  std::thread service([&] { RunDispatcher(dir.path(), "svc", h, requests); });
  StateFolder f(dir.path(), "svc");
  while (!h.running.load()) std::this_thread::yield();
  {
    // Opening a FIFO for writing only blocks until some process or thread has it open for reading.
    const int fd = ::open(f.File("control").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Words, an unknown number, an empty line, zero and 4294967297, which is 2^32 + 1 and would
    // turn into 1 if cut to 32 bits. The last 1 has no line end yet, so that request is split over
    // two writes.
    const std::string junk = "hello\n99\n\n0\n4294967297\n1";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // Completes the line "1", which is the stop request that lets the handler return and the join
    // finish.
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  service.join();
  std::lock_guard<std::mutex> lock(h.mu);
  EXPECT_EQ(h.seen, (std::vector<Cmd>{Cmd::kStop}));
}

TEST(DispatcherTest, MissingFolderRunsNothing) {
  ScratchDir dir;
  RecordingHandler h;
  RequestChannel requests(1);
  const std::string err = RunDispatcher(dir.path(), "ghost", h, requests);
  EXPECT_NE(err.find("has no state folder"), std::string::npos) << err;
  // Execute sets this flag early, so false here means the error was returned without the handler
  // being entered.
  EXPECT_FALSE(h.running.load());
}

}  // namespace
}  // namespace vondle::scm
