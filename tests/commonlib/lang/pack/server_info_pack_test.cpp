/*
 * Checks the server info pack, which travels without the common header. NewServerInfoPack supplies
 * the defaults, ToBytesPack and the Back helper take a pack through its bytes, and hand-built
 * input covers an attribute value that isn't a map. Fields left out of the encoding come back at
 * their defaults.
 */
#include "commonlib/lang/pack/server_info_pack.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::pack {
namespace {

std::unique_ptr<ServerInfoPack> Back(const io::Bytes& b) {
  PackPtr p = ToPack(b);
  auto* t = dynamic_cast<ServerInfoPack*>(p.get());
  EXPECT_NE(t, nullptr);
  // Ownership moves from the base pointer to the typed one; without release both would delete the
  // pack.
  p.release();
  return std::unique_ptr<ServerInfoPack>(t);
}

TEST(ServerInfoPackTest, DefaultsAndRoundTrip) {
  // Two clock readings bracket the creation, so the test needn't know the exact UpTime.
  const int64_t before = dateutil::Now();
  auto p = NewServerInfoPack();
  EXPECT_GE(p->UpTime, before);
  EXPECT_LE(p->UpTime, dateutil::Now());
  EXPECT_EQ(p->KeepTime, 10000);

  p->Version = -5;
  p->Host = "collector";
  p->Port = 6600;
  p->ServerName = "s1";
  p->Attr->PutString("zone", "a");
  p->Pcode = 9;
  p->Oid = 8;
  const io::Bytes b = ToBytesPack(*p);
  // No header: the Int3 version follows the type code.
  EXPECT_EQ(b[0], 0x65);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(io::Bytes(b.begin() + 2, b.begin() + 5), (io::Bytes{0xFF, 0xFF, 0xFB}));
  auto back = Back(b);
  EXPECT_EQ(back->Version, -5);
  EXPECT_EQ(back->Port, 6600);
  EXPECT_EQ(back->UpTime, p->UpTime);
  EXPECT_EQ(back->KeepTime, 10000);
  EXPECT_EQ(back->ServerName, "s1");
  ASSERT_NE(back->Attr, nullptr);
  EXPECT_EQ(back->Attr->GetString("zone"), "a");
  // Host, Pcode and Oid were set above but aren't written.
  EXPECT_EQ(back->Host, "");
  EXPECT_EQ(back->Pcode, 0);
  EXPECT_EQ(back->Oid, 0);
}

TEST(ServerInfoPackTest, VersionClampedToInt3) {
  ServerInfoPack p;
  // 1 << 24 has zeros in its low three bytes, so plain truncation would give 0 in place of the
  // limit.
  p.Version = 1 << 24;
  EXPECT_EQ(Back(ToBytesPack(p))->Version, io::INT3_MAX_VALUE);
  p.Version = -(1 << 24);
  EXPECT_EQ(Back(ToBytesPack(p))->Version, io::INT3_MIN_VALUE);
}

TEST(ServerInfoPackTest, AttrOtherThanMapIsAbsent) {
  io::DataOutputX out;
  out.WriteShort(PACK_SERVERINFO);
  out.WriteInt3(1).WriteDecimal(2).WriteDecimal(3).WriteDecimal(4).WriteText("n");
  // 80 marks a map; 70 is another value type, whose content byte 0x33 Read leaves alone.
  out.WriteByte(70).WriteByte(0x33);
  const io::Bytes b = out.TakeBytes();
  io::DataInputX in(b);
  PackPtr p = ReadPack(in);
  auto* s = dynamic_cast<ServerInfoPack*>(p.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Attr, nullptr);
  EXPECT_EQ(in.Remaining(), 1);  // the rest of that field stays in the input
  EXPECT_EQ(s->ServerName, "n");
  // Written again, an absent map travels as an empty one.
  const io::Bytes again = ToBytesPack(*s);
  EXPECT_EQ(io::Bytes(again.end() - 2, again.end()), (io::Bytes{80, 0}));
}

}  // namespace
}  // namespace vondle::pack
