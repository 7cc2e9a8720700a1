/*
 * Runs senders and receivers on separate threads to check that the channel blocks, hands over and
 * wakes them correctly. The main thread takes one side of each exchange or closes the channel,
 * then joins the workers before it reads what they left behind. Items are mostly unique_ptr, so a
 * refused send can be seen to leave ownership with the sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "commonlib/util/queue/channel.h"

namespace vondle::queue {
namespace {

TEST(ChannelThreadTest, FullChannelHoldsSenderBackAndLosesNothing) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 2000;
  Channel<std::unique_ptr<int>> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The value carries its producer: item 5 of producer 2 is 4005, and 4005 / 2000 gives 2
        // again.
        auto item = std::make_unique<int>(p * kPerProducer + i);
        ASSERT_TRUE(ch.Send(std::move(item)));
      }
    });
  }
  // Starting at -1 lets the very first value, 0, count as an increase.
  std::vector<int> last(kProducers, -1);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    auto item = ch.Receive();
    ASSERT_TRUE(item.has_value());
    const int v = **item;
    const int p = v / kPerProducer;
    EXPECT_GT(v, last[p]) << "one producer's items arrive in its order";
    last[p] = v;
    EXPECT_LE(ch.Len(), 8u);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelThreadTest, ZeroCapacityHandsOverDirectly) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    int v = 42;
    EXPECT_TRUE(ch.Send(std::move(v)));
    sent = true;
  });
  // The receive must come before the join, since the sender cannot finish until its item is taken.
  EXPECT_EQ(ch.Receive(), std::optional<int>(42));
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelThreadTest, CloseWakesBlockedSenderAndReceiver) {
  Channel<std::unique_ptr<int>> full(1);
  auto first = std::make_unique<int>(1);
  // This fills the only slot, so the send in the thread below has to wait.
  ASSERT_TRUE(full.Offer(std::move(first)));
  std::unique_ptr<int> kept;
  std::thread sender([&] {
    auto item = std::make_unique<int>(2);
    EXPECT_FALSE(full.Send(std::move(item)));
    kept = std::move(item);
  });
  Channel<int> empty(1);
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  // The pause gives both threads time to block before the close. A thread that comes late finds a
  // closed channel and gets the same result.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  ASSERT_NE(kept, nullptr) << "the refused item comes back to the sender";
  EXPECT_EQ(*kept, 2);
}

TEST(ChannelThreadTest, ZeroCapacityCloseHandsBackPendingItem) {
  Channel<std::unique_ptr<int>> ch(0);
  std::unique_ptr<int> kept;
  std::thread sender([&] {
    auto item = std::make_unique<int>(5);
    EXPECT_FALSE(ch.Send(std::move(item)));
    kept = std::move(item);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  sender.join();
  // Either the item was parked and came back, or the close came first and
  // the send never took it: in both cases the sender still holds it.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, 5);
}

}  // namespace
}  // namespace vondle::queue
