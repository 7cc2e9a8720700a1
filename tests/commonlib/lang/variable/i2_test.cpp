/*
 * Checks the two- and three-int keys: their hash, equality, order and big-endian byte form, and
 * that a LinkedMap finds them by content. The tests build their own keys and depend on no order.
 */
#include "commonlib/lang/variable/i2.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/variable/i3.h"
#include "commonlib/util/hmap/linked_map.h"

namespace vondle::variable {
namespace {

TEST(I2Test, Hash) {
  // The sum is 961 + V1 + 31 * V2, here 961 + 1 + 62. The unequal weights keep (1, 2) and (2, 1)
  // apart.
  EXPECT_EQ(I2(1, 2).Hash(), 1024u);
  EXPECT_EQ(I2(-2000, 0).Hash(), static_cast<uint64_t>(int64_t{-1039}));
  EXPECT_EQ(I3(1, 2, 3).Hash(), 33u * 31 + 3 + 29791);
  // 32-bit wrap-around, then sign extension.
  EXPECT_EQ(I2(INT32_MAX, 0).Hash(), static_cast<uint64_t>(int64_t{INT32_MIN + 960}));
}

TEST(I2Test, EqualsAndCompare) {
  EXPECT_TRUE(I2(1, 2).Equals(I2(1, 2)));
  EXPECT_FALSE(I2(1, 2).Equals(I2(2, 1)));
  EXPECT_FALSE(I2(1, 2).Equals(nullptr));
  // A key of another type is an error, while null is merely unequal.
  EXPECT_THROW(I2(1, 2).Equals(I3(1, 2, 0)), std::invalid_argument);
  EXPECT_TRUE(I3(1, 2, 3).Equals(I3(1, 2, 3)));
  EXPECT_FALSE(I3(1, 2, 3).Equals(I3(1, 2, 4)));
  EXPECT_EQ(I2(1, 2).CompareTo(I2(1, 3)), -1);
  EXPECT_EQ(I2(2, 0).CompareTo(I2(1, 3)), 1);
  EXPECT_EQ(I2(INT32_MIN, 0).CompareTo(I2(INT32_MAX, 0)), -1);
  EXPECT_EQ(I3(1, 2, 3).CompareTo(I3(1, 2, 3)), 0);
  EXPECT_EQ(I3(1, 2, 4).CompareTo(I3(1, 2, 3)), 1);
}

TEST(I2Test, Bytes) {
  EXPECT_EQ(I3(1, 2, 3).ToBytes(), (io::Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  I3 k;
  k.ToObject(I3(1, 2, 3).ToBytes());
  EXPECT_EQ(k, I3(1, 2, 3));
  EXPECT_EQ(I2(-1, 7).ToBytes(), (io::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7}));
  I2 j(9, 9);
  io::Bytes five = {0, 0, 0, 5, 1};
  EXPECT_THROW(j.ToObject(five), io::DecodeError);
  EXPECT_EQ(j.V1, 5);  // set before the fault
  EXPECT_EQ(j.V2, 9);
}

TEST(I2Test, KeysALinkedMap) {
  hmap::LinkedMap<std::shared_ptr<I2>, int> m;
  m.Put(NewI2(1, 2), 1);
  m.Put(NewI2(2, 1), 2);
  // A new pointer with equal contents replaces the value of the first entry, so the size stays 2.
  m.Put(NewI2(1, 2), 3);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Get(NewI2(1, 2)), 3);
}

}  // namespace
}  // namespace vondle::variable
