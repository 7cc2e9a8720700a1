// Statements are untrusted: random byte strings, weighted towards the bytes
// the scanner treats specially, must never crash it, must scan the same way
// twice, agree with a byte-at-a-time model of the table, and keep T and P
// within twice the statement's length.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/util/sqlutil/escape_literal_sql.h"

namespace vondle::sqlutil {
namespace {

// A byte-at-a-time model of the scanning table, written apart from the
// scanner (which copies runs) as its oracle.
struct Model {
  // t is the statement's shape with its literals replaced by #, p the literals taken out of it,
  // with commas between them. kind stays 0 until a letter reaches the normal handling.
  std::string t, p;
  uint8_t kind = 0;
};

// Walks the bytes once with one state variable. A state either deals with the byte itself or sets
// as_normal, which hands the same byte to the chain below the switch; NORMAL goes straight there.
// For a=12 this gives T a=# and P 12. php turns on double-quoted literals and backslash escapes.
Model Reference(std::string_view sql, bool php, bool comments) {
  Model m;
  const size_t n = sql.size();
  auto letter = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto sep = [&] {
    if (!m.p.empty()) m.p += ',';
  };
  int st = NORMAL;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    const bool has_next = i + 1 < n;
    // A zero here can be the end of the statement or a real NUL byte, so has_next has to be tested
    // as well.
    const unsigned char next = has_next ? static_cast<unsigned char>(sql[i + 1]) : 0;
    const bool dq = php && c == '"';
    const bool bs = php && c == '\\';
    bool as_normal = false;
    switch (st) {
      case COMMENT:
        if (c == '*' && next == '/' && has_next) {
          if (comments) m.t += "*/";
          ++i;
          st = NORMAL;
        } else if (comments) {
          m.t += static_cast<char>(c);
        }
        break;
      case QUTATION:
      case DQUTATION:
        // An escaped pair goes to P whole, so an escaped quote does not close the literal. Before
        // a NUL or at the end, the backslash is copied as an ordinary byte.
        if (bs && has_next && next != 0) {
          m.p += static_cast<char>(c);
          m.p += static_cast<char>(next);
          ++i;
        } else if (st == QUTATION && c == '\'') {
          m.p += '\'';
          // A doubled quote is part of the literal: 'it''s' goes to P as one value and leaves a
          // single '#' in T.
          if (has_next && next == '\'') {
            m.p += '\'';
            ++i;
          } else {
            // The mark is written at the closing quote, so an unclosed literal leaves its text in
            // P but no # in T.
            m.t += "'#'";
            st = NORMAL;
          }
        } else if (st == DQUTATION && dq) {
          m.p += '"';
          m.t += '#';
          st = NORMAL;
        } else {
          m.p += static_cast<char>(c);
        }
        break;
      case ALPABET:
        if (letter(c) || digit(c)) {
          m.t += static_cast<char>(c);
        } else if (c == ':') {
          m.t += ':';
          st = COLON;
        } else if (c == '\'') {
          // A quote right after a letter goes to T, not P, and no comma is added: N'ab' gives T
          // N''#' and P ab'.
          m.t += '\'';
          st = QUTATION;
        } else if (dq) {
          m.t += '"';
          st = DQUTATION;
        } else if (c == '/' || c == '-' || bs) {
          as_normal = true;
        } else {
          m.t += static_cast<char>(c);
          st = NORMAL;
        }
        break;
      case NUMBER:
        if (digit(c) || c == '.') {
          m.p += static_cast<char>(c);
        } else if (c == ':') {
          m.t += ':';
          st = COLON;
        } else if (c == '\'') {
          m.t += '\'';
          st = QUTATION;
        } else if (dq) {
          m.t += '"';
          st = DQUTATION;
        } else if (c == '/' || c == '-' || bs) {
          as_normal = true;
        } else {
          // A letter ends the number without reaching the normal handling, so it does not set
          // kind. 1e5 gives T #e# and P 1,5.
          m.t += static_cast<char>(c);
          st = NORMAL;
        }
        break;
      case COLON:
        // Digits after a colon stay in T, so :12 remains :12 and adds nothing to P.
        if (digit(c) || c == ':') {
          m.t += static_cast<char>(c);
        } else {
          as_normal = true;
        }
        break;
      default:
        as_normal = true;
    }
    if (!as_normal) continue;
    if (letter(c)) {
      // Only the first letter counts: "update" gives U and "with" gives *. An underscore is a
      // letter here and gives * too.
      if (m.kind == 0) {
        const char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        m.kind = (u == 'D' || u == 'I' || u == 'S' || u == 'U') ? u : '*';
      }
      m.t += static_cast<char>(c);
      st = ALPABET;
    } else if (digit(c)) {
      sep();
      m.p += static_cast<char>(c);
      m.t += '#';
      st = NUMBER;
      // A hex number goes to P whole.
      auto hex = [](unsigned char h) {
        return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
      };
      // At least one hex digit must follow the x. 0x1F gives T # and P 0x1F, while 0xg gives T #xg
      // and P 0.
      if (c == '0' && i + 2 < n && (sql[i + 1] == 'x' || sql[i + 1] == 'X') &&
          hex(static_cast<unsigned char>(sql[i + 2]))) {
        m.p += sql[++i];
        while (i + 1 < n && hex(static_cast<unsigned char>(sql[i + 1]))) m.p += sql[++i];
      }
    } else if (c == ':') {
      m.t += ':';
      st = COLON;
    } else if (c == '/' && has_next && next == '*') {
      if (comments) m.t += "/*";
      ++i;
      st = COMMENT;
    } else if (c == '-' && has_next && next == '-') {
      size_t end = sql.find('\n', i);
      // Without a newline the comment runs to the last byte. The newline belongs to the comment,
      // so with comments left out a--b, newline, c becomes ac.
      if (end == std::string_view::npos) end = n - 1;
      if (comments) m.t.append(sql.substr(i, end - i + 1));
      i = end;
      st = NORMAL;
    } else if (c == '\'') {
      sep();
      m.p += '\'';
      st = QUTATION;
    } else if (dq) {
      sep();
      m.p += '"';
      st = DQUTATION;
    } else if (bs) {
      // Outside a literal the backslash is dropped. An escaped quote opens a literal without a
      // comma before it; another byte goes to T untouched. Before a NUL or at the end the state
      // does not change.
      if (has_next && next != 0) {
        ++i;
        if (next == '"') {
          m.p += '"';
          st = DQUTATION;
        } else if (next == '\'') {
          m.p += '\'';
          st = QUTATION;
        } else {
          m.t += static_cast<char>(next);
          st = NORMAL;
        }
      }
    } else {
      m.t += static_cast<char>(c);
      st = NORMAL;
    }
  }
  return m;
}

std::string RandomStatement(std::mt19937& rng) {
  static const char kSpecial[] = "'\"\\/*-.:0123456789 \n\0aZ_xXfG";
  // The length is passed because the text holds a NUL, at which a string built from the bare
  // pointer would end.
  static const std::string special(kSpecial, sizeof kSpecial - 1);
  std::uniform_int_distribution<int> len(0, 200);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> sp(0, static_cast<int>(special.size()) - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::string s(static_cast<size_t>(len(rng)), ' ');
  // One byte in four is drawn from all 256 values, the rest from the special ones, so that quotes,
  // escapes and comment marks often meet.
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
        const Model want = Reference(sql, app == 4, comments);
        ASSERT_EQ(t1, want.t) << sql;
        ASSERT_EQ(p1, want.p) << sql;
        ASSERT_EQ(a.SqlType, want.kind) << sql;
        // A closing single quote puts three bytes in T, but its opening quote put in at most one,
        // which makes four for two. In P the worst case is a one-digit value with its comma.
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
    // Lengths run from 0 to 119 and start over, so the empty statement is covered too.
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
