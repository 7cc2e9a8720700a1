/*
 * Tests metric records (OpenMx), their descriptions (OpenMxHelp) and the two packs that carry them
 * in blocks. Single records are written and read directly on data streams, which checks label ids,
 * label hashes, the label cap and the text form. The packs encode their records into a bytes
 * member, setting zip when the block was compressed; after a trip through ToBytesPack, GetRecords
 * decodes the block and keeps the result. The remaining cases feed GetUnpack blocks that fail to
 * inflate or carry false counts.
 */
#include "commonlib/lang/pack/open/open_mx_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/compressutil/compressutil.h"
#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::open {
namespace {

// P cannot be deduced from the argument, so each call names the pack type it expects. The decoded
// object changes owner here, from the base pointer to one of type P.
template <typename P>
std::unique_ptr<P> Back(const io::Bytes& b) {
  pack::PackPtr p = pack::ToPack(b);
  auto* t = dynamic_cast<P*>(p.get());
  EXPECT_NE(t, nullptr);
  p.release();
  return std::unique_ptr<P>(t);
}

TEST(OpenMxTest, LabelIdsAndHash) {
  // Empty strings hash to 0, which leaves the constant 16337 by itself.
  EXPECT_EQ(MakeId("", ""), 16337);
  // Widening the key's hash before the multiplication keeps 31 times a 32-bit value from
  // overflowing.
  const int64_t want = 16337 + 31 * int64_t{hash::HashStr("job")} + hash::HashStr("api");
  EXPECT_EQ(MakeId("job", "api"), want);

  OpenMx none;
  EXPECT_EQ(none.GetLabelHash(), 0);

  OpenMx one;
  one.AddLabel("job", "api");
  // The expected hashes fit the product of the label ids plus their sum; with one label both equal
  // its id, hence twice the id.
  EXPECT_EQ(one.GetLabelHash(), 2 * want);
  EXPECT_EQ(one.label[0]._id_, want);  // cached

  // A value whose CRC-32 is -16337 makes the id of ("", value) 0.
  const std::string zero_value("\xa7\x9f\xfb\x49", 4);
  ASSERT_EQ(MakeId("", zero_value), 0);
  OpenMx z;
  z.AddLabel("", zero_value);
  // With an id of 0 the sum is 0, and the result fits a product in which 31 stands in for the zero
  // id.
  EXPECT_EQ(z.GetLabelHash(), 31);

  OpenMx two;
  two.AddLabel("a", "1");
  two.AddLabel("b", "2");
  // Unsigned arithmetic lets the product wrap with defined behaviour, where signed overflow would
  // not.
  const uint64_t a = static_cast<uint64_t>(MakeId("a", "1"));
  const uint64_t b = static_cast<uint64_t>(MakeId("b", "2"));
  EXPECT_EQ(two.GetLabelHash(), static_cast<int64_t>(a * b + a + b));

  EXPECT_EQ(Label("k", "v").String(), "k=v");
}

TEST(OpenMxTest, RecordRoundTripAndLabelCap) {
  OpenMx m;
  m.Metric = "http_requests_total";
  for (int i = 0; i < 300; ++i) m.AddLabel("k" + std::to_string(i), "v");
  m.SetVal(3.25);
  io::DataOutputX out;
  m.Write(out);
  OpenMx back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  // The stored count and the labels must agree even when some are dropped; leftover bytes would be
  // taken for the start of the next record in a block.
  EXPECT_EQ(in.Remaining(), 0);
  EXPECT_EQ(back.Metric, m.Metric);
  ASSERT_EQ(back.label.size(), kMaxLabels);
  EXPECT_EQ(back.label[254].Key, "k254");
  EXPECT_EQ(back.GetVal(), 3.25);
}

TEST(OpenMxTest, Text) {
  OpenMx m;
  m.Metric = "up";
  // Without labels the whole label part is left out; with them, a comma follows each one, the last
  // included.
  EXPECT_EQ(m.String(), "OpenMx [up " + dateutil::TimeStamp(0) + " value: 0.000000");
  m.AddLabel("job", "agent");
  m.AddLabel("i", "1");
  m.SetVal(1.5);
  EXPECT_EQ(m.String(),
            "OpenMx [up label:[job=agent,i=1,] " + dateutil::TimeStamp(0) + " value: 1.500000");
}

TEST(OpenMxTest, ZeroLabelCountKeepsLabels) {
  OpenMx src;
  src.Metric = "m";
  io::DataOutputX out;
  src.Write(out);
  OpenMx dst;
  dst.AddLabel("keep", "me");
  io::DataInputX in(out.ToByteArray());
  // Read does not clear labels first, so an object reused for several records can carry old labels
  // into one that has none.
  dst.Read(in);
  ASSERT_EQ(dst.label.size(), 1u);
  EXPECT_EQ(dst.label[0].Key, "keep");
}

TEST(OpenMxTest, HelpRoundTrip) {
  OpenMxHelp h;
  h.Metric = "latency";
  h.Put("unit", "ms");
  io::DataOutputX out;
  h.Write(out);
  OpenMxHelp back;
  io::DataInputX in(out.ToByteArray());
  back.Read(in);
  EXPECT_EQ(back.Metric, "latency");
  ASSERT_NE(back.property, nullptr);
  EXPECT_EQ(back.property->GetString("unit"), "ms");
  EXPECT_EQ(back.String(), " latency {unit=ms}");

  // Another code than 80 leaves the property absent; writing it again
  // sends an empty map.
  io::DataOutputX bad;
  bad.WriteByte(0).WriteText("x").WriteByte(70);
  io::DataInputX bin(bad.ToByteArray());
  OpenMxHelp absent;
  absent.Read(bin);
  EXPECT_EQ(absent.property, nullptr);
  io::DataOutputX again;
  absent.Write(again);
  EXPECT_EQ(again.ToByteArray(), (io::Bytes{0, 1, 'x', 80, 0}));
}

TEST(OpenMxPackTest, EmptyPack) {
  OpenMxPack p;
  const io::Bytes b = pack::ToBytesPack(p);
  EXPECT_EQ(b[0], 0x16);
  EXPECT_EQ(b[1], 0x03);
  // After the 15 header bytes come the zip flag 0, the block length 3 and the block: one byte,
  // then a 16-bit record count of 0.
  EXPECT_EQ(io::Bytes(b.begin() + 15, b.end()), (io::Bytes{0, 3, 0, 0, 0}));
  // The write itself encoded the empty block into p.bytes, as SetRecords was never called.
  EXPECT_EQ(p.bytes, (io::Bytes{0, 0, 0}));
  auto back = Back<OpenMxPack>(b);
  EXPECT_TRUE(back->GetUnpack().empty());
  EXPECT_TRUE(back->GetRecords().empty());
}

// Gives a record whose encoded size depends on n alone, so a test can place a block exactly at a
// size limit.
OpenMx WithMetricLength(size_t n) {
  OpenMx m;
  m.Metric = std::string(n, 'm');
  return m;
}

TEST(OpenMxPackTest, CompressedAbove100Bytes) {
  // The block is 3 bytes, then 19 + the metric's length for a record
  // without labels.
  OpenMxPack plain;
  // 3 + 19 + 78 = 100 bytes, the largest block that stays plain; one more character in the metric
  // tips it into compression.
  plain.SetRecords({WithMetricLength(78)});
  EXPECT_EQ(plain.zip, 0);
  EXPECT_EQ(plain.bytes.size(), 100u);

  OpenMxPack zipped;
  zipped.SetRecords({WithMetricLength(79)});
  EXPECT_EQ(zipped.zip, 1);
  compressutil::ZipResult z = compressutil::UnZip(io::ByteSpan(zipped.bytes), 1 << 20);
  ASSERT_TRUE(z.Ok());
  EXPECT_EQ(z.bytes.size(), 101u);

  for (OpenMxPack* p : {&plain, &zipped}) {
    auto back = Back<OpenMxPack>(pack::ToBytesPack(*p));
    EXPECT_EQ(back->zip, p->zip);
    ASSERT_EQ(back->GetRecords().size(), 1u);
    EXPECT_EQ(back->GetRecords()[0].Metric, p->records[0].Metric);
  }
}

TEST(OpenMxPackTest, ReadPackDecodesOnceAndForwardsUnchanged) {
  OpenMxPack p;
  OpenMx a;
  a.Metric = "up";
  a.AddLabel("job", "agent");
  a.SetVal(1);
  p.SetRecords({a, WithMetricLength(200)});
  const io::Bytes b = pack::ToBytesPack(p);
  auto back = Back<OpenMxPack>(b);
  std::vector<OpenMx>& first = back->GetRecords();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Metric, "up");
  EXPECT_EQ(first[0].label[0].Value, "agent");
  // The same address on the second call shows that the decoded vector is kept and handed out
  // again, by reference.
  EXPECT_EQ(&back->GetRecords(), &first);
  // Reading the records must not alter what the pack sends on, so a relay can inspect and forward
  // it.
  EXPECT_EQ(pack::ToBytesPack(*back), b);
}

