// The service handler with its boot thread: the requests, the reports and
// the boot task's stop queue.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/agent/boot/service_host.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::boot {
namespace {

class RecordingStatuses final : public scm::StatusSink {
 public:
  // Keeps just the state in the history but the whole status as the current one. Both change under
  // one lock, so a reader cannot see one without the other.
  void Report(const scm::Status& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(s.state);
    current_ = s;
  }
  scm::Status Current() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  // Returns a copy made while the lock is held, so the caller can compare it without further
  // locking.
  std::vector<scm::State> Reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<scm::State> reports_;  // guarded by mu_
  scm::Status current_;              // guarded by mu_
};

using S = scm::State;

TEST(ExecuteTest, InterrogateReportsTwiceAndStopReachesTheBootTask) {
  std::vector<int64_t> pauses;
  // Declared before the handler, because the boot thread writes here through a reference and must
  // not outlive it.
  bool boot_saw_stop = false;
  // Held by pointer so that the test can destroy the handler, and so join its thread, before the
  // last check.
  auto h = std::make_unique<VondleAgent2Service>(VondleAgent2Service::Options{
      [&](StopQueue& stop) {
        // A queue that ends without a value gives false, so the flag is set only by a stop that
        // was really delivered.
        boot_saw_stop = stop.Receive().value_or(false);
        return std::string();
      },
      [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); }});
  scm::RequestChannel requests(8);
  scm::Status running{S::kRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0, 0, 0};
  // All requests are queued before Execute starts, so one thread can drive the whole run and the
  // order of reports is fixed. Start gives kStartPending and kRunning, the interrogate gives
  // kRunning twice, and the stop gives kStopPending.
  requests.Offer(scm::ChangeRequest{scm::Cmd::kInterrogate, running});
  requests.Offer(scm::ChangeRequest{scm::Cmd::kPause, running});
  requests.Offer(scm::ChangeRequest{scm::Cmd::kStop, running});
  RecordingStatuses statuses;
  const scm::HandlerResult r = h->Execute({}, requests, statuses);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_FALSE(r.service_specific);
  // The pause asks for nothing.
  EXPECT_EQ(statuses.Reports(), (std::vector<S>{S::kStartPending, S::kRunning, S::kRunning,
                                                S::kRunning, S::kStopPending}));
  EXPECT_EQ(pauses, std::vector<int64_t>{100});
  EXPECT_EQ(h->Fault(), "");
  h.reset();  // joins the boot thread
  // Safe to read only after the join, as the flag is a plain bool written on the boot thread.
  EXPECT_TRUE(boot_saw_stop);
}

TEST(ExecuteTest, ShutdownStopsAsStopDoes) {
  // The sleep function is left empty, since only the interrogate case above needs a pause. A queue
  // that closes without a stop would turn into the fault text "closed".
  VondleAgent2Service h(VondleAgent2Service::Options{
      [](StopQueue& stop) { return stop.Receive() ? std::string() : std::string("closed"); }, {}});
  scm::RequestChannel requests(2);
  requests.Offer(scm::ChangeRequest{scm::Cmd::kShutdown, {}});
  RecordingStatuses statuses;
  EXPECT_EQ(h.Execute({}, requests, statuses).exit_code, 0u);
  EXPECT_EQ(statuses.Reports().back(), S::kStopPending);
}

TEST(ExecuteTest, ABootFaultEndsTheRunWithExitCodeOne) {
  VondleAgent2Service h(
      VondleAgent2Service::Options{[](StopQueue&) { return std::string("net boom"); }, {}});
  // No request is queued, so the boot fault alone has to wake Execute; if it did not, this test
  // would hang.
  scm::RequestChannel requests(2);
  RecordingStatuses statuses;
  const scm::HandlerResult r = h.Execute({}, requests, statuses);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(h.Fault(), "net boom");
}

// A boot task that throws (before or around its own guarded steps) must
// end the run as a boot fault, not take the process down from its thread.
TEST(ExecuteTest, ABootTaskThatThrowsIsABootFault) {
  // The lambdas name their return type because one that only throws would be deduced as void and
  // would not fit the std::function. The int covers exceptions that do not derive from
  // std::exception.
  const struct {
    std::function<std::string(StopQueue&)> boot;
    std::string fault;
  } cases[] = {
      {[](StopQueue&) -> std::string { throw std::runtime_error("steps boom"); }, "steps boom"},
      {[](StopQueue&) -> std::string { throw 7; }, "unknown fault"},
  };
  for (const auto& c : cases) {
    VondleAgent2Service h(VondleAgent2Service::Options{c.boot, {}});
    scm::RequestChannel requests(2);
    RecordingStatuses statuses;
    const scm::HandlerResult r = h.Execute({}, requests, statuses);
    EXPECT_EQ(r.exit_code, 1u) << c.fault;
    // The text survives the run in the handler, where runService can pick it up for its last log
    // line.
    EXPECT_EQ(h.Fault(), c.fault);
  }
}

TEST(RunServiceTest, ConsoleRunWritesTheStartAndTheEnd) {
  const struct {
    std::string fault;
    int status;
    std::string last;
  } cases[] = {
      {"", 0, "Vondle .Net.info(1): Vondle .Net service stopped\n"},
      {"step boom", 1, "Vondle .Net.error(1): Vondle .Net service failed: step boom\n"},
  };
  for (const auto& c : cases) {
    // With a fault the boot returns at once; without one it waits for the stop, as the real boot
    // task does after its steps.
    VondleAgent2Service h(VondleAgent2Service::Options{[&](StopQueue& stop) {
                                                         if (!c.fault.empty()) return c.fault;
                                                         stop.Receive();
                                                         return std::string();
                                                       },
                                                       {}});
    scm::RequestChannel requests(2);
    // Only the clean run needs a stop request; the failing one must end by itself.
    if (c.fault.empty()) requests.Offer(scm::ChangeRequest{scm::Cmd::kStop, {}});
    std::string out;
    // Starts at a value that neither case expects, so an assignment that did not happen would
    // show.
    int status = -1;
    {
      testsupport::StdoutCapture capture;
      // The state folder does not exist, which a console run must tolerate. With true the log
      // lines go to standard output, where the capture collects them.
      status = runService("Vondle .Net", true, requests, h, "/nonexistent");
      out = capture.Text();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_NE(out.find("Vondle .Net.info(1): Starting Vondle .Net service\n"), std::string::npos)
        << out;
    // Searched for rather than compared whole, so other output around the two lines does not
    // matter.
    EXPECT_NE(out.find(c.last), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vondle::boot
