/*
 * Checks the map, list and int-map values: their byte forms, typed access, comparison and text
 * output. A value travels as a code byte and a body, and container bodies hold a count followed by
 * further values, so ReadValue recurses and has to bound depth and counts. Encode gives the bytes
 * of a value, which the tests compare with literals or with hand-written input. Insertion order is
 * part of the byte form but not of equality. The last test feeds the decoder many keys that share
 * a hash.
 */
#include "commonlib/lang/value/map_value.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/values.h"
#include "commonlib/util/hash/hash.h"
#include "tests/support/crc_forge.h"

namespace vondle::value {
namespace {

io::Bytes Encode(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.ToByteArray();
}

TEST(MapValueTest, ByteForms) {
  auto m = NewMapValue();
  io::DataOutputX out;
  WriteMapValue(out, *m);
  EXPECT_EQ(out.ToByteArray(), (io::Bytes{0x50, 0x00}));
  EXPECT_EQ(Encode(*NewListValue()), (io::Bytes{0x46, 0x00}));

  m->PutLong("a", 1);
  // Map code 0x50, count 1 as 1, 1, the key as length and letter, then code 0x14 for a decimal and
  // its value as 1, 1.
  EXPECT_EQ(Encode(*m), (io::Bytes{0x50, 0x01, 0x01, 0x01, 0x61, 0x14, 0x01, 0x01}));
}

TEST(MapValueTest, InsertionOrderAndReplacement) {
  auto m = NewMapValue();
  m->PutLong("b", 1);
  m->PutString("a", "x");
  m->PutLong("b", 2);
  EXPECT_EQ(m->Size(), 2);
  // Putting "b" again changes its value to 2 but leaves it in first place. 0x32 is the code of a
  // text.
  EXPECT_EQ(Encode(*m),
            (io::Bytes{0x50, 0x01, 0x02, 0x01, 'b', 0x14, 0x01, 0x02, 0x01, 'a', 0x32, 0x01, 'x'}));
  EXPECT_EQ(m->KeyArray(), (std::vector<std::string>{"b", "a"}));
  auto keys = m->Keys();
  ASSERT_TRUE(keys->HasMoreElements());
  EXPECT_EQ(keys->NextString(), "b");
}

TEST(MapValueTest, ReadKeepsFirstPlaceAndLastValueOfARepeatedKey) {
  // Count 3: k = 1, j = null, which is code 0 with no body, and k = 5. The count covers entries
  // sent, so it may exceed the size of the resulting map.
  io::Bytes b = {0x50, 0x01, 0x03, 0x01, 'k', 0x14, 0x01, 0x01,
                 0x01, 'j',  0x00, 0x01, 'k', 0x14, 0x01, 0x05};
  io::DataInputX in(b);
  auto m = ReadMapValue(in);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Size(), 2);
  EXPECT_EQ(m->KeyArray(), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(m->GetLong("k"), 5);
  EXPECT_EQ(in.Remaining(), 0);
}

TEST(MapValueTest, ReadMapValueOfAnotherCodeConsumesOneByte) {
  io::Bytes b = {0x46, 0x00};
  io::DataInputX in(b);
  EXPECT_EQ(ReadMapValue(in), nullptr);
  // The code byte is taken before it is checked and is not put back, so the caller stands at the
  // body of the other value.
  EXPECT_EQ(in.Remaining(), 1);
}

TEST(MapValueTest, TypedGettersCheckTheCode) {
  auto m = NewMapValue();
  m->Put("int", NewIntValue(7));
  m->PutLong("big", (1LL << 32) + 1);
  m->Put("long", NewLongValue(9));
  m->PutDouble("d", 2.5);
  m->PutFloat("f", 1.5f);
  m->PutString("s", "text");
  m->PutBool("b", true);
  // NewList stores the list in the map and returns it, so later additions show up in the map.
  m->NewList("l")->AddLong(1);

  // GetLong answers only for the decimal that PutLong stores. An int or long value counts as a
  // mismatch and gives 0, or the given default.
  EXPECT_EQ(m->GetLong("int"), 0);
  EXPECT_EQ(m->GetLong("long"), 0);
  EXPECT_EQ(m->GetLongDefault("long", -1), -1);
  EXPECT_EQ(m->GetLong("big"), (1LL << 32) + 1);
  // GetInt accepts decimals as well as ints and keeps the low 32 bits: 2^32 + 1 becomes 1.
  EXPECT_EQ(m->GetInt("big"), 1);
  EXPECT_EQ(m->GetInt("int"), 7);
  EXPECT_EQ(m->GetIntDefault("s", 3), 3);
  // Float and double are not converted into each other, and GetString does not render other kinds
  // as text.
  EXPECT_EQ(m->GetFloat("d"), 0);
  EXPECT_EQ(m->GetFloat("f"), 1.5f);
  EXPECT_EQ(m->GetDouble("d"), 2.5);
  EXPECT_EQ(m->GetDouble("f"), 0);
  EXPECT_EQ(m->GetString("s"), "text");
  EXPECT_EQ(m->GetString("int"), "");
  EXPECT_EQ(m->GetStringDefault("missing", "def"), "def");
  EXPECT_TRUE(m->GetBool("b"));
  EXPECT_FALSE(m->GetBool("s"));
  EXPECT_TRUE(m->GetBoolDefault("missing", true));
  ASSERT_NE(m->GetList("l"), nullptr);
  EXPECT_EQ(m->GetList("l")->Size(), 1);
  EXPECT_EQ(m->GetList("s"), nullptr);

  // The empty list returned for a missing key is not stored, so adding to it would not change the
  // map.
  auto fresh = m->GetListNotNull("nothing");
  EXPECT_EQ(fresh->Size(), 0);
  EXPECT_FALSE(m->ContainsKey("nothing"));
  EXPECT_EQ(m->Get("nothing"), nullptr);

  EXPECT_THROW(m->Put("x", nullptr), std::invalid_argument);
  ValuePtr removed = m->Remove("s");
  // The removed value is handed back and remains usable; a second removal finds nothing and gives
  // null.
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->String(), "text");
  EXPECT_EQ(m->Remove("s"), nullptr);
  m->Clear();
  EXPECT_TRUE(m->IsEmpty());
}

TEST(MapValueTest, PutAllSharesTheEntries) {
  auto a = NewMapValue();
  a->PutString("k", "v");
  a->PutLong("n", 3);
  auto b = NewMapValue();
  b->PutLong("n", 1);
  b->PutAll(*a);
  EXPECT_EQ(b->KeyArray(), (std::vector<std::string>{"n", "k"}));
  // Both maps point to the same value object, so changing a nested container through one map would
  // show in the other. The existing key n keeps its place but takes the value 3.
  EXPECT_EQ(b->Get("k").get(), a->Get("k").get());
  EXPECT_TRUE(b->Equals(a.get()));
}

TEST(MapValueTest, EqualsAndCompareTo) {
  auto a = NewMapValue();
  a->PutLong("x", 1);
  a->PutLong("y", 2);
  auto b = NewMapValue();
  b->PutLong("y", 2);
  b->PutLong("x", 1);
  EXPECT_TRUE(a->Equals(b.get()));  // order does not matter
  EXPECT_EQ(a->CompareTo(b.get()), 0);
  // A result of 0 does not mean equal: null compares as 0 although Equals rejects it.
  EXPECT_EQ(a->CompareTo(nullptr), 0);
  EXPECT_FALSE(a->Equals(nullptr));

  auto c = NewMapValue();
  c->PutLong("x", 1);
  c->PutLong("z", 2);
  EXPECT_FALSE(a->Equals(c.get()));  // same size, other keys
  // The sizes match, so the missing key y decides and gives 1.
  EXPECT_EQ(a->CompareTo(c.get()), 1);

  auto d = NewMapValue();
  d->PutLong("x", 1);
  EXPECT_EQ(a->CompareTo(d.get()), 1);
  EXPECT_EQ(d->CompareTo(a.get()), -1);
  d->PutLong("y", 5);
  EXPECT_EQ(a->CompareTo(d.get()), 1);  // 2 against 5: larger first
  // Values of different kinds compare by the difference of their codes: 0x50 - 0x46 = 10.
  EXPECT_EQ(a->CompareTo(NewListValue().get()), 10);
  EXPECT_FALSE(a->Equals(NewListValue().get()));
}

TEST(MapValueTest, Renderings) {
  auto m = NewMapValue();
  m->PutString("k", "v");
  m->PutLong("n", 3);
  EXPECT_EQ(m->String(), "{k=v,n=3}");
  EXPECT_EQ(m->ToString(), "{k=v,n=3}");
  EXPECT_EQ(m->ToJsonString(), R"({"k":"v","n":3})");
  EXPECT_EQ(NewMapValue()->ToJsonString(), "{}");
  EXPECT_EQ(NewListValue()->ToJsonString(), "[]");

  auto q = NewMapValue();
  q->PutString("a", "\"\n");
  EXPECT_EQ(q->ToJsonString(), "{\"a\":\"\\\"\\n\"}");
  auto c = NewMapValue();
  // The length is given explicitly; the backslash is the fourth and last byte.
  c->PutString("c", std::string("\x01\t\r\\", 4));
  EXPECT_EQ(c->ToJsonString(), "{\"c\":\"\\u0001\\t\\r\\\\\"}");
  auto u = NewMapValue();
  // Valid sequences of two, three and four bytes pass unchanged. Each byte that is not valid UTF-8
  // becomes one U+FFFD: the key 0xFF gives one, the lone 0xC3 one, and the encoded surrogate ED A0
  // 80 three.
  u->PutString("\xff", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xED\xA0\x80");
  EXPECT_EQ(u->ToJsonString(),
            "{\"\xEF\xBF\xBD\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD\"}");

  auto nested = NewMapValue();
  auto l = nested->NewList("l");
  l->AddString("a").AddLong(-2).Add(NewBoolValue(true)).Add(NULL_VALUE);
  // String prints both float kinds with seven decimals. JSON uses the short form, so 0.1f is not
  // widened to a longer double, and 1e21 is written out without an exponent.
  l->Add(NewDoubleValue(0.1)).Add(NewFloatValue(0.1f)).Add(NewDoubleValue(1e21));
  nested->Put("m", m);
  EXPECT_EQ(nested->String(),
            "{l=[a,-2,true,null,0.1000000,0.1000000,1000000000000000000000.0000000],m={k=v,n=3}}");
  EXPECT_EQ(nested->ToJsonString(),
            R"({"l":["a",-2,true,null,0.1,0.1,1000000000000000000000],"m":{"k":"v","n":3}})");
}

TEST(MapValueTest, NestingIsBounded) {
  // kMaxValueNesting maps inside one another read; one more does not.
  auto nested = [](int depth) {
    io::Bytes b;
    for (int i = 0; i < depth; ++i) {
      // One level is a map with a single entry k, whose value is the next level. The byte 0 added
      // after the loop is a null as the innermost value.
      b.insert(b.end(), {0x50, 0x01, 0x01, 0x01, 'k'});
    }
    b.push_back(0x00);
    return b;
  };
  {
    io::Bytes b = nested(kMaxValueNesting);
    io::DataInputX in(b);
    EXPECT_NO_THROW(ReadValue(in));
  }
  {
    io::Bytes b = nested(kMaxValueNesting + 1);
    io::DataInputX in(b);
    EXPECT_THROW(ReadValue(in), io::DecodeError);
  }
  // A fault deep inside leaves the depth count balanced for the next read.
  io::Bytes ok = nested(kMaxValueNesting);
  io::DataInputX in(ok);
  EXPECT_NO_THROW(ReadValue(in));
}

TEST(MapValueTest, CountsAreCheckedBeforeReading) {
  const io::Bytes bad[] = {
      {0x50, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 'k', 0x00},  // huge map count
      {0x46, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 0x00},             // huge list count
      {0x46, 0x01, 0xFF},                                     // negative list count
      {0x50, 0x01, 0x01, 0x01, 'k'},                          // value missing
  };
  for (const auto& b : bad) {
    io::DataInputX in(b);
    // A count of 2147483647 has to fail as a DecodeError rather than lead to a huge allocation.
    EXPECT_THROW(ReadValue(in), io::DecodeError) << testing::PrintToString(b);
  }
  // A negative map count reads nothing.
  io::Bytes neg = {0x50, 0x01, 0xFF};
  io::DataInputX in(neg);
  auto m = ReadValue(in);
  // Unlike a list, which faults on a negative count, a map comes out empty.
  EXPECT_EQ(static_cast<MapValue&>(*m).Size(), 0);
}

TEST(ListValueTest, Operations) {
  auto l = NewListValue();
  l->AddString("a").AddLong(2).Add(NewBoolValue(true));
  EXPECT_EQ(l->Size(), 3);
  EXPECT_EQ(l->GetString(0), "a");
  // A wrong kind gives an empty text or false, but an index outside the list throws, also in the
  // typed getters.
  EXPECT_EQ(l->GetString(1), "");
  EXPECT_TRUE(l->GetBool(2));
  EXPECT_FALSE(l->GetBool(0));
  l->Set(1, NewTextValue("b"));
  EXPECT_EQ(l->GetString(1), "b");
  EXPECT_THROW(l->Get(3), std::out_of_range);
  EXPECT_THROW(l->Set(-1, NewTextValue("x")), std::out_of_range);
  EXPECT_THROW(l->GetString(3), std::out_of_range);
  EXPECT_THROW(l->GetBool(3), std::out_of_range);
  EXPECT_THROW(l->Add(nullptr), std::invalid_argument);
  EXPECT_EQ(l->String(), "[a,b,true]");

  // Reading a count of 0 keeps the elements; any other count replaces them.
  io::Bytes zero = {0x00};
  io::DataInputX in0(zero);
  // Read takes only the body, so the input starts with the count and has no list code.
  l->Read(in0);
  EXPECT_EQ(l->Size(), 3);
  io::Bytes one = {0x01, 0x01, 0x14, 0x01, 0x07};
  io::DataInputX in1(one);
  l->Read(in1);
  EXPECT_EQ(l->Size(), 1);
  EXPECT_EQ(l->String(), "[7]");
  l->Clear();
  EXPECT_EQ(l->Size(), 0);
}

TEST(ListValueTest, EqualsAndCompareTo) {
  auto a = NewListValue();
  a->AddLong(1).AddString("x");
  auto b = NewListValue();
  b->AddLong(1).AddString("x");
  EXPECT_TRUE(a->Equals(b.get()));
  EXPECT_EQ(a->CompareTo(b.get()), 0);
  b->Set(0, NewDecimalValue(2));
  EXPECT_FALSE(a->Equals(b.get()));
  // The first differing element decides, larger first as in maps: 1 against 2 gives 1.
  EXPECT_EQ(a->CompareTo(b.get()), 1);
  b->AddLong(3);
  // Length comes before content: with 2 against 3 elements the result is -1, although the first
  // elements alone would give 1.
  EXPECT_EQ(a->CompareTo(b.get()), -1);
  EXPECT_EQ(a->CompareTo(nullptr), 0);
}

}  // namespace
}  // namespace vondle::value

