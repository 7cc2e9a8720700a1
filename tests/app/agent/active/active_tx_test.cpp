/*
 * Checks the stack packs, texts and profile steps that ActiveTx produces, and the list and detail
 * maps it reports. A Views joins an ActiveTx to a test rig; start and end packs put into the rig's
 * manager open and finish transactions, and the rig's sink catches what is sent. Tests clear the
 * sink after that setup where they examine its content, so that only the effect of the dump is
 * compared. Steps can be read only once the transaction has ended and its context has reached the
 * queue.
 */
#include "app/agent/active/active_tx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commonlib/lang/pack/active_stack_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/udp/udp_active_stack_pack1.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/util/hash/hash.h"
#include "tests/app/agent/trace/tx_test_util.h"

namespace vondle::active {
namespace {

using hash::HashStr;
using trace::txtest::Rig;

struct Views {
  explicit Views(const std::function<void(trace::TracerConfig&)>& edit = {})
      : rig(edit), active(*rig.mgr, rig.sink, rig.conf, rig.clock) {}
  // Empties the sink into `keep`, which owns the packs; the returned pointers are valid only while
  // `keep` is left alone. Packs of other kinds are skipped.
  std::vector<const pack::ActiveStackPack*> Packs(std::vector<fake::SentPack>& keep) {
    keep = rig.sink.TakePacks();
    std::vector<const pack::ActiveStackPack*> out;
    for (const fake::SentPack& p : keep) {
      if (const auto* a = dynamic_cast<const pack::ActiveStackPack*>(p.pack.get()))
        out.push_back(a);
    }
    return out;
  }
  // Stack lines sent as texts, in sending order with repeats kept. Each must carry the hash of its
  // own text, since packs refer to lines by hash alone.
  std::vector<std::string> Announced() {
    std::vector<std::string> out;
    for (const fake::SentText& t : rig.sink.Texts()) {
      if (t.kind == pack::TEXT_STACK_ELEMENTS) {
        EXPECT_EQ(t.hash, HashStr(t.text));
        out.push_back(t.text);
      }
    }
    return out;
  }
  // The active-stack steps of an ended transaction.
  std::vector<step::StepPtr> EndSteps(int64_t txid) {
    rig.mgr->TxPut(trace::txtest::EndPack(txid));
    // Does not wait, so the context must be queued by the time TxPut returns. If it is not, the
    // test fails here and gets no steps, instead of using an empty handle.
    trace::PooledContext c = rig.queue->GetNoWait();
    EXPECT_TRUE(c);
    if (!c) return {};
    return c->Profile->GetSteps();
  }
  // Must stay declared before `active`: members are built in declaration order, and `active` is
  // built from the rig's parts.
  Rig rig;
  ActiveTx active;
};

udp::UdpPackPtr Binary(int64_t txid, int64_t time, int32_t index, int32_t parent,
                       std::string stack) {
  udp::UdpPackPtr p = udp::CreatePack(udp::ACTIVE_STACK_1, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<udp::UdpActiveStackPack1>(p);
  s->Txid = txid;
  s->Time = time;
  s->Index = index;
  s->Parent = parent;
  s->Stack = std::move(stack);
  return p;
}

std::vector<int32_t> Hashes(const std::vector<std::string>& lines) {
  std::vector<int32_t> out;
  for (const std::string& l : lines) out.push_back(HashStr(l));
  return out;
}

TEST(ActiveTxTest, StackDumps) {
  struct Case {
    const char* name;
    int16_t appType;
    // The limit applies before the order is reversed: depth 2 on A, B, C keeps A and B and gives
    // B, A, where cutting afterwards would give C, B.
    int32_t depth;
    std::string stack;
    bool binary;
    // -1 means that no index is reported; the plain text cases do not use it.
    int32_t index;
    std::vector<std::string> want;       // the lines in CallStack order
    std::vector<std::string> announced;  // sorted
  } cases[] = {
      {".NET reverses", 7, 50, "A\nB\nC", false, -1, {"C", "B", "A"}, {"A", "B", "C"}},
      {"PHP keeps the order", 4, 50, "A\nB\nC", false, -1, {"A", "B", "C"}, {"A", "B", "C"}},
      {"type 21 keeps the order", 21, 50, "A\nB\nC", false, -1, {"A", "B", "C"}, {"A", "B", "C"}},
      {"depth 2", 7, 2, "A\nB\nC", false, -1, {"B", "A"}, {"A", "B"}},
      {"blank lines", 7, 50, "\nA\n\nB\n\n\nC\n", false, -1, {"C", "B", "A"}, {"A", "B", "C"}},
      {"negative depth", 7, -5, "A\nB", false, -1, {}, {}},
      // PHP: the collector keeps a reported index.
      {"binary with an index", 4, 50, "A\nB", true, 3, {"A", "B"}, {"A", "B"}},
      {"binary without an index", 7, 50, "A", true, -1, {"A"}, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views v([&](trace::TracerConfig& t) {
      t.AppType = c.appType;
      t.TraceActiveCallstackDepth = c.depth;
    });
    v.rig.mgr->TxPut(trace::txtest::StartPack(5));
    // Read from the open context, so the expected values come from the transaction itself and not
    // from assumptions about the start pack's defaults.
    int32_t service = 0;
    int64_t start = 0;
    v.rig.Open(5, [&](const trace::TraceContext& ctx) {
      service = ctx.ServiceHash;
      start = ctx.StartTime;
    });
    v.rig.sink.Clear();
    // A time set apart from the rig's clock shows that a binary dump is dated by its report: start
    // + 777 must give an elapsed time of 777.
    const int64_t report_time = start + 777;
    if (c.binary) {
      v.active.SendActiveStack1(Binary(5, report_time, c.index, 1, c.stack));
    } else {
      v.active.SendActiveStack(5, c.stack);
    }
    std::vector<fake::SentPack> keep;
    std::vector<const pack::ActiveStackPack*> packs = v.Packs(keep);
    // One pack is expected in each case, even with a negative depth, where it holds no lines and a
    // hash of 0.
    ASSERT_EQ(packs.size(), 1u);
    const pack::ActiveStackPack& p = *packs[0];
    EXPECT_EQ(p.CallStack, Hashes(c.want));
    // The stack's hash is the XOR of its line hashes, so it does not depend on their order: A, B,
    // C and C, B, A give the same value.
    int32_t x = 0;
    for (int32_t h : Hashes(c.want)) x ^= h;
    EXPECT_EQ(p.CallStackHash, x);
    EXPECT_EQ(p.ProfileSeq, 5);
    EXPECT_EQ(p.Service, service);
    if (c.binary) {
      EXPECT_EQ(p.Time, report_time);
      EXPECT_EQ(p.Elapsed, 777);
    } else {
      // A text dump carries no time of its own: its time follows the clock's Now, while the
      // elapsed time is measured with SystemNow.
      EXPECT_EQ(p.Time, v.rig.clock.Now());
      EXPECT_EQ(p.Elapsed, static_cast<int32_t>(v.rig.clock.SystemNow() - start));
    }
    std::vector<std::string> announced = v.Announced();
    // Sorted because the order in which lines are announced is not part of what is checked.
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, c.announced);
    v.rig.Open(5, [](const trace::TraceContext& ctx) { EXPECT_EQ(ctx.ProfileActive, 1); });

    std::vector<step::StepPtr> steps = v.EndSteps(5);
    ASSERT_EQ(steps.size(), 1u);
    const auto* s = dynamic_cast<const step::ActiveStackStep*>(steps[0].get());
    ASSERT_NE(s, nullptr);
    // The step left in the profile must carry the sequence number of the pack, which is what ties
    // the two together.
    EXPECT_EQ(s->Seq, p.Seq);
    EXPECT_TRUE(s->HasCallstack);
    EXPECT_EQ(s->StartTime, p.Elapsed);
    // Expected only for a binary dump with an index of 0 or more; Index and Parent are compared in
    // that case alone.
    EXPECT_EQ(s->IsTrue(2), c.binary && c.index >= 0);
    if (c.binary && c.index >= 0) {
      EXPECT_EQ(s->Index, c.index);
      EXPECT_EQ(s->Parent, 1);
    }
  }
}

TEST(ActiveTxTest, DumpsOfTransactionsThatAreNotOpenSendNothing) {
  Views v;
  v.rig.mgr->TxPut(trace::txtest::StartPack(5));
  v.rig.mgr->TxPut(trace::txtest::EndPack(5));
  // Held until the end, so that the counter of the finished context can be read after the dumps.
  // Transaction 6 below was never started at all.
  trace::PooledContext ended = v.rig.queue->GetNoWait();
  v.rig.sink.Clear();
  v.active.SendActiveStack(5, "A\nB");
  v.active.SendActiveStack1(Binary(5, 1, 0, 0, "A"));
  v.active.SendActiveStack1(Binary(6, 1, 0, 0, "A"));
  // A pack of another kind is ignored.
  v.active.SendActiveStack1(trace::txtest::SqlPack(5));
  EXPECT_EQ(v.rig.sink.PackCount(), 0u);
  EXPECT_TRUE(v.rig.sink.Texts().empty());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ProfileActive, 0);
}

TEST(ActiveTxTest, ActiveListHoldsEighteenParallelLists) {
  Views v;
  // Compares the keys with their order, then the length of each list: row i of one list belongs
  // with row i of the others, so a short list would misalign them.
  auto check_keys = [](const value::MapValue& m, int64_t rows) {
    std::vector<std::string> want(std::begin(kActiveListKeys), std::end(kActiveListKeys));
    EXPECT_EQ(m.KeyArray(), want);
    for (std::string_view k : kActiveListKeys) {
      auto l = m.GetList(k);
      ASSERT_NE(l, nullptr) << k;
      EXPECT_EQ(l->Size(), rows) << k;
    }
  };
  // With nothing open, the keys are still there, each with an empty list.
  check_keys(*v.active.GetActiveTxList(), 0);

  trace::txtest::StartOpts a;
  a.uri = "/first";
  a.ip = "10.0.0.1";
  trace::txtest::StartOpts b;
  b.uri = "/second";
  b.time = 1500;
  v.rig.mgr->TxPut(trace::txtest::StartPack(11, a));
  v.rig.mgr->TxPut(trace::txtest::StartPack(12, b));
  v.rig.clock.Advance(250);
  auto m = v.active.GetActiveTxList();
  check_keys(*m, 2);
  const int64_t now = v.rig.clock.SystemNow();
  auto dec = [&](std::string_view k, int i) {
    auto* d = dynamic_cast<const value::DecimalValue*>(m->GetList(k)->Get(i).get());
    EXPECT_NE(d, nullptr) << k;
    // -1 lets the remaining checks run after a value of the wrong type.
    return d != nullptr ? d->Val : -1;
  };
  EXPECT_EQ(m->GetList("tx_name")->GetString(0), "/first");
  EXPECT_EQ(m->GetList("tx_name")->GetString(1), "/second");
  EXPECT_EQ(dec("profile", 0), 11);
  EXPECT_EQ(dec("profile", 1), 12);
  EXPECT_EQ(dec("time", 0), now);
  EXPECT_EQ(dec("time", 1), now);
  // The first transaction keeps the default start time of 1000 and the second starts at 1500, so
  // their elapsed times differ by 500.
  EXPECT_EQ(dec("elapsed", 0), now - 1000);
  EXPECT_EQ(dec("elapsed", 1), now - 1500);
  EXPECT_EQ(dec("ip", 0), 0x0A000001);
  EXPECT_EQ(dec("tx_hash", 0), HashStr("/first"));
  EXPECT_EQ(dec("cputime", 0), 0);  // no end CPU yet: negative counts 0
  EXPECT_EQ(dec("act_httpc", 1), 0);
}

TEST(ActiveTxTest, Detail) {
  struct Case {
    const char* name;
    std::string stack;
    std::vector<std::string> callstack;  // empty: no entry
  } cases[] = {
      {"one line", "A", {}},
      {"two lines", "A\nB", {"A", "B"}},
      {"empty pieces kept", "A\n\nB\n", {"A", "", "B", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views v;
    trace::txtest::StartOpts o;
    o.host = "shop.example";
    // Given in lower case to show that the view returns it in capitals.
    o.method = "post";
    v.rig.mgr->TxPut(trace::txtest::StartPack(21, o));
    auto m = v.active.GetCurrentStackDetail(21, c.stack);
    EXPECT_EQ(m->GetLong("profile"), 21);
    EXPECT_EQ(m->GetString("tx_name"), "/a");
    EXPECT_EQ(m->GetString("method"), "POST");
    EXPECT_EQ(m->GetLong("threadStat"), 0);
    EXPECT_EQ(m->GetLong("elapsed"), v.rig.clock.SystemNow() - 1000);
    // Entries with nothing to report are left out of the map, not set to zero.
    EXPECT_FALSE(m->ContainsKey("mtid"));
    EXPECT_FALSE(m->ContainsKey("act_sql"));
    EXPECT_FALSE(m->ContainsKey("act_httpc"));
    const std::vector<std::string> keys = m->KeyArray();
    // Guards the call to keys.back() below, which is undefined on an empty vector.
    ASSERT_FALSE(keys.empty());
    auto l = m->GetList("callstack");
    if (c.callstack.empty()) {
      // A stack of one line adds no list at all, not a list of one.
      EXPECT_EQ(l, nullptr);
    } else {
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(keys.back(), "callstack");
      std::vector<std::string> got;
      for (int64_t i = 0; i < l->Size(); ++i) got.push_back(l->GetString(i));
      EXPECT_EQ(got, c.callstack);
    }
  }
  Views v;
  v.rig.mgr->TxPut(trace::txtest::StartPack(21));
  v.rig.mgr->TxPut(trace::txtest::EndPack(21));
  // A finished transaction (21) and one never started (99) both give an empty map, not a null
  // pointer.
  EXPECT_TRUE(v.active.GetCurrentStackDetail(21, "A\nB")->IsEmpty());
  EXPECT_TRUE(v.active.GetCurrentStackDetail(99, "A\nB")->IsEmpty());
}

}  // namespace
}  // namespace vondle::active
