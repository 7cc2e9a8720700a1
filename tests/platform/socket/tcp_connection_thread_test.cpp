// Close from another thread, as the session's Close meets the receiver and
// the senders: a waiting reader is woken, and reading and writing may run at
// the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket/loopback.h"
#include "platform/socket/tcp_connection.h"

namespace vondle::socket {
namespace {

TEST(TcpConnectionThreadTest, CloseWakesAReaderWithoutADeadline) {
  LoopbackPair p = MakeLoopbackPair();
  std::atomic<bool> started{false};
  IoResult got;
  std::thread reader([&] {
    uint8_t buf[16];
    started = true;
    got = p.client->Read(buf);
  });
  while (!started.load()) std::this_thread::yield();
  p.client->Close();
  reader.join();
  EXPECT_EQ(got.status, IoStatus::kClosed);
}

TEST(TcpConnectionThreadTest, OneReaderAndOneWriterAtOnce) {
  LoopbackPair p = MakeLoopbackPair();
  constexpr size_t kTotal = 8 << 20;
  std::vector<uint8_t> out(kTotal);
  for (size_t i = 0; i < kTotal; ++i) out[i] = static_cast<uint8_t>(i * 13);
  p.client->SetDeadline(DeadlineAfter(std::chrono::seconds(30)));
  p.server->SetDeadline(DeadlineAfter(std::chrono::seconds(30)));
  // Echo: the server sends back what it reads.
  std::thread echo([&] {
    std::vector<uint8_t> buf(65536);
    for (size_t moved = 0; moved < kTotal;) {
      const IoResult r = p.server->Read(buf);
      if (!r.Ok()) return;
      if (!p.server->Write(std::span<const uint8_t>(buf.data(), r.n)).Ok()) return;
      moved += r.n;
    }
  });
  IoResult wrote;
  std::thread writer([&] { wrote = p.client->Write(out); });
  std::vector<uint8_t> in(kTotal);
  const IoResult read = p.client->ReadFull(in);
  writer.join();
  echo.join();
  EXPECT_TRUE(wrote.Ok());
  EXPECT_TRUE(read.Ok());
  EXPECT_EQ(in, out);
}

}  // namespace
}  // namespace vondle::socket
