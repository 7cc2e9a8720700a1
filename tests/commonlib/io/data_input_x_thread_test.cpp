// The connection reader against a peer on another thread: partial writes,
// and signals that interrupt a blocked receive.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"

namespace vondle::io {
namespace {

using namespace std::chrono_literals;

class SocketPairThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPairThread, ConnectionReaderReadsAcrossPartialWrites) {
  DataOutputX out;
  out.WriteInt(7).WriteText("over the wire").WriteLong(-3);
  const Bytes bytes = out.ToByteArray();
  std::thread writer([&] {
    for (uint8_t b : bytes) {
      ASSERT_EQ(::send(fds_[1], &b, 1, MSG_NOSIGNAL), 1);
    }
  });
  DataInputX in = NewDataInputNet(fds_[0]);
  EXPECT_EQ(in.ReadInt(), 7);
  EXPECT_EQ(in.ReadText(), "over the wire");
  EXPECT_EQ(in.ReadLong(), -3);
  EXPECT_EQ(in.Available(), 0);
  writer.join();
}

std::atomic<int> g_interrupts{0};
extern "C" void CountInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

// A handler installed without SA_RESTART makes a blocked recv return EINTR;
// the reader must take that as "try again", not as a failed read.
TEST_F(SocketPairThread, InterruptedReceiveIsRetried) {
  struct sigaction sa = {};
  sa.sa_handler = CountInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_interrupts.store(0);

  std::atomic<bool> done{false};
  std::optional<int32_t> got;
  std::optional<int64_t> got_long;
  std::string fault;
  std::thread reader([&] {
    DataInputX in = NewDataInputNet(fds_[0]);
    try {
      got = in.ReadInt();
      got_long = in.ReadLong();
    } catch (const DecodeError& e) {
      fault = e.what();
    }
    done.store(true);
  });

  // Interrupt the blocked reader repeatedly before any byte is there, then
  // between the two halves of a read.
  auto interrupt_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !done.load()) {
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  };
  interrupt_for(100ms);
  const uint8_t first[6] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
  ASSERT_EQ(::send(fds_[1], first, sizeof first, MSG_NOSIGNAL), 6);
  interrupt_for(100ms);
  const uint8_t rest[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x09};
  ASSERT_EQ(::send(fds_[1], rest, sizeof rest, MSG_NOSIGNAL), 6);
  reader.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);

  EXPECT_EQ(fault, "");
  EXPECT_EQ(got, 0x0102);
  EXPECT_EQ(got_long, 9);
  EXPECT_GT(g_interrupts.load(), 0);
}

}  // namespace
}  // namespace vondle::io
