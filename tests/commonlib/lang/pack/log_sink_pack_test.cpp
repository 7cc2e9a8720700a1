/*
 * Covers LogSinkPack, a log line with tags and optional fields, and LogSinkZipPack, which carries
 * a run of serialised packs either plain or gzipped. The first group follows one pack through its
 * bytes and checks when the tag hash is recomputed, kept or cleared. The second group joins packs
 * with Serialise, stores them through SetRecords or directly in Records, and reads them back with
 * GetRecords. RecordCount is set by hand in these tests, because it tells GetRecords how many
 * packs to decode.
 */
#include "commonlib/lang/pack/log_sink_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/hit_map_pack1.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/compressutil/compressutil.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::pack {
namespace {

constexpr size_t kHeader = 2 + 13;

std::unique_ptr<LogSinkPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<LogSinkPack*>(p.get());
  EXPECT_NE(t, nullptr);
  p.release();
  return std::unique_ptr<LogSinkPack>(t);
}

TEST(LogSinkPackTest, EmptyBody) {
  LogSinkPack p;
  const io::Bytes b = ToBytesPack(p);
  // The tags take two bytes even when empty, the code 80 and a zero count, while empty fields
  // shrink to a single zero flag.
  EXPECT_EQ(io::Bytes(b.begin() + kHeader, b.end()),
            (io::Bytes{0, 0, 0, 80, 0, 0, 0,
                       0}));  // version, category, hash, tags, line, content, no fields
  auto back = Back(b);
  // Tags and Fields must come back as empty maps, not null, so callers can use them without a
  // check.
  ASSERT_NE(back->Tags, nullptr);
  ASSERT_NE(back->Fields, nullptr);
  EXPECT_TRUE(back->Fields->IsEmpty());
}

TEST(LogSinkPackTest, RoundTrip) {
  LogSinkPack p;
  p.Category = "oversize";
  p.Tags->PutString("title", "big pack");
  p.Line = 42;
  p.Content = "pack of 20 MB dropped";
  p.Fields->PutLong("size", 20 << 20);
  const io::Bytes b = ToBytesPack(p);
  auto back = Back(b);
  EXPECT_EQ(back->Category, "oversize");
  EXPECT_EQ(back->Line, 42);
  EXPECT_EQ(back->Content, p.Content);
  EXPECT_TRUE(back->Tags->Equals(p.Tags.get()));
  EXPECT_TRUE(back->Fields->Equals(p.Fields.get()));
  EXPECT_EQ(back->GetTagHash(), p.GetTagHash());
  // Encoding the decoded pack again must give identical bytes, which also shows that the received
  // hash is kept.
  EXPECT_EQ(ToBytesPack(*back), b);
}

TEST(LogSinkPackTest, TagHashFollowsTags) {
  LogSinkPack p;
  p.Tags->PutString("title", "t");
  // Writing fills in the tag hash as a side effect; the result is discarded because just that
  // effect matters here.
  ToBytesPack(p);
  const int64_t h = p.GetTagHash();
  EXPECT_EQ(h, hash::Hash64(p.GetTabAsBytes()));
  ToBytesPack(p);
  EXPECT_EQ(p.GetTagHash(), h);

  // A hash of the builder's own stays while the tags do.
  p.SetTagHash(777);
  ToBytesPack(p);
  EXPECT_EQ(p.GetTagHash(), 777);
  // Changing the tags after the last write makes the next one replace 777 with a computed hash.
  p.Tags->PutString("more", "x");
  ToBytesPack(p);
  EXPECT_EQ(p.GetTagHash(), hash::Hash64(p.GetTabAsBytes()));

  // The hash is recomputed at once, without a write, and the returned bytes are the ones it was
  // taken from.
  const io::Bytes tags = p.ResetTagHash();
  EXPECT_EQ(tags, p.GetTabAsBytes());
  EXPECT_EQ(p.GetTagHash(), hash::Hash64(tags));
}

