/*
 * Checks the byte layout and round trips of the profile, step-split, active-stack and error-snap
 * packs. Tests fill a pack, turn it into bytes with ToBytesPack, compare fixed positions with
 * hand-worked values, then read the bytes back and compare fields or encode again. SetProfile
 * turns steps into bytes at once, so a pack carries them as a Blob that step::ReadSteps opens
 * afterwards. The last test cuts encodings at each length to show where decoding must raise
 * DecodeError.
 */
#include "commonlib/lang/pack/profile_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/active_stack_pack.h"
#include "commonlib/lang/pack/error_snap_pack1.h"
#include "commonlib/lang/pack/pack_util.h"
#include "tests/commonlib/lang/pack/prefix_sweep.h"

namespace vondle::pack {
namespace {

// The body of a pack: its bytes behind the code and a zero short header.
io::Bytes Body(Pack& p) {
  io::Bytes b = ToBytesPack(p);
  // The fixed offset of 15 is the two-byte type code plus 13 header bytes, so callers leave Pcode,
  // Oid, Okind and Time at their defaults.
  return io::Bytes(b.begin() + 2 + 13, b.end());
}

std::vector<step::StepPtr> SomeSteps() {
  // Each call builds new steps with the same values, so two calls encode to equal bytes; the last
  // test compares against a second call.
  std::vector<step::StepPtr> v;
  auto sql = step::NewSqlStepX();
  sql->Hash = 42;
  sql->Elapsed = 12;
  v.push_back(std::move(sql));
  auto dbc = step::NewDBCStep();
  dbc->Index = 1;
  v.push_back(std::move(dbc));
  return v;
}

TEST(ProfilePackTest, RoundTripKeepsHeaderRecordAndSteps) {
  ProfilePack p;
  p.Pcode = 77;
  p.Oid = -4;
  p.Okind = 2;
  p.Time = 1700000000000LL;
  p.Transaction.Txid = 123456789;
  p.Transaction.Service = -99;
  p.Transaction.Mtid = 5;
  p.Transaction.TxName = "GET /orders";
  const auto steps = SomeSteps();
  p.SetProfile(steps);
  EXPECT_EQ(p.Steps, step::ToBytesStep(steps));

  const io::Bytes b = ToBytesPack(p);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[1], 0x00);
  PackPtr q = ToPack(b);
  auto& r = dynamic_cast<ProfilePack&>(*q);
  EXPECT_EQ(r.Pcode, 77);
  EXPECT_EQ(r.Oid, -4);
  EXPECT_EQ(r.Okind, 2);
  EXPECT_EQ(r.Time, 1700000000000LL);
  EXPECT_EQ(r.Transaction.Txid, 123456789);
  EXPECT_EQ(r.Transaction.Service, -99);
  EXPECT_EQ(r.Transaction.Mtid, 5);
  EXPECT_EQ(r.Transaction.TxName, "GET /orders");
  EXPECT_EQ(r.Steps, p.Steps);
  EXPECT_EQ(ToBytesPack(r), b);
  auto back = step::ReadSteps(r.Steps);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->GetElapsed(), 12);

  // A pack read twice holds the second pack only.
  ProfilePack empty;
  const io::Bytes empty_bytes = ToBytesPack(empty);
  io::DataInputX in(empty_bytes);
  // Read expects the input behind the type code, which ToPack would otherwise consume.
  in.ReadShort();
  r.Read(in);
  EXPECT_EQ(r.Transaction.TxName, "");
  EXPECT_EQ(r.Transaction.Mtid, 0);
  EXPECT_TRUE(r.Steps.empty());
}

TEST(ProfilePackTest, NoStepsTravelAsEmptyBlob) {
  ProfilePack p;
  p.SetProfile(std::span<const step::StepPtr>());
  io::Bytes body = Body(p);
  // Fifty-five bytes come before the step Blob when TxName is empty; the Blob itself is then only
  // its length byte, 0.
  ASSERT_EQ(body.size(), 55u + 1);
  EXPECT_EQ(body.back(), 0);
}

TEST(ProfilePackTest, OldRecordVersionFails) {
  ProfilePack p;
  io::Bytes b = ToBytesPack(p);
  // Offset 15 is the first body byte, the record version.
  b[2 + 13] = 9;
  EXPECT_THROW(ToPack(b), io::DecodeError);
}

