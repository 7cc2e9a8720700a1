// The scanner and its caches as one table: each statement goes through
// EscapeLiteral with its application type and comment setting, and the table
// gives T, P, the kind and which cache must hold the entry.
#include "app/agent/trace/escape_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/sqlutil/escape_literal_sql.h"
#include "commonlib/util/hash/hash.h"
#include "commonlib/util/stringutil/hash_code.h"
#include "tests/support/app/fake_tracer_config.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::trace {
namespace {

// The cache that must hold a statement afterwards. In the table kNonLite goes with statements
// whose text comes out unchanged, and kChecked with the changed ones, even when no parameter was
// taken, as for a dropped line comment.
enum Cache { kNonLite, kChecked };

struct Case {
  const char* name;
  std::string sql;
  // Selects the quoting rules. Under 7 a double quote and a backslash are ordinary characters;
  // under 4 a double quote opens a literal and a backslash escapes the next character.
  int32_t app_type;
  bool comments;
  // The statement with its literals replaced. A string keeps single quotes around the mark, so 'x'
  // becomes '#', while a number becomes a bare #.
  std::string t;
  // The removed literals in order, joined by commas. Strings keep their quotes, so a = 1 and b =
  // 'x' gives 1,'x'.
  std::string p;
  // Taken from the first word, even after a number: "1 select" is 'S'. Other first words, such as
  // with or exec, give '*', and a statement without a word gives 0.
  uint8_t kind;
  Cache cache;
};

const std::vector<Case>& Cases() {
  // Some rows pin down results that are easy to change by accident. The e in 1e5 splits it into
  // two numbers, giving #e# and 1,5. The minus of -5 stays in the text and the parameter is 5. An
  // unterminated literal leaves the text but is still reported as a parameter, with its opening
  // quote.
  static const std::vector<Case> cases = {
      {"literals and numbers", "select * from t where a = 1 and b = 'x'", 7, false,
       "select * from t where a = # and b = '#'", "1,'x'", 'S', kChecked},
      {"negative number", "update t set a=-5", 7, false, "update t set a=-#", "5", 'U', kChecked},
      {"escaped quote", "insert into t values ('it''s')", 7, false, "insert into t values ('#')",
       "'it''s'", 'I', kChecked},
      {"bind names stay", "select c1 from t1 where x = :1", 7, false,
       "select c1 from t1 where x = :1", "", 'S', kNonLite},
      {"block comment dropped", "select /* hint */ 1", 7, false, "select  #", "1", 'S', kChecked},
      {"block comment kept", "select /* hint */ 1", 7, true, "select /* hint */ #", "1", 'S',
       kChecked},
      {"unterminated block comment", "select 1 /* 2 'x'", 7, true, "select # /* 2 'x'", "1", 'S',
       kChecked},
      {"line comment dropped", "select a -- note\nb", 7, false, "select a b", "", 'S', kChecked},
      {"line comment kept", "select a -- note\nb", 7, true, "select a -- note\nb", "", 'S',
       kNonLite},
      {"line comment to the end", "select a --x", 7, false, "select a ", "", 'S', kChecked},
      {"division", "select a/2 from t", 7, false, "select a/# from t", "2", 'S', kChecked},
      {"decimal", "select 1.5, t.c from t", 7, false, "select #, t.c from t", "1.5", 'S', kChecked},
      {"exponent", "select 1e5", 7, false, "select #e#", "1,5", 'S', kChecked},
      {"hex numbers", "select * from t where h = 0xDEADBEEF or h = 0X1f", 7, false,
       "select * from t where h = # or h = #", "0xDEADBEEF,0X1f", 'S', kChecked},
      {"hex number before a word", "select 0xABCg", 7, false, "select #g", "0xABC", 'S', kChecked},
      {"zero before a non-hex word", "select 0xyz, 0x", 7, false, "select #xyz, #x", "0,0", 'S',
       kChecked},
      {"empty literal grows", "select ''", 7, false, "select '#'", "''", 'S', kChecked},
      {"unterminated literal", "select 'abc", 7, false, "select ", "'abc", 'S', kChecked},
      {"double quote plain for .NET", "select \"x\" from t", 7, false, "select \"x\" from t", "",
       'S', kNonLite},
      {"double quote literal for PHP", "select \"x\" from t", 4, false, "select # from t", "\"x\"",
       'S', kChecked},
      {"double quote literal for type 21", "select \"x\"", 21, false, "select #", "\"x\"", 'S',
       kChecked},
      {"backslash quote in literal, PHP", "select 'a\\'b'", 4, false, "select '#'", "'a\\'b'", 'S',
       kChecked},
      {"backslash ordinary for .NET", "select 'a\\'b'", 7, false, "select '#'b'", "'a\\'", 'S',
       kChecked},
      {"backslash opens literal, PHP", "select \\'x'", 4, false, "select '#'", "'x'", 'S',
       kChecked},
      {"backslash before letter, PHP", "select a\\nb", 4, false, "select anb", "", 'S', kChecked},
      {"trailing backslash, PHP", "select 1\\", 4, false, "select #", "1", 'S', kChecked},
      {"trailing backslash in literal, PHP", "select 'a\\", 4, false, "select ", "'a\\", 'S',
       kChecked},
      {"quote after colon", "select :'x'", 7, false, "select :'#'", "'x'", 'S', kChecked},
      {"double quote after colon, PHP", "select :\"x\"", 4, false, "select :#", "\"x\"", 'S',
       kChecked},
      {"dot after bind number", "x = :1.5", 7, false, "x = :1.#", "5", '*', kChecked},
      {"quote inside identifier", "select N'x'", 7, false, "select N''#'", "x'", 'S', kChecked},
      {"quote inside number", "select 1'x'", 7, false, "select #''#'", "1x'", 'S', kChecked},
      {"with", "with x as (select 1) select x", 7, false, "with x as (select #) select x", "1", '*',
       kChecked},
      {"exec", "exec p", 7, false, "exec p", "", '*', kNonLite},
      {"delete", "DELETE FROM t", 7, false, "DELETE FROM t", "", 'D', kNonLite},
      {"underscore", "_x", 7, false, "_x", "", '*', kNonLite},
      {"kind after leading number", "1 select", 7, false, "# select", "1", 'S', kChecked},
      {"no word", "(1)", 7, false, "(#)", "1", 0, kChecked},
      {"empty", "", 7, false, "", "", 0, kNonLite},
  };
  return cases;
}

// Each row runs twice, first through the bare scanner and then through SqlCaches, so a failure
// shows whether the scan or the caching around it is at fault.
TEST(EscapeLiteralTest, Table) {
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    // The scanner alone.
    sqlutil::EscapeLiteralSQL esc(tc.sql, tc.app_type);
    esc.SetIncludeComment(tc.comments).Process();
    EXPECT_EQ(esc.GetParsedSql(), tc.t);
    EXPECT_EQ(esc.GetParameter(), tc.p);
    EXPECT_EQ(esc.SqlType, tc.kind);

    // Behind the caches.
    fake::RecordingSink sink;
    // The sink, configuration and caches are new for each row, so the cache contents and the
    // single announcement checked below belong to this statement alone.
    fake::FakeTracerConfig conf([&](TracerConfig& c) {
      c.AppType = static_cast<int16_t>(tc.app_type);
      c.ProfileSqlCommentEnabled = tc.comments;
    });
    SqlCaches caches(sink, conf);
    auto parsed = caches.EscapeLiteral(tc.sql);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->Type, tc.kind);
    // The entry carries only the hash of T. The text itself goes to the sink under the same hash,
    // which is how the two can be joined later.
    EXPECT_EQ(parsed->Sql, hash::HashStr(tc.t));
    EXPECT_EQ(parsed->Param, tc.cache == kChecked ? tc.p : "");
    // The lookup key is the statement as it was passed in, not T, and exactly one of the two
    // caches may hold it.
    EXPECT_EQ(caches.nonLiteSql.Contains(tc.sql), tc.cache == kNonLite);
    EXPECT_EQ(caches.checkedSql.Contains(tc.sql), tc.cache == kChecked);
    auto texts = sink.Texts();
    // Even the empty statement is announced once.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].kind, 2);
    EXPECT_EQ(texts[0].hash, hash::HashStr(tc.t));
    EXPECT_EQ(texts[0].text, tc.t);
  }
}

