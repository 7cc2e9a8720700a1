/*
 * Checks that an ExtensionPack keeps its header map, value map and flag across serialisation, and
 * how decoding treats odd or malformed bodies. Tests either send a built pack through ToBytesPack
 * or have HeaderWire lay out the bytes by hand, so that duplicate names, wrong codes and false
 * counts can reach ToPack. Back then hands over the decoded pack under its concrete type.
 */
#include "commonlib/lang/pack/extension_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::pack {
namespace {

// Two type-code bytes, then 1 for a zero Pcode, 4 for Oid and 8 for Time; a non-zero Pcode, Okind
// or Onode makes the header longer.
constexpr size_t kHeader = 2 + 13;

std::unique_ptr<ExtensionPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<ExtensionPack*>(p.get());
  EXPECT_NE(t, nullptr);
  // Ownership passes to the returned pointer, so p has to let go or the pack would be deleted
  // twice.
  p.release();
  return std::unique_ptr<ExtensionPack>(t);
}

TEST(ExtensionPackTest, EmptyBody) {
  auto p = NewExtensionPack();
  const io::Bytes b = ToBytesPack(*p);
  EXPECT_EQ(io::Bytes(b.begin() + kHeader, b.end()), (io::Bytes{0, 0, 0, 81, 0}));
}

TEST(ExtensionPackTest, RoundTrip) {
  ExtensionPack p;
  p.IsProjectWide = true;
  p.Header->Put("cpu", 1);
  p.Header->Put("mem", -2);
  p.Value->PutString(1, "x");
  p.Value->PutLong(2, 99);
  auto back = Back(ToBytesPack(p));
  EXPECT_TRUE(back->IsProjectWide);
  EXPECT_EQ(back->Header->KeyArray(), (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(back->Header->Get("mem"), -2);
  EXPECT_EQ(back->Header->Get("absent"), 0);
  EXPECT_EQ(back->Value->GetString(1), "x");
  EXPECT_TRUE(back->Value->Equals(p.Value.get()));
}

io::Bytes HeaderWire(const std::vector<std::pair<std::string, int32_t>>& pairs, uint8_t code) {
  io::DataOutputX out;
  out.WriteShort(PACK_EXTENSION);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);
  out.WriteByte(0).WriteBool(false).WriteDecimal(static_cast<int64_t>(pairs.size()));
  for (const auto& [k, v] : pairs) out.WriteText(k).WriteInt(v);
  out.WriteByte(code).WriteByte(0);
  return out.TakeBytes();
}

TEST(ExtensionPackTest, ReadDropsEmptyNamesAndKeepsFirstPlace) {
  // The second "a" replaces the value 1 with 3 but keeps its place before "b".
  auto back = Back(HeaderWire({{"a", 1}, {"", 5}, {"b", 2}, {"a", 3}}, 81));
  EXPECT_EQ(back->Header->KeyArray(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->Header->Get("a"), 3);
}

TEST(ExtensionPackTest, FaultsOnBadValueOrCount) {
  EXPECT_THROW(ToPack(HeaderWire({}, 80)), io::DecodeError);
  io::DataOutputX out;
  out.WriteShort(PACK_EXTENSION);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);
  // The count promises 1000 pairs and one follows, so decoding must run out of input.
  out.WriteByte(0).WriteBool(false).WriteDecimal(1000);
  out.WriteText("a").WriteInt(1);
  EXPECT_THROW(ToPack(out.ToByteArray()), io::DecodeError);
}

}  // namespace
}  // namespace vondle::pack