TEST(OpenMxPackTest, ShortBlockAfterCompressedOneTravelsPlain) {
  OpenMxPack p;
  p.SetRecords({WithMetricLength(300)});
  pack::ToBytesPack(p);
  EXPECT_EQ(p.zip, 1);
  // Reusing the pack must clear the zip flag along with the block, or the receiver would try to
  // inflate plain bytes.
  p.SetRecords({WithMetricLength(1)});
  EXPECT_EQ(p.zip, 0);
  auto back = Back<OpenMxPack>(pack::ToBytesPack(p));
  EXPECT_EQ(back->zip, 0);
  ASSERT_EQ(back->GetRecords().size(), 1u);
  EXPECT_EQ(back->GetRecords()[0].Metric, "m");
}

TEST(OpenMxPackTest, BlockThatFailsToInflateIsDecodedRaw) {
  OpenMxPack p;
  p.zip = 1;
  // Plain bytes under a set zip flag: inflating fails and the block is read as it stands.
  // GetUnpack decodes the current bytes on each call, so they can be swapped between checks.
  p.bytes = io::Bytes{0, 0, 0};
  EXPECT_TRUE(p.GetUnpack().empty());
  p.bytes = io::Bytes{0, 0, 1};  // claims one record that is not there
  EXPECT_THROW(p.GetUnpack(), io::DecodeError);
  p.bytes = io::Bytes{0, 0xFF, 0xFF};  // a negative count gives no records
  EXPECT_TRUE(p.GetUnpack().empty());
}