TEST(EscapeLiteralTest, Substitutes) {
  sqlutil::EscapeLiteralSQL esc("select 1, 'a'", 7);
  // String mode puts quotes around the substitute for numbers too, so 1 becomes '?' here and a
  // bare ? in the second half. The string literal comes out as '?' both times.
  esc.Setsubstitute("?").SetSubstituteStringMode(true).Process();
  EXPECT_EQ(esc.GetParsedSql(), "select '?', '?'");
  sqlutil::EscapeLiteralSQL plain("select 1, 'a'", 7);
  plain.Setsubstitute("?").Process();
  EXPECT_EQ(plain.GetParsedSql(), "select ?, '?'");
}

TEST(EscapeLiteralTest, ScannerBuffersAreReused) {
  std::string t = "stale contents";
  std::string p = "stale";
  // ProcessInto must replace what the buffers held and not append to it. The second call produces
  // a shorter text and no parameter, so leftovers from the first would show.
  sqlutil::EscapeLiteralSQL("select 'x'", 7).ProcessInto(t, p);
  EXPECT_EQ(t, "select '#'");
  EXPECT_EQ(p, "'x'");
  sqlutil::EscapeLiteralSQL("a", 7).ProcessInto(t, p);
  EXPECT_EQ(t, "a");
  EXPECT_EQ(p, "");
}

