// Statements are untrusted: random byte strings, weighted towards the bytes
// the scanner treats specially, must never crash it, must scan the same way
// twice, and keep T and P within twice the statement's length.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/util/sqlutil/escape_literal_sql.h"

namespace vondle::sqlutil {
namespace {

std::string RandomStatement(std::mt19937& rng) {
  static const char kSpecial[] = "'\"\\/*-.:0123456789 \n\0aZ_";
  static const std::string special(kSpecial, sizeof kSpecial - 1);
  std::uniform_int_distribution<int> len(0, 200);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> sp(0, static_cast<int>(special.size()) - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::string s(static_cast<size_t>(len(rng)), ' ');
  for (char& c : s) c = pick(rng) == 0 ? static_cast<char>(any(rng)) : special[sp(rng)];
  return s;
}

TEST(EscapeLiteralSqlRandomTest, TotalDeterministicAndBounded) {
  std::mt19937 rng(20240601);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string sql = RandomStatement(rng);
    for (int32_t app : {4, 7}) {
      for (bool comments : {false, true}) {
        std::string t1, p1, t2, p2;
        EscapeLiteralSQL a(sql, app);
        a.SetIncludeComment(comments).ProcessInto(t1, p1);
        EscapeLiteralSQL b(sql, app);
        b.SetIncludeComment(comments).ProcessInto(t2, p2);
        ASSERT_EQ(t1, t2);
        ASSERT_EQ(p1, p2);
        ASSERT_EQ(a.SqlType, b.SqlType);
        ASSERT_LE(t1.size(), 2 * sql.size()) << sql;
        ASSERT_LE(p1.size(), 2 * sql.size()) << sql;
      }
    }
  }
}

// Without any byte the scanner acts on, a statement is its own shape.
TEST(EscapeLiteralSqlRandomTest, PlainTextIsUnchanged) {
  std::mt19937 rng(7);
  const std::string plain = "abcXYZ_ ,()=<>\t\n";
  std::uniform_int_distribution<int> pick(0, static_cast<int>(plain.size()) - 1);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string sql(static_cast<size_t>(iter % 120), ' ');
    for (char& c : sql) c = plain[pick(rng)];
    EscapeLiteralSQL esc(sql, 4);
    esc.SetIncludeComment(false).Process();
    ASSERT_EQ(esc.GetParsedSql(), sql);
    ASSERT_EQ(esc.GetParameter(), "");
  }
}

}  // namespace
}  // namespace vondle::sqlutil
