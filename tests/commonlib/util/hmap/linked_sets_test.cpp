/*
 * Exercises two ordered sets, one of plain integers and one of shared key objects, by changing a
 * set and reading its order back through KeyArray or ToString. The sets live inside one test each,
 * but within a test every assertion builds on the contents left by the lines before it, so steps
 * cannot be reordered freely. The object set is driven through a small key type that supplies
 * equality, hash and text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commonlib/util/hmap/int_linked_set.h"
#include "commonlib/util/hmap/linked_set.h"

namespace vondle::hmap {
namespace {

TEST(IntLinkedSetTest, BoundedPutModes) {
  IntLinkedSet s;
  s.SetMax(3);
  // Putting 4 into the full set evicts 1 from the front, yet still returns nullopt, because the
  // result tells only whether the key was already present.
  for (int v : {1, 2, 3, 4}) EXPECT_EQ(s.Put(v), std::nullopt);
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(s.Put(2), std::optional<int32_t>(2));
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{2, 3, 4}));
  // PutFirst evicts from the opposite end: 4 goes, so the newcomer at the front is not its own
  // victim.
  EXPECT_EQ(s.PutFirst(9), std::nullopt);
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{9, 2, 3}));
  EXPECT_EQ(s.PutLast(2), std::optional<int32_t>(2));
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{9, 3, 2}));
  s.PutFirst(3);
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{3, 9, 2}));
  EXPECT_TRUE(s.IsFull());
}

TEST(IntLinkedSetTest, EmptyAndRemoveResults) {
  IntLinkedSet s;
  EXPECT_EQ(s.RemoveFirst(), std::optional<int32_t>(0));  // the integer 0, not nothing
  EXPECT_EQ(s.GetFirst(), 0);
  EXPECT_EQ(s.GetLast(), 0);
  EXPECT_EQ(s.ToString(), "{}");
  for (int v : {9, 3, 2}) s.Put(v);
  EXPECT_EQ(s.RemoveFirst(), std::optional<int32_t>(9));
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(s.Remove(7), std::nullopt);
  EXPECT_EQ(s.Size(), 2);
  EXPECT_EQ(s.Remove(2), std::optional<int32_t>(2));
  s.Put(9);
  EXPECT_EQ(s.ToString(), "{3, 9}");
  EXPECT_TRUE(s.Contains(9));
  auto k = s.Keys();
  EXPECT_EQ(k->NextInt(), 3);
  EXPECT_EQ(k->NextInt(), 9);
  // An exhausted walk yields 0, which looks the same as a stored 0.
  EXPECT_EQ(k->NextInt(), 0);
}

TEST(IntLinkedSetTest, SortAndBoundedTableKeepsItsBuckets) {
  IntLinkedSet s;
  for (int v : {5, 1, 3}) s.Put(v);
  s.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(s.KeyArray(), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(s.ToString(), "{1, 3, 5}");
  auto k = s.Keys();
  EXPECT_EQ(k->NextInt(), 1);
  IntLinkedSet b;
  b.SetMax(75);
  // Eviction holds the count at 75 through 1000 distinct keys, so the table stays at 101 buckets
  // and 925 to 999 survive.
  for (int v = 0; v < 1000; ++v) b.Put(v);
  EXPECT_EQ(b.BucketCount(), 101);
  EXPECT_EQ(b.Size(), 75);
  EXPECT_EQ(b.GetFirst(), 925);
}

struct Link : LinkedKey {
  Link(int from, int to) : from(from), to(to) {}
  // The dynamic_cast makes a key of another type unequal instead of reading fields it does not
  // have.
  bool Equals(const LinkedKey& o) const override {
    const auto* l = dynamic_cast<const Link*>(&o);
    return l != nullptr && l->from == from && l->to == to;
  }
  // Links that are equal must hash alike; both (1, 2) objects below give 1 * 7 + 2 = 9.
  uint64_t Hash() const override { return static_cast<uint64_t>(from * 7 + to); }
  std::string ToString() const override { return std::to_string(from) + "-" + std::to_string(to); }
  int from, to;
};

TEST(LinkedSetTest, PutReturnsTheArgumentAndKeepsTheStoredKey) {
  using Key = std::shared_ptr<const LinkedKey>;
  LinkedSet<Key> s;
  EXPECT_EQ(s.GetFirst(), nullptr);
  EXPECT_EQ(s.RemoveFirst(), std::nullopt);
  const Key stored = std::make_shared<Link>(1, 2);
  EXPECT_EQ(s.Put(stored), std::nullopt);
  const Key probe = std::make_shared<Link>(1, 2);
  // The probe equals the stored key but is a different object, so comparing addresses shows which
  // of the two comes back.
  auto got = s.Put(probe);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), probe.get());
  EXPECT_EQ(s.GetFirst().get(), stored.get());
  s.Put(std::make_shared<Link>(3, 4));
  EXPECT_EQ(s.ToString(), "{1-2, 3-4}");
  EXPECT_EQ(s.Remove(std::make_shared<Link>(9, 9)), std::nullopt);
  auto removed = s.Remove(probe);
  EXPECT_EQ(removed->get(), probe.get());
  auto keys = s.Keys();
  EXPECT_EQ(keys->NextElement()->ToString(), "3-4");
  EXPECT_EQ(keys->NextElement(), nullptr);
  s.Put(std::make_shared<Link>(5, 6));
  s.Put(std::make_shared<Link>(1, 1));
  s.Put(std::make_shared<Link>(2, 9));
  ASSERT_EQ(s.ToString(), "{3-4, 5-6, 1-1, 2-9}");
  s.Sort([](const Key& a, const Key& b) { return a->ToString() < b->ToString(); });
  EXPECT_EQ(s.ToString(), "{1-1, 2-9, 3-4, 5-6}");
  EXPECT_EQ(s.Size(), 4);
  // The sorted set still finds each member by its key.
  EXPECT_TRUE(s.Contains(std::make_shared<Link>(2, 9)));
  EXPECT_EQ(s.RemoveLast().value()->ToString(), "5-6");
}

}  // namespace
}  // namespace vondle::hmap