class SqlCachesTest : public ::testing::Test {
 protected:
  // Members are constructed in the order of declaration, so sink and conf must stay above caches,
  // which is built from them.
  fake::RecordingSink sink;
  fake::FakeTracerConfig conf;
  SqlCaches caches{sink, conf};
};

// "Aa" and "BB" have one 31-hash, and so have the two statements.
TEST_F(SqlCachesTest, StatementsWithOneHashKeepTheirOwnEntries) {
  // 65 * 31 + 97 and 66 * 31 + 66 are both 2112. The text before and after the pair is the same in
  // both statements, so the full hashes are equal too.
  const std::string a = "select * from t where p='Aa'";
  const std::string b = "select * from t where p='BB'";
  // Without a real collision the rest of the test would prove nothing, so it stops here.
  ASSERT_EQ(stringutil::HashCode(a), stringutil::HashCode(b));
  EXPECT_EQ(caches.EscapeLiteral(a)->Param, "'Aa'");
  EXPECT_EQ(caches.EscapeLiteral(b)->Param, "'BB'");
  // Asking for the first statement again shows that storing the second did not overwrite its
  // entry.
  EXPECT_EQ(caches.EscapeLiteral(a)->Param, "'Aa'");
  EXPECT_EQ(caches.checkedSql.Size(), 2u);
}

TEST_F(SqlCachesTest, HitAnnouncesNothingAndResetScansAgain) {
  const std::string s = "select 1";
  auto first = caches.EscapeLiteral(s);
  auto second = caches.EscapeLiteral(s);
  EXPECT_EQ(first, second);  // the cached entry itself
  // Two lookups but one announcement: a hit must not send the text again.
  EXPECT_EQ(sink.TextCount(2), 1);
  caches.resetSqlText();
  EXPECT_EQ(caches.checkedSql.Size(), 0u);
  // After a reset the statement is unknown again, so its text is scanned and announced a second
  // time.
  caches.EscapeLiteral(s);
  EXPECT_EQ(sink.TextCount(2), 2);
}

