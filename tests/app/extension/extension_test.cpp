// The process's active-statistics channel: made before anything starts,
// 100 reports deep, an offer never waits and a full channel refuses.
#include "app/extension/extension.h"

#include <gtest/gtest.h>

namespace vondle::extension {
namespace {

TEST(ActiveStatsChan, HoldsAHundredReportsAndRefusesTheNext) {
  queue::Channel<ActiveStats>& ch = ActiveStatsChan();
  EXPECT_EQ(ch.Capacity(), 100u);
  EXPECT_EQ(&ch, &ActiveStatsChan());
  for (int16_t i = 0; i < 100; ++i) {
    ActiveStats s{i, 0, 1, 0, 0};
    ASSERT_TRUE(ch.Offer(std::move(s)));
  }
  ActiveStats extra{-1, -1, -1, -1, -1};
  EXPECT_FALSE(ch.Offer(std::move(extra)));
  for (int16_t i = 0; i < 100; ++i) {
    auto got = ch.TryReceive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0], i);
  }
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_FALSE(UnixMode());
  EXPECT_EQ(GetUdpChannel(), nullptr);
  EXPECT_FALSE(HasUdpSession());
}

}  // namespace
}  // namespace vondle::extension
