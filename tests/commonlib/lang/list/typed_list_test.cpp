/*
 * Exercises the typed lists behind AnyList: their wire form, growth, conversions, faults, sorting
 * and copying. A list is filled through adders that convert to its element type, written as a
 * 3-byte count followed by the elements, and rebuilt by creating a list from the type code and
 * calling Read. The code is not part of what Write puts out, so the caller has to send it first.
 * Sorting and filtering work with element indexes, so the result of one list can be applied to
 * another.
 */
#include "commonlib/lang/list/typed_list.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/basic_values.h"

namespace vondle::list {
namespace {

io::Bytes WireOf(const AnyList& l) {
  io::DataOutputX out;
  l.Write(out);
  return out.ToByteArray();
}

// Returns the message of whatever standard exception the call throws, so tests can compare the
// exact text.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that fails to throw yields this text, which matches no expected message and so fails
  // the comparison.
  return "no fault";
}

TEST(TypedListTest, WireForms) {
  EXPECT_EQ(WireOf(*NewIntListDefault()), (io::Bytes{0, 0, 0}));
  auto il = NewIntListDefault();
  il->AddInt(0);
  il->AddInt(-1);
  il->AddInt(300);
  // Integers have variable length: 0 is a lone zero byte, -1 is length 1 and 0xFF, and 300 is
  // length 2 and 0x012C.
  EXPECT_EQ(WireOf(*il), (io::Bytes{0, 0, 3, 0x00, 0x01, 0xFF, 0x02, 0x01, 0x2C}));

  auto fl = NewFloatListDefault();
  fl->AddFloat(1.5f);
  // Floating-point elements have a fixed width in big-endian IEEE form, so 1.5 is 0x3FC00000.
  EXPECT_EQ(WireOf(*fl), (io::Bytes{0, 0, 1, 0x3F, 0xC0, 0, 0}));
  auto dl = NewDoubleListDefault();
  dl->AddDouble(-2);
  EXPECT_EQ(WireOf(*dl), (io::Bytes{0, 0, 1, 0xC0, 0, 0, 0, 0, 0, 0, 0}));
  auto sl = NewStringListDefault();
  sl->AddString("ab");
  sl->AddString("");
  // A string carries its length in front, and an empty one still takes a byte.
  EXPECT_EQ(WireOf(*sl), (io::Bytes{0, 0, 2, 0x02, 'a', 'b', 0x00}));
}

TEST(TypedListTest, EveryTypeRoundTripsThroughItsCode) {
  std::vector<std::unique_ptr<AnyList>> lists;
  for (uint8_t code = ANYLIST_INT; code <= ANYLIST_STRING; ++code) {
    auto l = CreateAnyList(code);
    ASSERT_EQ(l->GetType(), code);
    // The three adders take different source types on purpose, so each list has to convert at
    // least one of them; an int list keeps -2.5 as -2.
    l->AddLong(5);
    l->AddDouble(-2.5);
    l->AddString("7");
    lists.push_back(std::move(l));
  }
  // An unknown code gives a string list instead of a fault.
  EXPECT_EQ(CreateAnyList(99)->GetType(), ANYLIST_STRING);
  for (const auto& l : lists) {
    io::DataOutputX out;
    out.WriteByte(l->GetType());
    l->Write(out);
    io::DataInputX in(out.ToByteArray());
    auto back = CreateAnyList(in.ReadByte());
    back->Read(in);
    // Nothing may be left over, or a value following the list in a stream would be read from the
    // wrong place.
    EXPECT_EQ(in.Remaining(), 0);
    ASSERT_EQ(back->Size(), 3);
    for (int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(back->GetString(i), l->GetString(i)) << int(l->GetType());
    }
  }
}

TEST(TypedListTest, ReadAppendsAndChecksCounts) {
  auto l = NewLongListDefault();
  l->AddLong(1);
  l->AddLong(2);
  // The count is 3, and each element is a length byte of 1 followed by its value: 3, 4 and 5.
  io::Bytes b = {0, 0, 3, 0x01, 0x03, 0x01, 0x04, 0x01, 0x05};
  io::DataInputX in(b);
  l->Read(in);
  EXPECT_EQ(l->Size(), 5);
  EXPECT_EQ(l->GetLong(4), 5);

  io::Bytes empty = {0, 0, 0};
  io::DataInputX in0(empty);
  l->Read(in0);
  EXPECT_EQ(l->Size(), 5);

  const io::Bytes bad[] = {
      {0x7F, 0xFF, 0xFF, 0x01},  // a count far beyond the input
      {0x00, 0x00, 0x02, 0x01},  // two elements announced, one byte present
      {},
  };
  for (const auto& b2 : bad) {
    auto d = NewDoubleListDefault();
    io::DataInputX bin(b2);
    EXPECT_THROW(d->Read(bin), io::DecodeError);
    // A refused count leaves the list empty, with no half-read elements.
    EXPECT_EQ(d->Size(), 0);
  }
}

TEST(TypedListTest, WriteRefusesMoreElementsThanAnInt3Counts) {
  // One element more than the 3-byte count can express.
  auto l = NewFloatList(io::INT3_MAX_VALUE + 1);
  std::vector<float> many(static_cast<size_t>(io::INT3_MAX_VALUE) + 1, 0);
  l->AddAllArray(many);
  io::DataOutputX out;
  EXPECT_THROW(l->Write(out), std::length_error);
  // The size is checked before the count goes out, so the output is still untouched after the
  // fault.
  EXPECT_EQ(out.Size(), 0);
}

TEST(TypedListTest, Growth) {
  auto l = NewLongList(3);
  for (int i = 0; i < 3; ++i) l->AddLong(i);
  EXPECT_EQ(l->Capacity(), 3);
  // A full table of 3 grows by half, 3 + 1 = 4.
  l->AddLong(3);
  EXPECT_EQ(l->Capacity(), 4);

  auto d = NewIntListDefault();
  std::vector<int64_t> caps;
  for (int i = 0; i < 11; ++i) {
    d->AddInt(i);
    caps.push_back(d->Capacity());
  }
  // Growth adds half the capacity, rounded down, but at least the one slot needed: 1 + 0 is too
  // small and becomes 2, then 4 goes to 6, 6 to 9 and 9 to 13.
  EXPECT_EQ(caps, (std::vector<int64_t>{1, 2, 3, 4, 6, 6, 9, 9, 9, 13, 13}));
  // The text covers reserved slots too, although no element has been added.
  EXPECT_EQ(NewIntList(3)->ToString(), "[0 0 0]");
}

TEST(TypedListTest, Conversions) {
  auto il = NewIntListDefault();
  // Conversion to integer cuts toward zero, turns NaN into 0 and clamps values out of range to the
  // nearest limit, where a bare cast would be undefined.
  il->AddDouble(-2.7);
  il->AddFloat(std::numeric_limits<float>::quiet_NaN());
  il->AddDouble(1e300);
  il->AddDouble(-1e300);
  EXPECT_EQ(il->GetInt(0), -2);
  EXPECT_EQ(il->GetInt(1), 0);
  EXPECT_EQ(il->GetInt(2), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(il->GetInt(3), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(il->GetString(0), "-2");
  EXPECT_EQ(il->GetDouble(0), -2.0);
  EXPECT_EQ(il->GetValue(0)->GetValueType(), value::VALUE_DECIMAL);

  auto dl = NewDoubleListDefault();
  dl->AddDouble(2);
  dl->AddDouble(-0.25);
  dl->AddDouble(std::nan(""));
  dl->AddDouble(-INFINITY);
  dl->AddString("1e3");
  // GetString uses six fixed decimals, unlike the shortest form that ToString gives.
  EXPECT_EQ(dl->GetString(0), "2.000000");
  EXPECT_EQ(dl->GetString(1), "-0.250000");
  EXPECT_EQ(dl->GetString(2), "NaN");
  EXPECT_EQ(dl->GetString(3), "-Inf");
  EXPECT_EQ(dl->GetInt(2), 0);
  EXPECT_EQ(dl->GetInt(3), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(dl->GetLong(4), 1000);
  EXPECT_EQ(dl->GetValue(1)->GetValueType(), value::VALUE_DOUBLE);

  auto fl = NewFloatListDefault();
  fl->AddFloat(0.1f);
  // Too large for a float, so the value becomes infinity; the same excess given as text is a parse
  // fault instead.
  fl->AddDouble(1e300);
  EXPECT_EQ(fl->GetString(0), "0.100000");
  EXPECT_EQ(fl->GetDouble(0), static_cast<double>(0.1f));
  EXPECT_TRUE(std::isinf(fl->GetFloat(1)));
  EXPECT_EQ(fl->GetValue(0)->GetValueType(), value::VALUE_FLOAT);

  auto sl = NewStringListDefault();
  sl->AddInt(-5);
  sl->AddFloat(0.1f);
  sl->AddDouble(1.5);
  sl->AddString("+12");
  EXPECT_EQ(sl->GetString(0), "-5");
  EXPECT_EQ(sl->GetString(1), "0.100000");
  EXPECT_EQ(sl->GetString(2), "1.500000");
  EXPECT_EQ(sl->GetInt(3), 12);
  EXPECT_EQ(sl->GetDouble(2), 1.5);
  EXPECT_EQ(sl->GetFloat(1), 0.1f);
  EXPECT_EQ(sl->GetValue(0)->GetValueType(), value::VALUE_TEXT);
  EXPECT_FALSE(sl->GetObject(0).has_value());
  // Index 100 gives no value either, so GetObject on a string list does not fault on a bad index.
  EXPECT_FALSE(sl->GetObject(100).has_value());
}

TEST(TypedListTest, Faults) {
  auto il = NewIntListDefault();
  il->AddInt(1);
  il->AddInt(2);
  // The messages of the getter and the setter differ in spacing and in the final newline, and both
  // are compared exactly.
  EXPECT_EQ(FaultText([&] { il->GetInt(2); }), "Index out of bounds  Index:  2 , Size:  2\n");
  EXPECT_EQ(FaultText([&] { il->SetInt(2, 0); }), "Index out of bounds Index:  2 , Size:  2");
  EXPECT_THROW(il->GetInt(-1), std::out_of_range);
  EXPECT_THROW(il->SetInt(-1, 0), std::out_of_range);
  EXPECT_THROW(il->Filtering({0, 5}), std::out_of_range);

  auto ll = NewLongListDefault();
  EXPECT_EQ(FaultText([&] { ll->AddString("12a"); }), " Parse error string(12a) to int64");
  // The text is parsed before the element is added, so a failed parse does not lengthen the list.
  EXPECT_EQ(ll->Size(), 0);
  // This is one more than the largest int64_t; text out of range faults rather than being clamped.
  EXPECT_EQ(FaultText([&] { il->AddString("9223372036854775808"); }),
            " Parse error string(9223372036854775808) to int");
  EXPECT_EQ(FaultText([&] { NewFloatListDefault()->AddString("x"); }),
            " Parse error string(x) to float32");
  EXPECT_EQ(FaultText([&] { NewFloatListDefault()->AddString("1e39"); }),
            " Parse error string(1e39) to float32");
  EXPECT_EQ(FaultText([&] { NewDoubleListDefault()->AddString(""); }),
            " Parse error string() to float64");
  auto sl = NewStringListDefault();
  sl->AddString("1.5");
  EXPECT_EQ(FaultText([&] { sl->GetInt(0); }), " Parse error string(1.5) to int");
  EXPECT_EQ(FaultText([&] { sl->GetLong(0); }), " Parse error string(1.5) to int64");
  EXPECT_EQ(FaultText([&] { il->SetString(0, " 1"); }), " Parse error string( 1) to int");
  // The failed SetString left the old element in place.
  EXPECT_EQ(il->GetInt(0), 1);
}

TEST(TypedListTest, Sorting) {
  auto ll = NewLongListDefault();
  for (int64_t v : {5, 9, 1}) ll->AddLong(v);
  // The result holds indexes, not values: descending order of 5, 9, 1 is 9 at 1, 5 at 0, then 1 at
  // 2.
  EXPECT_EQ(ll->Sorting(false), (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(ll->Sorting(true), (std::vector<int64_t>{2, 0, 1}));

  auto il = NewIntListDefault();
  for (int64_t v : {7, 3, 7}) il->AddInt(v);
  auto child = NewStringListDefault();
  for (const char* s : {"a", "b", "c"}) child->AddString(s);
  // The child only settles ties, with a direction of its own. Value 3 at index 1 comes first, then
  // the two sevens follow their child texts downward, "c" at 2 before "a" at 0.
  EXPECT_EQ(il->SortingAnyList(true, child.get(), false), (std::vector<int64_t>{1, 2, 0}));
  EXPECT_EQ(il->SortingAnyList(true, child.get(), true), (std::vector<int64_t>{1, 0, 2}));
  auto short_child = NewStringListDefault();
  // A child with fewer elements than the list has no key for some rows and is refused.
  EXPECT_THROW(il->SortingAnyList(true, short_child.get(), true), std::invalid_argument);

  // NaN sorts as the greatest value, so the order stays a strict weak order.
  auto dl = NewDoubleListDefault();
  for (double v : {2.0, std::nan(""), -1.0, std::nan(""), 0.5}) dl->AddDouble(v);
  EXPECT_EQ(dl->Sorting(true), (std::vector<int64_t>{2, 4, 0, 1, 3}));
  // The two NaNs keep their index order, 1 before 3, in this direction as well, so descending is
  // not simply the ascending result reversed.
  EXPECT_EQ(dl->Sorting(false), (std::vector<int64_t>{1, 3, 0, 4, 2}));

  auto sl = NewStringListDefault();
  for (const char* s : {"b", "\xFF", "ab", "a"}) sl->AddString(s);
  // Bytes compare as unsigned, which puts 0xFF last; as signed chars it would be -1 and come
  // first.
  EXPECT_EQ(sl->Sorting(true), (std::vector<int64_t>{3, 2, 0, 1}));

  // Numbers in a double child compare as doubles, NaN last.
  auto keys = NewIntListDefault();
  // Equal keys leave the whole order to the child.
  for (int i = 0; i < 3; ++i) keys->AddInt(0);
  auto dchild = NewDoubleListDefault();
  for (double v : {std::nan(""), 1.0, -1.0}) dchild->AddDouble(v);
  EXPECT_EQ(keys->SortingAnyList(true, dchild.get(), true), (std::vector<int64_t>{2, 1, 0}));
}

TEST(TypedListTest, FilteringAndCopies) {
  auto sl = NewStringListDefault();
  for (const char* s : {"a", "b", "c"}) sl->AddString(s);
  // Indexes may repeat and come in any order; the result follows them exactly.
  auto f = sl->Filtering({2, 2, 0});
  EXPECT_EQ(f->GetType(), ANYLIST_STRING);
  ASSERT_EQ(f->Size(), 3);
  EXPECT_EQ(f->GetString(0), "c");
  EXPECT_EQ(f->GetString(1), "c");
  EXPECT_EQ(f->GetString(2), "a");
  auto e = sl->Filtering({});
  EXPECT_EQ(e->Size(), 0);
  EXPECT_EQ(e->GetType(), ANYLIST_STRING);

  auto a = NewFloatListDefault();
  a->AddFloat(1);
  auto b = NewFloatListDefault();
  b->AddFloat(2);
  b->AddFloat(3);
  a->AddAll(*b);
  EXPECT_EQ(a->ToArray(), (std::vector<float>{1, 2, 3}));
}

// Appending a list to itself grows the table under the elements being copied.
TEST(TypedListTest, AddAllOfTheListItself) {
  auto s = NewStringListDefault();
  for (const char* t : {"a", "b", "c"}) s->AddString(t);
  s->AddAll(*s);
  EXPECT_EQ(s->ToArray(), (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  // Both slots are taken, so the append must grow the table while reading from it.
  auto l = NewLongList(2);
  l->AddLong(7);
  l->AddLong(-1);
  l->AddAll(*l);
  EXPECT_EQ(l->ToArray(), (std::vector<int64_t>{7, -1, 7, -1}));
  auto d = NewDoubleList(8);  // room enough: no growth, same result
  d->AddDouble(1.5);
  // One element becomes two here and four after the next call, still within the 8 slots.
  d->AddAllArray(std::span<const double>(d->ToArray()));
  d->AddAll(*d);
  EXPECT_EQ(d->ToArray(), (std::vector<double>{1.5, 1.5, 1.5, 1.5}));
}

TEST(TypedListTest, ToStringShowsEverySlotInShortestForm) {
  auto f = NewFloatList(4);
  f->AddFloat(0.1f);
  f->AddFloat(-2.5f);
  f->AddFloat(NAN);
  // The fourth slot is reserved but unused and prints as 0.
  EXPECT_EQ(f->ToString(), "[0.1 -2.5 NaN 0]");
  auto d = NewDoubleListDefault();
  d->AddDouble(0.1);
  d->AddDouble(-INFINITY);
  EXPECT_EQ(d->ToString(), "[0.1 -Inf]");
  auto s = NewStringList(3);
  s->AddString("x");
  // Two unused slots print as empty strings, leaving only their separating spaces.
  EXPECT_EQ(s->ToString(), "[x  ]");
}

}  // namespace
}  // namespace vondle::list