TEST(ProfileStepSplitPackTest, BytesAndRoundTrip) {
  ProfileStepSplitPack p;
  p.Txid = 0x0102030405060708LL;
  // One leading byte, Txid in eight bytes with the highest first, then a single zero each for Inx
  // and the empty step Blob.
  EXPECT_EQ(Body(p), (io::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
  // The agent writes but never reads this pack.
  EXPECT_EQ(CreatePack(PACK_PROFILE_STEP_SPLIT), nullptr);
  const auto steps = SomeSteps();
  p.SetProfile(steps).Inx = 3;
  io::Bytes b = ToBytesPack(p);
  b[2 + 13] = 0x55;  // the leading byte is ignored
  ProfileStepSplitPack q;
  io::DataInputX in(b);
  // CreatePack gives null for this code, so the test takes the code off the input itself and calls
  // Read directly.
  EXPECT_EQ(in.ReadShort(), PACK_PROFILE_STEP_SPLIT);
  q.Read(in);
  EXPECT_EQ(q.Txid, p.Txid);
  EXPECT_EQ(q.Inx, 3);
  EXPECT_EQ(q.Steps, step::ToBytesStep(steps));
}

TEST(ActiveStackPackTest, VersionsAndRoundTrip) {
  ActiveStackPack p;
  p.Seq = -1;
  p.ProfileSeq = 2;
  p.Service = 3;
  p.CallStack = {10, 20, 30};
  p.CallStackHash = 10 ^ 20 ^ 30;
  p.Elapsed = 4500;
  PackPtr q = ToPack(ToBytesPack(p));
  auto& r = dynamic_cast<ActiveStackPack&>(*q);
  EXPECT_EQ(r.Seq, -1);
  EXPECT_EQ(r.ProfileSeq, 2);
  EXPECT_EQ(r.Service, 3);
  EXPECT_EQ(r.CallStack, p.CallStack);
  EXPECT_EQ(r.CallStackHash, p.CallStackHash);
  EXPECT_EQ(r.Elapsed, 4500);

  ActiveStackPack e;
  io::Bytes body = Body(e);
  // version, two longs, two ints, empty array as 00 00, Decimal 0.
  io::Bytes want{1};
  want.insert(want.end(), 8 + 8 + 4 + 4 + 2 + 1, 0);
  EXPECT_EQ(body, want);

  // Only version 0 lacks Elapsed; 1, 2 and 255 all read it. The extra 0xEE shows that Read stops
  // at the right place: a version 0 pack read as a newer one would take 0xEE as the start of a
  // Decimal.
  for (uint8_t version : {0, 1, 2, 255}) {
    e.Elapsed = 77;
    io::Bytes b = ToBytesPack(e);
    b[2 + 13] = version;
    if (version == 0) b.resize(b.size() - 2);  // the older form has no Elapsed (01 4D)
    b.push_back(0xEE);                         // a byte behind the pack
    io::DataInputX in(b);
    PackPtr x = ReadPack(in);
    EXPECT_EQ(dynamic_cast<ActiveStackPack&>(*x).Elapsed, version == 0 ? 0 : 77);
    EXPECT_EQ(in.ReadByte(), 0xEE) << int(version);
  }
}

TEST(ErrorSnapPack1Test, StackBytesAndRoundTrip) {
  ErrorSnapPack1 p;
  const int32_t stack[] = {7, 8};
  p.SetStack(stack);
  EXPECT_EQ(p.Stack, (io::Bytes{0x00, 0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x08}));
  p.Seq = 99;
  p.SetProfile(SomeSteps());
  p.AppendHash = -3;
  io::Bytes body = Body(p);
  const size_t profile_len = p.Profile.size();
  ASSERT_GT(body.size(), 8 + 1 + profile_len);
  // Seq takes 8 bytes and the Profile Blob's length 1, which holds only while the profile is
  // short. The Stack is a two-byte count and two four-byte values, 10 bytes.
  EXPECT_EQ(body[8 + 1 + profile_len], 10);  // the Stack Blob's length byte
  PackPtr q = ToPack(ToBytesPack(p));
  auto& r = dynamic_cast<ErrorSnapPack1&>(*q);
  EXPECT_EQ(r.Seq, 99);
  EXPECT_EQ(r.Profile, p.Profile);
  EXPECT_EQ(r.Stack, p.Stack);
  EXPECT_EQ(r.AppendType, 0);
  EXPECT_EQ(r.AppendHash, -3);
}

// Which proper prefixes read: none for the packs that end in a Blob or a
// one-byte Decimal, the cuts inside the last Decimal's value bytes for the
// active stack. The whole reads back to its own bytes, steps included.
TEST(ProfilePacksTest, OnlyCutsInsideALastFixedWidthValueReadAndTheWholeReadsBack) {
  ProfilePack p;
  p.Transaction.TxName = "x";
  p.SetProfile(SomeSteps());
  ActiveStackPack a;
  a.CallStack = {1, 2};
  // 70000 is 0x011170, too large for two signed bytes. The expected cuts are size - 2 and size -
  // 1: the second leaves 01 11, and the missing byte is read as zero.
  a.Elapsed = 70000;  // a Decimal of three value bytes, last
  ErrorSnapPack1 e;
  e.SetProfile(SomeSteps());
  const io::Bytes pb = ToBytesPack(p);
  const io::Bytes ab = ToBytesPack(a);
  const io::Bytes eb = ToBytesPack(e);
  const struct {
    const char* name;
    const io::Bytes& bytes;
    std::vector<size_t> read;
  } cases[] = {
      {"ProfilePack", pb, {}},
      {"ActiveStackPack", ab, CutsInsideLast(ab.size(), 3)},
      {"ErrorSnapPack1", eb, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixesThatRead(c.bytes, [](io::ByteSpan s) { ToPack(s); }), c.read) << c.name;
    PackPtr back = ToPack(c.bytes);
    EXPECT_EQ(ToBytesPack(*back), c.bytes) << c.name;
  }
  PackPtr back = ToPack(pb);
  const io::Bytes& steps = static_cast<ProfilePack&>(*back).Steps;
  EXPECT_EQ(steps, step::ToBytesStep(SomeSteps()));
  EXPECT_EQ(step::ToBytesStep(step::ReadSteps(steps)), steps);
}

}  // namespace
}  // namespace vondle::pack
