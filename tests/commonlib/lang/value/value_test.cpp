#include "commonlib/lang/value/value.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/value/values.h"

namespace vondle::value {
namespace {

io::Bytes Encode(const Value& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.ToByteArray();
}

ValuePtr Decode(const io::Bytes& b) {
  io::DataInputX in(b);
  ValuePtr v = ReadValue(in);
  EXPECT_EQ(in.Remaining(), 0) << "trailing bytes after " << int(b.at(0));
  return v;
}

std::shared_ptr<ListValue> MakeList() {
  auto l = NewListValue();
  l->AddString("x").AddLong(-3).Add(NewBoolValue(true));
  return l;
}

// A value of every code, with non-default contents.
std::vector<ValuePtr> Samples() {
  auto ds = NewDoubleSummary();
  ds->Sum = 10.5;
  ds->Count = 3;
  ds->Min = 1;
  ds->Max = 7.25;
  auto ls = NewLongSummary();
  ls->Sum = -1LL << 40;
  ls->Count = 2;
  ls->Min = -5;
  ls->Max = 9;
  auto fs = NewFloatSummary();
  fs->AddFloat(0.5f).AddFloat(1.0f);
  auto mv = NewMetricValue();
  mv->Add(1.5).Add(4.0);
  auto m = NewMapValue();
  m->PutString("k", "v");
  m->Put("list", MakeList());
  return {
      NULL_VALUE,
      NewBoolValue(true),
      NewDecimalValue(-549755813889LL),
      NewIntValue(std::numeric_limits<int32_t>::min()),
      NewLongValue(std::numeric_limits<int64_t>::max()),
      NewFloatValue(3.25f),
      NewDoubleValue(-0.1),
      ds,
      ls,
      fs,
      NewTextValue(std::string(300, 'a')),
      NewTextHashValue(-873187034),
      NewBlobValue({0, 1, 254, 255}),
      NewIP4Value({10, 0, 0, 1}),
      MakeList(),
      NewIntArray({1, -2, 3}),
      NewFloatArray({0.5f, -1}),
      NewTextArray({"a", "", "c"}),
      NewLongArray({1LL << 50, -1}),
      NewDoubleArray({1.5, -2.25}),
      NewBooleanArray({true, false, true}),
      m,
      mv,
  };
}

TEST(ValueTest, EveryCodeRoundTrips) {
  std::set<int> codes;
  for (const ValuePtr& v : Samples()) {
    SCOPED_TRACE(int(v->GetValueType()));
    codes.insert(v->GetValueType());
    const io::Bytes b = Encode(*v);
    ASSERT_EQ(b.at(0), v->GetValueType());
    ValuePtr back = Decode(b);
    EXPECT_EQ(back->GetValueType(), v->GetValueType());
    EXPECT_TRUE(back->Equals(v.get())) << v->String() << " vs " << back->String();
    EXPECT_EQ(back->CompareTo(v.get()), 0);
    EXPECT_EQ(Encode(*back), b);
    EXPECT_EQ(Encode(*CopyValue(*v)), b);
  }
  EXPECT_EQ(codes.size(), 23u);
}

TEST(ValueTest, CreateValueGivesEmptyValuesThatRoundTrip) {
  for (const ValuePtr& s : Samples()) {
    ValuePtr v = CreateValue(s->GetValueType());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetValueType(), s->GetValueType());
    EXPECT_TRUE(Decode(Encode(*v))->Equals(v.get()));
  }
  EXPECT_EQ(CreateValue(0).get(), NULL_VALUE.get());
  EXPECT_EQ(Encode(*CreateValue(VALUE_IP4ADDR)), (io::Bytes{61, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(*CreateValue(VALUE_BLOB)), (io::Bytes{60, 0}));
}

TEST(ValueTest, ByteForms) {
  auto fs = NewFloatSummary();
  fs->Count = 3;
  fs->Sum = 1.5f;
  fs->Min = 0.5f;
  fs->Max = 1.0f;
  auto ds = NewDoubleSummary();
  ds->Sum = 1;
  ds->Count = 2;
  auto mv = NewMetricValue();
  auto mv1 = NewMetricValue();
  mv1->Add(2);
  struct Case {
    ValuePtr v;
    io::Bytes want;
  } cases[] = {
      {NewDecimalValue(0), {0x14, 0x00}},
      {NewDecimalValue(300), {0x14, 0x02, 0x01, 0x2C}},
      {NewTextValue(""), {0x32, 0x00}},
      {NULL_VALUE, {0x00}},
      {NewBoolValue(true), {0x0A, 0x01}},
      {NewIntValue(-2), {0x15, 0xFF, 0xFF, 0xFF, 0xFE}},
      {NewTextHashValue(1), {0x33, 0, 0, 0, 1}},
      {NewIP4Value({192, 168, 0, 1}), {0x3D, 192, 168, 0, 1}},
      {NewIntArray({1}), {0x47, 0x00, 0x01, 0, 0, 0, 1}},
      {NewDoubleArray({}), {0x4B, 0x00}},
      {NewBooleanArray({true, false}), {0x4C, 0x01, 0x02, 0x01, 0x00}},
      {fs, {0x2F, 0, 0, 0, 3, 0x3F, 0xC0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0}},
      {ds, {0x2D, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0,
            0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {mv, {0x52, 0x00}},
      {mv1, {0x52, 0x01, 0x01, 0x01, 0x40, 0, 0, 0, 0,    0, 0, 0,
             0x40, 0,    0,    0,    0x40, 0, 0, 0, 0x40, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(*c.v), c.want) << c.v->String();
  }
}

TEST(ValueTest, ReadingQuirks) {
  // A bool body byte other than 1 reads as false.
  auto b = Decode({0x0A, 0x02});
  EXPECT_FALSE(static_cast<BoolValue&>(*b).Val);
  // A metric with a mode byte other than 1 reads nothing more.
  io::Bytes metric = {0x52, 0x07};
  auto m = Decode(metric);
  EXPECT_EQ(static_cast<MetricValue&>(*m).Count, 0);
  EXPECT_EQ(static_cast<MetricValue&>(*m).Sum, 0);
  // A fixed-width body completes a partial read with zero bytes.
  io::Bytes part = {0x15, 0x12, 0x34};
  io::DataInputX in(part);
  auto iv = ReadValue(in);
  EXPECT_EQ(static_cast<IntValue&>(*iv).Val, 0x12340000);
}

TEST(ValueTest, DecodeFaults) {
  auto fault_text = [](const io::Bytes& b) -> std::string {
    io::DataInputX in(b);
    try {
      ReadValue(in);
    } catch (const io::DecodeError& e) {
      return e.what();
    }
    return "no fault";
  };
  EXPECT_EQ(fault_text({99}), "unknown value : c");
  EXPECT_EQ(fault_text({83}), "unknown value : S");
  EXPECT_EQ(fault_text({200}), "unknown value : \xC3\x88");
  const io::Bytes bad[] = {
      {},                                    // nothing to read
      {0x14},                                // Decimal with its tag missing
      {0x32, 0x05, 'a'},                     // text longer than the input
      {0x3D, 1, 2, 3},                       // ip4 body of 3 bytes
      {0x47, 0xFF, 0xFF},                    // negative short count
      {0x47, 0x00, 0x05, 0, 0, 0, 1},        // count beyond the input
      {0x4B, 0x01, 0xFF},                    // negative Decimal count
      {0x4B, 0x04, 0x7F, 0xFF, 0xFF, 0xFF},  // huge count, nothing behind it
      {0x4C, 0x02, 0x01, 0x00, 0x01},        // 256 bools claimed, one present
  };
  for (const auto& b : bad) {
    io::DataInputX in(b);
    EXPECT_THROW(ReadValue(in), io::DecodeError) << testing::PrintToString(b);
  }
}

TEST(ValueTest, CompareAcrossAndWithinTypes) {
  auto i1 = NewIntValue(1), i2 = NewIntValue(2);
  EXPECT_EQ(i1->CompareTo(i2.get()), 1);  // larger values first
  EXPECT_EQ(i2->CompareTo(i1.get()), -1);
  EXPECT_EQ(i1->CompareTo(nullptr), 1);
  EXPECT_EQ(NewIntArray({1})->CompareTo(NewIntArray({2}).get()), -1);
  EXPECT_EQ(NewIntArray({1, 2})->CompareTo(NewIntArray({1, 2, 3, 4}).get()), -2);
  EXPECT_EQ(NewTextValue("x")->CompareTo(NewDecimalValue(1).get()), 30);
  EXPECT_EQ(NewDecimalValue(1)->CompareTo(NewTextValue("x").get()), 226);
  EXPECT_EQ(NewTextValue("a")->CompareTo(NewTextValue("b").get()), 1);
  EXPECT_EQ(NewTextValue("b")->CompareTo(NewTextValue("a").get()), -1);
  EXPECT_EQ(NewTextValue("\xFF")->CompareTo(NewTextValue("a").get()), -1);  // unsigned bytes
  EXPECT_EQ(NewBoolValue(true)->CompareTo(NewBoolValue(false).get()), 1);
  EXPECT_EQ(NewBoolValue(false)->CompareTo(NewBoolValue(true).get()), -1);
  EXPECT_EQ(NewDoubleArray({1, 2})->CompareTo(NewDoubleArray({1}).get()), 1);
  EXPECT_EQ(NewDoubleArray({1, 2})->CompareTo(NewDoubleArray({1, 3}).get()), -1);
  EXPECT_EQ(NewBooleanArray({true})->CompareTo(NewBooleanArray({false}).get()), 0);
  EXPECT_EQ(NewBooleanArray({})->CompareTo(NewBooleanArray({false, true}).get()), -2);
  EXPECT_EQ(NewBlobValue({1, 2})->CompareTo(NewBlobValue({1, 3}).get()), -1);
  EXPECT_EQ(NewTextArray({"a", "b"})->CompareTo(NewTextArray({"a"}).get()), 1);
  EXPECT_EQ(NULL_VALUE->CompareTo(CreateValue(0).get()), 0);
}

}  // namespace
}  // namespace vondle::value