TEST(LogSinkPackTest, TransferOidToTag) {
  LogSinkPack p;
  p.Oid = 5;
  p.Tags->PutString("x", "y");
  ToBytesPack(p);
  // A non-zero hash beforehand makes the reset to 0 below meaningful: new tags make the old hash
  // stale.
  ASSERT_NE(p.GetTagHash(), 0);
  p.TransferOidToTag();
  EXPECT_EQ(p.GetTagHash(), 0);
  EXPECT_EQ(p.Tags->Size(), 2);
  EXPECT_EQ(p.Tags->GetLong("oid"), 5);
  // Okind and Onode are zero here, and a zero id adds no tag.
  EXPECT_FALSE(p.Tags->ContainsKey("okind"));
  EXPECT_FALSE(p.Tags->ContainsKey("onode"));

  // An existing tag wins.
  LogSinkPack q;
  q.Oid = 5;
  q.Onode = 3;
  q.Tags->PutLong("oid", 1);
  q.TransferOidToTag();
  EXPECT_EQ(q.Tags->GetLong("oid"), 1);
  EXPECT_EQ(q.Tags->GetLong("onode"), 3);
}

TEST(LogSinkPackTest, ContentBytes) {
  LogSinkPack p;
  p.Content = "line";
  p.Line = 300;
  const io::Bytes b = p.GetContentBytes();
  // The form byte 1, the text with its length 4, then 300 as a decimal: a width byte of 2 followed
  // by 0x012C.
  EXPECT_EQ(b, (io::Bytes{1, 4, 'l', 'i', 'n', 'e', 2, 0x01, 0x2C}));
  LogSinkPack q;
  q.SetContentBytes(b);
  EXPECT_EQ(q.GetContent(), "line");
  EXPECT_EQ(q.Line, 300);

  // A form byte other than 1, an empty input and a lone form byte each leave the content and line
  // as they were.
  q.SetContentBytes(io::Bytes{2, 1, 'x'});
  q.SetContentBytes(io::Bytes{});
  q.SetContentBytes(io::Bytes{1});  // nothing after the form byte
  EXPECT_EQ(q.GetContent(), "line");
  EXPECT_EQ(q.Line, 300);
}

TEST(LogSinkPackTest, WrongCodeBytesFault) {
  // The first pass puts 81 where the tags need 80. The second has valid tags and a fields flag of
  // 1, but 70 as the code of the fields map.
  for (int which = 0; which < 2; ++which) {
    io::DataOutputX out;
    out.WriteShort(PACK_LOGSINK);
    out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
    out.WriteByte(0).WriteText("c").WriteDecimal(0);
    if (which == 0) {
      out.WriteByte(81).WriteByte(0);
    } else {
      out.WriteByte(80).WriteByte(0).WriteDecimal(0).WriteText("").WriteByte(1);
      out.WriteByte(70).WriteByte(0);
    }
    EXPECT_THROW(ToPack(out.ToByteArray()), io::DecodeError) << which;
  }
}

TEST(LogSinkPackTest, FieldsFlagOtherThanOneMeansNoFields) {
  io::DataOutputX out;
  out.WriteShort(PACK_LOGSINK);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
  out.WriteByte(0).WriteText("c").WriteDecimal(0).WriteByte(80).WriteByte(0);
  // The flag 2 ends the input, so a reader that went on to decode a fields map would fault here.
  out.WriteDecimal(1).WriteText("t").WriteByte(2);
  auto back = Back(out.ToByteArray());
  ASSERT_NE(back->Fields, nullptr);
  EXPECT_TRUE(back->Fields->IsEmpty());
}

// Packs are laid end to end, each led by its own type code, with no overall count; the reader
// depends on RecordCount for that.
io::Bytes Serialise(std::initializer_list<Pack*> packs) {
  io::DataOutputX out;
  for (Pack* p : packs) WritePack(out, *p);
  return out.TakeBytes();
}

