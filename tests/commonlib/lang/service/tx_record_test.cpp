/*
 * Checks the byte form of TxRecord by encoding records, decoding them again and comparing field by
 * field. Filled supplies a record with something in each listed field, ReadBack decodes into a
 * fresh record, and ExpectSame compares two records through the same field lists. Record writes
 * the layout by hand, so that a test can choose group markers, error level and trailing bytes
 * directly. That layout is a version byte followed by one Blob, whose length lets a reader step
 * over content it does not know.
 */
#include "commonlib/lang/service/tx_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::service {
namespace {

// Every field, for checks by name. Each numeric field gets a distinct value
// so that a reader that swaps two fields is caught.
#define TX_NUMERIC_FIELDS(X)                                                                       \
  X(Txid)                                                                                          \
  X(EndTime) X(Service) X(Elapsed) X(Error) X(CpuTime) X(Malloc) X(SqlCount) X(SqlTime)            \
      X(SqlFetchCount) X(SqlFetchTime) X(HttpcCount) X(HttpcTime) X(Active) X(StepsDataPos)        \
          X(Cipher) X(IpAddr) X(WClientId) X(UserAgent) X(Referer) X(Status) X(Mtid) X(Mdepth)     \
              X(Mcaller) X(McallerPcode) X(McallerOkind) X(McallerOid) X(McallerSpec)              \
                  X(McallerUrl) X(MthisSpec) X(HttpMethod) X(Domain) X(Login) X(ErrorLevel) X(Oid) \
                      X(Okind) X(Onode) X(DbcTime) X(Apdex) X(McallerStepId) X(StepSplitCount)     \
                          X(MethodCount) X(MethodTime)
// Texts are listed apart because Filled derives their values from the field name, not from the
// counter. A field added to TxRecord is covered by Filled and ExpectSame only once it stands in
// one of the two lists.
#define TX_TEXT_FIELDS(X) X(Uuid) X(OriginUrl) X(AppCtx) X(TxName) X(ErrorClass) X(ErrorMessage)

template <typename T>
T As(int64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else {
    return static_cast<T>(v);
  }
}

TxRecord Filled() {
  TxRecord r;
  int64_t v = 1;
// 37 is odd, so its multiples stay distinct even where a one-byte field keeps only the low 8 bits:
// the seventh product, 259, becomes 3.
#define SET(f) r.f = As<decltype(r.f)>(v++ * 37);
  TX_NUMERIC_FIELDS(SET)
#undef SET
  r.Active = true;
  // From here on some counter values are replaced by ones that need a wide field or set the sign
  // bit. 0xC0A80001, for instance, is negative as an int32_t.
  r.Txid = -(1LL << 60);
  r.EndTime = 1700000000123LL;
  r.Malloc = 1LL << 41;
  r.IpAddr = static_cast<int32_t>(0xC0A80001u);
  // Must not be 0: Error is non-zero here, and the reader turns level 0 of such a record into 20,
  // which would break the round trip.
  r.ErrorLevel = 30;
#define SETT(f) r.f = #f "-text";
  TX_TEXT_FIELDS(SETT)
#undef SETT
  r.Fields = value::NewMapValue();
  r.Fields->PutString("user", "kim");
  r.Fields->PutLong("retries", 3);
  r.Fields->PutBool("cached", true);
  return r;
}

// The ASSERT leaves only this helper, not the calling test. It guards the dereference below it:
// past that point both Fields are null or both are set.
void ExpectSame(const TxRecord& a, const TxRecord& b) {
#define CMP(f) EXPECT_EQ(a.f, b.f) << #f;
  TX_NUMERIC_FIELDS(CMP)
  TX_TEXT_FIELDS(CMP)
#undef CMP
  ASSERT_EQ(a.Fields == nullptr, b.Fields == nullptr);
  if (a.Fields) {
    EXPECT_TRUE(a.Fields->Equals(b.Fields.get()));
  }
}

// Decoding does not reset fields that the input leaves out, so a fresh record is needed to see
// only what the bytes carry.
TxRecord ReadBack(io::ByteSpan b) {
  TxRecord r;
  r.ToObject(b);
  return r;
}

TEST(TxRecordTest, EveryFieldRoundTrips) {
  const TxRecord r = Filled();
  const io::Bytes b = r.ToBytes();
  EXPECT_EQ(b[0], 10);
  const TxRecord q = ReadBack(b);
  ExpectSame(r, q);
  // Equals on maps ignores order, so the order of the keys is checked separately.
  EXPECT_EQ(q.Fields->KeyArray(), (std::vector<std::string>{"user", "retries", "cached"}));
  EXPECT_EQ(q.ToBytes(), b);
}

TEST(TxRecordTest, ZeroRecordIs55Bytes) {
  const io::Bytes b = TxRecord().ToBytes();
  // Version 10, then a one-byte Blob length of 53. The content is 8 bytes of Txid, 4 of a plain
  // int and 41 one-byte zeros for decimals, bytes, markers and empty texts: 8 + 4 + 41 = 53.
  io::Bytes want{10, 53};
  want.insert(want.end(), 53, 0);
  EXPECT_EQ(b, want);
  ExpectSame(ReadBack(b), TxRecord());
}

// The Blob content of an otherwise zero record with the given distributed
// and caller group bytes, error and error level.
io::Bytes Record(const io::Bytes& dist, const io::Bytes& caller, int64_t error = 0,
                 uint8_t level = 0, const io::Bytes& extra = {}) {
  io::DataOutputX f;
  f.WriteLong(0).WriteDecimal(0).WriteDecimal(0).WriteDecimal(0).WriteDecimal(error);
  for (int i = 0; i < 8; ++i) f.WriteDecimal(0);
  f.WriteBool(false).WriteDecimal(0).WriteDecimal(0).WriteInt(0);
  for (int i = 0; i < 4; ++i) f.WriteDecimal(0);
  // Each group starts with its own marker byte, which the caller includes; a lone {0} means that
  // the group is absent.
  f.WriteBytes(dist).WriteBytes(caller);
  f.WriteByte(0).WriteDecimal(0).WriteByte(0).WriteDecimal(0).WriteByte(level);
  f.WriteDecimal(0).WriteDecimal(0).WriteDecimal(0);
  f.WriteText("").WriteDecimal(0).WriteByte(0).WriteDecimal(0).WriteText("");
  f.WriteDecimal(0).WriteDecimal(0).WriteDecimal(0);
  for (int i = 0; i < 4; ++i) f.WriteText("");
  // Goes inside the Blob, so the Blob length counts it and a reader can skip it.
  f.WriteBytes(extra);
  io::DataOutputX out;
  out.WriteByte(10).WriteBlob(f.ToByteArray());
  return out.TakeBytes();
}

TEST(TxRecordTest, GroupMarkersOnWrite) {
  TxRecord r;
  r.Mtid = 5;
  r.Mdepth = 2;
  r.Mcaller = 9;
  // Marker 1, then Mtid, Mdepth and Mcaller as decimals, each a size byte and a value byte: 5
  // travels as 1, 5.
  EXPECT_EQ(r.ToBytes(), Record({1, 1, 5, 1, 2, 1, 9}, {0}));
  TxRecord c;
  c.McallerPcode = 4;
  // One non-zero member brings the whole group: marker 6, the pcode as 1, 4, and a single 0 for
  // each of the other five numbers.
  EXPECT_EQ(c.ToBytes(), Record({0}, {6, 1, 4, 0, 0, 0, 0, 0}));
}

TEST(TxRecordTest, OlderCallerMarkersRead) {
  struct Case {
    io::Bytes group;
    int64_t pcode;
    int32_t okind, oid, spec, url, this_spec;
  } cases[] = {
      {{1, 1, 7}, 7, -1, -1, -1, -1, -1},
      {{3, 1, 7, 1, 8, 1, 9}, 7, -1, -1, 8, 9, -1},
      {{4, 1, 7, 1, 8, 1, 9, 1, 10}, 7, -1, -1, 8, 9, 10},
      {{5, 1, 7, 1, 11, 1, 8, 1, 9, 1, 10}, 7, -1, 11, 8, 9, 10},
      {{6, 1, 7, 1, 12, 1, 11, 1, 8, 1, 9, 1, 10}, 7, 12, 11, 8, 9, 10},
      {{0}, -1, -1, -1, -1, -1, -1},
      {{2}, -1, -1, -1, -1, -1, -1},
      {{7}, -1, -1, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    TxRecord r;  // fields the group does not carry keep what they held
    // -1 tells a field that was left alone from one that was read as 0. Markers 0, 2 and 7 must
    // leave all six at -1 and take no bytes beyond the marker.
    r.McallerPcode = -1;
    r.McallerOkind = r.McallerOid = r.McallerSpec = r.McallerUrl = r.MthisSpec = -1;
    r.ToObject(Record({0}, c.group));
    EXPECT_EQ(r.McallerPcode, c.pcode) << int(c.group[0]);
    EXPECT_EQ(r.McallerOkind, c.okind) << int(c.group[0]);
    EXPECT_EQ(r.McallerOid, c.oid) << int(c.group[0]);
    EXPECT_EQ(r.McallerSpec, c.spec) << int(c.group[0]);
    EXPECT_EQ(r.McallerUrl, c.url) << int(c.group[0]);
    EXPECT_EQ(r.MthisSpec, c.this_spec) << int(c.group[0]);
    EXPECT_EQ(r.Domain, 0);  // the reader kept its place
  }
  // Any non-zero distributed marker announces its three numbers.
  TxRecord d = ReadBack(Record({9, 1, 5, 1, 2, 1, 3}, {0}));
  EXPECT_EQ(d.Mtid, 5);
  EXPECT_EQ(d.Mdepth, 2);
  EXPECT_EQ(d.Mcaller, 3);
}

TEST(TxRecordTest, ErrorLevelDefaultsToWarningForErrors) {
  // The default is applied while reading: the level byte is 0 in the input and comes back as 20
  // because the error is 7. Without an error 0 stays 0, and a level that was sent, such as 10, is
  // kept.
  EXPECT_EQ(ReadBack(Record({0}, {0}, 7, 0)).ErrorLevel, 20);
  EXPECT_EQ(ReadBack(Record({0}, {0}, 0, 0)).ErrorLevel, 0);
  EXPECT_EQ(ReadBack(Record({0}, {0}, 7, 10)).ErrorLevel, 10);
}

TEST(TxRecordTest, Versions) {
  io::Bytes b = TxRecord().ToBytes();
  b[0] = 9;
  TxRecord r;
  try {
    r.ToObject(b);
    FAIL() << "version 9 was read";
  } catch (const io::DecodeError& e) {
    EXPECT_STREQ(e.what(), "not supported version TxRecord");
  }
  b[0] = 11;
  EXPECT_NO_THROW(r.ToObject(b));
  // A newer writer's extra bytes inside the Blob are skipped, and the reader
  // stops right behind the Blob.
  io::Bytes newer = Record({0}, {0}, 0, 0, {1, 2, 3, 4});
  // A sentinel behind the Blob: reading it next proves that the reader consumed all four extra
  // bytes and nothing more.
  newer.push_back(0xAB);
  io::DataInputX in(newer);
  r.Read(in);
  EXPECT_EQ(in.ReadByte(), 0xAB);
}

TEST(TxRecordTest, FieldsCountAndAbsence) {
  TxRecord r;
  r.Fields = value::NewMapValue();  // present but empty: travels as count 0
  EXPECT_EQ(r.ToBytes(), TxRecord().ToBytes());
  // An empty map is not told apart from a missing one, so it comes back as null.
  EXPECT_EQ(ReadBack(r.ToBytes()).Fields, nullptr);

  for (int i = 0; i < 300; ++i) r.Fields->PutLong(fmt::format("k{}", i), i);
  r.TxName = "after the fields";
  TxRecord q = ReadBack(r.ToBytes());
  ASSERT_NE(q.Fields, nullptr);
  // The count is a single byte, so the first 255 of the 300 entries travel, k0 to k254. TxName
  // coming back whole shows that the 45 dropped entries left no bytes behind.
  EXPECT_EQ(q.Fields->Size(), 255);
  EXPECT_EQ(q.Fields->GetLong("k254"), 254);
  EXPECT_FALSE(q.Fields->ContainsKey("k255"));
  EXPECT_EQ(q.TxName, "after the fields");
}

TEST(TxRecordTest, HugeRecordThenSmallOne) {
  TxRecord big;
  big.ErrorMessage = std::string(3 << 20, 'e');
  const io::Bytes b = big.ToBytes();
  EXPECT_EQ(ReadBack(b).ErrorMessage.size(), size_t{3} << 20);
  TxRecord small;
  small.TxName = "s";
  // The small record is handled between two reads of the 3 MiB one, so that anything carried over
  // from a large record would show.
  EXPECT_EQ(ReadBack(small.ToBytes()).TxName, "s");
  EXPECT_EQ(ReadBack(b).ErrorMessage, big.ErrorMessage);
}

TEST(TxRecordTest, BadInputFaults) {
  const io::Bytes b = Filled().ToBytes();
  // Each proper prefix has to fail, the empty one included, because a cut leaves the version, the
  // Blob length or the Blob itself incomplete.
  for (size_t n = 0; n < b.size(); ++n) {
    TxRecord r;
    EXPECT_THROW(r.ToObject(io::ByteSpan(b).first(n)), io::DecodeError) << n;
  }
  // An unknown value code inside Fields fails the whole record.
  TxRecord f;
  f.Fields = value::NewMapValue();
  f.Fields->PutLong("a", 1);
  io::Bytes c = f.ToBytes();
  // Key length 1, the key, value code 20 for a decimal, then size 1 and value 1. Index 2 is
  // therefore the code that gets replaced.
  const io::Bytes entry{1, 'a', 20, 1, 1};
  auto it = std::search(c.begin(), c.end(), entry.begin(), entry.end());
  ASSERT_NE(it, c.end());
  it[2] = 99;
  TxRecord r;
  EXPECT_THROW(r.ToObject(c), io::DecodeError);
}

TEST(TxRecordTest, SetUuidAndClear) {
  TxRecord r;
  EXPECT_EQ(r.setUuid("0b9a7c2e-1d2f-4c3b-9a8e-7f6d5c4b3a21"),
            hash::Hash64Str("0b9a7c2e-1d2f-4c3b-9a8e-7f6d5c4b3a21"));
  EXPECT_EQ(r.Mtid, hash::Hash64Str("0b9a7c2e-1d2f-4c3b-9a8e-7f6d5c4b3a21"));
  // An empty id gives 0 and also overwrites the Mtid stored by the previous call.
  EXPECT_EQ(r.setUuid(""), 0);
  EXPECT_EQ(r.Mtid, 0);
  TxRecord f = Filled();
  f.Clear();
  ExpectSame(f, TxRecord());
}

}  // namespace
}  // namespace vondle::service
