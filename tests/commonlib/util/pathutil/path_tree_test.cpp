#include "commonlib/util/pathutil/path_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondle::pathutil {
namespace {

PathTree::Value V(const char* s) { return std::make_shared<const std::string>(s); }

std::string Found(const PathTree& t, std::string_view path) {
  PathTree::Value v = t.Find(path);
  return v ? *v : "<none>";
}

TEST(PathTreeTest, Split) {
  EXPECT_EQ(PathTree::Split("/a/b"), (std::vector<std::string_view>{"", "a", "b"}));
  EXPECT_EQ(PathTree::Split("/a/"), (std::vector<std::string_view>{"", "a", ""}));
  EXPECT_EQ(PathTree::Split("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(PathTree::Split(""), (std::vector<std::string_view>{""}));
}

TEST(PathTreeTest, Wildcard) {
  PathTree t;
  std::vector<std::string_view> segs{"", "user", "*"};
  EXPECT_EQ(t.InsertArray(segs, V("/user/{id}")), nullptr);
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"/user/42", "/user/{id}"},
           {"/user/*", "/user/{id}"},  // exact equality with the wildcard
           {"/user/42/", "<none>"},    // one more (empty) segment
           {"/user/", "<none>"},       // the wildcard needs a non-empty segment
           {"/user", "<none>"},        // ends on an inner node
           {"/users/42", "<none>"},
           {"", "<none>"},
       }) {
    EXPECT_EQ(Found(t, c.path), c.want) << c.path;
  }
}

TEST(PathTreeTest, NoBacktracking) {
  PathTree t;
  t.Insert("/a/b/c", V("/a/b/c"));
  t.Insert("/a/*/d", V("/a/*/d"));
  EXPECT_EQ(Found(t, "/a/b/c"), "/a/b/c");
  EXPECT_EQ(Found(t, "/a/b/d"), "<none>");  // b matched first; the wildcard is not tried
  EXPECT_EQ(Found(t, "/a/x/d"), "/a/*/d");

  // Inserted in the other order the literal still comes before the wildcard.
  PathTree u;
  u.Insert("/a/*/d", V("/a/*/d"));
  u.Insert("/a/b/c", V("/a/b/c"));
  EXPECT_EQ(Found(u, "/a/b/d"), "<none>");
  EXPECT_EQ(Found(u, "/a/x/d"), "/a/*/d");
  EXPECT_EQ(Found(u, "/a/b/c"), "/a/b/c");
}

TEST(PathTreeTest, LatestLiteralFirstAndReplace) {
  PathTree t;
  t.Insert("/a/x", V("1"));
  t.Insert("/a/y", V("2"));
  t.Insert("/a/*", V("3"));
  t.Insert("/a/z", V("4"));
  EXPECT_EQ(Found(t, "/a/x"), "1");
  EXPECT_EQ(Found(t, "/a/y"), "2");
  EXPECT_EQ(Found(t, "/a/z"), "4");
  EXPECT_EQ(Found(t, "/a/q"), "3");
  PathTree::Value old = t.Insert("/a/x", V("5"));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, "1");
  EXPECT_EQ(Found(t, "/a/x"), "5");
}

TEST(PathTreeTest, RefusedInsertions) {
  PathTree t;
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(Found(t, "/a"), "<none>");
  std::vector<std::string_view> none;
  std::vector<std::string_view> one{"a"};
  std::vector<std::string_view> two{"", "a"};
  EXPECT_EQ(t.InsertArray(none, V("x")), nullptr);
  EXPECT_EQ(t.InsertArray(one, V("x")), nullptr);
  EXPECT_EQ(t.InsertArray(two, nullptr), nullptr);
  EXPECT_EQ(t.Insert("{id}", V("x")), nullptr);
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(Found(t, "a"), "<none>");
  t.InsertArray(two, V("/a"));
  EXPECT_GT(t.Size(), 0);
  EXPECT_EQ(Found(t, "/a"), "/a");
  std::vector<std::string_view> probe{"", "a"};
  ASSERT_NE(t.FindArray(probe), nullptr);
  EXPECT_EQ(t.FindArray(none), nullptr);
}

TEST(PathTreeTest, LongPatternsNeedNoRecursion) {
  PathTree t;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/s";
  t.Insert(deep, V("deep"));
  // Siblings are found by a walk along the sibling chain, so many of them
  // cost quadratic insert time: 5 000 show the walk is a loop without making
  // the sanitizer builds wait minutes.
  for (int i = 0; i < 5000; ++i) t.Insert("/w" + std::to_string(i), V("wide"));
  EXPECT_EQ(Found(t, deep), "deep");
  EXPECT_EQ(Found(t, "/w4999"), "wide");
}

}  // namespace
}  // namespace vondle::pathutil