TEST(LogSinkZipPackTest, GetRecordsKeepsOnlyLogSinkPacksAndStampsThem) {
  LogSinkPack a;
  a.Content = "one";
  HitMapPack1 other;
  LogSinkPack b;
  b.Content = "two";
  // A threshold of 2^40 keeps the records plain and a threshold of 0 compresses them, so both
  // forms go through the same checks.
  for (int64_t min_size : {int64_t{1} << 40, int64_t{0}}) {
    LogSinkZipPack z;
    z.Pcode = 77;
    z.Oid = 3;
    z.Okind = 4;
    z.Onode = 5;
    z.SetRecords(Serialise({&a, &other, &b}), min_size);
    // The count includes the hit map pack, which has to be decoded to reach "two" even though
    // GetRecords then drops it.
    z.RecordCount = 3;
    EXPECT_EQ(z.Status, min_size == 0 ? LOGSINK_ZIP_GZIP : LOGSINK_ZIP_PLAIN);

    PackPtr back = ToPack(ToBytesPack(z));
    auto* zb = dynamic_cast<LogSinkZipPack*>(back.get());
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->Status, z.Status);
    EXPECT_EQ(zb->RecordCount, 3);
    auto recs = zb->GetRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]->Content, "one");
    EXPECT_EQ(recs[1]->Content, "two");
    for (auto& r : recs) {
      // The inner packs were written with zero ids, so these values can come from the enclosing
      // zip pack alone.
      EXPECT_EQ(r->Pcode, 77);
      EXPECT_EQ(r->Oid, 3);
      EXPECT_EQ(r->Okind, 4);
      EXPECT_EQ(r->Onode, 5);
    }
  }
}

TEST(LogSinkZipPackTest, MinimumSizeThreshold) {
  LogSinkPack a;
  const io::Bytes recs = Serialise({&a});
  LogSinkZipPack below, at;
  // The threshold is inclusive: records one byte short of it stay plain, records of exactly that
  // size are compressed.
  below.SetRecords(recs, static_cast<int64_t>(recs.size()) + 1);
  at.SetRecords(recs, static_cast<int64_t>(recs.size()));
  EXPECT_EQ(below.Status, LOGSINK_ZIP_PLAIN);
  EXPECT_EQ(below.Records, recs);
  EXPECT_EQ(at.Status, LOGSINK_ZIP_GZIP);
  EXPECT_NE(at.Records, recs);
}

TEST(LogSinkZipPackTest, FailedOrOversizedInflateGivesNoRecords) {
  LogSinkZipPack bad;
  bad.Status = LOGSINK_ZIP_GZIP;
  // These bytes are no gzip stream; a failed inflate yields an empty list, not an exception.
  bad.Records = io::Bytes{1, 2, 3};
  bad.RecordCount = 1;
  EXPECT_TRUE(bad.GetRecords().empty());

  // One byte over the limit once inflated, though the zeros compress to very little.
  const io::Bytes big(kMaxLogSinkRecords + 1, 0);
  compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(big));
  ASSERT_TRUE(z.Ok());
  LogSinkZipPack huge;
  huge.Status = LOGSINK_ZIP_GZIP;
  huge.Records = z.bytes;
  huge.RecordCount = 1;
  EXPECT_TRUE(huge.GetRecords().empty());

  LogSinkZipPack empty;
  // A positive count without record bytes is no fault, unlike a count that exceeds the packs in a
  // non-empty block.
  empty.RecordCount = 5;
  EXPECT_TRUE(empty.GetRecords().empty());
}

TEST(LogSinkZipPackTest, MalformedRecordsFault) {
  LogSinkZipPack z;
  z.Records = io::Bytes{0x17, 0x0A, 0};
  z.RecordCount = 1;
  EXPECT_THROW(z.GetRecords(), io::DecodeError);
  LogSinkPack a;
  z.Records = Serialise({&a});
  z.RecordCount = 2;  // claims more packs than it holds
  EXPECT_THROW(z.GetRecords(), io::DecodeError);
  // Records still holds a pack, yet a negative count means none is decoded.
  z.RecordCount = -1;
  EXPECT_TRUE(z.GetRecords().empty());
}

}  // namespace
}  // namespace vondle::pack
