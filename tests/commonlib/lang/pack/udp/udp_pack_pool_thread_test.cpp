#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"

namespace vondle::udp {
namespace {

// Several workers decode and close packs at once (the channel's normal and
// overflow workers share the pools); each must only ever see its own data.
TEST(PoolThreadTest, ConcurrentCreateAndClose) {
  constexpr int kThreads = 4;
  constexpr int kItems = 3000;
  std::vector<std::thread> workers;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &mismatches] {
      UdpTxStartPack s;
      s.Ver = 60102;
      s.Txid = t + 1;
      s.Host = "host" + std::to_string(t);
      s.Uri = "/u";
      io::DataOutputX start;
      s.Write(start);
      UdpTxEndPack e;
      e.Ver = 60102;
      e.Txid = t + 1;
      e.Host = s.Host;
      e.Uri = "/u";
      io::DataOutputX end;
      e.Write(end);
      for (int i = 0; i < kItems; ++i) {
        UdpPackPtr a = ToPack(TX_START, 60102, start.ToByteArray());
        UdpPackPtr b = ToPack(TX_END, 60102, end.ToByteArray());
        const auto* sa = PackAs<UdpTxStartPack>(a);
        const auto* eb = PackAs<UdpTxEndPack>(b);
        if (sa->Txid != t + 1 || sa->ServiceURL->Host != s.Host || eb->Txid != t + 1) {
          ++mismatches[t];
        }
        if (i % 2 == 0) {
          ClosePack(std::move(a));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_LE(PoolIdleCount(TX_START), kPoolMaxIdle);
}

// A thread's own cached packs go to the shared pool when the thread ends,
// so another thread can reuse them.
TEST(PoolThreadTest, EndingThreadHandsItsPacksOver) {
  const size_t before = PoolIdleCount(TX_HTTPC_START);
  std::thread t([] {
    std::vector<UdpPackPtr> held;
    for (int i = 0; i < 3; ++i) held.push_back(CreatePack(TX_HTTPC_START, 50100));
    for (auto& p : held) ClosePack(std::move(p));
  });
  t.join();
#ifndef VONDLE_NO_POOL
  EXPECT_EQ(PoolIdleCount(TX_HTTPC_START), before + 3);
#else
  EXPECT_EQ(PoolIdleCount(TX_HTTPC_START), before);
#endif
}

}  // namespace
}  // namespace vondle::udp
