/*
 * Checks how a TagMetaPack carries its JSON text: the length picks a mode byte, which is followed
 * by the property map and, for modes 1 and 2, a blob. JSON that cannot be unpacked is dropped
 * without failing the read, whereas a property of the wrong type raises DecodeError.
 */
#include "commonlib/lang/pack/tag_meta_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::pack {
namespace {

constexpr size_t kHeader = 2 + 13;

// Ownership passes from the base pointer to the typed one through release.
std::unique_ptr<TagMetaPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<TagMetaPack*>(p.get());
  EXPECT_NE(t, nullptr);
  p.release();
  return std::unique_ptr<TagMetaPack>(t);
}

// Lets a test pair a mode with a blob that the writer would not produce.
io::Bytes WireWith(uint8_t mode, const io::Bytes& blob) {
  io::DataOutputX out;
  out.WriteShort(PACK_TAG_META);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
  out.WriteByte(mode).WriteByte(80).WriteByte(0).WriteBlob(blob);
  return out.TakeBytes();
}

TEST(TagMetaPackTest, ModesByLength) {
  struct Case {
    size_t len;
    uint8_t mode;
  } cases[] = {{0, 0}, {1, 1}, {99, 1}, {100, 2}, {5000, 2}};
  // From 100 characters on the JSON is compressed. The sample map takes 8 bytes: type 1, count 2,
  // key 2 and typed text 3.
  for (const auto& c : cases) {
    TagMetaPack p;
    p.Json = std::string(c.len, 'j');
    p.Property->PutString("k", "v");
    const io::Bytes b = ToBytesPack(p);
    EXPECT_EQ(b[kHeader], c.mode) << c.len;
    if (c.mode == 0) {
      // The mode, then the map, and no blob.
      EXPECT_EQ(b.size(), kHeader + 1 + 8) << c.len;
    }
    if (c.mode == 1) {
      EXPECT_EQ(b.size(), kHeader + 1 + 8 + 1 + c.len);
    }
    if (c.mode == 2) {
      // The bound is the size with an uncompressed blob behind a three-byte length.
      EXPECT_LT(b.size(), kHeader + 1 + 8 + 3 + c.len);
    }
    auto back = Back(b);
    EXPECT_EQ(back->Json, p.Json) << c.len;
    EXPECT_EQ(back->Property->GetString("k"), "v");
  }
}

TEST(TagMetaPackTest, UndecompressableJsonReadsWithoutJson) {
  auto back = Back(WireWith(2, io::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(back->Json, "");
  EXPECT_TRUE(back->Property->IsEmpty());
}

TEST(TagMetaPackTest, InflatingPastTheLimitCountsAsFailure) {
  // One byte above the limit; repeated letters compress well, so the input itself stays small.
  const io::Bytes big(kMaxTagMetaJson + 1, 'a');
  compressutil::ZipResult z = compressutil::DoZip(io::ByteSpan(big));
  ASSERT_TRUE(z.Ok());
  auto back = Back(WireWith(2, z.bytes));
  EXPECT_EQ(back->Json, "");
}

TEST(TagMetaPackTest, OtherModesReadNoJson) {
  io::DataOutputX out;
  out.WriteShort(PACK_TAG_META);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
  out.WriteByte(7).WriteByte(80).WriteByte(0);
  auto back = Back(out.ToByteArray());
  EXPECT_EQ(back->Json, "");
}

TEST(TagMetaPackTest, PropertyMustBeAMap) {
  io::DataOutputX out;
  out.WriteShort(PACK_TAG_META);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
  out.WriteByte(0).WriteByte(70).WriteByte(0);
  EXPECT_THROW(ToPack(out.ToByteArray()), io::DecodeError);
}

TEST(TagMetaPackTest, ToStringShowsJson) {
  TagMetaPack p;
  p.Json = "{}";
  EXPECT_EQ(p.ToString(), "TagMetaPack json={}");
}

}  // namespace
}  // namespace vondle::pack
