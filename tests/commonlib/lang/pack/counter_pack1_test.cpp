/*
 * Pins the byte layout of CounterPack1 and checks how its reader treats older, newer, cut and
 * repeated input; the CPU blocks and RealtimeUserPack get shorter checks of the same kind. A pack
 * is a header followed by one Blob, and the helpers work on that Blob: Content takes it out of a
 * written pack, FromContent puts altered bytes back behind a header and reads them, and SplitFresh
 * supplies the two ends around hand-written meter tables. The fixed-byte comparisons need
 * Starttime to be 0, so the fixture clears the environment variable it comes from around each of
 * its tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/counter_pack1.h"
#include "commonlib/lang/pack/cpu.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/realtime_user_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/envutil/envutil.h"

namespace vondle::pack {
namespace {

// The Blob content of a pack.
io::Bytes Content(CounterPack1& p) {
  // The header is written alone only to learn its length. The same pack is then written in full
  // and that many bytes are skipped, so the result stays right for a header of a different size.
  io::DataOutputX head;
  p.AbstractPack::Write(head);
  const io::Bytes all = [&] {
    io::DataOutputX out;
    p.Write(out);
    return out.TakeBytes();
  }();
  io::DataInputX in(io::ByteSpan(all).subspan(static_cast<size_t>(head.Size())));
  io::Bytes blob = in.ReadBlob();
  // The Blob has to be the last thing in the pack; bytes left here would mean that Write put
  // something behind it.
  EXPECT_EQ(in.Remaining(), 0);
  return blob;
}

// A pack read from a Blob content behind a zero header.
CounterPack1 FromContent(const io::Bytes& content) {
  // The content goes in through WriteBlob, so the outer length is right even when the content is
  // cut short or extended. A failure in Read then comes from the content and not from the framing
  // around it.
  io::DataOutputX out;
  CounterPack1().AbstractPack::Write(out);
  out.WriteBlob(content);
  CounterPack1 p;
  io::DataInputX in(out.ToByteArray());
  p.Read(in);
  EXPECT_EQ(in.Remaining(), 0);
  return p;
}

io::Bytes Cat(std::initializer_list<io::Bytes> parts) {
  io::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fresh pack's content split around the meter tables (items 14 to 19):
// ThreadPoolQueueSize and ContainerKey carry values whose Decimals mark the
// cut.
struct Split {
  io::Bytes head, tail;
};
Split SplitFresh() {
  // A Decimal is a length byte followed by that many big-endian bytes, so 0x1234 is written as 2,
  // 0x12, 0x34 and zero as the single byte 0. The two marks are therefore easy to find among the
  // zeros of a fresh pack.
  CounterPack1 p = NewCounterPack1();
  p.ThreadPoolQueueSize = 0x1234;
  p.ContainerKey = 0x4321;
  const io::Bytes c = Content(p);
  const io::Bytes a = {2, 0x12, 0x34}, b = {2, 0x43, 0x21};
  // The +3 steps over the first mark, so head ends just behind ThreadPoolQueueSize, while j stays
  // on the second mark, so tail begins with ContainerKey. The six zero bytes between them are
  // dropped, and a caller has to put all six items back in order.
  auto i = std::search(c.begin(), c.end(), a.begin(), a.end()) + 3;
  auto j = std::search(i, c.end(), b.begin(), b.end());
  EXPECT_EQ(io::Bytes(i, j), (io::Bytes{0, 0, 0, 0, 0, 0}));
  return {io::Bytes(c.begin(), i), io::Bytes(j, c.end())};
}

// Builds a meter behind a shared pointer, as the meter maps hold them. The tests also dereference
// the result to compare meters by value.
std::shared_ptr<TxMeter> Tx(int64_t time, int32_t count, int32_t error, int32_t actx) {
  auto m = std::make_shared<TxMeter>();
  m->Time = time;
  m->Count = count;
  m->Error = error;
  m->Actx = actx;
  return m;
}

class CounterPack1Test : public ::testing::Test {
 protected:
  // Both spellings are cleared because either one sets Starttime. The environment table below also
  // calls this between its cases, so that a value from one case cannot answer for the next.
  void SetUp() override {
    envutil::Unsetenv("VONDLE.starttime");
    envutil::Unsetenv("vondle.starttime");
  }
  // Clearing again afterwards keeps the last value set by a test from reaching later tests in the
  // same process.
  void TearDown() override { SetUp(); }
};

TEST_F(CounterPack1Test, FreshPackBytes) {
  CounterPack1 p = NewCounterPack1();
  EXPECT_EQ(p.ActiveStatKeys,
            (std::vector<std::string>{"method", "sql", "httpc", "dbc", "socket"}));
  const io::Bytes c = Content(p);
  const io::Bytes z4(4, 0);
  // Written by hand rather than built with the writer, so a change in order or width shows up
  // here. A zero Decimal takes one byte and the z4 runs are fixed four-byte values. The arrays
  // start with a one-byte count: ActSvcSlice is 3 and then three two-byte zeros, seven bytes in
  // all, and ActiveStat is 5 and then ten bytes.
  const io::Bytes want = Cat({
      io::Bytes(20, 0),       // 1: Decimals
      {3, 0, 0, 0, 0, 0, 0},  // 2: ActSvcSlice
      io::Bytes(28, 0),
      {0},
      io::Bytes(12, 0),  // 3: CPU
      io::Bytes(4, 0),   // 4: threads
      {0},               // 5: pools
      {0},               // 6: sockets
      {0},
      z4,
      {0},
      {0, 0},                             // 7: ProcFd, Tps, RespTime, ApType
      {0},                                // 8: websocket
      io::Bytes(4, 0),                    // 9: Starttime .. MacHash
      {0},                                // 10: extra
      z4,                                 // 11: Pid
      {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 12: ActiveStat
      {0, 0},                             // 13
      {0, 0, 0, 0},                       // 14-17: meter maps
      {0},                                // 18: retired map
      {0},                                // 19: TxcallerUnknown
      {0},
      io::Bytes(12, 0),
      {0, 0},
      z4,
      {0},  // 20
      {0},  // 21: Version
      {0, 0},
      z4,
      {0},        // 22
      {0},        // 23: TxcallerPOidMeter
      {0, 0, 0},  // 24
  });
  EXPECT_EQ(c, want);
}

TEST_F(CounterPack1Test, StarttimeFromTheEnvironment) {
  EXPECT_EQ(NewCounterPack1().Starttime, 0);
  // The whole text has to be one signed decimal number that fits 64 bits. A trailing letter, a
  // leading space, empty text or twenty nines all give 0, the same result as an unset variable.
  struct Case {
    const char* name;
    const char* value;
    int64_t want;
  } cases[] = {
      {"VONDLE.starttime", "1700000000123", 1700000000123LL},
      {"vondle.starttime", "42", 42},  // names match without regard to case
      {"VONDLE.starttime", "+7", 7},
      {"VONDLE.starttime", "-7", -7},
      {"VONDLE.starttime", "12x", 0},
      {"VONDLE.starttime", "", 0},
      {"VONDLE.starttime", " 5", 0},
      {"VONDLE.starttime", "99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_TRUE(envutil::Setenv(c.name, c.value));
    EXPECT_EQ(NewCounterPack1().Starttime, c.want) << c.name << "=" << c.value;
  }
}

TEST_F(CounterPack1Test, FullRoundTrip) {
  CounterPack1 p = NewCounterPack1();
  p.SetPCODE(77);
  p.SetOID(-5);
  p.SetTime(1700000000000LL);
  p.Version = 2;
  p.Duration = 5;
  // More than 32 bits are needed for this value, as for HeapMax and TimeSqrSum, so a field
  // narrowed on the way would fail the comparison.
  p.Cputime = 1LL << 40;
  p.HeapTot = 100;
  p.HeapMax = 1LL << 33;
  p.ServiceCount = 10;
  p.ServiceTime = 12345;
  p.TxSqlTime = 1.5f;
  p.SqlCount = 3;
  p.HttpcError = -1;
  p.ActSvcCount = 2;
  p.ActSvcSlice = {1, 2, -3};
  p.Cpu = 12.5f;
  p.CpuProc = 3.25f;
  p.CpuCores = 8;
  p.Disk = 99.5f;
  p.ThreadPeakCount = 40;
  p.Starttime = 1700000000000LL;
  p.PackDropped = 3;
  // The constant is above the largest int32_t, so the cast stores it as a negative number with the
  // same 32 bits. The comparison after reading uses the same cast.
  p.HostIp = static_cast<int32_t>(0xC0A80001);
  p.ProcFd = 9;
  p.Tps = 2.5f;
  p.RespTime = 120;
  p.ArrivalRate = 0.5f;
  p.ApType = 7;
  p.MacHash = -77;
  p.Extra = value::NewIntMapValue();
  p.Extra->PutLong(3, 1LL << 35);
  p.Extra->PutString(-1, "x");
  p.Pid = 4321;
  p.ActiveStat = {1, 0, 2, 0, 5};
  p.ThreadPoolActiveCount = 6;
  p.ThreadPoolQueueSize = 7;
  p.TxcallerOidMeter = std::make_shared<TxMeterMap>();
  p.TxcallerOidMeter->Put(9, Tx(100, 2, 1, 1));
  p.TxcallerOidMeter->Put(-2, Tx(5, 1, 0, 0));
  p.SqlMeter = std::make_shared<SqlMeterMap>();
  auto sm = std::make_shared<SqlMeter>();
  sm->Time = 50;
  sm->Count = 4;
  sm->Actx = 1;
  sm->FetchCount = 1000;
  sm->FetchTime = 7;
  p.SqlMeter->Put(123, sm);
  p.HttpcMeter = std::make_shared<HttpcMeterMap>();
  // Actx is deliberately different from what Acts holds, so the result shows which of the two was
  // sent: the 4 arrives and the two bands do not.
  auto h2 = std::make_shared<HttpcMeter>();
  h2->Count = 1;
  h2->Actx = 4;
  h2->Acts = {1, 1};
  // With three bands the roles are reversed: the bands arrive and the Actx of 9 is lost, so it
  // reads back as 0.
  auto h3 = std::make_shared<HttpcMeter>();
  h3->Count = 2;
  h3->Actx = 9;
  h3->Acts = {3, 2, 1};
  p.HttpcMeter->Put(1, h2);
  p.HttpcMeter->Put(2, h3);
  p.TxcallerGroupMeter = std::make_shared<PKindMeterMap>();
  p.TxcallerGroupMeter->Put(lang::PKIND(1LL << 40, 3), Tx(1, 2, 3, 4));
  p.TxcallerUnknown = *Tx(8, 7, 6, 5);
  p.ContainerKey = 55;
  p.ApdexSatisfied = 8;
  p.ApdexTolerated = 1;
  p.ApdexTotal = 10;
  p.GcOldgenCount = 2;
  p.ProcFdMax = 1024;
  p.Metering = 1.25f;
  p.TxcallerPOidMeter = std::make_shared<POidMeterMap>();
  p.TxcallerPOidMeter->Put(lang::POID(5, 6), Tx(10, 1, 0, 0));
  p.TxcallerPOidMeter->Put(lang::POID(-5, 7), Tx(20, 2, 1, 1));
  p.Resp90 = 300;
  p.Resp95 = 400;
  p.TimeSqrSum = 1LL << 50;

  const io::Bytes bytes = ToBytesPack(p);
  // The two-byte pack type comes first, high byte first. ToPack uses it to choose the class to
  // create, while a direct call to Read needs it consumed beforehand.
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[1], 0x01);
  PackPtr read = ToPack(bytes);
  // q only borrows the object; read owns it and has to stay alive for the comparisons that follow.
  auto* q = dynamic_cast<CounterPack1*>(read.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Pcode, 77);
  EXPECT_EQ(q->Time, 1700000000000LL);
  EXPECT_EQ(q->Version, 2);
  EXPECT_EQ(q->Cputime, 1LL << 40);
  EXPECT_EQ(q->HeapMax, 1LL << 33);
  EXPECT_EQ(q->ServiceTime, 12345);
  EXPECT_EQ(q->TxSqlTime, 1.5f);
  EXPECT_EQ(q->HttpcError, -1);
  EXPECT_EQ(q->ActSvcSlice, (std::vector<int16_t>{1, 2, -3}));
  EXPECT_EQ(q->CpuProc, 3.25f);
  EXPECT_EQ(q->CpuCores, 8);
  EXPECT_EQ(q->Disk, 99.5f);
  EXPECT_EQ(q->ThreadPeakCount, 40);
  EXPECT_EQ(q->Starttime, 1700000000000LL);
  EXPECT_EQ(q->HostIp, static_cast<int32_t>(0xC0A80001));
  EXPECT_EQ(q->Tps, 2.5f);
  EXPECT_EQ(q->ArrivalRate, 0.5f);
  EXPECT_EQ(q->ApType, 7);
  EXPECT_EQ(q->MacHash, -77);
  ASSERT_TRUE(q->Extra);
  EXPECT_TRUE(q->Extra->Equals(p.Extra.get()));
  EXPECT_EQ(q->Pid, 4321);
  EXPECT_EQ(q->ActiveStat, (std::vector<int16_t>{1, 0, 2, 0, 5}));
  EXPECT_EQ(q->ThreadPoolQueueSize, 7);
  ASSERT_TRUE(q->TxcallerOidMeter);
  // Keys come back in the order they were put in, 9 before -2, which the byte-for-byte rewrite at
  // the end depends on.
  EXPECT_EQ(q->TxcallerOidMeter->KeyArray(), (std::vector<int32_t>{9, -2}));
  EXPECT_EQ(*q->TxcallerOidMeter->Get(9), *Tx(100, 2, 1, 1));
  ASSERT_TRUE(q->SqlMeter);
  EXPECT_EQ(*q->SqlMeter->Get(123), *sm);
  ASSERT_TRUE(q->HttpcMeter);
  // Two bands travel as Actx; three as the bands themselves.
  EXPECT_EQ(q->HttpcMeter->Get(1)->Actx, 4);
  EXPECT_TRUE(q->HttpcMeter->Get(1)->Acts.empty());
  EXPECT_EQ(q->HttpcMeter->Get(2)->Actx, 0);
  EXPECT_EQ(q->HttpcMeter->Get(2)->Acts, (std::vector<int16_t>{3, 2, 1}));
  ASSERT_TRUE(q->TxcallerGroupMeter);
  EXPECT_EQ(*q->TxcallerGroupMeter->Get(lang::PKIND(1LL << 40, 3)), *Tx(1, 2, 3, 4));
  ASSERT_TRUE(q->TxcallerUnknown);
  EXPECT_EQ(*q->TxcallerUnknown, *Tx(8, 7, 6, 5));
  EXPECT_EQ(q->ContainerKey, 55);
  EXPECT_EQ(q->ApdexTotal, 10);
  EXPECT_EQ(q->GcOldgenCount, 2);
  EXPECT_EQ(q->ProcFdMax, 1024);
  EXPECT_EQ(q->Metering, 1.25f);
  ASSERT_TRUE(q->TxcallerPOidMeter);
  EXPECT_EQ(q->TxcallerPOidMeter->KeyArray(),
            (std::vector<lang::POID>{lang::POID(5, 6), lang::POID(-5, 7)}));
  EXPECT_EQ(*q->TxcallerPOidMeter->Get(lang::POID(-5, 7)), *Tx(20, 2, 1, 1));
  EXPECT_EQ(q->Resp95, 400);
  EXPECT_EQ(q->TimeSqrSum, 1LL << 50);
  // Everything read writes the same bytes again.
  EXPECT_EQ(ToBytesPack(*q), bytes);
}

TEST_F(CounterPack1Test, PoolsSocketsAndWebsocketAreWrittenAndSkipped) {
  CounterPack1 p = NewCounterPack1();
  p.DbNumActive = hmap::NewIntIntMapDefault();
  p.DbNumActive->Put(1, 3);
  p.DbNumActive->Put(2, 4);
  // dbcCount adds up the values of both maps: 3 + 4 here, and 9 once the idle map adds its 2. A
  // single map is counted even though Write sends neither map unless both are set.
  EXPECT_EQ(p.dbcCount(), 7);
  const io::Bytes only_active = Content(p);
  p.DbNumActive = nullptr;
  EXPECT_EQ(Content(p), only_active);  // one map alone: the flag 0, no map
  EXPECT_EQ(p.dbcCount(), 0);

  p.DbNumActive = hmap::NewIntIntMapDefault();
  p.DbNumActive->Put(1, 3);
  p.DbNumActive->Put(2, 4);
  p.DbNumIdle = hmap::NewIntIntMapDefault();
  p.DbNumIdle->Put(1, 2);
  EXPECT_EQ(p.dbcCount(), 9);
  p.Netstat = NETSTAT{1, 2, 3, 4};
  p.Websocket = WEBSOCKET{5, 1LL << 40, 7};
  p.ProcFd = 0x55;
  const io::Bytes c = Content(p);
  // After the flag 1 comes the active map: 1, 2 is the count of two, then key 2 with 4 and key 1
  // with 3. The idle map follows with one entry, key 1 with 2. The entries are in the map's own
  // order, not the order of the Put calls.
  const io::Bytes pools = {1, 1, 2, 1, 2, 1, 4, 1, 1, 1, 3, 1, 1, 1, 1, 1, 2};
  // The wire order differs from the order of the struct's members: the fourth initializer, 4, is
  // sent ahead of the third, 3.
  const io::Bytes sockets = {1, 1, 1, 1, 2, 1, 4, 1, 3};  // Est, FinW, CloW, TimW
  const io::Bytes seq = Cat({pools, sockets, {1, 0x55}});
  EXPECT_NE(std::search(c.begin(), c.end(), seq.begin(), seq.end()), c.end());

  // The reader steps over these blocks without storing them. ProcFd comes right behind the
  // sockets, so its 0x55 survives only if exactly the right number of bytes was skipped.
  CounterPack1 q = FromContent(c);
  EXPECT_FALSE(q.DbNumActive);
  EXPECT_FALSE(q.DbNumIdle);
  EXPECT_FALSE(q.Netstat);
  EXPECT_FALSE(q.Websocket);
  EXPECT_EQ(q.ProcFd, 0x55);
}

TEST_F(CounterPack1Test, OlderAndMarkerForms) {
  const Split s = SplitFresh();
  struct Case {
    const char* name;
    io::Bytes middle;
  };
  // Older forms: a one-byte count in place of the marker, shorter entries.
  io::Bytes older = Cat({
      {1, 1, 0, 0, 0, 9, 1, 10, 1, 2, 1, 1},           // TxcallerOid: no Actx
      {1, 1, 0, 0, 0, 8, 1, 20, 1, 3, 0, 1, 5, 1, 6},  // Sql: FetchCount, FetchTime
      {1, 1, 0, 0, 0, 7, 1, 30, 1, 4, 0},              // Httpc: ends after Error
      {1, 1, 1, 44, 1, 40, 1, 5, 0},                   // Group: pcode, no kind
      {1, 1, 0, 0, 0, 1, 1, 2, 1, 3, 1, 4},            // retired map, skipped
      {1, 1, 1, 1, 2, 1, 3},                           // Unknown without Actx
  });
  // In the first row, 1, 1 announces one entry, 0, 0, 0, 9 is its fixed-width key, and the
  // Decimals 10, 2 and 1 are Time, Count and Error. Fields an older entry lacks stay 0.
  CounterPack1 p = FromContent(Cat({s.head, older, s.tail}));
  ASSERT_TRUE(p.TxcallerOidMeter);
  EXPECT_EQ(*p.TxcallerOidMeter->Get(9), *Tx(10, 2, 1, 0));
  ASSERT_TRUE(p.SqlMeter);
  EXPECT_EQ(p.SqlMeter->Get(8)->Count, 3);
  EXPECT_EQ(p.SqlMeter->Get(8)->FetchCount, 5);
  EXPECT_EQ(p.SqlMeter->Get(8)->FetchTime, 6);
  ASSERT_TRUE(p.HttpcMeter);
  EXPECT_EQ(*p.HttpcMeter->Get(7), *Tx(30, 4, 0, 0));
  ASSERT_TRUE(p.TxcallerGroupMeter);
  EXPECT_EQ(*p.TxcallerGroupMeter->Get(lang::PKIND(44, 0)), *Tx(40, 5, 0, 0));
  ASSERT_TRUE(p.TxcallerUnknown);
  EXPECT_EQ(*p.TxcallerUnknown, *Tx(1, 2, 3, 0));
  // ContainerKey follows the last of the six items, so its value shows that the older forms were
  // consumed to the exact byte.
  EXPECT_EQ(p.ContainerKey, 0x4321);

  // In a current HttpcMeter entry a byte above 9 ends the entry.
  io::Bytes current = Cat({{0},
                           {0},
                           {9, 1, 2, 0, 0, 0, 1, 0, 1, 1, 0, 10, 0, 0, 0, 2, 0, 1, 1, 0, 1, 6},
                           {0},
                           {0},
                           {0}});
  // The table starts with the marker 9 and a count of two. In the first entry the byte 10 stands
  // where the Decimal of Actx would begin, so Actx stays 0 and the next four bytes are read as key
  // 2. The second entry carries 1, 6 there, hence Actx 6.
  CounterPack1 q = FromContent(Cat({s.head, current, s.tail}));
  ASSERT_TRUE(q.HttpcMeter);
  EXPECT_EQ(q.HttpcMeter->KeyArray(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(q.HttpcMeter->Get(1)->Actx, 0);
  EXPECT_EQ(q.HttpcMeter->Get(2)->Actx, 6);
  EXPECT_EQ(q.ContainerKey, 0x4321);
}

TEST_F(CounterPack1Test, POidMeterHasNoMarker) {
  CounterPack1 p = NewCounterPack1();
  p.Resp90 = 0x77;
  p.TxcallerPOidMeter = std::make_shared<POidMeterMap>();
  p.TxcallerPOidMeter->Put(lang::POID(1, 2), Tx(0, 0, 0, 0));
  p.TxcallerPOidMeter->Put(lang::POID(3, 4), Tx(0, 0, 0, 0));
  const io::Bytes c = Content(p);
  // The table starts directly with its count, 1, 2. Each entry is the two key parts as Decimals
  // and four zero figures. Resp90 follows as 1, 0x77, then two more zero Decimals end the content.
  const io::Bytes want = {1, 2, 1, 1, 1, 2, 0, 0, 0, 0, 1, 3, 1, 4, 0, 0, 0, 0, 1, 0x77, 0, 0};
  ASSERT_GE(c.size(), want.size());
  EXPECT_EQ(io::Bytes(c.end() - static_cast<ptrdiff_t>(want.size()), c.end()), want);

  // Read with a marker or with a one-byte count alike.
  for (uint8_t head : {9, 1}) {
    io::Bytes alt(c.begin(), c.end() - static_cast<ptrdiff_t>(want.size()));
    alt.push_back(head);
    if (head == 9) alt.push_back(1);
    alt.push_back(1);
    const io::Bytes one = {1, 5, 1, 6, 1, 1, 1, 2, 1, 3, 1, 4, 0, 0, 0};
    alt.insert(alt.end(), one.begin(), one.end());
    CounterPack1 q = FromContent(alt);
    ASSERT_TRUE(q.TxcallerPOidMeter) << int{head};
    EXPECT_EQ(*q.TxcallerPOidMeter->Get(lang::POID(5, 6)), *Tx(1, 2, 3, 4));
  }
}

TEST_F(CounterPack1Test, ExtraFlagAndNewerBytes) {
  const Split s = SplitFresh();
  // A newer writer's bytes behind the last field are ignored.
  io::Bytes longer = Cat({s.head, {0, 0, 0, 0, 0, 0}, s.tail, {1, 2, 3, 4, 5}});
  EXPECT_EQ(FromContent(longer).ContainerKey, 0x4321);

  // An extra flag other than 1 means no value; a flag 1 with another value
  // type is refused.
  CounterPack1 p = NewCounterPack1();
  // Four distinct nonzero bytes make Pid easy to find; the zero right in front of them is the
  // extra flag that is altered below.
  p.Pid = 0x01020304;
  io::Bytes c = Content(p);
  const io::Bytes pid = {0, 1, 2, 3, 4};  // the extra flag 0, then Pid
  auto at = std::search(c.begin(), c.end(), pid.begin(), pid.end());
  ASSERT_NE(at, c.end());
  *at = 2;
  // Pid still reads correctly, so a flag of 2 is consumed as one byte with nothing taken after it.
  CounterPack1 q = FromContent(c);
  EXPECT_FALSE(q.Extra);
  EXPECT_EQ(q.Pid, 0x01020304);
  *at = 1;
  // A type byte and an empty text go between the flag and Pid. Inserting may move the buffer, so
  // the iterator must not be used after this call.
  c.insert(at + 1, {value::VALUE_TEXT, 0});
  EXPECT_THROW(FromContent(c), io::DecodeError);
}

// A pack read twice holds what the second body carries: the extra figures
// and the unknown caller's meter are absent when it has none, as the meter
// tables are.
TEST_F(CounterPack1Test, ReadingAgainForgetsWhatTheNewBodyLacks) {
  CounterPack1 full = NewCounterPack1();
  full.Extra = value::NewIntMapValue();
  full.Extra->PutLong(7, 70);
  full.TxcallerUnknown = TxMeter{};
  full.TxcallerUnknown->Count = 5;
  full.TxcallerOidMeter = std::make_shared<TxMeterMap>();
  full.TxcallerOidMeter->Put(1, Tx(10, 1, 0, 0));
  CounterPack1 bare = NewCounterPack1();
  const io::Bytes a = ToBytesPack(full);
  const io::Bytes b = ToBytesPack(bare);

  CounterPack1 r;
  io::DataInputX first(a);
  // Read expects the body, so the type in front has to be taken off first.
  first.ReadShort();
  r.Read(first);
  ASSERT_TRUE(r.Extra);
  ASSERT_TRUE(r.TxcallerUnknown);
  ASSERT_TRUE(r.TxcallerOidMeter);
  io::DataInputX second(b);
  second.ReadShort();
  r.Read(second);
  EXPECT_FALSE(r.Extra);
  EXPECT_FALSE(r.TxcallerUnknown.has_value());
  EXPECT_FALSE(r.TxcallerOidMeter);
  // Comparing the rewritten bytes also covers the fields not checked by name: nothing of the first
  // body may remain.
  EXPECT_EQ(ToBytesPack(r), b);
}

TEST_F(CounterPack1Test, WriterFaultsLeaveTheOutputUntouched) {
  CounterPack1 p = NewCounterPack1();
  // The count is a single byte, so 255 elements are the most that can be sent and 256 is refused.
  p.ActiveStat.assign(256, 1);
  io::DataOutputX out;
  EXPECT_THROW(p.Write(out), std::length_error);
  // The failed write leaves no bytes behind, so the same output can be used for the valid pack
  // next.
  EXPECT_EQ(out.Size(), 0);
  p.ActiveStat.assign(255, 1);
  p.Write(out);
  EXPECT_EQ(FromContent(Content(p)).ActiveStat.size(), 255u);

  CounterPack1 q = NewCounterPack1();
  q.HttpcMeter = std::make_shared<HttpcMeterMap>();
  auto h = std::make_shared<HttpcMeter>();
  h->Acts.assign(300, 0);
  q.HttpcMeter->Put(1, h);
  io::DataOutputX o2;
  EXPECT_THROW(q.Write(o2), std::length_error);
  // Putting the same key again replaces the oversized entry, so this write fails on the null meter
  // alone.
  q.HttpcMeter->Put(1, nullptr);
  EXPECT_THROW(q.Write(o2), std::invalid_argument);
  EXPECT_EQ(o2.Size(), 0);
}

TEST_F(CounterPack1Test, EveryPrefixFailsCleanly) {
  CounterPack1 p = NewCounterPack1();
  p.TxcallerOidMeter = std::make_shared<TxMeterMap>();
  p.TxcallerOidMeter->Put(1, Tx(1, 1, 1, 1));
  p.Extra = value::NewIntMapValue();
  p.Extra->PutLong(1, 2);
  const io::Bytes c = Content(p);
  // Each cut must either raise DecodeError or lack no more than the last three bytes, which here
  // are the zero Decimals of Resp90 and the two values behind it. An exception of another type
  // escapes the handler and fails the test.
  for (size_t n = 0; n < c.size(); ++n) {
    io::Bytes cut(c.begin(), c.begin() + static_cast<ptrdiff_t>(n));
    try {
      FromContent(cut);
      // Only a cut inside the last fixed-width or Decimal value completes.
      EXPECT_GT(n, c.size() - 4) << n;
    } catch (const io::DecodeError&) {
    }
  }
}

TEST(CpuBlockTest, BlobsOfFloats) {
  CpuLinux l;
  l.User = 1;
  l.Load15 = 2.5f;
  io::DataOutputX out;
  l.Write(out);
  // One length byte and 44 bytes of content, which is eleven four-byte floats.
  ASSERT_EQ(out.Size(), 45);
  EXPECT_EQ(out.ToByteArray()[0], 44);
  CpuWindow w;
  w.ProcessorQueueLength = 3;
  w.Write(out);
  // The window block adds one length byte and sixteen bytes, four floats. Both blocks share the
  // output, so reading them back in turn also checks that the first ends where the second begins.
  EXPECT_EQ(out.Size(), 45 + 17);
  io::DataInputX in(out.ToByteArray());
  CpuLinux l2;
  l2.Read(in);
  EXPECT_EQ(l2.User, 1);
  EXPECT_EQ(l2.Load15, 2.5f);
  CpuWindow w2;
  w2.Read(in);
  EXPECT_EQ(w2.ProcessorQueueLength, 3);

  // A longer Blob from a newer writer: the extra figures are ignored.
  io::DataOutputX longer;
  io::DataOutputX body;
  // The floats are 0 to 5 and ProcessorQueueLength is the fourth, hence 3. The last two belong to
  // no field of CpuWindow.
  for (int i = 0; i < 6; ++i) body.WriteFloat(static_cast<float>(i));
  longer.WriteBlob(body.ToByteArray()).WriteByte(0x7E);
  io::DataInputX lin(longer.ToByteArray());
  CpuWindow w3;
  w3.Read(lin);
  EXPECT_EQ(w3.ProcessorQueueLength, 3);
  // The byte behind the Blob is next in line, so the surplus floats were consumed along with it.
  EXPECT_EQ(lin.ReadByte(), 0x7E);
}

TEST(RealtimeUserPackTest, RoundTrip) {
  RealtimeUserPack p = NewRealtimeUserPack();
  EXPECT_TRUE(p.Logbits.empty());
  p.SetTime(5);
  // 300 bytes are more than a single length byte can express, so the longer form of the Blob
  // length is used as well.
  p.Logbits = io::Bytes(300, 0xAB);
  const io::Bytes b = ToBytesPack(p);
  EXPECT_EQ(b[0], 0x0F);
  EXPECT_EQ(b[1], 0x00);
  PackPtr q = ToPack(b);
  auto* r = dynamic_cast<RealtimeUserPack*>(q.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Logbits, p.Logbits);
  EXPECT_EQ(r->Time, 5);
}

}  // namespace
}  // namespace vondle::pack
