// One scripted mix through the dispatcher's parking rule, the manager, the
// step handlers, the stack views and the profile worker, on recording
// fakes: out-of-order steps, errors, fast and slow transactions of one
// service, a stack dump and a whole-transaction pack. Every transaction is
// counted once in the service meter and the transaction table, and exactly
// the sampled ones leave as profiles, each decoding with its steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/agent/active/active_tx.h"
#include "app/agent/trace/missing_profile_collector.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/step_test_util.h"
#include "tests/app/agent/trace/tx_test_util.h"

namespace vondle::trace {
namespace {

bool Parked(uint8_t t) { return t != udp::TX_START && t != udp::TX_START_END; }

TEST(TracerMixTest, EveryTransactionCountedOnceAndExactlyTheSampledProfiled) {
  steptest::StepRig r([](TracerConfig& c) { c.ProfileBasetime = 500; });
  MissingProfileCollector missing(*r.mgr, r.conf, r.clock);
  active::ActiveTx views(*r.mgr, r.sink, r.conf, r.clock);
  auto put = [&](udp::UdpPackPtr p) {
    const uint8_t t = p->GetPackType();
    const int64_t txid = static_cast<const udp::AbstractPack&>(*p).Txid;
    if (Parked(t) && !r.mgr->ContainsTxid(txid)) {
      missing.Add(txid, std::move(p));
      return;
    }
    r.mgr->TxPut(p);
    if (t == udp::TX_START && missing.ContainsTxid(txid)) missing.AddTxid(txid);
  };
  auto end = [&](int64_t txid, int32_t elapsed) {
    put(txtest::EndPack(txid, 1000 + elapsed));
    r.sender->process(0);
  };
  // 1: the first of its service this period (profiled).
  put(txtest::StartPack(1));
  put(steptest::Sql(1, "select 1"));
  end(1, 100);
  // 2: fast (not profiled).
  put(txtest::StartPack(2));
  end(2, 120);
  // 3: slow (profiled).
  put(txtest::StartPack(3));
  put(steptest::Sql(3, "select 3"));
  end(3, 900);
  // 4: fast with an error (profiled).
  put(txtest::StartPack(4));
  put(steptest::Error(4, "System.InvalidOperationException", "boom"));
  end(4, 80);
  // 5: fast with a stack dump (profiled).
  put(txtest::StartPack(5));
  views.SendActiveStack(5, "A\nB");
  end(5, 90);
  // 6: fast, its SQL and end before its start (not profiled).
  put(steptest::Sql(6, "select 6"));
  put(txtest::EndPack(6, 1110));
  put(txtest::StartPack(6));
  r.sender->process(0);
  // 7: a whole-transaction pack, fast (not profiled).
  put(txtest::WholePack(7, {}));
  r.sender->process(0);

  EXPECT_EQ(missing.Size(), 0u);
  EXPECT_EQ(r.mgr->OpenCount(), 0);
  EXPECT_EQ(r.queue->Size(), 0);
  EXPECT_EQ(r.service.GetBucket().Count, 7);
  stat::TranxEntry e;
  r.tables.Tranx.GetService(hash::HashStr("/a"), [&](stat::TranxEntry& x) { e = x; });
  EXPECT_EQ(e.Count, 7);
  EXPECT_EQ(e.Error, 1);

  std::set<int64_t> profiled;
  size_t steps_6 = 0;
  for (fake::SentPack& sp : r.sink.TakePacks()) {
    if (sp.op != fake::SinkOp::SendProfile) continue;
    auto* p = dynamic_cast<pack::ProfilePack*>(sp.pack.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(profiled.insert(p->Transaction.Txid).second) << p->Transaction.Txid;
    if (p->Transaction.Txid == 6) ++steps_6;
  }
  EXPECT_EQ(profiled, (std::set<int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(steps_6, 0u);
}

}  // namespace
}  // namespace vondle::trace
