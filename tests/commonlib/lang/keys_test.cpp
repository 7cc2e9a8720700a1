/*
 * Checks POID and PKIND as keys, covering hash, equality, order and text, along with the numeric
 * code tables for events and application types. Hash and equality come together in a linked map
 * keyed by shared pointers, where two separately made ids with the same fields must meet in one
 * entry. Expected results are written as plain numbers, so a changed hash step or code shows up
 * here.
 */
#include <gtest/gtest.h>

#include "commonlib/lang/app_type.h"
#include "commonlib/lang/event_level.h"
#include "commonlib/lang/poid.h"
#include "commonlib/lang/variable/i2.h"
#include "commonlib/util/hmap/linked_map.h"

namespace vondle::lang {
namespace {

TEST(PoidTest, Hash) {
  // Worked through, (31 + 2) * 31 + 1 = 1024, with the second field entering first.
  EXPECT_EQ(POID(1, 2).Hash(), 1024u);
  // The result fits a first field xored with its own unsigned upper half: -1 leaves ones above and
  // zeros below, and 31 * 31 = 961 is added.
  const uint64_t h = POID(-1, 0).Hash();
  EXPECT_EQ(h >> 32, 0xFFFFFFFFu);
  EXPECT_EQ(h & 0xFFFFFFFFu, 961u);
  EXPECT_EQ(PKIND(1, 2).Hash(), 1024u);
  // The second field is sign-extended before the multiplication.
  EXPECT_EQ(POID(0, -1).Hash(), static_cast<uint64_t>(-31 + 961));
}

TEST(PoidTest, EqualsAndCompare) {
  POID a(5, 7), b(5, 7), c(5, 8);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(a.Equals(&a));
  EXPECT_FALSE(a.Equals(c));
  EXPECT_FALSE(a.Equals(nullptr));
  // Comparing across the two key types is a fault, not merely unequal.
  EXPECT_THROW(a.Equals(PKIND(5, 7)), std::invalid_argument);
  EXPECT_THROW(PKIND(5, 7).Equals(a), std::invalid_argument);
  EXPECT_EQ(a.CompareTo(c), -1);
  EXPECT_EQ(c.CompareTo(a), 1);
  EXPECT_EQ(a.CompareTo(b), 0);
  // Ids of opposite sign: a subtraction would overflow and flip the sign.
  EXPECT_EQ(POID(1, INT32_MAX).CompareTo(POID(1, INT32_MIN)), 1);
  EXPECT_EQ(POID(INT64_MAX, 0).CompareTo(POID(INT64_MIN, 0)), 1);
  EXPECT_EQ(PKIND(INT64_MIN, 0).CompareTo(PKIND(INT64_MAX, 0)), -1);
  EXPECT_TRUE(POID(1, INT32_MIN) < POID(1, INT32_MAX));
}

TEST(PoidTest, AccessorsAndText) {
  EXPECT_EQ(PKIND(3, 9).GetOid(), 9);
  EXPECT_EQ(PKIND(3, 9).GetPCode(), 3);
  EXPECT_EQ(POID(5, 7).ToString(), "[ 5 , 7 ]\n");
  EXPECT_EQ(NewPOID(1, 2)->Oid, 2);
  EXPECT_EQ(NewPKIND(1, 4)->OKind, 4);
}

TEST(PoidTest, KeysALinkedMap) {
  hmap::LinkedMap<std::shared_ptr<POID>, int> m;
  m.Put(NewPOID(1, 2), 10);
  m.Put(NewPOID(1, 3), 20);
  // A new pointer with equal fields replaces 10 by 30, so the size stays 2.
  m.Put(NewPOID(1, 2), 30);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Get(NewPOID(1, 2)), 30);
  EXPECT_EQ(m.Get(NewPOID(2, 2)), 0);
}

TEST(CodeTablesTest, Values) {
  EXPECT_EQ(EventLevelValue.at("WARNING"), 20);
  EXPECT_EQ(EventStatusName.at(4), "DISABLED");
  EXPECT_EQ(EventLevelName.at(EVENT_LEVEL_CRITICAL), "CRITICAL");
  EXPECT_EQ(EventStatusValue.find(std::string_view("ACKNOWLEDGE"))->second, 8);
  for (const auto& [v, name] : EventStatusName) {
    // The two tables must be inverses of each other.
    EXPECT_EQ(EventStatusValue.at(name), v);
    EXPECT_EQ(v & (v - 1), 0);  // single bits
  }
  for (const auto& [v, name] : EventLevelName) EXPECT_EQ(EventLevelValue.at(name), v);
  EXPECT_EQ(APP_TYPE_DOTNET, 7);
  EXPECT_EQ(APP_TYPE_PHP, 4);
  EXPECT_EQ(APP_TYPE_OSS_SBOM, 32);
  EXPECT_EQ(OTYPE_WC, 18);
  EXPECT_EQ(SUBTYPE_LOG_FLUENT_BIT_AGENT, 1);
}

}  // namespace
}  // namespace vondle::lang
