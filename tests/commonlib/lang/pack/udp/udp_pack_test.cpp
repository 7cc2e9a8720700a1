/*
 * Checks how a version number picks the layout of a pack's head, how type codes become packs, and
 * how closed packs are cleared and used again. ToPack takes a pack of the given type, reads the
 * bytes and processes them, while ClosePack clears the pack and leaves it idle for the next
 * CreatePack of that type. The pools outlive a single test, so idle counts are compared with a
 * count taken shortly before. With VONDLE_NO_POOL the field checks stay the same, but they run on
 * new packs. The death tests at the end cover packs that are released twice or used after closing.
 */
#include "commonlib/lang/pack/udp/udp_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "layout_oracle.h"

namespace vondle::udp {
namespace {

using testing::HeadValues;
using testing::SetHead;
using testing::WriteHeadOracle;

// The upper end of a family belongs to it: 20000 is still F10 and 20001 is the first F20. Negative
// versions fall into F10, and everything above 60000 falls into F60.
TEST(FamilyTest, Boundaries) {
  const struct {
    int32_t ver;
    Family f;
  } cases[] = {
      {INT32_MIN, Family::F10}, {-1, Family::F10},        {0, Family::F10},
      {20000, Family::F10},     {20001, Family::F20},     {30000, Family::F20},
      {30001, Family::F30},     {40000, Family::F30},     {40001, Family::F40},
      {50000, Family::F40},     {50001, Family::F50},     {60000, Family::F50},
      {60001, Family::F60},     {INT32_MAX, Family::F60},
  };
  for (const auto& c : cases) EXPECT_EQ(FamilyOf(c.ver), c.f) << c.ver;
}

// The head alone, through an end pack at versions whose body is empty is not
// possible in every family, so the head is driven directly.
class HeadOnly final : public AbstractPack {
 public:
  // CreatePack answers null for this code, so the tests build HeadOnly directly instead of through
  // a pool.
  static constexpr uint8_t kPackType = TX_BLANK;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override {}
};

// The sizes follow the fields that a version adds or drops. Within F10 the head grows from 36 to
// 40 bytes with Pid at 10101, to 48 with ThreadId at 10104, and to 56 with Index and Parent at
// 10109. From 20001 on, Index and Parent are gone again, giving 48, and F60 also drops ThreadId,
// giving 40.
TEST(HeadTest, SizeByVersion) {
  const struct {
    int32_t ver;
    size_t size;
  } cases[] = {
      {INT32_MIN, 36}, {-1, 36},    {0, 36},     {10100, 36},     {10101, 40}, {10103, 40},
      {10104, 48},     {10108, 48}, {10109, 56}, {20000, 56},     {20001, 48}, {30000, 48},
      {30001, 48},     {40000, 48}, {40001, 48}, {50000, 48},     {50001, 48}, {50100, 48},
      {60000, 48},     {60001, 40}, {60102, 40}, {INT32_MAX, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ver);
    HeadOnly w;
    w.Ver = c.ver;
    SetHead(w);
    io::DataOutputX out;
    w.Write(out);
    io::DataOutputX oracle;
    WriteHeadOracle(oracle, c.ver);
    // The oracle writes the expected bytes without going through the pack, so a mistake made alike
    // in Write and Read can't cancel itself out.
    ASSERT_EQ(out.ToByteArray(), oracle.ToByteArray());
    EXPECT_EQ(out.Size(), static_cast<int64_t>(c.size));

    // Read with trailing bytes: exactly the head is consumed.
    io::Bytes body = out.ToByteArray();
    // A Read that takes one field too many would eat into these three bytes, and the Remaining
    // check would show it.
    body.insert(body.end(), {0xAA, 0xBB, 0xCC});
    HeadOnly r;
    r.Ver = c.ver;
    r.ThreadId = 5;  // a value the F60 head does not carry
    // These values, like the 5 above, differ from what a fresh pack holds, so the checks below can
    // tell a field that Read left alone from one that it reset.
    r.Index = 9;
    r.Parent = 8;
    io::DataInputX in(body);
    r.Read(in);
    EXPECT_EQ(in.Remaining(), 3);
    const HeadValues h;
    EXPECT_EQ(r.Txid, h.txid);
    EXPECT_EQ(r.Time, h.time);
    EXPECT_EQ(r.Elapsed, h.elapsed);
    EXPECT_EQ(r.Cpu, h.cpu);
    EXPECT_EQ(r.Mem, h.mem);
    const Family f = FamilyOf(c.ver);
    // Before 10101 the head has no Pid, and the field keeps the zero of a new pack.
    EXPECT_EQ(r.Pid, f != Family::F10 || c.ver >= 10101 ? h.pid : 0);
    if (f == Family::F60) {
      EXPECT_EQ(r.ThreadId, 5);
    } else {
      // Before 10104 Read doesn't touch ThreadId, so the 5 set beforehand is still there.
      EXPECT_EQ(r.ThreadId, f != Family::F10 || c.ver >= 10104 ? h.thread_id : 5);
    }
    // F10 treats absent fields differently from the later families: below 10109 Read sets Index
    // and Parent to -1, while from F20 on it leaves both as they were, here 9 and 8.
    if (f == Family::F10) {
      EXPECT_EQ(r.Index, c.ver >= 10109 ? h.index : -1);
      EXPECT_EQ(r.Parent, c.ver >= 10109 ? h.parent : -1);
    } else {
      EXPECT_EQ(r.Index, 9);
      EXPECT_EQ(r.Parent, 8);
    }
  }
}

// At version 50100 the head takes 48 bytes, so 20 bytes end in the middle of it. An empty body is
// a fault as well.
TEST(HeadTest, ShortBodyRaises) {
  const io::Bytes twenty(20, 0);
  EXPECT_THROW(ToPack(TX_START, 50100, twenty), io::DecodeError);
  EXPECT_THROW(ToPack(TX_END, 60102, io::Bytes{}), io::DecodeError);
  // A head cut inside its last field is completed with zero bytes.
  io::Bytes head(46, 0);
  HeadOnly h;
  io::DataInputX in(head);
  EXPECT_NO_THROW(h.Read(in));
}

// An unknown code gives null from CreatePack but a DecodeError from ToPack. Some named codes, such
// as TX_SQL_START, have no pack behind them and behave just like the unnamed 100.
TEST(CreatePackTest, KnownAndUnknownCodes) {
  for (uint8_t t : {TX_BLANK, TX_DB_FETCH, TX_SQL_START, TX_SQL_END, TX_HTTPC_END, uint8_t{100}}) {
    EXPECT_EQ(CreatePack(t, UDP_PACK_VERSION), nullptr) << int(t);
  }
  // 64 bytes would hold even the longest head of 56, so the fault comes from the code and not from
  // a short body.
  EXPECT_THROW(ToPack(100, 50100, io::Bytes(64, 0)), io::DecodeError);

  const struct {
    uint8_t t;
    bool flush;
  } known[] = {{TX_START, true}, {TX_START_END, true}, {TX_END, true}};
  for (const auto& k : known) {
    UdpPackPtr p = CreatePack(k.t, 60102);
    ASSERT_NE(p, nullptr) << int(k.t);
    EXPECT_EQ(p->GetPackType(), k.t);
    EXPECT_EQ(p->GetVersion(), 60102);
    EXPECT_EQ(p->IsFlush(), k.flush);
    const auto* head = static_cast<const AbstractPack*>(p.get());
    // A fresh pack has -1 here, not 0, even at a version whose head doesn't carry the field.
    EXPECT_EQ(head->Index, -1);
    EXPECT_EQ(head->Parent, -1);
  }
  // Asking for the wrong class yields null instead of a pointer of the wrong type.
  EXPECT_EQ(PackAs<UdpTxEndPack>(CreatePack(TX_START, 1)), nullptr);
}

// Expects the head as CreatePack must hand it out: the requested version, zeros, and -1 for Index
// and Parent. The version is a parameter because it is the one head field that a new request sets
// afresh.
void ExpectHeadCleared(const AbstractPack& p, int32_t ver) {
  EXPECT_EQ(p.Ver, ver);
  EXPECT_EQ(p.Txid, 0);
  EXPECT_EQ(p.Time, 0);
  EXPECT_EQ(p.Elapsed, 0);
  EXPECT_EQ(p.Cpu, 0);
  EXPECT_EQ(p.Mem, 0);
  EXPECT_EQ(p.Pid, 0);
  EXPECT_EQ(p.ThreadId, 0);
  EXPECT_EQ(p.Index, -1);
  EXPECT_EQ(p.Parent, -1);
}

// Every field of a pack that went through ClosePack is back to its pool
// state. Under VONDLE_NO_POOL the second pack is a new one, which must be in
// the same state.
TEST(PoolTest, ReuseClearsEveryField) {
  {
    UdpPackPtr p = CreatePack(TX_START, 60102);
    auto* s = PackAs<UdpTxStartPack>(p);
    SetHead(*s);
    // Each field gets a value unlike its cleared state, Flush included. Otherwise a field that the
    // clearing forgot would pass unnoticed. A field added to the pack needs a line here and one in
    // the checks below.
    s->Flush = false;
    s->Host = "h";
    s->Uri = "/u";
    s->Ipaddr = "1.2.3.4";
    s->UAgent = "ua";
    s->Ref = "http://r/";
    s->WClientId = "w";
    s->HttpMethod = "GET";
    s->SetStaticContents(true);
    s->Process();
    // Process has to have built the URL, or the later null check would prove nothing.
    ASSERT_NE(s->ServiceURL, nullptr);
    const UdpPack* before = p.get();
    ClosePack(std::move(p));
    // The second version differs from the first, so a stale Ver would show.
    UdpPackPtr q = CreatePack(TX_START, 10001);
#ifndef VONDLE_NO_POOL
    // The pack this thread closed last is the next one it receives, which proves that the checks
    // below look at a used pack.
    EXPECT_EQ(q.get(), before);
#else
    (void)before;
#endif
    auto* c = PackAs<UdpTxStartPack>(q);
    ExpectHeadCleared(*c, 10001);
    EXPECT_TRUE(c->Flush);
    for (const std::string* f : {&c->Host, &c->Uri, &c->Ipaddr, &c->UAgent, &c->Ref, &c->WClientId,
                                 &c->HttpMethod, &c->IsStaticContents}) {
      EXPECT_TRUE(f->empty());
    }
    EXPECT_EQ(c->ServiceURL, nullptr);
    EXPECT_EQ(c->RefererURL, nullptr);
    EXPECT_FALSE(c->IsStatic);
  }
  {
    UdpPackPtr p = CreatePack(TX_START_END, 50101);
    auto* s = PackAs<UdpTxStartEndPack>(p);
    SetHead(*s);
    s->Flush = false;
    for (std::string* f : {&s->Host, &s->Uri, &s->Ipaddr, &s->UAgent, &s->Ref, &s->WClientId,
                           &s->HttpMethod, &s->IsStaticContents, &s->McallerSpec, &s->McallerUrl,
                           &s->McallerPoidKey, &s->XTraceId, &s->LoginId}) {
      *f = "x";
    }
    // Process takes the hash from McallerUrl when the text is a number: "12" gives 12. The "x"
    // from the loop above is replaced for that reason, so that McallerUrlHash is not zero before
    // the pack is closed.
    s->McallerUrl = "12";
    s->Mtid = s->Mcaller = s->McallerTxid = s->McallerPcode = s->McallerStepId = s->PeakMem = 1;
    s->Mdepth = s->Status = s->ElapsedUserCPUTime = s->ElapsedSystemCPUTime = s->EFuncCount =
        s->ProfEFuncCount = s->IFuncCount = s->ProfIFuncCount = 1;
    s->SetStaticContents(true);
    s->Process();
    ASSERT_EQ(s->McallerUrlHash, 12);
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_START_END, 20001);
    auto* c = PackAs<UdpTxStartEndPack>(q);
    ExpectHeadCleared(*c, 20001);
    EXPECT_TRUE(c->Flush);
    for (const std::string* f : {&c->Host, &c->Uri, &c->Ipaddr, &c->UAgent, &c->Ref, &c->WClientId,
                                 &c->HttpMethod, &c->IsStaticContents, &c->McallerSpec,
                                 &c->McallerUrl, &c->McallerPoidKey, &c->XTraceId, &c->LoginId}) {
      EXPECT_TRUE(f->empty());
    }
    for (int64_t v :
         {c->Mtid, c->Mcaller, c->McallerTxid, c->McallerPcode, c->McallerStepId, c->PeakMem}) {
      EXPECT_EQ(v, 0);
    }
    for (int32_t v :
         {c->Mdepth, c->Status, c->ElapsedUserCPUTime, c->ElapsedSystemCPUTime, c->EFuncCount,
          c->ProfEFuncCount, c->IFuncCount, c->ProfIFuncCount, c->McallerUrlHash}) {
      EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(c->ServiceURL, nullptr);
    EXPECT_EQ(c->RefererURL, nullptr);
    EXPECT_FALSE(c->IsStatic);
  }
  {
    UdpPackPtr p = CreatePack(TX_END, 60102);
    auto* s = PackAs<UdpTxEndPack>(p);
    SetHead(*s);
    s->Flush = false;
    for (std::string* f : {&s->Host, &s->Uri, &s->McallerSpec, &s->McallerUrl, &s->McallerPoidKey,
                           &s->XTraceId, &s->LoginId}) {
      *f = "x";
    }
    s->Mtid = s->Mcaller = s->McallerTxid = s->McallerPcode = s->McallerStepId = s->PeakMem = 1;
    s->Mdepth = s->Status = s->ElapsedUserCPUTime = s->ElapsedSystemCPUTime = s->EFuncCount =
        s->ProfEFuncCount = s->IFuncCount = s->ProfIFuncCount = s->IsLlm = 1;
    // The end pack has a setter for its hash, so McallerUrlHash is filled apart from the
    // assignments above.
    s->SetMcallerUrlHash(9);
    s->Process();
    ASSERT_NE(s->ServiceURL, nullptr);
    ClosePack(std::move(p));
    UdpPackPtr q = CreatePack(TX_END, 30102);
    auto* c = PackAs<UdpTxEndPack>(q);
    ExpectHeadCleared(*c, 30102);
    EXPECT_TRUE(c->Flush);
    for (const std::string* f : {&c->Host, &c->Uri, &c->McallerSpec, &c->McallerUrl,
                                 &c->McallerPoidKey, &c->XTraceId, &c->LoginId}) {
      EXPECT_TRUE(f->empty());
    }
    for (int64_t v :
         {c->Mtid, c->Mcaller, c->McallerTxid, c->McallerPcode, c->McallerStepId, c->PeakMem}) {
      EXPECT_EQ(v, 0);
    }
    for (int32_t v :
         {c->Mdepth, c->Status, c->ElapsedUserCPUTime, c->ElapsedSystemCPUTime, c->EFuncCount,
          c->ProfEFuncCount, c->IFuncCount, c->ProfIFuncCount, c->IsLlm, c->McallerUrlHash}) {
      EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(c->ServiceURL, nullptr);
  }
}

// A body that can't be decoded must not cost a pack. ToPack throws and returns nothing to the
// caller, so it has to give the pack back itself.
TEST(PoolTest, FaultReturnsPackToItsPool) {
  // Warm the pool so that it holds at least one pack.
  ClosePack(CreatePack(TX_END, 50100));
  // With an empty pool the first fault would make a new pack and leave it idle, raising the count
  // by one. Once the pool is warm, each round takes a pack and puts it back.
  const size_t idle = PoolIdleCount(TX_END);
  for (int i = 0; i < 100; ++i) {
    // 30 bytes end inside the 48-byte head. If the fault lost its pack, the count would fall.
    EXPECT_THROW(ToPack(TX_END, 50100, io::Bytes(30, 1)), io::DecodeError);
  }
  EXPECT_EQ(PoolIdleCount(TX_END), idle);
#ifndef VONDLE_NO_POOL
  EXPECT_GE(idle, 1u);
#else
  EXPECT_EQ(idle, 0u);
#endif
}

// A 64 KiB answer splits into thousands of texts; once its pack is back in
// the pool, neither its text nor the vector of its parts is still held.
TEST(PoolTest, LargeItemPinsNoMemory) {
  // Four bytes are added per round until 60000 are reached, which makes about 15000 parts once
  // Process splits the text at ", ".
  UdpTxParamPack w;
  while (w.Data.size() < 60000) w.Data += "ab, ";
  io::DataOutputX out;
  w.Write(out);
  UdpPackPtr p = ToPack(TX_PARAM, UDP_PACK_VERSION, out.ToByteArray());
  ASSERT_GT(PackAs<UdpTxParamPack>(p)->StrDatas.size(), 10000u);
  const UdpPack* before = p.get();
  ClosePack(std::move(p));
  UdpPackPtr q = CreatePack(TX_PARAM, UDP_PACK_VERSION);
#ifndef VONDLE_NO_POOL
  EXPECT_EQ(q.get(), before);
#else
  (void)before;
#endif
  const auto* c = PackAs<UdpTxParamPack>(q);
  // Clearing a vector keeps its storage, so the capacity is checked and not the size. It is
  // counted in bytes, as the elements times the size of a string object.
  EXPECT_LE(c->StrDatas.capacity() * sizeof(std::string), kKeepTextCapacity);
  // An empty string may already report some capacity from its inline buffer. The larger of the two
  // bounds allows for that in builds where kKeepTextCapacity is smaller.
  EXPECT_LE(c->Data.capacity(), std::max(kKeepTextCapacity, std::string().capacity()));
}

// Packs whose fields keep their capacity (just under the bound each) are
// kept idle only up to the byte bound of their type.
TEST(PoolTest, IdlePacksAreBoundedByBytes) {
  // Five texts of 8000 bytes make 40000 bytes for one pack, or 12,000,000 for all 300.
  const std::string text(8000, 'x');
  constexpr size_t kPacks = 300;  // ~12 MiB of kept text
  std::vector<UdpPackPtr> held;
  for (size_t i = 0; i < kPacks; ++i) {
    // All packs are held at the same time, so they are 300 different ones. Closing each before
    // creating the next would use the same pack over and over and never reach the bound.
    held.push_back(CreatePack(TX_SQL, UDP_PACK_VERSION));
    auto* s = PackAs<UdpTxSqlPack>(held.back());
    s->Dbc = s->Sql = s->ErrorType = s->ErrorMessage = s->Stack = text;
  }
  // Counted after the 300 packs were taken out, so any growth seen later comes from closing them.
  [[maybe_unused]] const size_t idle_before = PoolIdleCount(TX_SQL);
  for (auto& p : held) ClosePack(std::move(p));
  EXPECT_LE(PoolIdleBytes(TX_SQL), kPoolMaxIdleBytes);
#ifndef VONDLE_NO_POOL
  if (kKeepTextCapacity >= text.size()) {  // builds that keep capacity at all
    // Some were kept, not all.
    EXPECT_GT(PoolIdleCount(TX_SQL), idle_before);
    // Fewer than all 300 may stay, yet more than half of the byte bound must be in use. A pool
    // that simply dropped its packs would fail the second check.
    EXPECT_LT(PoolIdleCount(TX_SQL), idle_before + kPacks);
    EXPECT_GT(PoolIdleBytes(TX_SQL), kPoolMaxIdleBytes / 2);
  }
#endif
}

// Whoever copies ServiceURL may go on using it after the pack is closed. Process also splits the
// address: "app01:8080" leaves "app01" as the host, and the query is not part of the path.
TEST(PoolTest, KeptURLOutlivesClose) {
  io::DataOutputX out;
  UdpTxStartPack w;
  w.Host = "app01:8080";
  w.Uri = "/cart/add?id=5";
  w.Write(out);
  UdpPackPtr p = ToPack(TX_START, UDP_PACK_VERSION, out.ToByteArray());
  urlutil::URLPtr kept = PackAs<UdpTxStartPack>(p)->ServiceURL;
  ClosePack(std::move(p));
  // With pools on, this decodes into the pack that was just closed. The new URL must be a separate
  // object, because writing into the old one would change what kept points to.
  ClosePack(ToPack(TX_START, UDP_PACK_VERSION, out.ToByteArray()));
  EXPECT_EQ(kept->Host, "app01");
  EXPECT_EQ(kept->Path, "/cart/add");
}

}  // namespace
}  // namespace vondle::udp

namespace vondle::udp {
namespace {
// A pack released twice stops the program: in builds with assertions or
// sanitizers, whether pools are on or off.
TEST(PoolDeathTest, DoubleReleaseIsCaught) {
  if (!kPoolChecks) GTEST_SKIP() << "releases are checked in builds with assertions or sanitizers";
  // The statement runs in a child process, so the double release doesn't upset the pools of the
  // other tests. The raw pointer is taken first because p is empty after the move, and PackCloser
  // is called by hand to release the same pack again.
  EXPECT_DEATH(
      {
        UdpPackPtr p = CreatePack(TX_SQL, 50100);
        UdpPack* raw = p.get();
        ClosePack(std::move(p));
        PackCloser()(raw);
      },
      "released twice");
}
}  // namespace
}  // namespace vondle::udp

#if !defined(VONDLE_NO_POOL) && defined(__SANITIZE_ADDRESS__)
namespace vondle::udp {
namespace {
// With pooling on, an idle pack is poisoned: a use after ClosePack is
// reported all the same.
TEST(PoolDeathTest, UseAfterCloseIsReportedWithPools) {
  // The idle pack's memory still belongs to the pool, so the report names poisoned memory and not
  // freed memory.
  EXPECT_DEATH(
      {
        UdpPackPtr p = CreatePack(TX_END, 50100);
        auto* raw = PackAs<UdpTxEndPack>(p);
        ClosePack(std::move(p));
        raw->Txid = 1;
      },
      "use-after-poison");
}
}  // namespace
}  // namespace vondle::udp
#endif

#if defined(VONDLE_NO_POOL) && defined(__SANITIZE_ADDRESS__)
namespace vondle::udp {
namespace {
// With pooling off, a pack used after ClosePack is freed memory, and
// AddressSanitizer says so.
TEST(PoolDeathTest, UseAfterCloseIsReported) {
  // Here closing gives the memory back to the heap, hence a different report from the one with
  // pools on.
  EXPECT_DEATH(
      {
        UdpPackPtr p = CreatePack(TX_END, 50100);
        auto* raw = PackAs<UdpTxEndPack>(p);
        ClosePack(std::move(p));
        raw->Txid = 1;
      },
      "heap-use-after-free");
}
}  // namespace
}  // namespace vondle::udp
#endif
