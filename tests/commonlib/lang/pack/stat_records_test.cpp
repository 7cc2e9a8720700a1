/*
 * Exercises the SQL, HTTP call, error and time-count records with their deviation arithmetic:
 * exact body bytes, reading back, merging, keys and behaviour at the integer limits. A round trip
 * sends a sample through Write into a DataOutputX and through Read from a DataInputX, where a
 * Remaining of 0 proves that the reader took exactly what the writer produced. Bodies in the older
 * layout are assembled by hand, because Write emits the newer form with its marker. The last test
 * cuts one stream of three records at successive lengths to see how truncated input behaves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/error_rec.h"
#include "commonlib/lang/pack/httpc_rec.h"
#include "commonlib/lang/pack/sql_rec.h"
#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/time_count.h"

namespace vondle::pack {
namespace {

template <typename Rec>
io::Bytes BodyOf(const Rec& r) {
  io::DataOutputX out;
  r.Write(out);
  return out.TakeBytes();
}

// TimeSum and TimeStd need more than 32 bits and Sql and Service are negative, so a field narrowed
// or losing its sign on the way through the wire breaks the round trip. The values differ from one
// another, which also exposes two swapped fields.
SqlRec SampleSql() {
  SqlRec r;
  r.SetDbcSql(0x01020304, -5);
  r.SqlCrud = 7;
  r.CountTotal = 300;
  r.CountError = 2;
  r.TimeSum = 1LL << 40;
  r.TimeStd = 123456789012LL;
  r.TimeMin = 1;
  r.TimeMax = 70000;
  r.FetchCount = 9;
  r.FetchTime = 10;
  r.UpdateCount = 11;
  r.Service = -77;
  return r;
}

// TimeStd holds a sum of squares, not a deviation; GetDeviation derives the deviation from it
// together with CountTotal and TimeSum.
HttpcRec SampleHttpc() {
  HttpcRec r;
  r.SetUrlHostPort(-1, 2, 8080);
  r.CountTotal = 5;
  r.CountError = 1;
  r.TimeSum = 500;
  r.TimeStd = 60000;
  r.TimeMin = 20;
  r.TimeMax = 200;
  r.Service = 42;
  return r;
}

TEST(TimeCountTest, AddMergeAndBody) {
  TimeCount t = NewTimeCountDefault();
  t.Add(10, false);
  t.Add(30, true);
  EXPECT_EQ(t, NewTimeCount(2, 1, 40));
  // Merge adds all three figures, negative time included: 1 + 2, 0 + 1 and -5 + 40 give 3, 1, 35.
  TimeCount u = NewTimeCount(1, 0, -5);
  u.Merge(t);
  EXPECT_EQ(u, NewTimeCount(3, 1, 35));

  const io::Bytes b = BodyOf(NewTimeCount(2, 1, 300));
  // A Decimal is a length byte followed by that many big-endian value bytes. 2 becomes 1, 2 and
  // 300 (0x012C) becomes 2, 0x01, 0x2C.
  EXPECT_EQ(b, (io::Bytes{1, 2, 1, 1, 2, 0x01, 0x2C}));
  io::DataInputX in(b);
  TimeCount r;
  EXPECT_EQ(r.Read(in), NewTimeCount(2, 1, 300));
  EXPECT_EQ(in.Remaining(), 0);
}

TEST(TimeCountTest, ReadKeepsLow32BitsAndSumsWrap) {
  io::DataOutputX out;
  // The counts are 32-bit fields fed from 64-bit Decimals, so 0x100000005 comes back as 5. Time is
  // 64 bits wide and keeps 2^50 whole.
  out.WriteDecimal(0x100000005LL).WriteDecimal(-1).WriteDecimal(1LL << 50);
  io::DataInputX in(out.ToByteArray());
  TimeCount t;
  t.Read(in);
  EXPECT_EQ(t, NewTimeCount(5, -1, 1LL << 50));

  TimeCount big =
      NewTimeCount(std::numeric_limits<int32_t>::max(), 0, std::numeric_limits<int64_t>::max());
  // Both sums must wrap to the minimum in a defined way; a plain signed addition that overflows is
  // undefined behaviour in C++.
  big.Add(1, false);
  EXPECT_EQ(big.Count, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(big.Time, std::numeric_limits<int64_t>::min());
}

TEST(SqlRecTest, BodyBytes) {
  SqlRec r;
  r.SetDbcSql(1, 2);
  r.SqlCrud = 3;
  r.CountTotal = 4;
  r.Service = 5;
  // A zero Decimal is a lone length byte 0 without value bytes, so the seven unset fields after
  // the marker take seven bytes.
  EXPECT_EQ(BodyOf(r), (io::Bytes{0, 0,    0, 1, 0, 0, 0, 2, 3,  // Dbc, Sql, SqlCrud
                                  1, 4,    0,                    // CountTotal, CountError
                                  1, 0xFF,                       // marker -1
                                  0, 0,    0, 0, 0, 0, 0,        // TimeSum..UpdateCount
                                  1, 5}));                       // Service
}

TEST(SqlRecTest, RoundTripAndOlderBody) {
  const SqlRec r = SampleSql();
  const io::Bytes b = BodyOf(r);
  io::DataInputX in(b);
  SqlRec back;
  EXPECT_EQ(back.Read(in), r);
  EXPECT_EQ(in.Remaining(), 0);

  // An older body (marker 0 or positive) ends after UpdateCount; the next
  // record starts right behind it and Service keeps its prior value.
  for (int64_t marker : {0LL, 5LL, 0x1FFFFFFFFLL /* low 32 bits -1: new form */}) {
    io::DataOutputX out;
    out.WriteInt(1).WriteInt(2).WriteByte(0).WriteDecimal(3).WriteDecimal(0).WriteDecimal(marker);
    // Writes 10 to 16 for TimeSum through UpdateCount, so UpdateCount reads as 16 if the fields
    // stay aligned.
    for (int i = 0; i < 7; ++i) out.WriteDecimal(i + 10);
    out.WriteDecimal(99);  // the next field in the input
    io::DataInputX in2(out.ToByteArray());
    SqlRec old;
    old.Service = 8;
    old.Read(in2);
    EXPECT_EQ(old.UpdateCount, 16);
    // The marker is judged by its low 32 bits: 0x1FFFFFFFF leaves 0xFFFFFFFF, which is -1, so the
    // 99 is consumed as Service. With 0 or 5 the same 99 stays in the input.
    if (marker == 0x1FFFFFFFFLL) {
      EXPECT_EQ(old.Service, 99);
      EXPECT_EQ(in2.Remaining(), 0);
    } else {
      EXPECT_EQ(old.Service, 8);
      EXPECT_EQ(in2.ReadDecimal(), 99);
    }
  }
}

