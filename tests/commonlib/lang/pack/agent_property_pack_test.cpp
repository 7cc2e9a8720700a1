/*
 * Tests the agent property pack, a table of text properties with a separate table filled by
 * PutCtr. Most cases fill a pack and look at its getters or texts, while others send it through
 * ToBytesPack and ToPack to see what survives the wire. Numbers are kept as text and parsed when
 * read.
 */
#include "commonlib/lang/pack/agent_property_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::pack {
namespace {

// Two bytes of type code, then the header: one byte for a zero decimal, four for an int and eight
// for a long. A nonzero Pcode would lengthen it.
constexpr size_t kHeader = 2 + 13;

std::unique_ptr<AgentPropertyPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<AgentPropertyPack*>(p.get());
  EXPECT_NE(t, nullptr);
  // Ownership passes to the typed pointer below; without the release the pack would be deleted
  // twice.
  p.release();
  return std::unique_ptr<AgentPropertyPack>(t);
}

TEST(AgentPropertyPackTest, BytesAndNumbers) {
  AgentPropertyPack p;
  p.Put("a", "1");
  p.Put("b", "x");
  const io::Bytes b = ToBytesPack(p);
  EXPECT_EQ(io::Bytes(b.begin() + kHeader, b.end()),
            (io::Bytes{0, 0, 1, 2, 1, 'a', 1, '1', 1, 'b', 1, 'x'}));
  auto back = Back(b);
  EXPECT_EQ(back->GetInt("a"), 1);
  // Text that is not a number reads as 0, the same as an absent key.
  EXPECT_EQ(back->GetInt("b"), 0);
  EXPECT_EQ(back->GetLong("a"), 1);
  EXPECT_EQ(back->GetFloat("a"), 1.0f);
  EXPECT_EQ(back->Get("b"), "x");
  EXPECT_EQ(back->Get("none"), "");
  EXPECT_EQ(back->GetInt("none"), 0);
}

TEST(AgentPropertyPackTest, ClearLeavesCtr) {
  AgentPropertyPack p;
  p.PutCtr("c1", "v1");
  p.Put("t", "x");
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  auto back = Back(ToBytesPack(p));
  EXPECT_EQ(back->GetCtr("c1"), "v1");
  EXPECT_EQ(back->Size(), 0);
  // PutCtr entries are reached through GetCtr alone and do not show up among the ordinary keys.
  EXPECT_FALSE(back->ContainsKey("c1"));
}

TEST(AgentPropertyPackTest, MapValueConversions) {
  AgentPropertyPack p;
  value::MapValue m;
  m.PutString("k", "v");
  m.PutLong("n", 3);
  p.PutAll(&m);
  // A null map is accepted and changes nothing.
  p.PutAll(nullptr);
  EXPECT_EQ(p.Get("k"), "v");
  EXPECT_EQ(p.Get("n"), "3");

  auto mv = p.GetPropertyAsMapValue();
  EXPECT_EQ(mv->KeyArray(), (std::vector<std::string>{"k", "n"}));
  // The number went in as a long but comes out as text.
  EXPECT_EQ(mv->GetString("n"), "3");
  EXPECT_TRUE(AgentPropertyPack().GetPropertyAsMapValue()->IsEmpty());

  hmap::StringKeyLinkedMap<int> plain;
  plain.Put("i", 42);
  p.PutAllMap(plain);
  EXPECT_EQ(p.GetInt("i"), 42);
}

TEST(AgentPropertyPackTest, Texts) {
  AgentPropertyPack p;
  p.Pcode = 1;
  p.Oid = 2;
  p.Put("a", "b");
  p.Put("c", "d");
  EXPECT_EQ(p.String(), "AgentProperty pcode=1,oid=2,okind=0,onode=0 a=b c=d");
  EXPECT_EQ(p.ToPropertyString(), " a=b c=d");
  // The qualified call picks the base class text, which the formatted text starts with.
  EXPECT_EQ(p.ToFormatString(), p.AbstractPack::ToString() + "\ta=b\n\tc=d\n");
  p.Remove("a");
  auto keys = p.Keys();
  ASSERT_TRUE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextString(), "c");
  EXPECT_FALSE(keys->HasMoreElements());
}

TEST(AgentPropertyPackTest, CountBeyondBytesFaults) {
  io::DataOutputX out;
  out.WriteShort(PACK_AGENT_PROPERTY);
  out.WriteDecimal(0).WriteInt(0).WriteLong(0);
  // A count of 2^40 with no entries behind it must fault instead of driving a huge loop or
  // allocation.
  out.WriteByte(0).WriteDecimal(int64_t{1} << 40);
  EXPECT_THROW(ToPack(out.ToByteArray()), io::DecodeError);
}

}  // namespace
}  // namespace vondle::pack