TEST_F(SqlCachesTest, FailedAnnouncementIsNotCached) {
  // Makes the first call to the sink throw.
  sink.FailCall(1);
  EXPECT_THROW(caches.EscapeLiteral("select 1"), fake::SinkFailure);
  // Had the entry been stored before the announcement succeeded, later lookups would hit it and
  // the text for its hash would never be sent.
  EXPECT_EQ(caches.checkedSql.Size(), 0u);
  caches.EscapeLiteral("select 1");
  EXPECT_EQ(sink.TextCount(2), 1);
}

TEST_F(SqlCachesTest, CommentSettingComesFromTheSnapshot) {
  // The setting changes after the caches were built, so it has to be read at the lookup and not
  // kept from construction.
  conf.Update([](TracerConfig& c) { c.ProfileSqlCommentEnabled = true; });
  auto kept = caches.EscapeLiteral("select /*x*/ a");
  EXPECT_EQ(kept->Sql, hash::HashStr("select /*x*/ a"));
  EXPECT_TRUE(caches.nonLiteSql.Contains("select /*x*/ a"));
}

TEST_F(SqlCachesTest, CountBoundEvictsOldest) {
  // Each number gives a different statement, so five more than the bound push out exactly "select
  // 0" to "select 4".
  for (size_t i = 0; i < SqlCaches::kCheckedCount + 5; ++i) {
    caches.EscapeLiteral("select " + std::to_string(i));
  }
  EXPECT_EQ(caches.checkedSql.Size(), SqlCaches::kCheckedCount);
  EXPECT_FALSE(caches.checkedSql.Contains("select 0"));
  EXPECT_FALSE(caches.checkedSql.Contains("select 4"));
  EXPECT_TRUE(caches.checkedSql.Contains("select 5"));
}

TEST(TextCacheTest, BoundsAndOrder) {
  TextCache<int> c(3, 1000);
  EXPECT_TRUE(c.Put("a", 1, 0));
  EXPECT_TRUE(c.Put("b", 2, 0));
  EXPECT_TRUE(c.Put("c", 3, 0));
  EXPECT_EQ(c.Get("a"), 1);  // a lookup does not refresh
  // The fourth entry exceeds the bound of three and removes "a", the oldest insertion, although it
  // has just been read.
  c.Put("d", 4, 0);
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(c.Get("d"), 4);

  // Byte bound: each entry costs its key, its value bytes and the overhead.
  const size_t entry = 1 + 100 + TextCache<int>::kEntryOverhead;
  TextCache<int> b(100, 2 * entry);
  b.Put("x", 1, 100);
  b.Put("y", 2, 100);
  EXPECT_EQ(b.Bytes(), 2 * entry);
  b.Put("z", 3, 100);
  EXPECT_EQ(b.Size(), 2u);
  EXPECT_FALSE(b.Contains("x"));
  EXPECT_FALSE(b.Put("big", 4, 2 * entry));  // alone beyond the bound
  EXPECT_FALSE(b.Contains("big"));
  // A refused entry must not evict anything on its way out.
  EXPECT_EQ(b.Size(), 2u);

  // Replacing a key moves it to the newest end and recounts its bytes.
  b.Put("y", 5, 50);
  EXPECT_EQ(b.Get("y"), 5);
  EXPECT_EQ(b.Bytes(), entry + (1 + 50 + TextCache<int>::kEntryOverhead));
  // The order is now z, y because y was put again. Adding w passes the byte limit by 50 under its
  // full cost, so z has to go; without the move, y would have gone instead.
  b.Put("w", 6, 100);
  EXPECT_FALSE(b.Contains("z"));
  EXPECT_TRUE(b.Contains("y"));
}

}  // namespace
}  // namespace vondle::trace
