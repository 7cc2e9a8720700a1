/*
 * Runs the poller's cycles by hand, without starting its thread, over a made-up transaction table
 * and a send callback that records or counts requests. The configuration text sets the limit, the
 * limit goes to the table walk, and each transaction the walk returns becomes one send. The wait
 * calculation is checked apart from this, as a plain function of the configuration.
 */
#include "app/agent/active/udp/active_stack_poller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondle::udp {
namespace {

struct Sent {
  int32_t id;
  int64_t request;
  std::vector<int64_t> extras;
  bool operator==(const Sent&) const = default;
};

// `open` transactions, the oldest first: thread 100+i, sequence 9000+i.
OpenTxWalk Table(size_t open, size_t* asked_for = nullptr) {
  // The limit is written through a pointer, so the caller's variable must outlive the walk.
  return [open, asked_for](size_t max) {
    if (asked_for) *asked_for = max;
    std::vector<OpenTx> out;
    for (size_t i = 0; i < open && i < max; ++i) {
      out.push_back({static_cast<int64_t>(100 + i), static_cast<int64_t>(9000 + i)});
    }
    return out;
  };
}

TEST(ActiveStackPollerTest, WaitHasATwoSecondFloor) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"active_stack_second=1\n", 2000},   {"active_stack_second=2\n", 2000},
      {"active_stack_second=0\n", 2000},   {"active_stack_second=-7\n", 2000},
      {"active_stack_second=30\n", 30000}, {"", 10000},
  };
  // Settings below 2, zero and negatives included, are raised to 2000 ms, while 30 becomes 30000
  // ms. Without the key the wait is 10000 ms.
  for (const auto& [props, ms] : cases) {
    EXPECT_EQ(ActiveStackPoller::WaitMs(*agentconfig::ConfigFromText(props, 1)), ms) << props;
  }
}

TEST(ActiveStackPollerTest, AsksForTheOldestUpToTheCount) {
  agentconfig::StaticConfigSource cfg(agentconfig::ConfigFromText("active_stack_count=50\n", 1));
  std::vector<Sent> sent;
  size_t asked = 0;
  ActiveStackPoller poller(cfg, Table(80, &asked),
                           [&](int32_t id, int64_t req, std::span<const int64_t> extras) {
                             // The span owns nothing, so its numbers are copied for the checks
                             // made after the cycle.
                             sent.push_back({id, req, {extras.begin(), extras.end()}});
                           });
  EXPECT_EQ(poller.Cycle(), 50u);
  EXPECT_EQ(asked, 50u);
  ASSERT_EQ(sent.size(), 50u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // The first send carries {100, 9000} and the last {149, 9049}: thread, then sequence.
    EXPECT_EQ(sent[i],
              (Sent{0, 0, {static_cast<int64_t>(100 + i), static_cast<int64_t>(9000 + i)}}));
  }
}

TEST(ActiveStackPollerTest, SwitchedOffOrNothingToAskSendsNothing) {
  struct Case {
    const char* props;
    size_t open;
  };
  for (const Case& c :
       {Case{"active_stack_enabled=false\n", 5}, Case{"active_stack_count=0\n", 5}, Case{"", 0}}) {
    agentconfig::StaticConfigSource cfg(agentconfig::ConfigFromText(c.props, 1));
    int sends = 0;
    ActiveStackPoller poller(cfg, Table(c.open),
                             [&](int32_t, int64_t, std::span<const int64_t>) { ++sends; });
    EXPECT_EQ(poller.Cycle(), 0u) << c.props;
    EXPECT_EQ(sends, 0) << c.props;
  }
}

}  // namespace
}  // namespace vondle::udp