namespace vondle::value {
namespace {

TEST(IntMapValueTest, Operations) {
  auto m = NewIntMapValue();
  io::DataOutputX out;
  m->WriteValue(out);
  EXPECT_EQ(out.ToByteArray(), (io::Bytes{0x51, 0x00}));

  m->PutString(2, "x");
  m->PutLong(-1, 5);
  m->PutString(2, "y");
  m->NewList(9)->AddLong(1);
  m->Put(3, NewBoolValue(true));
  EXPECT_EQ(m->Size(), 4);
  // Key 2 was put twice and keeps its first place, with the later value.
  EXPECT_EQ(m->KeyArray(), (std::vector<int32_t>{2, -1, 9, 3}));
  EXPECT_EQ(m->GetString(2), "y");
  EXPECT_EQ(m->GetString(-1), "");
  EXPECT_TRUE(m->GetBool(3));
  EXPECT_FALSE(m->GetBool(2));
  EXPECT_EQ(m->Get(100), nullptr);
  EXPECT_THROW(m->Put(1, nullptr), std::invalid_argument);
  EXPECT_EQ(m->String(), "{2=y,-1=5,9=[1],3=true}");
  // JSON object keys must be strings, so the int keys are quoted.
  EXPECT_EQ(m->ToJsonString(), R"({"2":"y","-1":5,"9":[1],"3":true})");
  auto keys = m->Keys();
  EXPECT_EQ(keys->NextInt(), 2);

  io::DataOutputX w;
  m->WriteValue(w);
  // The first nine bytes are code 0x51, count 4 as 1, 4, the first key as a plain four-byte
  // integer, then the text code and length. Keys here are not decimals or texts.
  EXPECT_EQ(io::Bytes(w.ToByteArray().begin(), w.ToByteArray().begin() + 9),
            (io::Bytes{0x51, 0x01, 0x04, 0, 0, 0, 2, 0x32, 0x01}));
  io::DataInputX in(w.ToByteArray());
  auto back = ReadValue(in);
  EXPECT_TRUE(back->Equals(m.get()));
  EXPECT_EQ(back->CompareTo(m.get()), 0);
  m->Clear();
  EXPECT_EQ(m->Size(), 0);
  EXPECT_FALSE(back->Equals(m.get()));
  // The result is the difference in size, 4 - 0.
  EXPECT_EQ(back->CompareTo(m.get()), 4);
}

// Keys a peer picked to share one bucket under the wire hashes decode as
// any others: every key found, in the order sent. (How they spread over the
// buckets is the tables' own test; the time is in the decode benchmarks.)
TEST(MapValueTest, KeysOfOneWireHashDecodeInOrder) {
  const std::vector<std::string> keys = testsupport::CollidingTexts(10000);
  ASSERT_EQ(hash::HashStr(keys[0]), hash::HashStr(keys[9999]));
  io::DataOutputX out;
  // The input is written entry by entry instead of through a MapValue, so the expected bytes do
  // not depend on the table under test.
  out.WriteByte(VALUE_MAP).WriteDecimal(10000);
  for (size_t i = 0; i < keys.size(); ++i) {
    out.WriteText(keys[i]);
    WriteValue(out, DecimalValue(static_cast<int64_t>(i)));
  }
  io::DataInputX in(out.ToByteArray());
  auto m = std::dynamic_pointer_cast<MapValue>(ReadValue(in));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Size(), 10000);
  // A sample of the keys is looked up; the comparisons below cover all keys and their order, and
  // then the values as bytes.
  for (size_t i = 0; i < keys.size(); i += 37) {
    EXPECT_EQ(m->GetLong(keys[i]), static_cast<int64_t>(i));
  }
  EXPECT_EQ(m->KeyArray(), keys);
  EXPECT_EQ(Encode(*m), out.ToByteArray());

  // Int keys that are multiples of the table's final bucket count.
  io::DataOutputX ints;
  ints.WriteByte(INT_VALUE_MAP).WriteDecimal(10000);
  for (int32_t i = 1; i <= 10000; ++i) {
    // The largest key, 10000 * 26111 = 261110000, still fits an int32_t.
    ints.WriteInt(i * 26111);
    WriteValue(ints, DecimalValue(i));
  }
  io::DataInputX iin(ints.ToByteArray());
  auto im = std::dynamic_pointer_cast<IntMapValue>(ReadValue(iin));
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(im->Size(), 10000);
  EXPECT_EQ(Encode(*im), ints.ToByteArray());
}

}  // namespace
}  // namespace vondle::value
