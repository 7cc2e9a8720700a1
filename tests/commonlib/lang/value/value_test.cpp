/*
 * Checks the value types for byte form, ordering, equality, text and JSON output, summary
 * arithmetic and element access. Samples() builds one value for each type code, and the
 * round-trip, empty-value and prefix tests walk that list, while the other tests spell out their
 * own cases. Encode writes a value as its code byte plus a body, and Decode takes those bytes back
 * through ReadValue. The tests share no state that they change, so they can run in any order.
 */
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
  // Leftover input means that reader and writer disagree on the length of the body, even if the
  // value itself looks right.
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
  auto im = NewIntMapValue();
  im->PutString(-7, "neg");
  im->PutLong(1, 1LL << 33);
  // The Decimal is one below the lowest signed 40-bit number, -549755813888, so five body bytes
  // cannot hold it, and the 300-byte text has a length that does not fit one byte. The int and the
  // long sit at the ends of their ranges.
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
      im,
      mv,
  };
}

// Takes each sample through write, read and write again. Equals alone would not do, because
// summaries and metrics leave some fields out of it; comparing the two encodings covers those
// fields as well.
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
  // The set drops repeated codes, so 24 entries prove that no two samples share one. Adding a type
  // means adding a sample and raising this number.
  EXPECT_EQ(codes.size(), 24u);
}

TEST(ValueTest, CreateValueGivesEmptyValuesThatRoundTrip) {
  for (const ValuePtr& s : Samples()) {
    ValuePtr v = CreateValue(s->GetValueType());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetValueType(), s->GetValueType());
    EXPECT_TRUE(Decode(Encode(*v))->Equals(v.get()));
  }
  // Compares addresses: code 0 hands out the shared NULL_VALUE object, not a new one.
  EXPECT_EQ(CreateValue(0).get(), NULL_VALUE.get());
  EXPECT_EQ(Encode(*CreateValue(VALUE_IP4ADDR)), (io::Bytes{61, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(*CreateValue(VALUE_BLOB)), (io::Bytes{60, 0}));
}

// Pins the exact bytes, with numbers in big-endian order. A Decimal starts with a length byte: 300
// is 0x012C and gives 02 01 2C, while 0 is the length byte alone. Int arrays count their elements
// in two bytes, double and boolean arrays with a Decimal. The float summary writes Count before
// Sum, the double summary Sum before Count.
TEST(ValueTest, ByteForms) {
  auto fs = NewFloatSummary();
  fs->Count = 3;
  fs->Sum = 1.5f;
  fs->Min = 0.5f;
  fs->Max = 1.0f;
  auto ds = NewDoubleSummary();
  ds->Sum = 1;
  ds->Count = 2;
  // An empty metric is its code and a zero mode byte. After one sample of 2, mode 1 is followed by
  // Count as a Decimal (01 01), Sum as an eight-byte double, and Min, Max and Last as four-byte
  // floats.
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
  // The two bytes present are the high ones, so 12 34 is read as 12 34 00 00. An IP4 body gets no
  // such filling: three of its four bytes are a fault in the next test.
  EXPECT_EQ(static_cast<IntValue&>(*iv).Val, 0x12340000);
}

TEST(ValueTest, DecodeFaults) {
  // Returns a marker text when nothing is thrown, so a missing fault shows up as a plain mismatch.
  // An exception other than DecodeError escapes and fails the test.
  auto fault_text = [](const io::Bytes& b) -> std::string {
    io::DataInputX in(b);
    try {
      ReadValue(in);
    } catch (const io::DecodeError& e) {
      return e.what();
    }
    return "no fault";
  };
  // The message shows the code as a character, not as a number: 200 is U+00C8, which takes the two
  // UTF-8 bytes C3 88.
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
    // The exception type matters too: a huge count that ended in a failed allocation would raise
    // something else and fail here.
    EXPECT_THROW(ReadValue(in), io::DecodeError) << testing::PrintToString(b);
  }
}

