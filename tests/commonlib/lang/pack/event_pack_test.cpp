/*
 * Checks how EventPack carries its Escalation, Status, Otype and Uuid fields as reserved text
 * attributes among the user's own. Write puts the reserved keys into Attr and sends the whole map
 * behind level, title and message; Read moves them back into the fields and leaves only the user's
 * keys. The tests compare written bytes, feed hand-built ones through EventWire, and cover the
 * 255-attribute limit and truncated input.
 */
#include "commonlib/lang/pack/event_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "tests/commonlib/lang/pack/prefix_sweep.h"

namespace vondle::pack {
namespace {

// Two bytes of pack type, then a one-byte zero Decimal, a four-byte int and an eight-byte long.
// This holds only while the leading Decimal is 0, because a larger value takes more bytes.
constexpr size_t kHeader = 2 + 13;

std::unique_ptr<EventPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<EventPack*>(p.get());
  EXPECT_NE(t, nullptr);
  // Ownership passes to the returned pointer; without the release both pointers would delete the
  // same object.
  p.release();
  return std::unique_ptr<EventPack>(t);
}

// Writes the wire form by hand, so a test can send reserved texts that the writer itself would not
// produce. The count is cast to one byte, so the list must not exceed 255 pairs.
io::Bytes EventWire(const std::vector<std::pair<std::string, std::string>>& attrs) {
  io::DataOutputX out;
  out.WriteShort(PACK_EVENT);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);
  out.WriteByte(WARNING).WriteText("t").WriteText("m");
  out.WriteByte(static_cast<uint8_t>(attrs.size()));
  for (const auto& [k, v] : attrs) out.WriteText(k).WriteText(v);
  return out.TakeBytes();
}

TEST(EventPackTest, EmptyPackWritesThreeReservedAttributes) {
  EventPack p;
  const io::Bytes b = ToBytesPack(p);
  io::DataOutputX want;
  // No _uuid_ is expected because Uuid is empty; the other three go out even at their default
  // values.
  want.WriteByte(0).WriteText("").WriteText("").WriteByte(3);
  want.WriteText("_esca_").WriteText("false");
  want.WriteText("_status_").WriteText("0");
  want.WriteText("_otype_").WriteText("0");
  EXPECT_EQ(io::Bytes(b.begin() + kHeader, b.end()), want.ToByteArray());
  // They stay in Attr after the write.
  EXPECT_EQ(p.Attr->Size(), 3);
  EXPECT_EQ(p.Attr->Get("_esca_"), "false");

  auto back = Back(b);
  EXPECT_FALSE(back->Escalation);
  EXPECT_EQ(back->Status, 0);
  EXPECT_EQ(back->Otype, 0);
  EXPECT_TRUE(back->Uuid.empty());
  EXPECT_EQ(back->Attr->Size(), 0);
}