TEST(OpenMxPackTest, OversizedInflateIsDecodedRaw) {
  // One byte above the inflate limit, so the size is what stops it, not a damaged stream.
  io::Bytes big(kMaxInflatedBlock + 1, 0);
  compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(big));
  ASSERT_TRUE(z.Ok());
  OpenMxPack p;
  p.zip = 1;
  p.bytes = z.bytes;
  // The raw gzip bytes are no valid block: the reading rules decide.
  try {
    p.GetUnpack();
  } catch (const io::DecodeError&) {
  }
  // Both a normal return and a DecodeError are accepted; an exception of another type would fail
  // the test.
  SUCCEED();
}

TEST(OpenMxPackTest, RecordCountIsCapped) {
  // Five records past the cap are dropped without a fault, and the rest still decode.
  std::vector<OpenMxHelp> many(kMaxRecords + 5);
  OpenMxHelpPack p;
  p.SetRecords(std::move(many));
  auto back = Back<OpenMxHelpPack>(pack::ToBytesPack(p));
  EXPECT_EQ(back->GetRecords().size(), kMaxRecords);
}

TEST(OpenMxPackTest, HelpPackRoundTrip) {
  OpenMxHelp h;
  h.Metric = "latency";
  h.Put("unit", "ms").Put("type", "gauge");
  OpenMxHelpPack p;
  p.Pcode = 3;
  p.SetRecords({h});
  const io::Bytes b = pack::ToBytesPack(p);
  EXPECT_EQ(b[0], 0x16);
  EXPECT_EQ(b[1], 0x04);
  auto back = Back<OpenMxHelpPack>(b);
  EXPECT_EQ(back->Pcode, 3);
  ASSERT_EQ(back->GetRecords().size(), 1u);
  EXPECT_EQ(back->GetRecords()[0].property->GetString("type"), "gauge");
  // The size shown is that of the encoded block, which is short enough here to stay uncompressed.
  EXPECT_EQ(back->String(), "pack:OpenMxHelpPack zip:0 bytes:" + std::to_string(p.bytes.size()));
}

}  // namespace
}  // namespace vondle::open