// The direction depends on the type. Int and text values put the larger one first, so 1 against 2
// gives 1, while bools, blobs, and int and double arrays give -1 for the smaller one.
TEST(ValueTest, CompareAcrossAndWithinTypes) {
  auto i1 = NewIntValue(1), i2 = NewIntValue(2);
  EXPECT_EQ(i1->CompareTo(i2.get()), 1);  // larger values first
  EXPECT_EQ(i2->CompareTo(i1.get()), -1);
  EXPECT_EQ(i1->CompareTo(nullptr), 1);
  EXPECT_EQ(NewIntArray({1})->CompareTo(NewIntArray({2}).get()), -1);
  // The shared elements match, so the result is the length difference, 2 - 4, and not just a sign.
  EXPECT_EQ(NewIntArray({1, 2})->CompareTo(NewIntArray({1, 2, 3, 4}).get()), -2);
  // Different types compare by their codes, 50 for text and 20 for Decimal, and the difference is
  // kept as an unsigned byte: 50 - 20 is 30, and 20 - 50 wraps to 256 - 30 = 226.
  EXPECT_EQ(NewTextValue("x")->CompareTo(NewDecimalValue(1).get()), 30);
  EXPECT_EQ(NewDecimalValue(1)->CompareTo(NewTextValue("x").get()), 226);
  EXPECT_EQ(NewTextValue("a")->CompareTo(NewTextValue("b").get()), 1);
  EXPECT_EQ(NewTextValue("b")->CompareTo(NewTextValue("a").get()), -1);
  EXPECT_EQ(NewTextValue("\xFF")->CompareTo(NewTextValue("a").get()), -1);  // unsigned bytes
  EXPECT_EQ(NewBoolValue(true)->CompareTo(NewBoolValue(false).get()), 1);
  EXPECT_EQ(NewBoolValue(false)->CompareTo(NewBoolValue(true).get()), -1);
  EXPECT_EQ(NewDoubleArray({1, 2})->CompareTo(NewDoubleArray({1}).get()), 1);
  EXPECT_EQ(NewDoubleArray({1, 2})->CompareTo(NewDoubleArray({1, 3}).get()), -1);
  // Boolean arrays compare by length alone, so 0 here does not mean equal contents; Equals does
  // look at the elements.
  EXPECT_EQ(NewBooleanArray({true})->CompareTo(NewBooleanArray({false}).get()), 0);
  EXPECT_EQ(NewBooleanArray({})->CompareTo(NewBooleanArray({false, true}).get()), -2);
  EXPECT_EQ(NewBlobValue({1, 2})->CompareTo(NewBlobValue({1, 3}).get()), -1);
  EXPECT_EQ(NewTextArray({"a", "b"})->CompareTo(NewTextArray({"a"}).get()), 1);
  EXPECT_EQ(NULL_VALUE->CompareTo(CreateValue(0).get()), 0);
}

}  // namespace
}  // namespace vondle::value

