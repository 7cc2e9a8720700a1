#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/util/hmap/int_key_linked_map.h"
#include "commonlib/util/hmap/string_key_linked_map.h"
#include "tests/commonlib/lang/pack/prefix_sweep.h"

namespace vondle::pack {
namespace {

std::vector<SqlRec> SqlRecords(int n) {
  std::vector<SqlRec> v;
  for (int i = 0; i < n; ++i) {
    SqlRec r;
    r.SetDbcSql(i, -i);
    r.CountTotal = i + 1;
    r.TimeSum = i * 1000LL;
    r.TimeMax = i;
    r.Service = 3;
    v.push_back(r);
  }
  return v;
}

std::vector<HttpcRec> HttpcRecords(int n) {
  std::vector<HttpcRec> v;
  for (int i = 0; i < n; ++i) {
    HttpcRec r;
    r.SetUrlHostPort(i, i * 2, 80 + i);
    r.CountTotal = 1;
    r.Service = -i;
    v.push_back(r);
  }
  return v;
}

std::vector<ErrorRec> ErrorRecords(int n) {
  std::vector<ErrorRec> v;
  for (int i = 0; i < n; ++i) {
    ErrorRec r;
    r.SetClassAndTxUrl(i, 7);
    r.SnapSeq = i * 11LL;
    r.Count = 1;
    v.push_back(r);
  }
  return v;
}

template <typename P>
P RoundTrip(P& p) {
  const io::Bytes b = ToBytesPack(p);
  PackPtr q = ToPack(b);
  EXPECT_EQ(q->GetPackType(), p.GetPackType());
  auto* typed = dynamic_cast<P*>(q.get());
  EXPECT_NE(typed, nullptr);
  EXPECT_EQ(ToBytesPack(*typed), b) << "re-serialisation changed the bytes";
  return *typed;
}

TEST(StatRecordPackTest, EmptyBlock) {
  StatSqlPack p = NewStatSqlPack();
  EXPECT_TRUE(p.GetRecords().empty());  // never set
  p.SetRecordsList({});
  EXPECT_EQ(*p.Records, (io::Bytes{0, 0}));
  EXPECT_EQ(p.RecordCount, 0);
  EXPECT_TRUE(p.GetRecords().empty());

  StatErrorPack e = NewStatErrorPack();
  EXPECT_TRUE(e.GetRecords().empty());
  e.SetRecordsArray({});
  EXPECT_EQ(*e.Records, (io::Bytes{0, 0}));
}

TEST(StatRecordPackTest, BodyBytes) {
  StatHttpcPack p = NewStatHttpcPack();
  p.Time = 1;
  io::DataOutputX out;
  WritePack(out, p);
  // Code, 13-byte short header, the empty Blob and the Decimal count 0.
  EXPECT_EQ(out.ToByteArray(),
            (io::Bytes{0x0B, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));

  p.SetRecordsList(HttpcRecords(2));
  const io::Bytes& block = *p.Records;
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 2);
  io::Bytes b = ToBytesPack(p);
  // Behind the Blob: Decimal 2.
  EXPECT_EQ(b[b.size() - 2], 1);
  EXPECT_EQ(b[b.size() - 1], 2);
}

TEST(StatRecordPackTest, RoundTripsKeepRecordsAndBytes) {
  StatSqlPack s = NewStatSqlPack();
  s.SetPCODE(1LL << 40);
  s.SetOID(-3);
  s.SetOKIND(4);
  s.SetTime(1700000000000LL);
  s.SetRecordsList(SqlRecords(300));
  StatSqlPack s2 = RoundTrip(s);
  EXPECT_EQ(s2.Pcode, 1LL << 40);
  EXPECT_EQ(s2.Okind, 4);
  EXPECT_EQ(s2.RecordCount, 300);
  EXPECT_EQ(s2.Records, s.Records);
  EXPECT_EQ(s2.GetRecords(), SqlRecords(300));

  StatHttpcPack h = NewStatHttpcPack();
  h.SetRecordsList(HttpcRecords(5));
  EXPECT_EQ(RoundTrip(h).GetRecords(), HttpcRecords(5));

  StatErrorPack e = NewStatErrorPack();
  e.SetRecordsArray(ErrorRecords(5));
  EXPECT_EQ(RoundTrip(e).GetRecords(), ErrorRecords(5));
}

TEST(StatRecordPackTest, CountLimits) {
  // Transaction, SQL and HTTP-call blocks read their count unsigned: 65535
  // records survive, one more is refused before anything changes.
  StatSqlPack s;
  s.SetRecordsList(SqlRecords(65535));
  EXPECT_EQ(s.GetRecords().size(), 65535u);
  const io::Bytes before = *s.Records;
  EXPECT_THROW(s.SetRecordsList(SqlRecords(65536)), std::length_error);
  EXPECT_EQ(*s.Records, before);
  EXPECT_EQ(s.RecordCount, 65535);

  StatHttpcPack h;
  EXPECT_THROW(h.SetRecordsList(HttpcRecords(65536)), std::length_error);
  EXPECT_FALSE(h.Records.has_value());

  StatErrorPack e;
  e.SetRecordsArray(ErrorRecords(32767));
  EXPECT_EQ(e.GetRecords().size(), 32767u);
  EXPECT_THROW(e.SetRecordsArray(ErrorRecords(32768)), std::length_error);
  EXPECT_EQ(e.RecordCount, 32767);
}

TEST(StatRecordPackTest, BadBlocksRaiseDecodeError) {
  struct Case {
    const char* name;
    io::Bytes block;
  } cases[] = {
      {"present but empty", {}},
      {"count beyond the records", {0, 3}},
      {"one record short", {0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"count of 65535 and no records", {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    StatSqlPack s;
    s.Records = c.block;
    EXPECT_THROW(s.GetRecords(), io::DecodeError) << c.name;
    StatHttpcPack h;
    h.Records = c.block;
    EXPECT_THROW(h.GetRecords(), io::DecodeError) << c.name;
  }
  StatErrorPack e;
  e.Records = io::Bytes{0x80, 0x00};  // 32768 read as a signed count
  EXPECT_THROW(e.GetRecords(), io::DecodeError);
  e.Records = io::Bytes{};
  EXPECT_THROW(e.GetRecords(), io::DecodeError);
}

// The pack ends in a one-byte Decimal (RecordCount) behind the record Blob:
// every proper prefix raises, from ToPack or from GetRecords, and the whole
// reads back to the same records and bytes.
TEST(StatRecordPackTest, EveryProperPrefixRaisesAndTheWholeReadsBack) {
  StatSqlPack s;
  s.SetTime(5);
  s.SetRecordsList(SqlRecords(3));
  const io::Bytes b = ToBytesPack(s);
  EXPECT_EQ(PrefixesThatRead(b,
                             [](io::ByteSpan cut) {
                               PackPtr p = ToPack(cut);
                               static_cast<StatSqlPack&>(*p).GetRecords();
                             }),
            std::vector<size_t>{});
  PackPtr back = ToPack(b);
  const std::vector<SqlRec> recs = static_cast<StatSqlPack&>(*back).GetRecords();
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(recs[i].CountTotal, static_cast<int32_t>(i + 1));
  EXPECT_EQ(ToBytesPack(*back), b);
}

// A size larger than the table: the walk runs out, and SetRecords raises
// rather than write records nobody gave it, whether the table holds its
// records by value (an exhausted walk yields an all-zero record) or by
// pointer (it yields null, or raises "no more next").
TEST(StatRecordPackTest, SetRecordsRaisesOnceTheTableRunsOut) {
  SqlRec r = SqlRecords(1)[0];
  hmap::StringKeyLinkedMap<SqlRec> by_value;
  by_value.Put("a", r);
  hmap::StringKeyLinkedMap<std::shared_ptr<SqlRec>> by_pointer;
  by_pointer.Put("a", std::make_shared<SqlRec>(r));
  hmap::IntKeyLinkedMap<std::shared_ptr<SqlRec>> throwing;
  throwing.Put(1, std::make_shared<SqlRec>(r));
  StatSqlPack s;
  {
    auto walk = by_value.Values();
    EXPECT_THROW(s.SetRecords(3, *walk), std::invalid_argument);
  }
  {
    auto walk = by_pointer.Values();
    EXPECT_THROW(s.SetRecords(3, *walk), std::invalid_argument);
  }
  {
    auto walk = throwing.Values();
    EXPECT_THROW(s.SetRecords(2, *walk), std::invalid_argument);
  }
  EXPECT_FALSE(s.Records.has_value());  // nothing was set
  // The exact size writes the record once.
  auto walk = by_value.Values();
  s.SetRecords(1, *walk);
  ASSERT_EQ(s.GetRecords().size(), 1u);
  EXPECT_EQ(s.GetRecords()[0].CountTotal, r.CountTotal);
}

TEST(StatRecordPackTest, Factory) {
  for (int16_t code :
       {PACK_COUNTER_1, PACK_STAT_SERVICE, PACK_STAT_GENERAL, PACK_STAT_SQL, PACK_STAT_HTTPC,
        PACK_STAT_ERROR, PACK_REALTIME_USER, PACK_STAT_REMOTE_IP, PACK_STAT_USER_AGENT}) {
    PackPtr p = CreatePack(code);
    ASSERT_NE(p, nullptr) << code;
    EXPECT_EQ(p->GetPackType(), code);
    // Each one, written fresh, reads back to the same bytes.
    const io::Bytes b = ToBytesPack(*p);
    PackPtr q = ToPack(b);
    EXPECT_EQ(ToBytesPack(*q), b) << code;
  }
  for (int16_t code : {PACK_STAT_SERVICE_1, PACK_STAT_GENERAL_1}) {
    EXPECT_EQ(CreatePack(code), nullptr);
    const io::Bytes b = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0};
    EXPECT_THROW(ToPack(b), io::DecodeError);
  }
}

}  // namespace
}  // namespace vondle::pack