TEST(SqlRecTest, KeyKeepsLowHalfUnsigned) {
  SqlRec r;
  r.SetDbcSql(1, -1);
  // Dbc fills the high half and Sql the low half: 1 << 32 joined with 0xFFFFFFFF is 2^33 - 1. A
  // sign-extended Sql of -1 would flood the high half and make the key -1 for any Dbc.
  EXPECT_EQ(r.Key(), (1LL << 33) - 1);
  r.SetDbcSql(-1, 0);
  EXPECT_EQ(r.Key(), static_cast<int64_t>(0xFFFFFFFF00000000ULL));
}

TEST(SqlRecTest, MergeRules) {
  SqlRec a = SampleSql();
  a.TimeStd = 100;
  a.Service = 0;
  a.TimeMin = 5;
  a.TimeMax = 10;
  SqlRec b = SampleSql();
  // Identity fields of b differ from those of a, so the checks at the end show that Merge does not
  // copy them.
  b.SetDbcSql(9, 9);
  b.SqlCrud = 1;
  b.TimeStd = 400;
  b.Service = 7;
  b.TimeMin = 3;
  b.TimeMax = 30;
  a.Merge(b);
  EXPECT_EQ(a.TimeStd, 500);
  // Service is taken from the other record only while the receiver's own is 0; record c below
  // already has 5 and keeps it.
  EXPECT_EQ(a.Service, 7);
  EXPECT_EQ(a.CountTotal, 600);
  EXPECT_EQ(a.CountError, 4);
  EXPECT_EQ(a.TimeSum, 2LL << 40);
  EXPECT_EQ(a.FetchCount, 18);
  EXPECT_EQ(a.FetchTime, 20);
  EXPECT_EQ(a.UpdateCount, 22);
  EXPECT_EQ(a.TimeMin, 3);
  EXPECT_EQ(a.TimeMax, 30);
  // Identity fields stay.
  EXPECT_EQ(a.Dbc, 0x01020304);
  EXPECT_EQ(a.Sql, -5);
  EXPECT_EQ(a.SqlCrud, 7);

  SqlRec c;
  c.Service = 5;
  c.Merge(b);
  EXPECT_EQ(c.Service, 5);
  // The minimum is a plain comparison: 0 against 3 leaves 0, so 0 is not treated as "no value
  // yet".
  EXPECT_EQ(c.TimeMin, 0);  // an unset minimum stays 0
}