namespace vondle::value {
namespace {

TEST(ValueTest, Equality) {
  EXPECT_TRUE(NewDoubleValue(1.5)->Equals(NewDoubleValue(1.5).get()));
  auto nan = NewDoubleValue(std::nan(""));
  // NaN differs from itself, so Equals must not take a shortcut when both pointers are the same.
  EXPECT_FALSE(nan->Equals(nan.get()));
  EXPECT_FALSE(NewIntValue(1)->Equals(NewDecimalValue(1).get()));  // codes differ
  EXPECT_FALSE(NewIntValue(1)->Equals(nullptr));
  EXPECT_TRUE(NULL_VALUE->Equals(CreateValue(0).get()));
  EXPECT_FALSE(NULL_VALUE->Equals(nullptr));
  EXPECT_TRUE(NewTextValue("a")->Equals(NewTextValue("a").get()));
  EXPECT_FALSE(NewTextValue("a")->Equals(NewTextValue("A").get()));
  EXPECT_TRUE(NewBlobValue({1, 2})->Equals(NewBlobValue({1, 2}).get()));
  EXPECT_FALSE(NewBlobValue({1, 2})->Equals(NewBlobValue({1}).get()));
  EXPECT_FALSE(NewDoubleArray({std::nan("")})->Equals(NewDoubleArray({std::nan("")}).get()));
  EXPECT_FALSE(NewFloatArray({NAN})->Equals(NewFloatArray({1}).get()));
  EXPECT_TRUE(NewBooleanArray({true})->Equals(NewBooleanArray({true}).get()));
  EXPECT_FALSE(NewBooleanArray({true})->Equals(NewBooleanArray({false}).get()));

  // Summaries compare Sum and Count only.
  auto a = NewDoubleSummary(), b = NewDoubleSummary();
  a->Sum = b->Sum = 3;
  a->Count = b->Count = 2;
  // Min now differs, 1 against 0, and must affect neither Equals nor CompareTo.
  a->Min = 1;
  EXPECT_TRUE(a->Equals(b.get()));
  EXPECT_EQ(a->CompareTo(b.get()), 0);
  b->Sum = 4;
  EXPECT_EQ(a->CompareTo(b.get()), 1);
  EXPECT_EQ(b->CompareTo(a.get()), -1);
  auto m1 = NewMetricValue(), m2 = NewMetricValue();
  m1->Add(2);
  m2->Add(2);
  m2->Last = 9;
  EXPECT_TRUE(m1->Equals(m2.get()));
}

// The digits after the point depend on the type: seven for a lone float or double, six in double
// arrays and the float summary, two in a metric.
TEST(ValueTest, TextForms) {
  struct Case {
    ValuePtr v;
    std::string want;
  } cases[] = {
      {NULL_VALUE, "null"},
      {NewDecimalValue(-12), "-12"},
      {NewIntValue(7), "7"},
      {NewLongValue(-1), "-1"},
      {NewFloatValue(1.5f), "1.5000000"},
      {NewDoubleValue(-0.1), "-0.1000000"},
      {NewDoubleValue(std::nan("")), "NaN"},
      {NewDoubleValue(-INFINITY), "-Inf"},
      {NewTextValue("plain"), "plain"},
      {NewBoolValue(false), "false"},
      {NewIP4Value({10, 1, 2, 255}), "10.1.2.255"},
      {NewBlobValue({0x0a, 0xff}), "[0aff]"},
      {NewIntArray({1, -2}), "[1,-2]"},
      {NewTextArray({"a", "b"}), "[a,b]"},
      {NewDoubleArray({1, 2.5}), "[1.000000, 2.500000]"},
      {NewBooleanArray({true, false}), "[true, false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v->String(), c.want);

  auto fs = NewFloatSummary();
  fs->AddFloat(1.5f).AddFloat(0.5f);
  EXPECT_EQ(fs->String(), "[sum=2.000000,count=2,min=0.500000,max=1.500000]");
  auto mv = NewMetricValue();
  // 1.005 has no exact binary form and is stored slightly lower, so two decimals give 1.00, and
  // the sum likewise gives 4.00.
  mv->Add(1.005).Add(3);
  EXPECT_EQ(mv->String(), "[sum=4.00,count=2,min=1.00,max=3.00,last=3.00]");
  auto ds = NewDoubleSummary();
  ds->Sum = 1.5;
  ds->Count = 3;
  ds->Min = 0.5;
  ds->Max = 1;
  EXPECT_EQ(ds->ToString(), "[sum= 1.5 ,count= 3 ,min= 0.5 ,max= 1 ]\n");
  auto ls = NewLongSummary();
  ls->Sum = -4;
  ls->Count = 1;
  EXPECT_EQ(ls->ToString(), "[sum= -4 ,count= 1 ,min= 0 ,max= 0 ]\n");
}

// JSON has no NaN or infinity, so both become null. A float prints the shortest digits at its own
// precision, and a large double is written out without an exponent.
TEST(ValueTest, JsonFormsAreValidForEveryCode) {
  struct Case {
    ValuePtr v;
    std::string want;
  } cases[] = {
      {NULL_VALUE, "null"},
      {NewBoolValue(true), "true"},
      {NewDecimalValue(-3), "-3"},
      {NewIntValue(5), "5"},
      {NewFloatValue(0.1f), "0.1"},
      {NewDoubleValue(0.1), "0.1"},
      {NewDoubleValue(1e21), "1000000000000000000000"},
      {NewDoubleValue(std::nan("")), "null"},
      {NewFloatValue(INFINITY), "null"},
      {NewTextValue("a\"b"), "\"a\\\"b\""},
      {NewTextHashValue(-9), "-9"},
      {NewBlobValue({1, 0xab}), "\"01ab\""},
      {NewIP4Value({1, 2, 3, 4}), "\"1.2.3.4\""},
      {NewFloatArray({0.5f, NAN}), "[0.5,null]"},
      {NewTextArray({"x"}), "[\"x\"]"},
      {NewLongArray({-1}), "[-1]"},
      // The arrays of codes 75 and 76 render as their text forms.
      {NewDoubleArray({-INFINITY, 2, NAN, 0.25}), "[null, 2.000000, null, 0.250000]"},
      {NewDoubleArray({}), "[]"},
      {NewBooleanArray({false, true}), "[false, true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v->ToJsonString(), c.want) << c.v->String();

  auto ds = NewDoubleSummary();
  ds->Sum = NAN;
  ds->Count = 1;
  EXPECT_EQ(ds->ToJsonString(), R"({"sum":null,"count":1,"min":0,"max":0})");
  auto mv = NewMetricValue();
  mv->Add(2);
  EXPECT_EQ(mv->ToJsonString(), R"({"sum":2,"count":1,"min":2,"max":2,"last":2})");
}

TEST(ValueTest, SummaryOperations) {
  auto other = NewDoubleSummary();
  other->Count = 2;
  other->Sum = 10;
  other->Min = 4;
  other->Max = 6;
  auto s = NewDoubleSummary();
  // An empty summary takes over the other's Min; a plain minimum against its starting 0 would give
  // 0, not 4.
  s->Add(other.get());
  EXPECT_EQ(s->Count, 2);
  EXPECT_EQ(s->Sum, 10);
  EXPECT_EQ(s->Min, 4);
  EXPECT_EQ(s->Max, 6);
  // Neither of these calls may change anything; merging the empty summary's Min would pull 4 down
  // to 0.
  s->Add(nullptr);
  s->Add(NewLongSummary().get());  // count 0: no change
  EXPECT_EQ(s->Count, 2);
  auto ls = NewLongSummary();
  ls->Count = 1;
  ls->Sum = ls->Min = ls->Max = 1;
  s->Add(ls.get());
  EXPECT_EQ(s->Count, 3);
  EXPECT_EQ(s->Sum, 11);
  EXPECT_EQ(s->Min, 1);
  EXPECT_EQ(s->Max, 6);
  EXPECT_DOUBLE_EQ(s->DoubleAvg(), 11.0 / 3);
  EXPECT_EQ(s->LongAvg(), 3);
  // Raises Count without touching Sum, which is why the merge below gives Sum 1 + 11 = 12 and
  // Count 1 + 4 = 5.
  s->AddCount();
  EXPECT_EQ(s->GetCount(), 4);

  ls->Add(s.get());
  EXPECT_EQ(ls->Sum, 12);
  EXPECT_EQ(ls->Count, 5);

  EXPECT_EQ(NewDoubleSummary()->DoubleAvg(), 0);
  EXPECT_EQ(NewFloatSummary()->LongAvg(), 0);
  auto big = NewDoubleSummary();
  big->Sum = 1e300;
  big->Count = 1;
  big->Min = std::nan("");
  // Conversion to int64 saturates, so 1e300 becomes the largest value, and NaN becomes 0.
  EXPECT_EQ(big->LongSum(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big->LongMin(), 0);
  auto fs = NewFloatSummary();
  fs->AddFloat(-2.5f);
  // The fraction is cut toward zero: -2.5 gives -2, not -3.
  EXPECT_EQ(fs->LongSum(), -2);
  EXPECT_EQ(fs->LongAvg(), -2);
}

TEST(ValueTest, MetricOperations) {
  auto m = NewMetricValue();
  m->Add(5);
  EXPECT_EQ(m->GetMin(), 5);
  m->Add(3);
  EXPECT_EQ(m->GetMin(), 3);
  EXPECT_EQ(m->GetMax(), 5);
  EXPECT_EQ(m->GetLast(), 3);
  EXPECT_EQ(m->Avg(), 4);
  m->AddLong(10);
  EXPECT_EQ(m->GetCount(), 3);
  EXPECT_EQ(m->GetSum(), 18);

  auto n = NewMetricValue();
  n->Merge(m.get());
  EXPECT_EQ(n->Count, 3);
  EXPECT_EQ(n->Min, 3);
  EXPECT_EQ(n->Last, 10);
  n->Merge(nullptr);
  auto o = NewMetricValue();
  o->Add(-1);
  // Last comes from the metric merged in, so the order of merges matters: it goes from 10 to -1,
  // while Count grows to 3 + 1.
  n->Merge(o.get());
  EXPECT_EQ(n->Count, 4);
  EXPECT_EQ(n->Min, -1);
  EXPECT_EQ(n->Last, -1);
  EXPECT_EQ(NewMetricValue()->Avg(), 0);
}

TEST(ValueTest, ArrayElementAccess) {
  auto d = NewDoubleArray({1.5, 2});
  EXPECT_EQ(d->Length(), 2);
  EXPECT_EQ(d->Get(1)->Val, 2);
  EXPECT_THROW(d->Get(2), std::out_of_range);
  EXPECT_THROW(d->Get(-1), std::out_of_range);
  auto b = NewBooleanArray({false, true});
  EXPECT_TRUE(b->Get(1)->Val);
  EXPECT_THROW(b->Get(2), std::out_of_range);
  io::Bytes two = {1, 2, 3};
  EXPECT_THROW(NewIP4Value(io::ByteSpan(two)), std::invalid_argument);
}

}  // namespace
}  // namespace vondle::value

namespace vondle::value {
namespace {

// Every prefix of every valid encoding either decodes or raises DecodeError.
TEST(ValueTest, EveryPrefixDecodesOrFaults) {
  for (const ValuePtr& v : Samples()) {
    const io::Bytes b = Encode(*v);
    // The loop stops one byte short of the full encoding, which the round-trip test covers. Short
    // input need not fault, since some fixed-width bodies are filled up with zero bytes, but it
    // must then give a value and not null.
    for (size_t n = 0; n < b.size(); ++n) {
      io::DataInputX in(io::ByteSpan(b.data(), n));
      try {
        ValuePtr got = ReadValue(in);
        ASSERT_NE(got, nullptr);
      } catch (const io::DecodeError&) {
      }
    }
  }
}

}  // namespace
}  // namespace vondle::value

namespace vondle::value {
namespace {

TEST(ValueTest, FloatSummaryJsonAtSinglePrecision) {
  auto fs = NewFloatSummary();
  // 0.1f widened to a double is about 0.10000000149, so the fields must be printed at single
  // precision to read 0.1.
  fs->AddFloat(0.1f);
  EXPECT_EQ(fs->ToJsonString(), R"({"sum":0.1,"count":1,"min":0.1,"max":0.1})");
}

}  // namespace
}  // namespace vondle::value
