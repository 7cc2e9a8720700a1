/*
 * Checks the boot sequence, a list of named steps run in order until one throws, followed by a
 * wait on a stop queue. An empty result means that the steps ran and a stop was received, while
 * other text is the fault that ended the run. The tests pass their own small steps, except the
 * first, which reads the names of the default ones.
 */
#include "app/agent/boot/boot.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/app/stdout_capture.h"

namespace vondle::boot {
namespace {

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BootTest, DefaultStepsStandInTheirOrder) {
  std::vector<std::string> names;
  struct Sink final : data::Sink {
    void Send(pack::PackPtr) override {}
    void SendFlush(pack::PackPtr, bool) override {}
    void SendProfile(pack::PackPtr) override {}
    void SendTagCount(pack::PackPtr, bool) override {}
    void Sent(pack::PackPtr) override {}
    void SendEvent(pack::PackPtr) override {}
    void SendSecureFlush(pack::PackPtr, bool) override {}
    void SendHide(pack::PackPtr) override {}
    void SendHideFlush(pack::PackPtr, bool) override {}
    void SendProfilePlain(pack::PackPtr) override {}
    void AddBatch(pack::PackPtr) override {}
    void SendText(uint8_t, std::string_view) override {}
    void SendHashText(uint8_t, int32_t, std::string_view) override {}
    bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
  } sink;
  // Only the names are read and no step is run, so a sink that drops its input is enough.
  for (const BootStep& s : DefaultBootSteps(sink, AgentInfoSources{})) names.push_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"GetConfig", "StartProfileSender", "StartNet", "StartUdp",
                                      "sendAgentInfo", "InitControlHandler", "StartCounterManager",
                                      "StartTagCounterManager", "GetSlefPProf"}));
}

TEST(BootTest, RunsEveryStepThenWaitsForTheStop) {
  std::vector<std::string> ran;
  std::vector<BootStep> steps;
  for (std::string n : {"a", "b", "c"}) steps.push_back({n, [&ran, n] { ran.push_back(n); }});
  // The stop is queued before the call because the boot waits for it on this same thread; with an
  // empty queue the test would hang.
  StopQueue stop(1);
  ASSERT_TRUE(stop.Offer(true));
  EXPECT_EQ(BootWindowsService(stop, steps), "");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // The one value was taken: the queue is free for the next stop.
  EXPECT_TRUE(stop.Offer(true));
}

TEST(BootTest, AFaultEndsTheTaskWithOneRecoverLine) {
  std::vector<std::string> ran;
  const std::vector<BootStep> steps = {
      {"StartUdp", [&] { ran.push_back("StartUdp"); }},
      {"StartCounterManager", [&]() -> void { throw std::runtime_error("counter boom"); }},
      {"StartTagCounterManager", [&] { ran.push_back("StartTagCounterManager"); }},
      {"GetSlefPProf", [&] { ran.push_back("GetSlefPProf"); }},
  };
  // The queue stays empty, so this also shows that a fault returns without waiting for a stop.
  StopQueue stop(1);
  std::string fault;
  std::string out;
  {
    testsupport::StdoutCapture capture;
    fault = BootWindowsService(stop, steps);
    out = capture.Text();
  }
  EXPECT_EQ(fault, "counter boom");
  EXPECT_EQ(ran, std::vector<std::string>{"StartUdp"});
  EXPECT_EQ(Count(out, "[KX001]  Recovercounter boom"), 1u) << out;
}

TEST(BootTest, AFaultWithoutTextIsStillAFault) {
  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  StopQueue stop(1);
  testsupport::StdoutCapture capture;
  // An empty what() must be replaced by some text, since an empty result would read as success.
  EXPECT_EQ(BootWindowsService(stop, {{"x", [] { throw Silent(); }}}), "fault");
  EXPECT_EQ(BootWindowsService(stop, {{"x", [] { throw 42; }}}), "unknown fault");
}

}  // namespace
}  // namespace vondle::boot