TEST(EventPackTest, RoundTripWithAttributesInOrder) {
  EventPack p;
  p.Level = FATAL;
  p.Title = "HITMAP_VERTICAL";
  p.Message = "slow";
  p.Escalation = true;
  p.Status = 7;
  p.Otype = -1;
  p.SetUuid();
  ASSERT_EQ(p.Uuid.size(), 36u);
  const std::string uuid = p.Uuid;
  p.SetUuid();
  EXPECT_EQ(p.Uuid, uuid);  // kept
  p.Attr->Put("b", "2");
  p.Attr->Put("a", "1");
  // Write replaces "old" with the text of Status but leaves the key in third place, and the other
  // reserved keys are appended behind it.
  p.Attr->Put("_status_", "old");  // an existing key keeps its place

  auto back = Back(ToBytesPack(p));
  EXPECT_EQ(back->Level, FATAL);
  EXPECT_EQ(back->Title, "HITMAP_VERTICAL");
  EXPECT_EQ(back->Message, "slow");
  EXPECT_TRUE(back->Escalation);
  EXPECT_EQ(back->Status, 7);
  EXPECT_EQ(back->Otype, -1);
  EXPECT_EQ(back->Uuid, uuid);
  EXPECT_EQ(back->Attr->KeyArray(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(p.Attr->KeyArray(),
            (std::vector<std::string>{"b", "a", "_status_", "_uuid_", "_esca_", "_otype_"}));
}

TEST(EventPackTest, ReservedTextsParsedLeniently) {
  // Only the exact text "true" sets Escalation. A number that is malformed or too large for 32
  // bits, such as 99999999999, becomes 0 instead of raising an error.
  struct Case {
    const char* esca;
    const char* status;
    const char* otype;
    bool want_esca;
    int32_t want_status, want_otype;
  } cases[] = {
      {"true", "7", "1", true, 7, 1},
      {"TRUE", "-3", "x1", false, -3, 0},
      {"yes", "99999999999", "+4", false, 0, 4},
      {"", "", "1x", false, 0, 0},
      // One sign at most: "+-5" and "-+5" are not decimal numbers.
      {"false", "+-5", "-+5", false, 0, 0},
      {"true", "+", "++1", true, 0, 0},
  };
  for (const auto& c : cases) {
    auto back = Back(EventWire(
        {{"_esca_", c.esca}, {"_status_", c.status}, {"_otype_", c.otype}, {"keep", "me"}}));
    EXPECT_EQ(back->Escalation, c.want_esca) << c.esca;
    EXPECT_EQ(back->Status, c.want_status) << c.status;
    EXPECT_EQ(back->Otype, c.want_otype) << c.otype;
    EXPECT_EQ(back->Attr->KeyArray(), std::vector<std::string>{"keep"});
  }
}

TEST(EventPackTest, AbsentReservedKeysLeaveFieldsAlone) {
  // Without reserved keys in the input, Read keeps what the fields held before, so a reused pack
  // can carry over earlier values.
  io::Bytes b = EventWire({{"x", "y"}});
  EventPack p;
  p.Status = 5;
  p.Escalation = true;
  io::DataInputX in(b);
  in.ReadShort();
  p.Read(in);
  EXPECT_EQ(p.Status, 5);
  EXPECT_TRUE(p.Escalation);
  EXPECT_EQ(p.Attr->Get("x"), "y");
}

TEST(EventPackTest, MoreThan255AttributesKeepTheReservedOnes) {
  EventPack p;
  p.Status = 9;
  for (int i = 0; i < 300; ++i) p.Attr->Put("k" + std::to_string(i), "v");
  const io::Bytes b = ToBytesPack(p);
  // The count sits behind the level byte and one byte each for the empty title and message.
  EXPECT_EQ(b[kHeader + 3], 255);
  auto back = Back(b);
  EXPECT_EQ(back->Status, 9);
  // Three of the 255 places go to the reserved keys, which leaves 252 for the user's: k0 to k251
  // are sent and the last 48 are dropped.
  EXPECT_EQ(back->Attr->Size(), 252);
  EXPECT_EQ(back->Attr->KeyArray().back(), "k251");
}

TEST(EventPackTest, SizeEstimate) {
  EventPack p;
  p.Title = "abc";
  p.Message = "de";
  p.Attr->Put("x", "y");
  // The 3 and the 2 are the lengths of Title and Message. Size is taken before any write, while
  // Attr still holds only x.
  EXPECT_EQ(p.Size(), 3 + 2 + 20 + 1);
}

// The pack ends in a Text (the last attribute's value): no cut completes,
// every proper prefix raises, and the whole reads back to its own bytes.
TEST(EventPackTest, EveryProperPrefixRaisesAndTheWholeReadsBack) {
  EventPack p;
  p.Title = "t";
  p.Attr->Put("k", "v");
  const io::Bytes b = ToBytesPack(p);
  EXPECT_EQ(PrefixesThatRead(b, [](io::ByteSpan s) { ToPack(s); }), std::vector<size_t>{});
  PackPtr back = ToPack(b);
  EXPECT_EQ(static_cast<EventPack&>(*back).Title, "t");
  // Reading took the reserved keys out of Attr, and this write appends them behind k again in the
  // same order, which is why the bytes match.
  EXPECT_EQ(ToBytesPack(*back), b);
}

}  // namespace
}  // namespace vondle::pack
