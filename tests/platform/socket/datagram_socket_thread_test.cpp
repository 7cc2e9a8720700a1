// Close of a datagram socket while another thread waits in a receive.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket/datagram_socket.h"

namespace vondle::socket {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Whether Close lands before or during the wait, the receive ends closed
// instead of waiting out its minute.
TEST(DatagramSocket, CloseWakesAWaitingReceiveAndRefusesSends) {
  BindResult server = DatagramSocket::BindUdp("127.0.0.1", 0);
  ASSERT_NE(server.socket, nullptr);
  RecvStatus status = RecvStatus::kOk;
  std::thread reader([&] {
    RecvBatch batch(1, 64);
    status = server.socket->Receive(batch, 60000).status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.socket->Close();
  reader.join();
  EXPECT_EQ(status, RecvStatus::kClosed);
  EXPECT_NE(server.socket->SendTo(std::vector<uint8_t>{1}, PeerAddress::Udp4(kLoopback, 9)), 0);
}

}  // namespace
}  // namespace vondle::socket
