/*
 * Pins down how properties text is parsed, how references in its values expand, and how edits are
 * written back. Parse undoes escapes and line continuations, GetRaw returns that value with its
 * references intact, and Get expands them from the file's own keys first and then from the
 * environment. CheckReferences reports the keys whose references cannot be followed. The writing
 * tests close the circle: text from EscapeValue or Rewrite is parsed again and must give the
 * values that went in. Most tests run a table of cases, and SCOPED_TRACE puts the case's name into
 * a failure.
 */
#include "commonlib/config/properties.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commonlib/util/envutil/envutil.h"

namespace vondle::config {
namespace {

using Edits = std::vector<std::pair<std::string, std::string>>;

// The entries of `want` stand in the order of the keys' first appearance, because the test
// compares them with Keys() by index.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;  // key -> raw value
};

TEST(PropertiesTest, ParseForms) {
  // Text here passes through two levels of escaping, the C++ literal's and the format's. In
  // "continuation", the blank before the backslash stays while the next line's leading blanks go,
  // so "one ", "two" and "three" join as "one twothree". An unknown escape such as \q loses just
  // its backslash, and a surrogate without its partner becomes U+FFFD.
  const std::vector<ParseCase> cases = {
      {"equals", "a=b", {{"a", "b"}}},
      {"colon", "a:b", {{"a", "b"}}},
      {"blank separator", "a b", {{"a", "b"}}},
      {"blanks around", "  a \t= \f b  ", {{"a", "b  "}}},
      {"blank then colon", "a   :b", {{"a", "b"}}},
      {"second separator stays in value", "a==b", {{"a", "=b"}}},
      {"empty value", "a=", {{"a", ""}}},
      {"key only", "a", {{"a", ""}}},
      {"escaped separator in key", "a\\=b\\:c\\ d=e", {{"a=b:c d", "e"}}},
      {"escapes", "a=\\t\\n\\r\\f\\\\\\q", {{"a", "\t\n\r\f\\q"}}},
      {"unicode escape", "a=\\u0041\\u00e9", {{"a", "A\xC3\xA9"}}},
      {"surrogate pair", "a=\\uD83D\\uDE00", {{"a", "\xF0\x9F\x98\x80"}}},
      {"lone surrogate", "a=\\uD83Dx", {{"a", "\xEF\xBF\xBDx"}}},
      {"comments and blanks", "# x=1\n! y=2\n\n   \n  #z=3\nk=v", {{"k", "v"}}},
      {"continuation", "a=one \\\n    two\\\n three", {{"a", "one twothree"}}},
      {"even backslashes end the line", "a=b\\\\\nc=d", {{"a", "b\\"}, {"c", "d"}}},
      {"continuation onto an empty line", "a=b\\\n\nc=d", {{"a", "b"}, {"c", "d"}}},
      {"continuation at the end", "a=b\\", {{"a", "b"}}},
      {"comment is not continued", "#a=b\\\nc=d", {{"c", "d"}}},
      {"crlf and lone cr", "a=1\r\nb=2\rc=3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"later definition wins, first place kept", "a=1\nb=2\na=3", {{"a", "3"}, {"b", "2"}}},
      {"utf8 passes", "name=\xEA\xB0\x80\xEB\x82\x98", {{"name", "\xEA\xB0\x80\xEB\x82\x98"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Properties p = Properties::Parse(c.text);
    // Must be an ASSERT: with fewer keys than expected, the loop would index past the end of
    // Keys().
    ASSERT_EQ(p.Size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p.Keys()[i], c.want[i].first);
      EXPECT_EQ(p.GetRaw(c.want[i].first), c.want[i].second);
    }
  }
}

TEST(PropertiesTest, MalformedUnicodeEscapeNamesTheLine) {
  // The bad escape sits on the second line each time: too few digits, digits that are not
  // hexadecimal, and one inside a key instead of a value.
  for (const std::string text : {"a=1\nb=\\u12\nc=3", "a=1\nb=\\uZZZZ", "a=1\n\\u12=x"}) {
    try {
      Properties::Parse(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.Line(), 2);
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
      // The message may name the line but not quote it, since a configuration value can be
      // confidential.
      EXPECT_EQ(std::string(e.what()).find("\\u12"), std::string::npos) << "content leaked";
    }
  }
}

TEST(PropertiesTest, LogicalLinesKeepTheirPhysicalSpan) {
  // Six physical lines make four logical ones: the comment (1), the entry for `a` (2 to 4), the
  // blank line (5) and the entry for `b` (6). Line numbers count from 1, and a continued entry
  // carries the number of its first line.
  const auto lines = ScanLines("# c\na=1\\\n 2\\\n 3\n\nb=2");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, LogicalLine::Kind::kComment);
  EXPECT_EQ(lines[1].kind, LogicalLine::Kind::kEntry);
  EXPECT_EQ(lines[1].first_line, 2);
  EXPECT_EQ(lines[1].line_count, 3);
  EXPECT_EQ(lines[1].value, "123");
  EXPECT_EQ(lines[2].kind, LogicalLine::Kind::kBlank);
  EXPECT_EQ(lines[3].first_line, 6);
}

class ExpandTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a variable left set would reach later tests.
  void TearDown() override {
    envutil::Unsetenv("VONDLE_PROPS_TEST_VAR");
    envutil::Unsetenv("vondle_props_lower");
  }
};

// `problem` says whether CheckReferences must list `key`; `want` is what Get returns even then.
struct ExpandCase {
  const char* name;
  std::string text;
  std::string key;
  std::string want;
  bool problem;
};

TEST_F(ExpandTest, References) {
  envutil::Setenv("VONDLE_PROPS_TEST_VAR", "env-value");
  envutil::Setenv("vondle_props_lower", "lower");
  // A reference that cannot be followed stays as written while the text around it still expands.
  // With a=${b} and b=${a}, reading `a` goes into `b`, meets `a` again while it is being expanded,
  // and so yields "${a}". An unset variable is different: it becomes empty and counts as no
  // problem.
  const std::vector<ExpandCase> cases = {
      {"plain", "a=x", "a", "x", false},
      {"file key", "a=<${b}>\nb=B", "a", "<B>", false},
      {"nested in turn", "a=${b}-${c}\nb=${c}${c}\nc=C", "a", "CC-C", false},
      {"file before environment", "a=${VONDLE_PROPS_TEST_VAR}\nVONDLE_PROPS_TEST_VAR=file", "a",
       "file", false},
      {"environment", "a=${VONDLE_PROPS_TEST_VAR}", "a", "env-value", false},
      {"environment in any case", "a=${VONDLE_PROPS_LOWER}", "a", "lower", false},
      {"unset variable is empty", "a=[${VONDLE_PROPS_NOT_SET}]", "a", "[]", false},
      {"self reference", "a=x${a}y", "a", "x${a}y", true},
      {"cycle", "a=${b}\nb=${a}", "a", "${a}", true},
      {"cycle other key", "a=${b}\nb=${a}", "b", "${b}", true},
      {"unclosed", "a=x${b\nb=B", "a", "x${b", true},
      {"unclosed after a good one", "a=${b}${b\nb=B", "a", "B${b", true},
      {"empty name", "a=${}", "a", "${}", true},
      {"dollar alone", "a=$5 ${", "a", "$5 ${", true},
      {"literal braces", "a={b}", "a", "{b}", false},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Properties p = Properties::Parse(c.text);
    EXPECT_EQ(p.Get(c.key), c.want);
    bool listed = false;
    for (const auto& [k, why] : p.CheckReferences()) listed = listed || k == c.key;
    EXPECT_EQ(listed, c.problem);
  }
  // A missing key gives no value at all, which differs from a key with an empty value.
  EXPECT_FALSE(Properties::Parse("a=1").Get("b").has_value());
}

// A chain of references: k0 -> k1 -> ... -> k<n>.
std::string Chain(int n) {
  // Chain(2) gives k0=${k1}, k1=${k2}, k2=end: n references over n + 1 keys.
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  }
  text += "k" + std::to_string(n) + "=end\n";
  return text;
}

TEST_F(ExpandTest, NestingDepthLimit) {
  const Properties ok = Properties::Parse(Chain(kMaxReferenceDepth));
  EXPECT_EQ(ok.Get("k0"), "end");
  EXPECT_TRUE(ok.CheckReferences().empty());
  const Properties deep = Properties::Parse(Chain(kMaxReferenceDepth + 1));
  // From k0, the last reference is one step past the limit and is left as text, so k0 ends up as
  // that innermost reference. From k1 the same chain is one step shorter and still reaches "end".
  const std::string last = "${k" + std::to_string(kMaxReferenceDepth + 1) + "}";
  EXPECT_EQ(deep.Get("k0"), last);
  EXPECT_EQ(deep.Get("k1"), "end");
  ASSERT_FALSE(deep.CheckReferences().empty());
  EXPECT_EQ(deep.CheckReferences().front().first, "k0");
  EXPECT_EQ(deep.CheckReferences().front().second, ReferenceProblem::kTooDeep);
}

TEST_F(ExpandTest, FanOutStaysBounded) {
  // Each level doubles sixteen-fold: fully expanded, l0 would be 16^8 * 64
  // bytes. It stays unexpanded instead.
  std::string text = "l8=" + std::string(64, 'x') + "\n";
  for (int i = 7; i >= 0; --i) {
    text += "l" + std::to_string(i) + "=";
    for (int j = 0; j < 16; ++j) text += "${l" + std::to_string(i + 1) + "}";
    text += "\n";
  }
  const Properties p = Properties::Parse(text);
  // The result is the whole raw value, sixteen references to l1, and not a partly expanded one.
  // Full expansion would take 2^38 bytes.
  EXPECT_EQ(p.Get("l0"), p.GetRaw("l0"));
  // One level of sixteen references, 1024 bytes in total, is still expanded, so fan-out alone does
  // not stop it.
  EXPECT_EQ(p.Get("l7")->size(), 16u * 64u);
  // Empty leaves grow no output but must not take forever either.
  std::string empty = "e8=\n";
  // Here 16^8, over four billion, references would each add nothing, so a limit on output size
  // alone would never trigger; the work itself has to be bounded.
  for (int i = 7; i >= 0; --i) {
    empty += "e" + std::to_string(i) + "=";
    for (int j = 0; j < 16; ++j) empty += "${e" + std::to_string(i + 1) + "}";
    empty += "\n";
  }
  const Properties q = Properties::Parse(empty);
  EXPECT_EQ(q.Get("e0"), q.GetRaw("e0"));
}

TEST_F(ExpandTest, ExpandEnvForPaths) {
  envutil::Setenv("VONDLE_PROPS_TEST_VAR", "/opt/v");
  EXPECT_EQ(ExpandEnv("${VONDLE_PROPS_TEST_VAR}/vondle.conf"), "/opt/v/vondle.conf");
  // An unclosed reference passes through unchanged, even though the variable it names is set.
  EXPECT_EQ(ExpandEnv("/a/${VONDLE_PROPS_TEST_VAR"), "/a/${VONDLE_PROPS_TEST_VAR");
  EXPECT_EQ(ExpandEnv("plain"), "plain");
}

TEST(PropertiesWriteTest, WritableKeysAndValues) {
  for (std::string_view k : {"a", "vondle.server.host", "_log_interval", "name\xC3\xA9"}) {
    EXPECT_TRUE(WritableKey(k)) << k;
  }
  // These hold separators, comment marks, a backslash, control characters or broken UTF-8. The
  // explicit length for "a\0b" matters: without it the view would end at the NUL and test the
  // writable key "a".
  for (std::string_view k :
       {std::string_view(""), std::string_view("a b"), std::string_view("a=b"),
        std::string_view("a:b"), std::string_view("#a"), std::string_view("a!"),
        std::string_view("a\\b"), std::string_view("a\nb"), std::string_view("a\rb"),
        std::string_view("a\tb"), std::string_view("a\0b", 3), std::string_view("a\x7f"),
        std::string_view("\xC3")}) {
    EXPECT_FALSE(WritableKey(k)) << k;
  }
  for (std::string_view v : {"", "x", "\\\\srv\\share", "a b ", "${x}", "=:#!", "\xEA\xB0\x80"}) {
    EXPECT_TRUE(WritableValue(v)) << v;
  }
  // A leading blank would be skipped on reading, and a line break would end the value, turning
  // "x\ny=1" into a second entry. Trailing blanks are kept by the parser, so "a b " is writable
  // above.
  for (std::string_view v :
       {std::string_view(" x"), std::string_view("x\ny=1"), std::string_view("x\r"),
        std::string_view("\tx"), std::string_view("a\0b", 3), std::string_view("\xFF")}) {
    EXPECT_FALSE(WritableValue(v)) << v;
  }
}

TEST(PropertiesWriteTest, EscapedValuesReadBack) {
  for (std::string v : {"plain", "\\\\srv\\share", "C:\\temp\\", "\\u0041", "a\\", "${k}",
                        "x = y : z", "#not a comment", "trailing  "}) {
    const std::string text = "k=" + EscapeValue(v) + "\n";
    EXPECT_EQ(Properties::Parse(text).GetRaw("k"), v) << text;
  }
  EXPECT_EQ(EscapeValue("\\\\srv\\share"), "\\\\\\\\srv\\\\share");
}

struct RewriteCase {
  const char* name;
  std::string text;
  Edits edits;
  std::string want;
};

TEST(PropertiesWriteTest, Rewrite) {
  // An edited entry is written anew as key=value on one line, whatever its old separator, blanks
  // or continuations; other lines keep their text, with CRLF turned into LF. Keys not found are
  // appended in the order of the edits. Where the text ends in a continuation, an empty line goes
  // in first: otherwise "a=1\" followed by "b=2" would read as a single entry, a = "1b=2".
  const std::vector<RewriteCase> cases = {
      {"value replaced, comment kept as written",
       "profile_basetime = 500\n# comment = here\n",
       {{"profile_basetime", "300"}},
       "profile_basetime=300\n# comment = here\n"},
      {"new key appended", "a=1\n", {{"new_key", "x"}}, "a=1\nnew_key=x\n"},
      {"several, appended in the order given",
       "a=1\nb=2\n",
       {{"z", "26"}, {"b", "3"}, {"y", "25"}},
       "a=1\nb=3\nz=26\ny=25\n"},
      {"other separators",
       "a : 1\nb 2\n  c\t=\t3\n",
       {{"a", "x"}, {"b", "y"}, {"c", "z"}},
       "a=x\nb=y\nc=z\n"},
      {"continuation replaced whole", "a=1\\\n  2\\\n  3\nb=4\n", {{"a", "9"}}, "a=9\nb=4\n"},
      {"continuation of another key kept", "a=1\\\n  2\nb=4\n", {{"b", "5"}}, "a=1\\\n  2\nb=5\n"},
      {"every definition of a key", "a=1\nb=2\na=3\n", {{"a", "x"}}, "a=x\nb=2\na=x\n"},
      {"crlf becomes lf", "a=1\r\nb=2\r\n# c\r\n", {{"b", "3"}}, "a=1\nb=3\n# c\n"},
      {"last line without a line end", "a=1", {{"b", "2"}}, "a=1\nb=2\n"},
      {"empty file", "", {{"k", "v"}}, "k=v\n"},
      {"share path doubled", "p=old\n", {{"p", "\\\\srv\\share"}}, "p=\\\\\\\\srv\\\\share\n"},
      {"reference written as given", "a=1\n", {{"a", "${HOME}/x"}}, "a=${HOME}/x\n"},
      {"key of an empty line kept", "a=\nb=1\n", {{"b", "2"}}, "a=\nb=2\n"},
      {"comment lookalike untouched", "#a=1\n", {{"a", "2"}}, "#a=1\na=2\n"},
      {"continuation at the end closed before appending", "a=1\\", {{"b", "2"}}, "a=1\\\n\nb=2\n"},
      {"comment ending in a backslash needs nothing", "#a\\", {{"b", "2"}}, "#a\\\nb=2\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rewrite(c.text, c.edits), c.want);
  }
}

TEST(PropertiesWriteTest, RewriteReadsBack) {
  const std::string before = "# head\na=1\\\n  2\nb : old\nc=keep\n";
  // The backslash before "new" would read back as a line feed if not doubled, while ${c} must stay
  // unescaped so that Get can expand it.
  const Edits edits = {{"b", "C:\\new path"}, {"d", "${c}!"}};
  const std::string after = Rewrite(before, edits);
  const Properties p = Properties::Parse(after);
  EXPECT_EQ(p.GetRaw("a"), "12");
  EXPECT_EQ(p.GetRaw("b"), "C:\\new path");
  EXPECT_EQ(p.GetRaw("c"), "keep");
  EXPECT_EQ(p.Get("d"), "keep!");
  // Malformed text is refused even though the bad entry, `a`, is not among the edited keys.
  EXPECT_THROW(Rewrite("a=\\u1", edits), ParseError);
}

}  // namespace
}  // namespace vondle::config
