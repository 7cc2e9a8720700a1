/*
 * Checks the conversion between VondleShmData and its byte image, and the object names built from
 * a key. Golden sets the struct fields and writes the same values into a byte array with its own
 * code, so the expected bytes owe nothing to the encoder or decoder under test. One test compares
 * both directions with that array. Another changes one field at a time and expects exactly one
 * byte to differ, which ties the offset constants to the encoder. The last pins the names as
 * literal text.
 */
#include "platform/shm/shm_data.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vondle::shm {
namespace {

// The golden block, built by hand from the layout table: every field holds
// a value whose bytes differ from those of every other field, so a field
// read from or written to a neighbour's offset shows.
struct Golden {
  // The Put calls below cover bytes 0 to 135 without a gap: the last one starts at 128 and is 8
  // bytes wide.
  std::array<uint8_t, kShmDataSize> bytes{};
  VondleShmData data;

  template <class T>
  void Put(size_t off, T v) {
    // Going through the unsigned type makes the shifts work on the two's complement bits. Oid,
    // -0x01828384, becomes 0xFE7D7C7C and is stored as 7C 7C 7D FE.
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[off + i] = static_cast<uint8_t>(u >> (8 * i));
  }

  Golden() {
    data.ActiveStat = {0x0102030405060708, 0x1112131415161718, 0x2122232425262728,
                       -0x3132333435363738, 0x4142434445464748};
    data.CurrentTime = 0x5152535455565758;
    data.CurrentCount = 0x61626364;
    // The padding fields get values too, so a codec that skips or clears them fails the
    // comparison.
    data.Pad0 = 0x65666768;
    data.LastTime = 0x7172737475767778;
    data.Oid = -0x01828384;
    data.Pad1 = 0x85868788;
    data.Config = 0x9192939495969798;
    data.Config1 = 0xA1A2A3A4A5A6A7A8;
    data.Config2 = 0xB1B2B3B4B5B6B7B8;
    data.TpsCount = 0xC1C2C3C4;
    data.SatisfiedCount = 0xC5C6C7C8;
    data.ToleratedCount = 0xD1D2D3D4;
    data.ReqCount = 0xD5D6D7D8;
    data.RespSum = 0xE1E2E3E4E5E6E7E8;
    data.BasetimeCount = 0xE9EAEBEC;
    data.IgnoreCount = 0xEDEEEFF0;
    data.IgnoreRespSum = 0xF1F2F3F4F5F6F7F8;
    // The offsets are plain numbers, not the kOff constants, so a wrong constant cannot move the
    // expected bytes along with it.
    for (size_t i = 0; i < 5; ++i) Put<int64_t>(i * 8, data.ActiveStat[i]);
    Put<uint64_t>(40, data.CurrentTime);
    Put<uint32_t>(48, data.CurrentCount);
    Put<uint32_t>(52, data.Pad0);
    Put<uint64_t>(56, data.LastTime);
    Put<int32_t>(64, data.Oid);
    Put<uint32_t>(68, data.Pad1);
    Put<uint64_t>(72, data.Config);
    Put<uint64_t>(80, data.Config1);
    Put<uint64_t>(88, data.Config2);
    Put<uint32_t>(96, data.TpsCount);
    Put<uint32_t>(100, data.SatisfiedCount);
    Put<uint32_t>(104, data.ToleratedCount);
    Put<uint32_t>(108, data.ReqCount);
    Put<uint64_t>(112, data.RespSum);
    Put<uint32_t>(120, data.BasetimeCount);
    Put<uint32_t>(124, data.IgnoreCount);
    Put<uint64_t>(128, data.IgnoreRespSum);
  }
};

TEST(ShmDataTest, GoldenBlockBothWays) {
  const Golden g;
  EXPECT_EQ(ShmDataBodyWidth(), 136u);
  EXPECT_EQ(DecodeShmData(g.bytes), g.data);
  std::array<uint8_t, kShmDataSize + 8> out;
  // The fill also exposes a field the encoder skips, because its bytes would stay 0xEE instead of
  // taking the golden value.
  out.fill(0xEE);
  EncodeShmData(g.data, out);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kShmDataSize),
            std::vector<uint8_t>(g.bytes.begin(), g.bytes.end()));
  // Nothing is written past the block.
  for (size_t i = kShmDataSize; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
}

TEST(ShmDataTest, OffsetsOfTheNamedFields) {
  const Golden g;
  // A change of one field moves exactly the bytes at its offset.
  struct Case {
    size_t off;
    void (*bump)(VondleShmData&);
  };
  // XOR with 0xFF flips just the lowest eight bits, so one byte changes whatever the width or sign
  // of the field.
  const Case cases[] = {
      {kOffActiveStat + 8 * kShmHttpc, [](VondleShmData& d) { d.ActiveStat[kShmHttpc] ^= 0xFF; }},
      {kOffCurrentTime, [](VondleShmData& d) { d.CurrentTime ^= 0xFF; }},
      {kOffCurrentCount, [](VondleShmData& d) { d.CurrentCount ^= 0xFF; }},
      {kOffLastTime, [](VondleShmData& d) { d.LastTime ^= 0xFF; }},
      {kOffOid, [](VondleShmData& d) { d.Oid ^= 0xFF; }},
      {kOffConfig, [](VondleShmData& d) { d.Config ^= 0xFF; }},
      {kOffConfig1, [](VondleShmData& d) { d.Config1 ^= 0xFF; }},
      {kOffConfig2, [](VondleShmData& d) { d.Config2 ^= 0xFF; }},
      {kOffTpsCount, [](VondleShmData& d) { d.TpsCount ^= 0xFF; }},
      {kOffRespSum, [](VondleShmData& d) { d.RespSum ^= 0xFF; }},
      {kOffIgnoreRespSum, [](VondleShmData& d) { d.IgnoreRespSum ^= 0xFF; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, otherwise the earlier bumps would add up.
    VondleShmData d = g.data;
    c.bump(d);
    std::array<uint8_t, kShmDataSize> out{};
    EncodeShmData(d, out);
    for (size_t i = 0; i < kShmDataSize; ++i) {
      // Little-endian: the low byte is the first one.
      if (i == c.off) {
        EXPECT_EQ(out[i], g.bytes[i] ^ 0xFF) << c.off;
      } else {
        EXPECT_EQ(out[i], g.bytes[i]) << "offset " << c.off << ", byte " << i;
      }
    }
  }
}

TEST(ShmDataTest, Names) {
  EXPECT_EQ(ShmDataName(6600), "/VONDLE_SHM_6600");
  EXPECT_EQ(ShmLockName(6600), "/VONDLE_SEM_6600");
  // A negative key keeps its minus sign in the name.
  EXPECT_EQ(ShmDataName(-1), "/VONDLE_SHM_-1");
}

}  // namespace
}  // namespace vondle::shm
