/*
 * Checks the mutable number boxes BYTE and INT: default zero, equality by value, false against
 * null, and changes visible through shared pointers.
 */
#include "commonlib/lang/ref/ref.h"

#include <gtest/gtest.h>

namespace vondle::ref {
namespace {

TEST(RefTest, HashAndEquals) {
  auto b = NewBYTE();
  EXPECT_EQ(b->Value, 0);
  b->Value = 255;
  EXPECT_EQ(b->HashCode(), 255);
  BYTE other{255};
  EXPECT_TRUE(b->Equals(&other));
  EXPECT_FALSE(b->Equals(nullptr));
  other.Value = 1;
  EXPECT_FALSE(b->Equals(&other));

  auto i = NewINT();
  EXPECT_EQ(i->Value, 0);
  // HashCode keeps the low 32 bits of the 64-bit Value, so 0x100000007 hashes to 7.
  i->Value = 0x1'0000'0007LL;
  EXPECT_EQ(i->HashCode(), 7);
  i->Value = -1;
  EXPECT_EQ(i->HashCode(), -1);
  INT j{-1};
  EXPECT_TRUE(i->Equals(&j));
  EXPECT_FALSE(i->Equals(nullptr));
  // Shared boxes change in place for every holder.
  auto shared = i;
  shared->Value += 2;
  EXPECT_EQ(i->Value, 1);
}

}  // namespace
}  // namespace vondle::ref
