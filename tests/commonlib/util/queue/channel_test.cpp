/*
 * Checks the channel from a single thread, where no other thread can end a wait. Calls that could
 * block are therefore made only when there is room, an item, a closed channel, a timeout or a stop
 * request to end them.
 */
#include "commonlib/util/queue/channel.h"

#include <gtest/gtest.h>

#include <memory>

namespace vondle::queue {
namespace {

using Ptr = std::unique_ptr<int>;

TEST(ChannelTest, KeepsOrderAndRefusesWhenFull) {
  Channel<Ptr> ch(2);
  Ptr a = std::make_unique<int>(1), b = std::make_unique<int>(2), c = std::make_unique<int>(3);
  EXPECT_TRUE(ch.Offer(std::move(a)));
  EXPECT_TRUE(ch.Offer(std::move(b)));
  EXPECT_FALSE(ch.Offer(std::move(c)));
  ASSERT_NE(c, nullptr) << "a refused item stays with the caller";
  EXPECT_EQ(*c, 3);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(**ch.TryReceive(), 1);
  EXPECT_EQ(**ch.TryReceive(), 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  int one = 1, two = 2;
  ASSERT_TRUE(ch.Send(std::move(one)));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  // Closing refuses new items but keeps queued ones: the 1 sent earlier is still received before
  // the channel reports its end.
  EXPECT_FALSE(ch.Send(std::move(two)));
  EXPECT_FALSE(ch.Offer(std::move(two)));
  EXPECT_EQ(ch.Receive(), std::optional<int>(1));
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1000), std::nullopt);
}

TEST(ChannelTest, TimedReceiveGivesUp) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(20), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(0), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(-5), std::nullopt);
}

TEST(ChannelTest, ZeroCapacityOfferNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  int v = 7;
  // With no buffer and no receiver waiting there is nowhere to put the item, so Offer fails at
  // once.
  EXPECT_FALSE(ch.Offer(std::move(v)));
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Capacity(), 0u);
}

TEST(ChannelTest, StopRequestEndsWaits) {
  Channel<int> ch(1);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(100000, stop.get_token()), std::nullopt);
  int a = 1, b = 2;
  ASSERT_TRUE(ch.Send(std::move(a)));
  // The one slot is taken, so this send would wait; the stop request ends it and b keeps its
  // value.
  EXPECT_FALSE(ch.Send(std::move(b), stop.get_token()));
  EXPECT_EQ(b, 2);
}

}  // namespace
}  // namespace vondle::queue
