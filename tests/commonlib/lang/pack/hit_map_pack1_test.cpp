/*
 * Pins down how elapsed times map to the buckets of a HitMapPack1, how Add counts into them, and
 * how the counts travel as bytes. HitMapIndex and HitMapTime are checked against each other first,
 * since Add relies on the same bucket numbers. The later tests cover the wire form: clamping to 16
 * bits, an unfamiliar version byte, and input that ends early.
 */
#include "commonlib/lang/pack/hit_map_pack1.h"

#include <limits>

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

namespace vondle::pack {
namespace {

// The expected values fit steps of 125 below 5000, then 250, 500, 1000 and 2000, each range ending
// where the next begins: 9999 gives 40 + 4999 / 250 = 59. Negative times fall into bucket 0 and
// times from 80000 up into the last bucket.
TEST(HitMapPack1Test, IndexAndTimeBoundaries) {
  struct Case {
    int64_t t;
    int index;
  } cases[] = {{0, 0},
               {124, 0},
               {125, 1},
               {4999, 39},
               {5000, 40},
               {9999, 59},
               {10000, 60},
               {19999, 79},
               {20000, 80},
               {39999, 99},
               {40000, 100},
               {79999, 119},
               {80000, 119},
               {1000000, 119},
               {-1, 0},
               {std::numeric_limits<int64_t>::min(), 0},
               {std::numeric_limits<int64_t>::max(), 119}};
  for (const auto& c : cases) EXPECT_EQ(HitMapIndex(c.t), c.index) << c.t;

  EXPECT_EQ(HitMapTime(0), 0);
  EXPECT_EQ(HitMapTime(39), 4875);
  EXPECT_EQ(HitMapTime(40), 5000);
  EXPECT_EQ(HitMapTime(60), 10000);
  EXPECT_EQ(HitMapTime(80), 20000);
  EXPECT_EQ(HitMapTime(100), 40000);
  EXPECT_EQ(HitMapTime(119), 78000);
  // One past the last bucket gives the upper end of the scale.
  EXPECT_EQ(HitMapTime(120), 80000);
  EXPECT_EQ(HitMapTime(-5), 0);
  // Every bucket's lower bound maps back to the bucket.
  for (int i = 0; i < HITMAP_LENGTH; ++i) EXPECT_EQ(HitMapIndex(HitMapTime(i)), i) << i;
}

TEST(HitMapPack1Test, AddCountsHitsAndErrors) {
  HitMapPack1 p;
  p.Add(12345, true);
  p.Add(12345, false);
  p.Add(-30, false);
  // 12345 lands in 60 + 2345 / 500 = 64. A failed call counts as a hit as well as an error.
  EXPECT_EQ(p.Hit[64], 2);
  EXPECT_EQ(p.Error[64], 1);
  EXPECT_EQ(p.Hit[0], 1);
  EXPECT_EQ(p.Error[0], 0);
}

TEST(HitMapPack1Test, AddSaturates) {
  HitMapPack1 p;
  p.Hit[3] = std::numeric_limits<int32_t>::max();
  p.Error[3] = std::numeric_limits<int32_t>::max();
  // 400 / 125 selects bucket 3, where one more increment would overflow the signed counter.
  p.Add(400, true);
  EXPECT_EQ(p.Hit[3], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(p.Error[3], std::numeric_limits<int32_t>::max());
}

TEST(HitMapPack1Test, BodyIs481BytesAndBucketsAreUnsigned) {
  HitMapPack1 p;
  p.Hit[0] = 40000;
  p.Error[0] = 7;
  p.Hit[119] = 65535;
  p.Hit[5] = 70000;  // more than the wire holds: travels as 65535
  p.Error[5] = -3;   // never negative on the wire
  const io::Bytes b = ToBytesPack(p);
  // The body is one version byte and 120 buckets of two 16-bit counts, hit before error: 1 + 120 *
  // 4 = 481.
  ASSERT_EQ(b.size(), 2u + 13u + 481u);
  EXPECT_EQ(b[0], 0x15);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[15], 1);  // version
  EXPECT_EQ(b[16], 0x9C);
  EXPECT_EQ(b[17], 0x40);  // 40000
  EXPECT_EQ(b[18], 0x00);
  EXPECT_EQ(b[19], 0x07);

  PackPtr back = ToPack(b);
  auto* h = dynamic_cast<HitMapPack1*>(back.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Hit[0], 40000);
  EXPECT_EQ(h->Error[0], 7);
  EXPECT_EQ(h->Hit[119], 65535);
  EXPECT_EQ(h->Hit[5], 65535);
  EXPECT_EQ(h->Error[5], 0);
}

TEST(HitMapPack1Test, OtherVersionReadsNothingMore) {
  HitMapPack1 p;
  p.Hit[1] = 9;
  io::DataOutputX out;
  out.WriteShort(PACK_HITMAP_1);
  // Writing just the base header leaves the body to be laid out by hand, so Hit[1] = 9 never
  // reaches the wire.
  p.AbstractPack::Write(out);
  out.WriteByte(2);
  out.WriteUShort(77);
  const io::Bytes b = out.TakeBytes();
  io::DataInputX in(b);
  PackPtr back = ReadPack(in);
  auto* h = dynamic_cast<HitMapPack1*>(back.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Hit[1], 0);
  // The reader stops after the version byte, leaving the 16-bit 77 unread.
  EXPECT_EQ(in.Remaining(), 2);
}

TEST(HitMapPack1Test, TruncatedBodyRaisesDecodeError) {
  HitMapPack1 p;
  const io::Bytes b = ToBytesPack(p);
  for (size_t n = 0; n < b.size(); n += 37) {
    io::Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < 3) {
      EXPECT_THROW(ToPack(cut), io::DecodeError) << n;
    } else {
      // Fixed-width reads complete a partial value with zeros; a read that
      // finds nothing left fails.
      try {
        ToPack(cut);
      } catch (const io::DecodeError&) {
      }
    }
  }
  // Dropping two bytes removes the last error count whole, so that read finds nothing left and
  // cannot be completed with zeros.
  EXPECT_THROW(ToPack(io::Bytes(b.begin(), b.end() - 2)), io::DecodeError);
}

}  // namespace
}  // namespace vondle::pack
