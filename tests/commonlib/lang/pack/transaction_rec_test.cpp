/*
 * Covers the transaction and service records and the packs that carry them in one encoded block. A
 * record is written at a chosen version, and the version byte decides which trailing fields the
 * reader expects; versions 0 and 1 are refused in both directions. Merge combines records
 * including their per-key maps of TimeCount, while MergeForStat takes just the sums. The packs
 * take records from a list or from an enumeration with a stated size, and the tests check that a
 * refused call leaves the earlier contents in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/service_rec.h"
#include "commonlib/lang/pack/stat_service_pack.h"
#include "commonlib/lang/pack/stat_transaction_pack1.h"
#include "commonlib/lang/pack/transaction_rec.h"

namespace vondle::pack {
namespace {

// A new TimeCount is allocated per entry, so maps built here do not share counts unless a merge
// makes them do so.
std::shared_ptr<TimeCountMap> MapOf(std::initializer_list<std::pair<int32_t, TimeCount>> kv) {
  auto m = hmap::NewIntKeyMap<std::shared_ptr<TimeCount>>(hmap::DEFAULT_CAPACITY, 0.75f);
  for (const auto& [k, v] : kv) m->Put(k, std::make_shared<TimeCount>(v));
  return m;
}

// A missing key yields -1, -1, -1, which differs from the expected entries and so fails the
// comparison instead of dereferencing null.
TimeCount At(const std::shared_ptr<TimeCountMap>& m, int32_t k) {
  auto v = m->Get(k);
  return v ? *v : TimeCount{-1, -1, -1};
}

// Large sums, a negative hash and a negative map key make narrowing and lost signs visible. Apdex,
// TimeMin and TimeStd are nonzero so that a version which omits them reads back visibly different.
TransactionRec Sample() {
  TransactionRec r;
  r.SetUrlHash(-12345);
  r.Profiled = true;
  r.Count = 10;
  r.Error = 2;
  r.TimeSum = 1LL << 35;
  r.TimeMax = 900;
  r.SqlCount = 3;
  r.SqlTime = 40;
  r.SqlFetch = 5;
  r.SqlFetchTime = 6;
  r.HttpcCount = 7;
  r.HttpcTime = 8;
  r.MallocSum = 9;
  r.CpuSum = 11;
  r.SqlMap = MapOf({{3, {1, 0, 10}}, {-4, {2, 2, 99}}});
  r.HttpcMap = MapOf({{70000, {5, 1, 1 << 20}}});
  r.ApdexSatisfied = 8;
  r.ApdexTolerated = 1;
  r.TimeMin = 12;
  r.TimeStd = 1LL << 50;
  return r;
}

io::Bytes Encode(const TransactionRec& r, uint8_t v) {
  io::DataOutputX out;
  WriteTransactionRec(out, r, v);
  return out.TakeBytes();
}

// Compares the hash, the sums and TimeMax. Profiled, the maps, apdex, TimeMin and TimeStd are left
// out, because they depend on the version or on the kind of merge and are checked by the callers.
void ExpectSameSums(const TransactionRec& a, const TransactionRec& b) {
  EXPECT_EQ(a.Hash, b.Hash);
  EXPECT_EQ(a.Count, b.Count);
  EXPECT_EQ(a.Error, b.Error);
  EXPECT_EQ(a.TimeSum, b.TimeSum);
  EXPECT_EQ(a.TimeMax, b.TimeMax);
  EXPECT_EQ(a.SqlCount, b.SqlCount);
  EXPECT_EQ(a.SqlTime, b.SqlTime);
  EXPECT_EQ(a.SqlFetch, b.SqlFetch);
  EXPECT_EQ(a.SqlFetchTime, b.SqlFetchTime);
  EXPECT_EQ(a.HttpcCount, b.HttpcCount);
  EXPECT_EQ(a.HttpcTime, b.HttpcTime);
  EXPECT_EQ(a.MallocSum, b.MallocSum);
  EXPECT_EQ(a.CpuSum, b.CpuSum);
}

TEST(TransactionRecTest, VersionsKeepWhatTheyCarry) {
  const TransactionRec r = Sample();
  struct Case {
    uint8_t version;
    bool apdex, min_std;
  } cases[] = {{2, false, false}, {3, true, false}, {4, true, true}, {7, true, true}};
  for (const auto& c : cases) {
    const io::Bytes b = Encode(r, c.version);
    // The hash is a four-byte Int, so the version sits at index 4.
    EXPECT_EQ(b[4], c.version);
    io::DataInputX in(b);
    const TransactionRec back = ReadTransactionRec(in);
    EXPECT_EQ(in.Remaining(), 0) << int{c.version};
    ExpectSameSums(back, r);
    EXPECT_FALSE(back.Profiled);  // not on the wire
    EXPECT_EQ(back.ApdexSatisfied, c.apdex ? 8 : 0);
    EXPECT_EQ(back.ApdexTolerated, c.apdex ? 1 : 0);
    EXPECT_EQ(back.TimeMin, c.min_std ? 12 : 0);
    EXPECT_EQ(back.TimeStd, c.min_std ? 1LL << 50 : 0);
    ASSERT_TRUE(back.SqlMap && back.HttpcMap);
    EXPECT_EQ(At(back.SqlMap, 3), (TimeCount{1, 0, 10}));
    EXPECT_EQ(At(back.SqlMap, -4), (TimeCount{2, 2, 99}));
    EXPECT_EQ(At(back.HttpcMap, 70000), (TimeCount{5, 1, 1 << 20}));
  }
  // A newer version carries the same bytes behind its version byte.
  io::Bytes v4 = Encode(r, 4), v7 = Encode(r, 7);
  v4[4] = 7;
  EXPECT_EQ(v4, v7);
}

TEST(TransactionRecTest, OldVersionsAreRefusedBothWays) {
  for (uint8_t v : {0, 1}) {
    io::DataOutputX out;
    out.WriteInt(5).WriteByte(v).WriteDecimal(1);
    io::DataInputX in(out.ToByteArray());
    try {
      ReadTransactionRec(in);
      ADD_FAILURE() << "version " << int{v} << " read";
    } catch (const io::DecodeError& e) {
      EXPECT_STREQ(e.what(), "not supported for a old version");
    }
    // The Decimal 1 behind the version takes two bytes, and both are still unread.
    EXPECT_EQ(in.Remaining(), 2);  // nothing behind the version byte read

    io::DataOutputX w;
    EXPECT_THROW(WriteTransactionRec(w, Sample(), v), std::invalid_argument);
    // The version is checked before the first byte goes out, so a refused write leaves no partial
    // record in the stream.
    EXPECT_EQ(w.Size(), 0);
  }
}

TEST(TransactionRecTest, AbsentMapsAreOneByteAndStayAbsent) {
  TransactionRec r;
  r.SetUrlHash(1);
  const io::Bytes b = Encode(r, 4);
  // Int, version, 12 zero Decimals, two zero counts, four zero Decimals.
  io::Bytes want = {0, 0, 0, 1, 4};
  want.resize(5 + 12 + 2 + 4, 0);
  EXPECT_EQ(b, want);
  io::DataInputX in(b);
  const TransactionRec back = ReadTransactionRec(in);
  // Reading a count of 0 leaves the pointer null. Since an empty map writes the same byte, it
  // comes back as absent, and code using a decoded record must test the pointer first.
  EXPECT_FALSE(back.SqlMap);
  EXPECT_FALSE(back.HttpcMap);

  // A map present but empty also writes the count 0.
  r.SqlMap = MapOf({});
  EXPECT_EQ(Encode(r, 4), want);
}

TEST(TransactionRecTest, MergeAddsAndCopiesBreakdowns) {
  TransactionRec a;
  a.SqlMap = MapOf({{3, {2, 1, 30}}});
  a.ApdexSatisfied = 4;
  a.TimeMin = 9;
  a.TimeStd = 81;
  a.TimeMax = 100;
  TransactionRec b = Sample();
  b.SqlMap = MapOf({{3, {1, 0, 10}}, {8, {1, 1, 1}}});

  a.Merge(b);
  // Entries with the same key are added field by field: 2 + 1, 1 + 0 and 30 + 10. Key 8 exists
  // only in b and is inserted.
  EXPECT_EQ(At(a.SqlMap, 3), (TimeCount{3, 1, 40}));
  EXPECT_EQ(At(a.SqlMap, 8), (TimeCount{1, 1, 1}));
  EXPECT_TRUE(a.Profiled);
  EXPECT_EQ(a.TimeMax, 900);
  EXPECT_EQ(a.Count, 10);
  EXPECT_EQ(a.CpuSum, 11);
  // The receiver keeps its own apdex, minimum and square sum.
  EXPECT_EQ(a.ApdexSatisfied, 4);
  EXPECT_EQ(a.ApdexTolerated, 0);
  EXPECT_EQ(a.TimeMin, 9);
  EXPECT_EQ(a.TimeStd, 81);
  // A map the receiver lacked is created from copies.
  ASSERT_TRUE(a.HttpcMap);
  EXPECT_EQ(At(a.HttpcMap, 70000), (TimeCount{5, 1, 1 << 20}));

  // Later changes to the other record do not reach the receiver.
  b.SqlMap->Get(8)->Count = 50;
  b.HttpcMap->Get(70000)->Count = 50;
  EXPECT_EQ(At(a.SqlMap, 8).Count, 1);
  EXPECT_EQ(At(a.HttpcMap, 70000).Count, 5);

  // Merging an empty or absent map changes nothing.
  TransactionRec c;
  c.SqlMap = MapOf({});
  TransactionRec d;
  d.Merge(c);
  EXPECT_FALSE(d.SqlMap);
}

TEST(TransactionRecTest, MergeForStatTakesOnlyTheSums) {
  TransactionRec a;
  const TransactionRec b = Sample();
  a.MergeForStat(b);
  // MergeForStat leaves the hash at 0, so the expected record is a copy of b with its hash
  // cleared.
  ExpectSameSums(a, TransactionRec(b).SetUrlHash(0));
  EXPECT_FALSE(a.Profiled);
  EXPECT_FALSE(a.SqlMap);
  EXPECT_EQ(a.ApdexSatisfied, 0);
  EXPECT_EQ(a.TimeStd, 0);
  EXPECT_EQ(a.ToString().rfind("TransactionRec [hash=", 0), 0u);
}

// Unlike TransactionRec, a ServiceRec also merges TimeMin and TimeStd: the smaller of 5 and 2 is
// kept, and the square sums are added. The receiver's hash stays.
TEST(ServiceRecTest, MergeRulesAndBody) {
  ServiceRec a;
  a.SetUrlHash(77);
  a.Count = 1;
  a.TimeMin = 5;
  a.TimeMax = 5;
  a.Status500 = 1;
  ServiceRec b;
  b.Count = 2;
  b.Actived = 3;
  b.TimeMin = 2;
  b.TimeMax = 9;
  b.TimeStd = 4;
  b.Profiled = true;
  b.Status500 = 2;
  b.SqlOthers = 6;
  b.HttpcMap = MapOf({{1, {1, 0, 5}}});
  a.Merge(b);
  EXPECT_EQ(a.Hash, 77);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.Actived, 3);
  EXPECT_EQ(a.TimeMin, 2);
  EXPECT_EQ(a.TimeMax, 9);
  EXPECT_EQ(a.TimeStd, 4);
  EXPECT_EQ(a.Status500, 3);
  EXPECT_EQ(a.SqlOthers, 6);
  EXPECT_TRUE(a.Profiled);
  EXPECT_EQ(At(a.HttpcMap, 1), (TimeCount{1, 0, 5}));
  EXPECT_EQ(a.ToString().rfind("ServiceRec [hash=77", 0), 0u);

  io::DataOutputX out;
  // The total is 4 + 1 + 14 + 19 + 1 + 11 = 50 bytes. The seven nonzero figures, such as Count 3
  // and SqlOthers 6, each take a length and one value byte.
  StatServicePack::WriteRec(out, a);
  const io::Bytes& b2 = out.ToByteArray();
  // Int, Bool, 7 two-byte and 19 one-byte Decimals, an absent map, and a
  // map of one entry (count, Int key, TimeCount of 1, 0, 5).
  ASSERT_EQ(b2.size(), 4u + 1 + 7 * 2 + 19 + 1 + (2 + 4 + 5));
  EXPECT_EQ(b2[4], 1);  // Profiled
  EXPECT_EQ(b2[5], 1);  // Count as Decimal 3
  EXPECT_EQ(b2[6], 3);
}

TEST(StatTransactionPack1Test, WritesAtItsVersionWithReservedByte) {
  StatTransactionPack1 p = NewStatTransactionPack1();
  EXPECT_EQ(p.Version, 4);
  EXPECT_FALSE(p.GetRecords().has_value());  // never set: no list at all
  p.Spec = -9;
  const std::vector<TransactionRec> recs = {Sample(), TransactionRec().SetUrlHash(2)};
  // Encodes the records at the pack's current Version and stores the block together with the
  // count, so Version has to be set beforehand.
  p.SetRecordsList(recs);
  EXPECT_EQ(p.RecordCount, 2);
  auto back = p.GetRecords();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].TimeStd, 1LL << 50);

  // The body: Blob, Decimal 2, the reserved byte 0, Decimal -9.
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes& b = out.ToByteArray();
  // Counting from the end avoids depending on the length of the blob in front.
  EXPECT_EQ(b[b.size() - 5], 1);
  EXPECT_EQ(b[b.size() - 4], 2);
  EXPECT_EQ(b[b.size() - 3], 0);
  EXPECT_EQ(b[b.size() - 2], 1);
  EXPECT_EQ(b[b.size() - 1], 0xF7);

  // The factory has no entry: the reader constructs the pack.
  EXPECT_EQ(CreatePack(PACK_STAT_SERVICE_1), nullptr);
  io::DataInputX in(b);
  StatTransactionPack1 q;
  q.Read(in);
  EXPECT_EQ(in.Remaining(), 0);
  EXPECT_EQ(q.Spec, -9);
  EXPECT_EQ(q.Records, p.Records);
  EXPECT_TRUE(q.ToString().starts_with("StatService1 "));

  // Version 3 drops TimeMin and TimeStd on the wire.
  p.Version = 3;
  // Changing Version does not touch a block already encoded; the list has to be set again for the
  // new version to apply.
  p.SetRecordsList(recs);
  back = p.GetRecords();
  EXPECT_EQ((*back)[0].TimeStd, 0);
  EXPECT_EQ((*back)[0].ApdexSatisfied, 8);

  p.Version = 1;
  EXPECT_THROW(p.SetRecordsList(recs), std::invalid_argument);
  // Even an empty list is refused, so the version check does not wait for a first record.
  // RecordCount still shows 2 from the last successful call.
  EXPECT_THROW(p.SetRecordsList({}), std::invalid_argument);
  EXPECT_EQ(p.RecordCount, 2);
}

TEST(StatTransactionPack1Test, SetRecordsFromAnEnumeration) {
  hmap::IntKeyMap<std::shared_ptr<TransactionRec>> table(hmap::DEFAULT_CAPACITY, 0.75f);
  for (int i = 1; i <= 3; ++i) {
    auto r = std::make_shared<TransactionRec>();
    r->SetUrlHash(i);
    table.Put(i, r);
  }
  StatTransactionPack1 p;
  // An enumeration is used up as it is read, so the attempts below each fetch a new one.
  auto values = table.Values();
  p.SetRecords(table.Size(), *values);
  EXPECT_EQ(p.RecordCount, 3);
  EXPECT_EQ(p.GetRecords()->size(), 3u);

  // A size beyond what the enumeration holds faults once it runs out; the
  // pack keeps what it had.
  auto again = table.Values();
  EXPECT_ANY_THROW(p.SetRecords(4, *again));
  EXPECT_EQ(p.RecordCount, 3);
  auto more = table.Values();
  // 65536 is one more than a two-byte count can hold, and it is refused with length_error.
  EXPECT_THROW(p.SetRecords(65536, *more), std::length_error);
}

TEST(StatServicePackTest, WriteOnlyRoundTripOfTheBlock) {
  hmap::IntKeyMap<std::shared_ptr<ServiceRec>> table(hmap::DEFAULT_CAPACITY, 0.75f);
  auto r = std::make_shared<ServiceRec>();
  r->SetUrlHash(5);
  r->SqlMap = MapOf({{1, {1, 1, 1}}});
  table.Put(5, r);
  table.Put(6, nullptr);
  StatServicePack p = NewStatServicePack();
  auto values = table.Values();
  // The null record is met as the second element.
  EXPECT_THROW(p.SetRecords(2, *values), std::invalid_argument);
  // With the null entry gone, a new enumeration is taken, as the failed call already advanced the
  // old one.
  table.Remove(6);
  values = table.Values();
  p.SetRecords(1, *values);
  io::DataOutputX one;
  StatServicePack::WriteRec(one, *r);
  // The block is a two-byte count followed by the records back to back, so one record gives 0, 1
  // and then its own bytes.
  io::Bytes want = {0, 1};
  want.insert(want.end(), one.ToByteArray().begin(), one.ToByteArray().end());
  EXPECT_EQ(*p.Records, want);

  const io::Bytes b = ToBytesPack(p);
  // Unlike StatTransactionPack1, this pack is known to the factory, so ToPack can build it from
  // the type code.
  PackPtr q = ToPack(b);
  auto* s = dynamic_cast<StatServicePack*>(q.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Records, p.Records);
  EXPECT_EQ(s->RecordCount, 1);
  EXPECT_EQ(ToBytesPack(*s), b);
  EXPECT_TRUE(s->ToString().starts_with("StatService "));
}

}  // namespace
}  // namespace vondle::pack