TEST(HttpcRecTest, RoundTripMergeAndOlderBody) {
  const HttpcRec r = SampleHttpc();
  const io::Bytes b = BodyOf(r);
  // Counts 5 and 1 take two bytes each, which puts the marker's length byte at index 16.
  EXPECT_EQ(b[12 + 4], 1);     // marker: Decimal -1 after the three Ints
  EXPECT_EQ(b[12 + 5], 0xFF);  // and the two counts
  io::DataInputX in(b);
  HttpcRec back;
  EXPECT_EQ(back.Read(in), r);
  EXPECT_EQ(in.Remaining(), 0);

  io::DataOutputX out;
  // Marker 0 selects the older layout, so reading stops after TimeMax (8) and leaves 77 for
  // whoever reads next.
  out.WriteInt(1).WriteInt(2).WriteInt(3).WriteDecimal(4).WriteDecimal(0).WriteDecimal(0);
  out.WriteDecimal(5).WriteDecimal(6).WriteDecimal(7).WriteDecimal(8).WriteDecimal(77);
  io::DataInputX in2(out.ToByteArray());
  HttpcRec old;
  old.Read(in2);
  EXPECT_EQ(old.TimeMax, 8);
  EXPECT_EQ(old.Service, 0);
  EXPECT_EQ(in2.ReadDecimal(), 77);

  HttpcRec a;
  a.TimeMin = 50;
  a.TimeMax = 60;
  a.Merge(r);
  EXPECT_EQ(a.CountTotal, 5);
  EXPECT_EQ(a.CountError, 1);
  EXPECT_EQ(a.TimeSum, 500);
  EXPECT_EQ(a.TimeStd, 60000);
  EXPECT_EQ(a.TimeMin, 20);
  EXPECT_EQ(a.TimeMax, 200);
  EXPECT_EQ(a.Service, 42);
  a.Service = 1;
  a.Merge(r);
  EXPECT_EQ(a.Service, 1);
  // The printed name is "HttpRec", which differs from the type name.
  EXPECT_EQ(r.ToString().rfind("HttpRec ", 0), 0u);

  const auto hp = r.KeyHostPort();
  EXPECT_EQ(hp->V1, 2);
  EXPECT_EQ(hp->V2, 8080);
  const auto full = r.KeyFull();
  EXPECT_EQ(full->V1, -1);
  EXPECT_EQ(full->V2, 2);
  EXPECT_EQ(full->V3, 8080);
  EXPECT_NE(r.KeyFull(), full);  // a new key each time
}

