/*
 * Pins down how tag packs hash their tags, convert values on Put, read numbers back and travel
 * over the wire. Tags and measured values live in separate maps; ToBytesPack writes the header,
 * the category, the tag hash and then both maps, and ToPack rebuilds a pack from the type code.
 * For a TagCountPack the hash is settled during writing, so the tests write the pack after a tag
 * change and before they ask for GetTagHash. TagLogPack runs alongside where its conversions
 * differ.
 */
#include "commonlib/lang/pack/tag_count_pack.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/summary_value.h"
#include "commonlib/util/hash/hash.h"
#include "tests/commonlib/lang/pack/prefix_sweep.h"

namespace vondle::pack {
namespace {

// The short header is a Decimal 0 of one byte, a four-byte Int and an eight-byte Long: 1 + 4 + 8 =
// 13. Body below cuts at this fixed offset, so it suits packs whose Pcode is 0.
constexpr size_t kHeader = 2 + 13;  // type code and a short header with Pcode 0

io::Bytes Body(Pack& p) {
  io::Bytes b = ToBytesPack(p);
  return io::Bytes(b.begin() + kHeader, b.end());
}

// The result includes the map's leading type byte 80, so the expected hashes cover that byte as
// well as the entries.
io::Bytes TagBytes(const value::MapValue& tags) {
  io::DataOutputX out;
  value::WriteMapValue(out, tags);
  return out.TakeBytes();
}

// Writes the pack, reads it back and hands the object over as its concrete type. Ownership moves
// with release; without it both pointers would delete the same object. The result is null when the
// type differs, so callers assert on it before use.
template <typename P>
std::unique_ptr<P> RoundTrip(P& p) {
  PackPtr back = ToPack(ToBytesPack(p));
  auto* typed = dynamic_cast<P*>(back.get());
  EXPECT_NE(typed, nullptr);
  back.release();
  return std::unique_ptr<P>(typed);
}

TEST(TagCountPackTest, NoTagsWritesZeroHashAndEmptyMaps) {
  TagCountPack p;
  p.Category = "c";
  // After a leading 0 come the category as length and text, the hash as a one-byte Decimal 0, and
  // two empty maps, each a type byte 80 and a count of 0.
  EXPECT_EQ(Body(p), (io::Bytes{0, 1, 'c', 0, 80, 0, 80, 0}));
  EXPECT_EQ(p.GetTagHash(), 0);
}

TEST(TagCountPackTest, HashIsHash64OfTheTagBytesAndFollowsOrder) {
  TagCountPack a, b, c;
  // Packs a and b receive equal tags in equal order, while c gets them reversed. The map keeps
  // insertion order on the wire, so c serializes to other bytes and gets another hash although its
  // tags are the same.
  for (TagCountPack* p : {&a, &b}) {
    p->PutTag("host", "h1");
    p->PutTag("db", "main");
  }
  c.PutTag("db", "main");
  c.PutTag("host", "h1");
  ToBytesPack(a);
  ToBytesPack(b);
  ToBytesPack(c);
  EXPECT_EQ(a.GetTagHash(), b.GetTagHash());
  EXPECT_NE(a.GetTagHash(), c.GetTagHash());
  EXPECT_EQ(a.GetTagHash(), hash::Hash64(TagBytes(*a.Tags)));

  // The body carries the hash followed by exactly the bytes it hashes.
  io::DataOutputX want;
  want.WriteByte(0).WriteText("").WriteDecimal(a.GetTagHash());
  want.WriteBytes(TagBytes(*a.Tags));
  want.WriteByte(80).WriteByte(0);
  EXPECT_EQ(Body(a), want.ToByteArray());
}

TEST(TagCountPackTest, ChangingTagsAfterAWriteRenewsTheHash) {
  TagCountPack p;
  p.PutTag("a", "1");
  ToBytesPack(p);
  const int64_t first = p.GetTagHash();
  p.PutTag("b", "2");
  // The second write is what renews the hash.
  ToBytesPack(p);
  EXPECT_NE(p.GetTagHash(), first);
  EXPECT_EQ(p.GetTagHash(), hash::Hash64(TagBytes(*p.Tags)));
  // Changes made to the map directly count as well.
  const int64_t second = p.GetTagHash();
  // This bypasses PutTag, so renewal cannot depend on that method having been called; the pack has
  // to notice the changed map when it is written.
  p.Tags->PutString("a", "changed");
  ToBytesPack(p);
  EXPECT_NE(p.GetTagHash(), second);
  // Taking all tags away sends 0 again.
  p.Tags->Clear();
  // Index 0 is the leading byte and index 1 the length of the empty category, so index 2 is the
  // hash Decimal, a single 0.
  EXPECT_EQ(Body(p)[2], 0);
  EXPECT_EQ(p.GetTagHash(), 0);
}

// A pack read from the wire: the hash it carries is forwarded while its tags
// stay as read, unless it is 0 with tags present (then it is computed); any
// change to the tags computes it anew.
TEST(TagCountPackTest, WireHashKeptOrComputed) {
  const struct Case {
    const char* name;
    int64_t wire_hash;  // not Hash64 of the tags: another writer's making
    std::vector<std::pair<std::string, std::string>> tags;
    bool kept;  // written again unchanged, with the wire hash
  } cases[] = {
      {"HashWithTags", 12345, {{"k", "v"}}, true},
      {"HashWithoutTags", 555, {}, true},
      {"ZeroHashWithTags", 0, {{"k", "v"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value::MapValue tags;
    for (const auto& [k, v] : c.tags) tags.PutString(k, v);
    io::DataOutputX out;
    out.WriteShort(TAG_COUNT);
    // Written by hand because a locally built pack would compute its own hash, and the test needs
    // one that does not match the tags.
    out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
    out.WriteByte(0).WriteText("cat").WriteDecimal(c.wire_hash);
    value::WriteMapValue(out, tags);
    value::WriteMapValue(out, value::MapValue());
    const io::Bytes wire = out.TakeBytes();

    PackPtr p = ToPack(wire);
    auto* t = dynamic_cast<TagCountPack*>(p.get());
    ASSERT_NE(t, nullptr);
    for (const auto& [k, v] : c.tags) EXPECT_EQ(t->GetTag(k), v);
    const io::Bytes again = ToBytesPack(*t);
    // In the second case 555 survives although there are no tags, where a pack built locally would
    // send 0. Comparing whole buffers also shows that nothing else changed while forwarding.
    if (c.kept) {
      EXPECT_EQ(t->GetTagHash(), c.wire_hash);
      EXPECT_EQ(again, wire);
    } else {
      EXPECT_EQ(t->GetTagHash(), hash::Hash64(TagBytes(tags)));
      EXPECT_NE(again, wire);
    }
    // Adding a tag ends the forwarding even where the wire hash was kept until now, since the old
    // hash no longer describes the tags.
    t->PutTag("new", "tag");
    ToBytesPack(*t);
    EXPECT_EQ(t->GetTagHash(), hash::Hash64(TagBytes(*t->Tags)));
  }
}

// Runs the same inputs through both pack types. For int16, uint8 and uint64 a TagCountPack stores
// a Decimal and a TagLogPack a text; booleans become the texts "true" and "false" in both.
TEST(TagCountPackTest, PutConversions) {
  TagCountPack c;
  TagLogPack l;
  // The three helpers return a marker value for a null or differently typed entry, so a wrong
  // conversion shows up as a failed comparison instead of a null dereference.
  auto code = [](const value::ValuePtr& v) { return v ? v->GetValueType() : 255; };
  auto text = [](const value::ValuePtr& v) {
    auto* t = dynamic_cast<value::TextValue*>(v.get());
    return t ? t->Val : std::string("<not text>");
  };
  auto dec = [](const value::ValuePtr& v) {
    auto* d = dynamic_cast<value::DecimalValue*>(v.get());
    return d ? d->Val : -999;
  };

  c.Put("i16", int16_t{5});
  l.Put("i16", int16_t{5});
  EXPECT_EQ(dec(c.Get("i16")), 5);
  EXPECT_EQ(text(l.Get("i16")), "5");

  c.Put("ok", true);
  l.Put("ok", true);
  EXPECT_EQ(text(c.Get("ok")), "true");
  EXPECT_EQ(text(l.Get("ok")), "true");
  c.Put("no", false);
  EXPECT_EQ(text(c.Get("no")), "false");

  c.Put("u8", uint8_t{200});
  l.Put("u8", uint8_t{200});
  EXPECT_EQ(dec(c.Get("u8")), 200);
  EXPECT_EQ(text(l.Get("u8")), "200");

  c.Put("u64", std::numeric_limits<uint64_t>::max());
  l.Put("u64", std::numeric_limits<uint64_t>::max());
  // The largest uint64 has all 64 bits set, which reads as -1 in a signed Decimal. The text form
  // in the log pack keeps the unsigned number.
  EXPECT_EQ(dec(c.Get("u64")), -1);  // keeps its bits
  EXPECT_EQ(text(l.Get("u64")), "18446744073709551615");

  c.Put("i32", int32_t{-7});
  l.Put("i64", int64_t{1} << 40);
  EXPECT_EQ(dec(c.Get("i32")), -7);
  EXPECT_EQ(dec(l.Get("i64")), int64_t{1} << 40);

  c.Put("f", 1.5f);
  c.Put("d", 2.5);
  l.Put("f", 1.5f);
  EXPECT_EQ(code(c.Get("f")), value::VALUE_FLOAT);
  EXPECT_EQ(code(c.Get("d")), value::VALUE_DOUBLE);
  EXPECT_EQ(code(l.Get("f")), value::VALUE_FLOAT);

  // A string literal converts to bool more readily than to std::string in C++ overload resolution,
  // so this line catches a Put that would store "true" instead of "x".
  c.Put("s", "x");
  c.Put("sv", std::string_view("y"));
  c.Put("str", std::string("z"));
  EXPECT_EQ(text(c.Get("s")), "x");
  EXPECT_EQ(text(c.Get("sv")), "y");
  EXPECT_EQ(text(c.Get("str")), "z");

  auto lv = std::make_shared<value::LongValue>(9);
  c.Put("v", lv);
  // A ready-made value is stored as the same object, not as a copy, so the caller and the pack
  // share it.
  EXPECT_EQ(c.Get("v").get(), lv.get());
  EXPECT_EQ(c.Get("missing"), nullptr);
}

TEST(TagCountPackTest, PutLongStoresADecimalAndReplacesInPlace) {
  TagCountPack c;
  c.PutLong("first", std::numeric_limits<int64_t>::min());
  c.Put("second", 1.5);
  // Replacing an entry may change its type, here from double to Decimal, but must not move it: the
  // key order at the end is still first, second.
  c.PutLong("second", 42);
  auto* d = dynamic_cast<value::DecimalValue*>(c.Get("first").get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Val, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(c.Get("second")->GetValueType(), value::VALUE_DECIMAL);
  EXPECT_EQ(c.GetLong("second"), 42);
  EXPECT_EQ(c.Data->KeyArray(), (std::vector<std::string>{"first", "second"}));
}

TEST(TagCountPackTest, GetLongAndGetFloat) {
  TagCountPack p;
  p.Put("d29", 2.9);
  p.Put("dm29", -2.9);
  p.Put("nan", std::nan(""));
  p.Put("inf", std::numeric_limits<double>::infinity());
  p.Put("big", 1e300);
  p.Put("text", "12");
  // IntValue and LongValue are put in ready-made, since Put on a plain integer stores a Decimal in
  // this pack and would not reach those types.
  p.Put("int", std::make_shared<value::IntValue>(4));
  p.Put("long", std::make_shared<value::LongValue>(6));
  p.Put("f", 2.5f);
  auto ds = std::make_shared<value::DoubleSummary>();
  ds->Sum = 9;
  ds->Count = 2;
  p.Put("ds", ds);
  auto ls = std::make_shared<value::LongSummary>();
  ls->Sum = 9;
  ls->Count = 2;
  p.Put("ls", ls);
  auto fs = std::make_shared<value::FloatSummary>();
  fs->Sum = 9;
  fs->Count = 2;
  p.Put("fs", fs);
  // Summaries whose average is not finite give 0, as the other floating
  // values do (not a saturated number).
  auto inf_avg = std::make_shared<value::DoubleSummary>();
  inf_avg->Sum = std::numeric_limits<double>::infinity();
  inf_avg->Count = 1;
  p.Put("ds_inf", inf_avg);
  auto nan_avg = std::make_shared<value::DoubleSummary>();
  nan_avg->Sum = std::nan("");
  nan_avg->Count = 3;
  p.Put("ds_nan", nan_avg);
  auto big_avg = std::make_shared<value::DoubleSummary>();
  big_avg->Sum = 1e300;
  big_avg->Count = 2;
  p.Put("ds_big", big_avg);

  // Conversion truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity give 0,
  // while a finite number too large for int64 is clamped to the maximum; casting it directly would
  // be undefined behaviour.
  EXPECT_EQ(p.GetLong("d29"), 2);
  EXPECT_EQ(p.GetLong("dm29"), -2);
  EXPECT_EQ(p.GetLong("nan"), 0);
  EXPECT_EQ(p.GetLong("inf"), 0);
  EXPECT_EQ(p.GetLong("big"), std::numeric_limits<int64_t>::max());
  // Text is not parsed: "12" counts as no number and gives 0.
  EXPECT_EQ(p.GetFloat("text"), 0);
  EXPECT_EQ(p.GetLong("text"), 0);
  EXPECT_EQ(p.GetLong("int"), 4);
  EXPECT_EQ(p.GetFloat("long"), 6);
  EXPECT_EQ(p.GetFloat("f"), 2.5);
  EXPECT_EQ(p.GetLong("f"), 2);
  // A summary counts as its average: 9 / 2 is 4.5 as a float and 4 as a long.
  EXPECT_EQ(p.GetFloat("ds"), 4.5);
  EXPECT_EQ(p.GetLong("ls"), 4);
  EXPECT_EQ(p.GetLong("ds_inf"), 0);
  EXPECT_EQ(p.GetLong("ds_nan"), 0);
  EXPECT_EQ(p.GetLong("ds_big"), std::numeric_limits<int64_t>::max());
  // A FloatSummary gives 0 here although its figures equal those of the DoubleSummary above.
  EXPECT_EQ(p.GetFloat("fs"), 0);
  EXPECT_EQ(p.GetLong("missing"), 0);
}

TEST(TagCountPackTest, ClearAndSizeConcernDataOnly) {
  TagCountPack p;
  p.Category = "cat";
  p.PutTag("t", "1");
  // Emptiness looks at the data map alone, so a pack that has just tags still counts as empty.
  EXPECT_TRUE(p.IsEmpty());
  p.Put("a", 1);
  p.Put("b", 2);
  EXPECT_EQ(p.Size(), 2);
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Category, "cat");
  EXPECT_EQ(p.GetTag("t"), "1");
}

TEST(TagCountPackTest, GetTagOnlyForTexts) {
  TagLogPack p;
  p.PutTagLong("n", 5);
  p.PutTag("s", "x");
  // A number among the tags reads as an empty string, just like a missing tag, so the caller
  // cannot tell the two apart through GetTag.
  EXPECT_EQ(p.GetTag("n"), "");
  EXPECT_EQ(p.GetTag("s"), "x");
  EXPECT_EQ(p.GetTag("none"), "");
}

TEST(TagCountPackTest, RoundTripBothPacks) {
  TagCountPack c;
  // A nonzero Pcode checks that the header also survives, not merely the body.
  c.Pcode = 9;
  c.Category = "db_pool_detail";
  c.PutTag("pool", "p1");
  c.Put("active", 3);
  c.Put("ratio", 0.5);
  ToBytesPack(c);
  auto c2 = RoundTrip(c);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->Category, c.Category);
  EXPECT_EQ(c2->GetTagHash(), c.GetTagHash());
  EXPECT_TRUE(c2->Tags->Equals(c.Tags.get()));
  EXPECT_TRUE(c2->Data->Equals(c.Data.get()));
  EXPECT_EQ(c2->Pcode, 9);

  TagLogPack l;
  l.Category = "log";
  l.PutTag("a", "b");
  l.PutTagLong("n", 7);
  l.Put("msg", "hello");
  ToBytesPack(l);
  auto l2 = RoundTrip(l);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->Category, "log");
  EXPECT_TRUE(l2->Tags->Equals(l.Tags.get()));
  EXPECT_TRUE(l2->Fields->Equals(l.Fields.get()));
  EXPECT_EQ(ToBytesPack(*l2), ToBytesPack(l));
}

TEST(TagCountPackTest, MapsMustBeMapValues) {
  for (int which = 0; which < 2; ++which) {
    io::DataOutputX out;
    out.WriteShort(TAG_COUNT);
    out.WriteDecimal(0).WriteInt(0).WriteLong(0);  // a zero header
    out.WriteByte(0).WriteText("").WriteDecimal(0);
    if (which == 0) {
      out.WriteByte(70).WriteByte(0);  // a list where the tags belong
    } else {
      // The second pass needs valid empty tags first, so that reading gets as far as the data map.
      value::WriteMapValue(out, value::MapValue());
      out.WriteByte(81).WriteByte(0);  // an int-keyed map where the data belong
    }
    EXPECT_THROW(ToPack(out.ToByteArray()), io::DecodeError) << which;
  }
}

// The data map ends in a Decimal of three value bytes: only the two cuts
// inside them complete (with zeros); every other proper prefix raises.
TEST(TagCountPackTest, OnlyCutsInsideTheLastDecimalReadAndTheWholeReadsBack) {
  TagCountPack p;
  p.Category = "cat";
  p.PutTag("k", "v");
  p.Put("n", 70000);  // 0x011170: Decimal of three bytes
  const io::Bytes b = ToBytesPack(p);
  // Confirms that the last four bytes are the length 3 and its three value bytes; the cuts below
  // rely on this layout.
  ASSERT_EQ(b[b.size() - 4], 3);
  EXPECT_EQ(PrefixesThatRead(b, [](io::ByteSpan s) { ToPack(s); }), CutsInsideLast(b.size(), 3));
  PackPtr back = ToPack(b);
  EXPECT_EQ(static_cast<TagCountPack&>(*back).GetLong("n"), 70000);
  EXPECT_EQ(ToBytesPack(*back), b);
  // A cut one byte short reads the value with its last byte zeroed.
  PackPtr cut = ToPack(io::ByteSpan(b.data(), b.size() - 1));
  // The bytes 01 11 70 lose their last one, so 70000 reads as 0x011100, which is 69888: a
  // shortened input can yield a wrong number without an error.
  EXPECT_EQ(static_cast<TagCountPack&>(*cut).GetLong("n"), 0x011100);
}

}  // namespace
}  // namespace vondle::pack
