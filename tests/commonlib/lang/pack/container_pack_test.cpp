/*
 * Tests packs that hold a counted number of things: parameters, text records, and the zip and
 * composite containers that carry other packs. Packs go out through ToBytesPack and come back
 * through ToPack, which picks the class from the leading type code. Many cases build bodies by
 * hand with counts that are negative, too large or cut short, and expect a DecodeError. A zip
 * container keeps its packs as bytes that may be compressed and decodes them in GetRecords, while
 * a composite reads its packs directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/composite_pack.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/server_info_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "commonlib/util/compressutil/compressutil.h"

namespace vondle::pack {
namespace {

// Cuts off the type code and the header. The 13 bytes hold only for a pack whose header fields are
// zero, since a nonzero Pcode takes more than one byte.
io::Bytes Body(Pack& p) {
  io::Bytes b = ToBytesPack(p);
  return io::Bytes(b.begin() + 2 + 13, b.end());
}

// A pack made of a zero short header and the given body.
io::Bytes WithBody(int16_t code, const io::Bytes& body) {
  io::DataOutputX out;
  // The zero decimal takes one byte, the int four and the long eight, which makes the 13 bytes
  // that Body cuts off.
  out.WriteShort(code).WriteDecimal(0).WriteInt(0).WriteLong(0).WriteBytes(body);
  return out.TakeBytes();
}

TEST(CreatePackTest, RegisteredTypes) {
  struct Case {
    int16_t code;
    // Checks the actual class, which the type code alone would not prove; lambdas without captures
    // convert to this plain function pointer.
    bool (*is)(Pack*);
  } cases[] = {
      {PACK_PARAMETER, [](Pack* p) { return dynamic_cast<ParamPack*>(p) != nullptr; }},
      {PACK_PROFILE, [](Pack* p) { return dynamic_cast<ProfilePack*>(p) != nullptr; }},
      {PACK_TEXT, [](Pack* p) { return dynamic_cast<TextPack*>(p) != nullptr; }},
      {PACK_COMPOSITE, [](Pack* p) { return dynamic_cast<CompositePack*>(p) != nullptr; }},
      {PACK_ZIP, [](Pack* p) { return dynamic_cast<ZipPack*>(p) != nullptr; }},
  };
  for (const auto& c : cases) {
    PackPtr p = CreatePack(c.code);
    ASSERT_NE(p, nullptr) << c.code;
    EXPECT_TRUE(c.is(p.get())) << c.code;
    EXPECT_EQ(p->GetPackType(), c.code);
  }
  for (int16_t code : {PACK_ACTIVESTACK_1, PACK_ERROR_SNAP_1}) {
    PackPtr p = CreatePack(code);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPackType(), code);
  }
}

TEST(ParamPackTest, EmptyBodyAndRoundTrip) {
  ParamPack p;
  // Four bytes for Id and one each for Request, Response and the entry count, as a zero decimal is
  // a single byte.
  EXPECT_EQ(Body(p), (io::Bytes{0, 0, 0, 0, 0, 0, 0}));
  // The type code goes out high byte first.
  EXPECT_EQ(ToBytesPack(p)[0], 0x01);
  EXPECT_EQ(ToBytesPack(p)[1], 0x00);

  p.Id = 0x01020304;
  p.Request = 77;
  p.PutString("cmd", "env");
  p.PutLong("n", -5);
  auto inner = value::NewMapValue();
  inner->PutString("k", "v");
  p.Put("map", inner);
  PackPtr q = ToPack(ToBytesPack(p));
  auto& r = dynamic_cast<ParamPack&>(*q);
  EXPECT_EQ(r.Id, 0x01020304);
  EXPECT_EQ(r.Request, 77);
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"cmd", "n", "map"}));
  EXPECT_EQ(r.GetString("cmd"), "env");
  EXPECT_EQ(r.GetLong("n"), -5);
  ASSERT_NE(r.GetMap("map"), nullptr);
  EXPECT_EQ(r.GetMap("map")->GetString("k"), "v");
  EXPECT_EQ(r.GetMap("absent"), nullptr);
  // A missing key gives null, but a value of another type is a fault.
  EXPECT_THROW(r.GetMap("cmd"), std::invalid_argument);
  // Comparing bytes also checks that the entries kept their order.
  EXPECT_EQ(ToBytesPack(r), ToBytesPack(p));
}

TEST(ParamPackTest, TypedGettersAndNull) {
  ParamPack p;
  p.PutLong("dec", 9);
  p.Put("int", value::NewIntValue(9));
  p.PutString("txt", "x");
  EXPECT_EQ(p.GetLong("dec"), 9);
  // GetLong reads only decimal values: an int value of 9 is not converted and gives 0, just as
  // text does.
  EXPECT_EQ(p.GetLong("int"), 0);
  EXPECT_EQ(p.GetLong("txt"), 0);
  EXPECT_EQ(p.GetString("dec"), "");
  EXPECT_EQ(p.GetString("none"), "");
  // A missing key yields a null value object, so the result can be used without a pointer check.
  ASSERT_NE(p.Get("none"), nullptr);
  EXPECT_EQ(p.Get("none")->GetValueType(), value::VALUE_NULL);
  p.Remove("dec");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"int", "txt"}));
  auto m = value::NewMapValue();
  m->PutLong("txt", 1);
  m->PutLong("z", 2);
  // Entries are merged in: "txt" is overwritten where it stands, "z" goes to the end, and the null
  // map changes nothing.
  p.SetMapValue(m.get()).SetMapValue(nullptr);
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"int", "txt", "z"}));
  EXPECT_EQ(p.GetLong("txt"), 1);
  p.Clear();
  EXPECT_TRUE(p.Keys().empty());
}

TEST(ParamPackTest, ToResponseAndText) {
  ParamPack p;
  p.Request = 77;
  p.ToResponse();
  EXPECT_EQ(p.Request, 0);
  EXPECT_EQ(p.Response, 77);
  // With Request already 0, a second call must not overwrite the stored Response with 0.
  p.ToResponse();
  EXPECT_EQ(p.Request, 0);
  EXPECT_EQ(p.Response, 77);
  p.Id = 3;
  p.PutString("a", "1");
  p.PutLong("b", 2);
  EXPECT_EQ(p.ToString(),
            "ParamPack\nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 0\n"
            "\nId=3\nRequest=0\nResponse=77\n{a=1, b=2}");
}

TEST(ParamPackTest, LaterDuplicateWinsInFirstPlace) {
  io::DataOutputX body;
  // Id, Request, Response and an entry count of 3; each entry is then a key, a value code and the
  // value.
  body.WriteInt(0).WriteDecimal(0).WriteDecimal(0).WriteDecimal(3);
  body.WriteText("a").WriteByte(20).WriteDecimal(1);
  body.WriteText("b").WriteByte(20).WriteDecimal(2);
  body.WriteText("a").WriteByte(20).WriteDecimal(3);
  PackPtr q = ToPack(WithBody(PACK_PARAMETER, body.ToByteArray()));
  auto& r = dynamic_cast<ParamPack&>(*q);
  // The second "a" replaces the value 1 by 3 but keeps the first position, so three entries give
  // two keys.
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.GetLong("a"), 3);
  EXPECT_EQ(r.GetLong("b"), 2);
}

TEST(ParamPackTest, BadBodiesFault) {
  const io::Bytes bodies[] = {
      // a count far beyond the bytes that remain
      {0, 0, 0, 0, 0, 0, 5, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 1, 'a', 20, 0},
      // an unknown value code
      {0, 0, 0, 0, 0, 0, 1, 1, 1, 'a', 99},
      // the input ends inside the entries
      {0, 0, 0, 0, 0, 0, 1, 2, 1, 'a', 20, 0},
  };
  for (const auto& b : bodies) EXPECT_THROW(ToPack(WithBody(PACK_PARAMETER, b)), io::DecodeError);
  // Zero and negative counts read no entries.
  for (uint8_t c : {0, 0xFF}) {
    // Stands for Id, Request and Response; the count is appended below, either as a lone 0 or as
    // length 1 and 0xFF, which is -1.
    io::Bytes b{0, 0, 0, 0, 0, 0};
    if (c == 0)
      b.push_back(0);
    else
      b.insert(b.end(), {1, 0xFF});
    PackPtr q = ToPack(WithBody(PACK_PARAMETER, b));
    EXPECT_TRUE(dynamic_cast<ParamPack&>(*q).Keys().empty());
  }
}

TEST(TextPackTest, OneRecordBytesAndRoundTrip) {
  TextPack p;
  // A new pack already has room for 32 records.
  EXPECT_GE(p.records.capacity(), 32u);
  p.AddText({TEXT_SQL, 0, "x"});
  // A count of 1, the Div byte, four bytes of Hash, then the text length and its single character.
  EXPECT_EQ(Body(p), (io::Bytes{0x01, 0x01, 0x02, 0, 0, 0, 0, 0x01, 0x78}));
  // Covers a negative hash and a text of 300 characters, whose length does not fit in one byte.
  p.AddTexts({{TEXT_SERVICE, -1, "/a"}, {NAMESPACE, 5, std::string(300, 'y')}});
  PackPtr q = ToPack(ToBytesPack(p));
  auto& r = dynamic_cast<TextPack&>(*q);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].Div, TEXT_SERVICE);
  EXPECT_EQ(r.records[1].Hash, -1);
  EXPECT_EQ(r.records[1].Text, "/a");
  EXPECT_EQ(r.records[2].Div, 66);
  EXPECT_EQ(r.records[2].Text.size(), 300u);
  // Reading again replaces the records.
  TextPack one;
  one.AddText({1, 1, "z"});
  const io::Bytes one_bytes = ToBytesPack(one);
  io::DataInputX in(one_bytes);
  // Read starts at the header, so the type code has to be taken off first.
  in.ReadShort();
  r.Read(in);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].Text, "z");

  TextPack empty;
  empty.AddTexts({{1, 2, "t"}});
  EXPECT_EQ(empty.records.size(), 1u);
}

TEST(TextPackTest, CountsCheckedBeforeReserving) {
  // A record takes at least 6 bytes: one for Div, four for Hash and one for a text length.
  // Checking the count against the bytes left keeps an absurd count from reserving memory.
  const io::Bytes bodies[] = {
      {0x01, 0xFF},                             // negative
      {0x08, 0x7F, 0, 0, 0, 0, 0, 0, 0, 1, 0},  // 2^62 records in two bytes
      {0x04, 0x7F, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0},
      {0x01, 0x02, 1, 0, 0, 0, 0, 0},  // room for one record, not two
  };
  for (const auto& b : bodies) EXPECT_THROW(ToPack(WithBody(PACK_TEXT, b)), io::DecodeError);
}

// Each pack sets a different header field and its own Time, so a test can tell which fields a
// container replaces. The long TxName gives the compression something to shrink.
std::vector<PackPtr> MixedPacks() {
  std::vector<PackPtr> v;
  auto t = NewTextPack();
  t->Time = 11;
  t->Pcode = 1;
  t->AddText({TEXT_SQL, 42, "select 1"});
  v.push_back(std::move(t));
  auto p = NewParamPack();
  p->Time = 22;
  p->Oid = 3;
  p->PutLong("x", 1);
  v.push_back(std::move(p));
  auto pr = NewProfilePack();
  pr->Time = 33;
  pr->Okind = 8;
  pr->Transaction.TxName = std::string(200, 't');
  v.push_back(std::move(pr));
  return v;
}

TEST(ZipPackTest, PlainRecordsStampedWithTheContainerHeader) {
  ZipPack z;
  EXPECT_FALSE(z.GetRecords().has_value());
  z.RecordCount = 4;
  EXPECT_FALSE(z.GetRecords().has_value());  // absent records, whatever the count

  const auto packs = MixedPacks();
  z.SetRecords(packs);
  EXPECT_EQ(z.RecordCount, 3);
  EXPECT_EQ(z.Status, UN_ZIPPED);
  // Set after SetRecords has already encoded the packs, so the 5 and 9 found below can only come
  // from GetRecords.
  z.Pcode = 5;
  z.Oid = 9;
  io::Bytes b = ToBytesPack(z);
  EXPECT_EQ(b[0], 0x17);
  EXPECT_EQ(b[1], 0x0B);
  PackPtr q = ToPack(b);
  auto& r = dynamic_cast<ZipPack&>(*q);
  auto got = r.GetRecords();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  const int64_t times[] = {11, 22, 33};
  for (size_t i = 0; i < 3; ++i) {
    auto& h = dynamic_cast<AbstractPack&>(*(*got)[i]);
    // The container's identity replaces the packs' own values, such as Oid 3 of the second and
    // Okind 8 of the third, while Time stays theirs.
    EXPECT_EQ(h.Pcode, 5);
    EXPECT_EQ(h.Oid, 9);
    EXPECT_EQ(h.Okind, 0);
    EXPECT_EQ(h.Onode, 0);
    EXPECT_EQ(h.Time, times[i]);
    EXPECT_EQ((*got)[i]->GetPackType(), packs[i]->GetPackType());
  }
}

TEST(ZipPackTest, CompressedFromTheMinimumSize) {
  const auto packs = MixedPacks();
  ZipPack small;
  small.SetRecords(packs);
  const io::Bytes plain = *small.Records;
  // One byte short of the required minimum, so Zip declines and leaves both Status and Records
  // alone.
  EXPECT_FALSE(small.Zip(static_cast<int64_t>(plain.size()) + 1));
  EXPECT_EQ(small.Status, UN_ZIPPED);
  EXPECT_EQ(*small.Records, plain);

  ZipPack z;
  z.SetRecords(packs);
  // The 200-character name alone takes the records past 100 bytes.
  ASSERT_TRUE(z.Zip(100));
  EXPECT_EQ(z.Status, ZIPPED);
  EXPECT_NE(*z.Records, plain);
  EXPECT_EQ((*z.Records)[0], 0x1f);  // a gzip member
  EXPECT_TRUE(z.Zip(100));           // already compressed: unchanged
  PackPtr q = ToPack(ToBytesPack(z));
  auto& r = dynamic_cast<ZipPack&>(*q);
  // Status travels with the pack and tells GetRecords to inflate first.
  EXPECT_EQ(r.Status, ZIPPED);
  auto got = r.GetRecords();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(dynamic_cast<ProfilePack&>(*(*got)[2]).Transaction.TxName, std::string(200, 't'));
}

TEST(ZipPackTest, BadContainersFault) {
  const auto packs = MixedPacks();
  // More records claimed than held.
  ZipPack more;
  more.SetRecords(packs);
  more.RecordCount = 4;
  // Three records are held, so the fourth finds no bytes left.
  EXPECT_THROW(more.GetRecords(), io::DecodeError);
  more.RecordCount = -1;
  EXPECT_THROW(more.GetRecords(), io::DecodeError);
  more.RecordCount = int64_t{1} << 40;
  EXPECT_THROW(more.GetRecords(), io::DecodeError);
  // Marked compressed but plain.
  ZipPack liar;
  liar.SetRecords(packs);
  liar.Status = ZIPPED;
  // The plain bytes are not a gzip stream, so inflating them fails and is reported as a decode
  // fault.
  EXPECT_THROW(liar.GetRecords(), io::DecodeError);
  // A record of a code that no pack has.
  ZipPack unknown;
  unknown.Records = WithBody(0x0901, io::Bytes(10, 0));
  unknown.RecordCount = 1;
  EXPECT_THROW(unknown.GetRecords(), io::DecodeError);
}

TEST(ZipPackTest, InflationStopsAtTheLimit) {
  // A compressed container that inflates to 1 byte more than the limit.
  io::Bytes big(ZipPack::kMaxUnzipSize + 1, 0);
  auto zipped = compressutil::DoZip(io::ByteSpan(big));
  ASSERT_TRUE(zipped.Ok());
  // Zeros shrink so well that the compressed size says nothing about the inflated one; the limit
  // has to be applied while inflating.
  EXPECT_LT(zipped.bytes.size(), 64u * 1024);
  ZipPack z;
  z.Records = zipped.bytes;
  z.Status = ZIPPED;
  z.RecordCount = 1;
  EXPECT_THROW(z.GetRecords(), io::DecodeError);
  // Exactly at the limit inflates (and then fails on the zero bytes, which
  // are not packs of a known code).
  io::Bytes at(ZipPack::kMaxUnzipSize, 0);
  z.Records = compressutil::DoZip(io::ByteSpan(at)).bytes;
  try {
    z.GetRecords();
    FAIL();
  } catch (const io::DecodeError& e) {
    // Both sizes end in a DecodeError, so the message is what shows that this one got past the
    // limit and failed later, on the pack type.
    EXPECT_NE(std::string(e.what()).find("unknown pack type"), std::string::npos) << e.what();
  }
}

TEST(ContainerPacksTest, EcbFilledBytesReadBack) {
  auto packs = MixedPacks();
  ZipPack z;
  z.Pcode = 12;
  z.SetRecords(packs);
  packs.push_back(std::make_unique<ZipPack>());
  static_cast<ZipPack&>(*packs.back()).Records = z.Records;
  for (const PackPtr& p : packs) {
    const io::Bytes plain = ToBytesPack(*p);
    // Fills the bytes up to a multiple of 16, so the reader must stop at the end of the pack and
    // ignore the rest.
    const io::Bytes filled = ToBytesPackECB(*p, 16);
    ASSERT_EQ(filled.size() % 16, 0u);
    PackPtr q = ToPack(filled);
    EXPECT_EQ(q->GetPackType(), p->GetPackType());
    // Writing the pack again without filling shows that no fill bytes ended up in a field.
    EXPECT_EQ(ToBytesPack(*q), plain);
  }
}

// A ServerInfoPack has no header: with zero figures and a non-map attribute
// byte it takes 10 bytes, fewer than any pack with a header. Containers of
// such packs must not be taken for counts that the bytes cannot hold.
TEST(ContainerPacksTest, SmallestPacksFitTheirCount) {
  // Two bytes of type code, seven zero bytes and the attribute byte 0x07.
  const io::Bytes smallest = {0x65, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x07};
  ASSERT_EQ(ToPack(smallest)->GetPackType(), PACK_SERVERINFO);

  // Six such packs take 60 bytes. A check that assumed the 15 bytes of a code plus header for each
  // would ask for 90 and refuse them.
  const int n = 6;
  io::DataOutputX body;
  body.WriteShort(n);
  for (int i = 0; i < n; ++i) body.WriteBytes(smallest);
  PackPtr c = ToPack(WithBody(PACK_COMPOSITE, body.ToByteArray()));
  EXPECT_EQ(dynamic_cast<CompositePack&>(*c).pack.size(), static_cast<size_t>(n));

  // Written ones with an empty attribute map (11 bytes each) as well.
  std::vector<PackPtr> infos;
  for (int i = 0; i < n; ++i) {
    auto s = NewServerInfoPack();
    s->UpTime = 0;
    s->KeepTime = 0;
    ASSERT_EQ(ToBytesPack(*s).size(), 11u);
    infos.push_back(std::move(s));
  }
  ZipPack z;
  // Encodes the packs while infos still owns them; they are moved into the composite further down,
  // so this has to come first.
  z.SetRecords(infos);
  PackPtr zr = ToPack(ToBytesPack(z));
  const auto got = dynamic_cast<ZipPack&>(*zr).GetRecords();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), static_cast<size_t>(n));

  CompositePack cp;
  cp.pack = std::move(infos);
  PackPtr cr = ToPack(ToBytesPack(cp));
  EXPECT_EQ(dynamic_cast<CompositePack&>(*cr).pack.size(), static_cast<size_t>(n));
}

TEST(CompositePackTest, EmptyBytesAndNestedRoundTrip) {
  CompositePack c;
  // The count is a fixed two-byte short, not a decimal.
  EXPECT_EQ(Body(c), (io::Bytes{0x00, 0x00}));
  c.pack = MixedPacks();
  auto inner = NewCompositePack();
  inner->pack = MixedPacks();
  c.pack.push_back(std::move(inner));
  io::Bytes b = ToBytesPack(c);
  // A stray byte after the pack shows that reading stops exactly at its end, the nested composite
  // included.
  b.push_back(0xEE);
  io::DataInputX in(b);
  PackPtr q = ReadPack(in);
  EXPECT_EQ(in.ReadByte(), 0xEE);
  auto& r = dynamic_cast<CompositePack&>(*q);
  ASSERT_EQ(r.pack.size(), 4u);
  EXPECT_EQ(dynamic_cast<CompositePack&>(*r.pack[3]).pack.size(), 3u);
  // The stray byte is not part of the pack and has to go before the comparison.
  b.pop_back();
  EXPECT_EQ(ToBytesPack(r), b);
}

TEST(CompositePackTest, NestingIsBounded) {
  // Depth counts the innermost text pack as 1, so the loop wraps it in depth - 1 composites.
  auto nest = [](int depth) {
    PackPtr p = NewTextPack();
    for (int i = 1; i < depth; ++i) {
      auto c = NewCompositePack();
      c->pack.push_back(std::move(p));
      p = std::move(c);
    }
    return ToBytesPack(*p);
  };
  // Reading a composite reads the packs inside it in turn, so the limit bounds the recursion. The
  // limit itself is still accepted and one level more is not.
  EXPECT_NO_THROW(ToPack(nest(kMaxPackNesting)));
  EXPECT_THROW(ToPack(nest(kMaxPackNesting + 1)), io::DecodeError);
}

TEST(CompositePackTest, WriterCapsTheCountAndReaderChecksIt) {
  CompositePack c;
  // Five packs more than the writer will put out; the surplus is dropped without a fault.
  for (size_t i = 0; i < CompositePack::kMaxPacks + 5; ++i) c.pack.push_back(NewTextPack());
  // Were the null entry counted, the count would promise more packs than were written, or one real
  // pack fewer would fit.
  c.pack.insert(c.pack.begin(), nullptr);  // skipped, not counted
  PackPtr q = ToPack(ToBytesPack(c));
  EXPECT_EQ(dynamic_cast<CompositePack&>(*q).pack.size(), CompositePack::kMaxPacks);

  // After the last count of 2 come 15 bytes, while two packs of even the smallest size, 10 bytes,
  // need 20.
  const io::Bytes bodies[] = {
      {0xFF, 0xFF},  // negative
      {0x7F, 0xFF},  // 32767 packs in no bytes
      {0x00, 0x02, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0},  // room for one pack, not two
  };
  for (const auto& b : bodies) {
    EXPECT_THROW(ToPack(WithBody(PACK_COMPOSITE, b)), io::DecodeError);
  }
}

}  // namespace
}  // namespace vondle::pack
