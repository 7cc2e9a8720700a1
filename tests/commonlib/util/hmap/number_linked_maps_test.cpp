/*
 * Tests the insertion-ordered maps from integer or text keys to numbers: their byte form,
 * placement, size limits, adding, sorting and table growth. Small tests pin exact results,
 * including the differences between map types in what an absent key, an empty map or an exhausted
 * walk returns. A final randomized test runs the int map beside a simple list-and-index model and
 * compares them after every step. Values set early in a test, such as NONE or the size limit,
 * shape the results asserted later in it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/hmap/int_int_linked_map.h"
#include "commonlib/util/hmap/long_float_linked_map.h"
#include "commonlib/util/hmap/long_long_linked_map.h"
#include "commonlib/util/hmap/string_int_linked_map.h"
#include "commonlib/util/hmap/string_long_linked_map.h"

namespace vondle::hmap {
namespace {

using io::Bytes;

// Serializes into a fresh output, so the result holds this map's bytes and nothing else.
template <typename M>
Bytes Wire(const M& m) {
  io::DataOutputX out;
  m.ToBytes(out);
  return out.ToByteArray();
}

TEST(NumberLinkedMapsTest, WireForms) {
  EXPECT_EQ(Wire(IntIntLinkedMap()), Bytes{0x00});
  EXPECT_EQ(Wire(LongLongLinkedMap()), Bytes{0x00});
  EXPECT_EQ(Wire(LongFloatLinkedMap()), Bytes{0x00});
  IntIntLinkedMap ii;
  ii.Put(7, 1);
  ii.Put(-1, 300);
  // The pair count comes first, then key and value in insertion order, each number led by its byte
  // length: 300 takes 02 01 2C.
  EXPECT_EQ(Wire(ii), (Bytes{0x01, 0x02, 0x01, 0x07, 0x01, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x2C}));
  LongLongLinkedMap ll;
  ll.Put(1000000, -2);
  EXPECT_EQ(Wire(ll), (Bytes{0x01, 0x01, 0x03, 0x0F, 0x42, 0x40, 0x01, 0xFE}));
  LongFloatLinkedMap lf;
  lf.Put(5, 1.5f);
  // The key has a length byte but the float does not: it is written as its four raw bytes, high
  // byte first.
  EXPECT_EQ(Wire(lf), (Bytes{0x01, 0x01, 0x01, 0x05, 0x3F, 0xC0, 0x00, 0x00}));

  // Round trips.
  const Bytes iib = Wire(ii);
  io::DataInputX in1(iib);
  IntIntLinkedMap ii2;
  // ToObject returns the map it filled, which is what lets the calls below chain Get onto a
  // temporary.
  EXPECT_EQ(&ii2.ToObject(in1), &ii2);
  EXPECT_EQ(ii2.ToString(), "{7=1, -1=300}");
  const Bytes llb = Wire(ll);
  io::DataInputX in2(llb);
  EXPECT_EQ(LongLongLinkedMap().ToObject(in2).Get(1000000), -2);
  const Bytes lfb = Wire(lf);
  io::DataInputX in3(lfb);
  EXPECT_EQ(LongFloatLinkedMap().ToObject(in3).Get(5), 1.5f);
}

TEST(NumberLinkedMapsTest, ToObjectRules) {
  {
    const Bytes b = {0x01, 0x01, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x09};
    io::DataInputX in(b);
    IntIntLinkedMap m;
    m.ToObject(in);
    EXPECT_EQ(m.Get(7), 9);  // the key keeps its low 32 bits
  }
  {
    const Bytes b = {0x01, 0x03, 0x01, 0x01, 0x01, 0x0A, 0x01,
                     0x02, 0x01, 0x14, 0x01, 0x01, 0x01, 0x1E};
    const Bytes three = {0x01, 0x03, 0x01, 0x01, 0x01, 0x0A, 0x01,
                         0x02, 0x01, 0x14, 0x01, 0x03, 0x01, 0x1E};
    io::DataInputX in(three);
    IntIntLinkedMap m;
    // Decoding obeys the limit as ordinary puts do, so it has to be set before ToObject for the
    // third pair to push out key 1.
    m.SetMax(2);
    m.ToObject(in);
    EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 3}));  // bounded: evicts the first
    IntIntLinkedMap dup;
    io::DataInputX in2(b);
    dup.ToObject(in2);
    // Key 1 keeps the place of its first occurrence and the later value.
    EXPECT_EQ(dup.ToString(), "{1=30, 2=20}");
  }
  {
    const Bytes b = {0x01, 0x02, 0x01, 0x01, 0x01, 0x0A, 0x01};
    io::DataInputX in(b);
    LongLongLinkedMap m;
    // The count announces two pairs but the input ends inside the second. A caller that catches
    // the error is left with a partly filled map.
    EXPECT_THROW(m.ToObject(in), io::DecodeError);
    EXPECT_EQ(m.Get(1), 10);  // pairs read before the fault stay
  }
}

TEST(NumberLinkedMapsTest, NoneAndPlacement) {
  LongLongLinkedMap m;
  EXPECT_EQ(m.Get(1), 0);
  // From here on, an absent key is reported as -1 by Get, Put and Remove.
  m.SetNullValue(-1);
  EXPECT_EQ(m.Get(1), -1);
  EXPECT_EQ(m.Put(1, 5), -1);
  EXPECT_EQ(m.Put(2, 6), -1);
  EXPECT_EQ(m.Put(1, 7), 5);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{1, 2}));
  m.PutLast(1, 8);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{2, 1}));
  m.PutFirst(1, 9);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{1, 2}));
  // Add on a present key sums without moving it, while AddFirst sums and moves. Key 2 goes from 6
  // to 7 and then to 8.
  m.Add(2, 1);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{1, 2}));
  m.AddFirst(2, 1);
  EXPECT_EQ(m.KeyArray(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(m.Get(2), 8);
  EXPECT_EQ(m.Remove(3), -1);
  auto e = m.Entries();
  auto held = e->NextElement();        // 2 -> 8
  auto second = e->NextElement();      // 1 -> 9
  EXPECT_EQ(second->SetValue(10), 9);  // reaches the map
  EXPECT_EQ(m.Get(1), 10);
  EXPECT_EQ(m.Remove(2), 8);
  EXPECT_EQ(held->GetValue(), 8);   // the entry keeps the value it was handed out with
  EXPECT_EQ(held->SetValue(3), 8);  // and no longer reaches the map
  EXPECT_FALSE(m.ContainsKey(2));
  // The held entry is tied to the removed node and not to the key, so its next SetValue returns
  // its own 3 and leaves the new 4 alone.
  m.Put(2, 4);  // the same key again is another entry
  EXPECT_EQ(held->SetValue(5), 3);
  EXPECT_EQ(m.Get(2), 4);
  m.Clear();
  EXPECT_EQ(m.NONE, -1);          // Clear keeps NONE
  // Taking from the ends of an empty numeric map gives 0 even though NONE is -1, unlike Get and
  // Remove by key.
  EXPECT_EQ(m.RemoveFirst(), 0);  // 0, not NONE
  EXPECT_EQ(m.GetFirstValue(), 0);
  EXPECT_EQ(m.GetFirstKey(), 0);
}

TEST(NumberLinkedMapsTest, BoundsAndAddNoOver) {
  IntIntLinkedMap m;
  m.SetMax(2);
  m.Put(1, 1);
  m.Put(2, 2);
  m.Put(3, 3);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{2, 3}));
  // Inserting at the front of a full map drops the last entry, key 3.
  m.PutFirst(4, 4);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{4, 2}));
  m.NONE = -5;
  // AddNoOver never evicts: at the limit a new key is refused with NONE, while a present key is
  // still summed, 2 + 1 = 3, and its former value returned.
  EXPECT_EQ(m.AddNoOver(5, 1), -5);
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(m.AddNoOver(2, 1), 2);
  EXPECT_EQ(m.Get(2), 3);
  // A limit of 0 means unbounded, so the key refused above is now accepted.
  m.SetMax(0);
  EXPECT_EQ(m.AddNoOver(5, 1), -5);
  EXPECT_EQ(m.Get(5), 1);

  IntIntLinkedMap w;
  w.Put(1, INT32_MAX);
  // Sums wrap around at the ends of the integer range, and Add returns the value from before the
  // addition. For an absent key it returns NONE and stores the amount.
  EXPECT_EQ(w.Add(1, 1), INT32_MAX);
  EXPECT_EQ(w.Get(1), INT32_MIN);
  EXPECT_EQ(w.Add(9, 5), 0);
  EXPECT_EQ(w.Get(9), 5);
  LongLongLinkedMap l;
  l.Put(1, INT64_MAX);
  l.AddLast(1, 1);
  EXPECT_EQ(l.Get(1), INT64_MIN);

  IntIntLinkedMap five;
  for (int k = 1; k <= 5; ++k) five.Put(k, k);
  // Lowering the limit removes nothing by itself. The next new key evicts from the front until
  // there is room: 1 to 4 go, 5 stays, then 6 is appended.
  five.SetMax(2);
  EXPECT_EQ(five.Size(), 5);
  five.Put(6, 6);
  EXPECT_EQ(five.KeyArray(), (std::vector<int32_t>{5, 6}));
}

TEST(NumberLinkedMapsTest, TextKeyedMaps) {
  StringIntLinkedMap m;
  EXPECT_EQ(m.Put("a", 5), 0);
  // In this text-keyed map Add replaces the value, where the integer-keyed maps sum.
  EXPECT_EQ(m.Add("a", 3), 5);
  EXPECT_EQ(m.Get("a"), 3);  // no sum
  m.SetNullValue(-1);
  // The empty text is not accepted as a key: Put and Add return NONE and the size stays at 1.
  EXPECT_EQ(m.Put("", 1), -1);
  EXPECT_EQ(m.Add("", 1), -1);
  EXPECT_EQ(m.Get(""), -1);
  EXPECT_FALSE(m.ContainsKey(""));
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.ToString(), "{a=3}");
  auto v = m.Values();
  EXPECT_EQ(v->NextElement(), 3);
  // The exhausted value walk gives 0 here although NONE is -1; the float walk in the next test
  // ends in NONE instead.
  EXPECT_EQ(v->NextElement(), 0);
  auto k = m.Keys();
  EXPECT_EQ(k->NextString(), "a");
  EXPECT_EQ(k->NextString(), "");
  auto e = m.Entries();
  EXPECT_EQ(e->NextElement()->ToString(), "a=3");
  EXPECT_EQ(e->NextElement(), nullptr);
  EXPECT_EQ(m.Remove("a"), 3);
  EXPECT_EQ(m.RemoveFirst(), -1);  // NONE on an empty text-keyed map
  EXPECT_EQ(m.GetLastValue(), -1);
  EXPECT_EQ(m.GetFirstKey(), "");

  StringLongLinkedMap l;
  l.Put("a", 1);
  EXPECT_EQ(l.ToString(), "{a=1}");
  l.SetMax(1);
  l.PutLast("b", 2);
  EXPECT_EQ(l.KeyArray(), (std::vector<std::string>{"b"}));
}

TEST(NumberLinkedMapsTest, FloatsAndTextForms) {
  LongFloatLinkedMap m;
  m.Put(5, 1.5f);
  EXPECT_EQ(m.ToString(), "{5=1.500000}");
  // 1.5, 0.25 and 1.75 are exact in binary, so comparing floats for equality is reliable here.
  EXPECT_EQ(m.Add(5, 0.25f), 1.5f);
  EXPECT_EQ(m.Get(5), 1.75f);
  m.Put(6, std::numeric_limits<float>::quiet_NaN());
  // NaN is unequal to itself, so a search by value cannot find the NaN stored under key 6.
  EXPECT_FALSE(m.ContainsValue(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(m.ContainsValue(1.75f));
  m.NONE = 9.5f;
  auto v = m.Values();
  v->NextFloat();
  v->NextFloat();
  EXPECT_EQ(v->NextFloat(), 9.5f);  // exhausted: NONE
  auto k = m.Keys();
  EXPECT_EQ(k->NextLong(), 5);
  EXPECT_TRUE(std::isnan(m.RemoveLast()));
  m.Clear();
  // An empty map gives 0 here, not the 9.5 set as NONE.
  EXPECT_EQ(m.RemoveLast(), 0.0f);
  IntIntLinkedMap ii;
  ii.Put(1, 2);
  ii.Put(3, 4);
  EXPECT_EQ(ii.ToString(), "{1=2, 3=4}");
  EXPECT_EQ(IntIntLinkedMap().ToString(), "{}");
}

TEST(NumberLinkedMapsTest, BucketsEntriesAndConstructors) {
  // Keys are placed by the keyed bucket hash (32 bits of it).
  EXPECT_LT(detail::NumberKeyTraits<int32_t>::Hash(-1), uint64_t{1} << 32);
  EXPECT_LT(detail::NumberKeyTraits<int64_t>::Hash(-1), uint64_t{1} << 32);
  IntIntLinkedMap m;
  m.Put(7, 1);
  auto e = m.Entries()->NextElement();
  EXPECT_EQ(e->ToString(), "7=1");
  EXPECT_EQ(e->HashCode(), 7u ^ 1u);
  LongFloatLinkedMap f;
  f.Put(1, 1.5f);
  // The hash combines the key with the bit pattern of the float, which is 0x3FC00000 for 1.5, not
  // with its numeric value.
  EXPECT_EQ(f.Entries()->NextElement()->HashCode(), 1u ^ 0x3FC00000u);
  // A negative capacity or a zero load factor yields a null pointer rather than an exception, so
  // callers have to check the result.
  EXPECT_EQ(NewLongLongLinkedMap(-1, 0.75f), nullptr);
  EXPECT_EQ(NewLongLongLinkedMap(10, 0.0f), nullptr);
  // Capacity 0 becomes one bucket with threshold 0, so the first Put must grow the table: 2 * 1 +
  // 1 = 3 buckets, and 3 * 0.75 rounds down to 2.
  auto z = NewLongLongLinkedMap(0, 0.75f);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->BucketCount(), 1);
  EXPECT_EQ(z->Threshold(), 0);
  z->Put(1, 1);
  EXPECT_EQ(z->BucketCount(), 3);
  EXPECT_EQ(z->Threshold(), 2);
  EXPECT_EQ(NewLongLongLinkedMapDefault()->Threshold(), 75);
  EXPECT_EQ(NewIntIntLinkedMap()->BucketCount(), 101);
}

TEST(NumberLinkedMapsTest, SortKeepsValuesWithKeys) {
  IntIntLinkedMap m;
  m.Put(3, 30);
  m.Put(1, 10);
  m.Put(2, 20);
  m.Sort([](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(m.KeyArray(), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(m.ToString(), "{3=30, 2=20, 1=10}");
  StringLongLinkedMap s;
  s.Put("b", 2);
  s.Put("a", 1);
  s.Sort([](const std::string& x, const std::string& y) { return x < y; });
  EXPECT_EQ(s.ToString(), "{a=1, b=2}");
}

// The model keeps pairs in a list for order and list iterators in a hash map for lookup. List
// iterators stay valid while other pairs are erased, so the index needs no repair. The fixed seed
// makes a failure repeatable.
TEST(NumberLinkedMapsTest, IntIntLinkedMapMatchesModel) {
  std::mt19937 rng(11);
  // Bound 0 runs without a limit. With 100 possible keys, bounds 5 and 50 are both small enough to
  // force evictions.
  for (int64_t bound : {0, 5, 50}) {
    IntIntLinkedMap m;
    m.SetMax(bound);
    std::list<std::pair<int32_t, int32_t>> order;
    std::unordered_map<int32_t, std::list<std::pair<int32_t, int32_t>>::iterator> index;
    for (int step = 0; step < 20000; ++step) {
      const auto key = static_cast<int32_t>(rng() % 100) - 50;
      const auto value = static_cast<int32_t>(rng() % 7);
      // Looked up before the map is touched, so it describes the state the returned value has to
      // match.
      auto it = index.find(key);
      switch (rng() % 4) {
        case 0: {  // Add
          const int32_t got = m.Add(key, value);
          if (it != index.end()) {
            EXPECT_EQ(got, it->second->second);
            // Values are at most 6 over 20000 steps, so this plain signed sum cannot overflow.
            it->second->second += value;
          } else {
            EXPECT_EQ(got, 0);
            // Eviction comes before the append, so the new pair can never be the one removed.
            while (bound > 0 && static_cast<int64_t>(order.size()) >= bound) {
              index.erase(order.front().first);
              order.pop_front();
            }
            order.emplace_back(key, value);
            index[key] = std::prev(order.end());
          }
          break;
        }
        case 1: {  // AddNoOver
          const int32_t got = m.AddNoOver(key, value);
          if (it != index.end()) {
            EXPECT_EQ(got, it->second->second);
            // AddNoOver differs from Add only for a new key at the limit, where the model stays
            // unchanged.
            it->second->second += value;
          } else if (bound <= 0 || static_cast<int64_t>(order.size()) < bound) {
            order.emplace_back(key, value);
            index[key] = std::prev(order.end());
          }
          break;
        }
        case 2:
          EXPECT_EQ(m.Remove(key), it != index.end() ? it->second->second : 0);
          if (it != index.end()) {
            // The list pair must go first, because erasing the index entry would invalidate the
            // iterator that leads to it.
            order.erase(it->second);
            index.erase(it);
          }
          break;
        case 3:
          EXPECT_EQ(m.Get(key), it != index.end() ? it->second->second : 0);
          break;
      }
      // Stops at the first difference in size, since later steps would only repeat the same
      // divergence.
      ASSERT_EQ(m.Size(), static_cast<int64_t>(order.size()));
    }
    std::vector<int32_t> want;
    for (auto& [k, v] : order) want.push_back(k);
    EXPECT_EQ(m.KeyArray(), want);
    auto values = m.Values();
    for (auto& [k, v] : order) EXPECT_EQ(values->NextInt(), v);
  }
}

}  // namespace
}  // namespace vondle::hmap