TEST(StatDeviationTest, Table) {
  struct Case {
    int32_t n;
    int64_t sum, sq;
    double want;
  } cases[] = {
      {0, 40, 1600, 0},
      {1, 40, 1600, 0},
      {2, 40, 1000, 10},
      {3, 6, 14, 0},                       // 1, 2, 3: v = (14 + 12 - 24) / 3 truncates to 0
      {4, 8, 40, std::sqrt(6.0)},          // 0, 0, 4, 4: v = (40 + 16 - 32) / 4 = 6
      {1 << 20, 1LL << 41, 1LL << 62, 0},  // the naive sum passes 2^63 on the way
      {2, 40, 0, 0},                       // inconsistent figures give a negative v
      {-2, 40, 1000, 0},                   // a count off the wire may be negative
  };
  // Both record types get the same figures and must agree. For n 2, sum 40 and squares 1000 the
  // average is 20, so v = (1000 + 800 - 1600) / 2 = 100 and the deviation is 10.
  for (const auto& c : cases) {
    SqlRec s;
    s.CountTotal = c.n;
    s.TimeSum = c.sum;
    s.TimeStd = c.sq;
    HttpcRec h;
    h.CountTotal = c.n;
    h.TimeSum = c.sum;
    h.TimeStd = c.sq;
    EXPECT_DOUBLE_EQ(s.GetDeviation(), c.want) << c.n << " " << c.sum << " " << c.sq;
    EXPECT_DOUBLE_EQ(h.GetDeviation(), c.want);
  }
}

TEST(StatDeviationTest, ExtremeSumsDoNotWrap) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One sample of the largest time: the true variance is 0, whatever the
  // (wrapped) square says.
  EXPECT_EQ(StatDeviation(1, kMax, kMax), 0);
  EXPECT_EQ(StatDeviation(1, kMin, kMin), 0);
  EXPECT_EQ(StatDeviation(-1, kMin, kMax), 0);
  // Figures no real period gives, as a forged record might carry them.
  const double d = StatDeviation(std::numeric_limits<int32_t>::max(), kMax, kMax);
  // No exact figure is expected here; a NaN, an infinity or a negative result would fail.
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_GE(d, 0);
}

TEST(ErrorRecTest, KeyMergeAndBody) {
  ErrorRec e = NewErrorRec();
  e.SetClassAndTxUrl(3, -2);
  e.SnapSeq = 1LL << 40;
  e.Msg = -9;
  e.Count = 4;
  // The class goes into the high half, and the low half takes the 32 bits of -2, 0xFFFFFFFE,
  // without sign extension.
  EXPECT_EQ(e.GetKey(), (3LL << 32) | 0xFFFFFFFELL);
  ErrorRec o;
  o.Count = 6;
  o.Msg = 1;
  e.Merge(o);
  // Merge adds Count (4 + 6) but leaves the receiver's Msg alone.
  EXPECT_EQ(e.Count, 10);
  EXPECT_EQ(e.Msg, -9);

  io::DataOutputX out;
  // Class and TxUrl are fixed four-byte Ints and SnapSeq a fixed eight-byte Long, while Msg and
  // Count are Decimals: -9 is 1, 0xF7 and 10 is 1, 10.
  StatErrorPack::WriteRec(out, e);
  EXPECT_EQ(out.ToByteArray(), (io::Bytes{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0,
                                          1, 0, 0, 0, 0,    0,    1,    0xF7, 1, 10}));
  io::DataInputX in(out.ToByteArray());
  EXPECT_EQ(StatErrorPack::ReadRec(in), e);
}

// Every prefix of a body either reads (the last fixed-width field completed
// with zeros) or raises DecodeError; never anything else.
TEST(StatRecordsTest, EveryPrefixDecodesOrFails) {
  io::DataOutputX out;
  SampleSql().Write(out);
  SampleHttpc().Write(out);
  // 2^60 needs all eight value bytes, so the stream ends in the longest Decimal body.
  NewTimeCount(-1, 2, 1LL << 60).Write(out);
  const io::Bytes all = out.TakeBytes();
  for (size_t n = 0; n < all.size(); ++n) {
    // The input is a view of the first n bytes, so the full buffer has to outlive the reads.
    io::DataInputX in(io::ByteSpan(all.data(), n));
    try {
      SqlRec().Read(in);
      HttpcRec().Read(in);
      TimeCount().Read(in);
      // Only a cut inside the last field's eight value bytes is completed.
      EXPECT_GT(n, all.size() - 9) << "prefix " << n << " read whole";
    } catch (const io::DecodeError&) {
    }
  }
}

}  // namespace
}  // namespace vondle::pack
