#include "commonlib/util/stringutil/stringutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondle::stringutil {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringutilTest, Tokenizer) {
  struct Case {
    std::string src, delim;
    Pieces want;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {"a,,b", "", {"a,,b"}},
      {"", ",", {""}},
      {",,,", ",", {}},
      {" a; b ,c", ";, ", {"a", "b", "c"}},
      // Delimiters are whole characters: "é" (C3 A9) must not split at a
      // lone byte of another character.
      {"x\xC3\xA9y\xC3\xA8z", "\xC3\xA9", {"x", "y\xC3\xA8z"}},
      {"a\xE2\x80\xA2"
       "b",
       "\xE2\x80\xA2",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokenizer(c.src, c.delim), c.want) << c.src << " / " << c.delim;
  }
}

TEST(StringutilTest, Split) {
  struct Case {
    std::string text, sep;
    Pieces want;
  };
  const Case cases[] = {
      {"/a//b", "/", {"", "a", "", "b"}}, {"", "/", {""}},      {"abc", "/", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},   {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.want) << c.text;
}

TEST(StringutilTest, TrimEmpty) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP and ideographic space
      {"\xE2\x80\x83y\xE2\x80\xA8", "y"},  // em space, line separator
      {"\xFFz\xFF", "\xFFz\xFF"},          // invalid bytes are not space
      {"\xC2"
       " a",
       "\xC2 a"},  // truncated character stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimEmpty(c.in), c.want) << c.in;
    EXPECT_EQ(TrimEmptyView(c.in), c.want) << c.in;
  }
}

TEST(StringutilTest, TruncateAndTruncateRune) {
  const std::string two = "\xE4\xB8\x80\xE4\xBA\x8C";  // two 3-byte characters
  EXPECT_EQ(Truncate(two, 4), two.substr(0, 4));
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abc", 10), "abc");
  EXPECT_EQ(Truncate("abc", 0), "");
  EXPECT_EQ(Truncate("abc", -1), "");

  struct Case {
    std::string in;
    int64_t sz;
    std::string want;
  };
  const Case cases[] = {
      {two, 4, "\xE4\xB8\x80"},  // never beyond the byte limit
      {two, 6, two},
      {two, 3, "\xE4\xB8\x80"},
      {two, 2, ""},
      {"abc", 2, "ab"},
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", -3, ""},
      {"a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte becomes U+FFFD
      {"a\xFF"
       "b",
       3, "a"},  // whose 3 bytes count
      {"a\xFF"
       "b",
       4, "a\xEF\xBF\xBD"},
      {"\xE4\xB8", 9, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated character
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string got = TruncateRune(c.in, c.sz);
    EXPECT_EQ(got, c.want) << c.in << " @" << c.sz;
    EXPECT_LE(static_cast<int64_t>(got.size()), std::max<int64_t>(c.sz, 0));
  }
}

TEST(StringutilTest, SubstringAndToPair) {
  struct Case {
    std::string s, from, to, want;
  };
  const Case cases[] = {
      {"User-Agent: X Mozilla", "user-agent:", "", "X Mozilla"},
      {"User-Agent: X Mozilla", "referer:", "", ""},
      {"Host: a.b\r\nUser-Agent: Q\r\n", "USER-AGENT:", "\r\n", "Q"},
      {"a=1; B=2; c=3", "b=", ";", "2"},
      {"a=1; B=2", "b=", ";", "2"},         // `to` missing: to the end
      {"  abc  ", "", "", "abc"},           // empty `from` matches at 0
      {"x\xC3\x89Y", "\xC3\x89", "", "Y"},  // non-ASCII matched byte for byte
      {"K\xC3\x89Y: v", "k\xC3\x89y:", "", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Substring(c.s, c.from, c.to), c.want) << c.s << " / " << c.from;
  }

  EXPECT_EQ(ToPair("Server = db1", "="), (std::pair<std::string, std::string>{"Server", "db1"}));
  EXPECT_EQ(ToPair("Server db1", "="), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ToPair("Data Source AS db1", " as "),
            (std::pair<std::string, std::string>{"Data Source", "db1"}));
  EXPECT_EQ(ToPair("k=v=w", "="), (std::pair<std::string, std::string>{"k", "v=w"}));
}

TEST(StringutilTest, CutLastStringAndInArray) {
  EXPECT_EQ(CutLastString("a.b.c", "."), "c");
  EXPECT_EQ(CutLastString("abc", "."), "abc");
  EXPECT_EQ(CutLastString("abc.", "."), "");
  EXPECT_EQ(CutLastString("abc", ""), "abc");

  const std::vector<std::string> list = {"POST", " GET "};
  EXPECT_TRUE(InArray(" get ", list));
  EXPECT_TRUE(InArray("post", list));
  EXPECT_FALSE(InArray("put", list));
  EXPECT_FALSE(InArray("", list));
  EXPECT_TRUE(InArray("Head", {"head"}));
}

TEST(StringutilTest, Numbers) {
  struct Case {
    std::string text;
    int32_t want32;
    int64_t want64;
  };
  const Case cases[] = {
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 0, 2147483648LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"-2147483649", 0, -2147483649LL},
      {"-12", -12, -12},
      {"+12", 12, 12},
      {" 12", 0, 0},
      {"12 ", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+-1", 0, 0},
      {"1e3", 0, 0},
      {"0x10", 0, 0},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775809", 0, 0},
      {"007", 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt32(c.text), c.want32) << c.text;
    EXPECT_EQ(ParseInt64(c.text), c.want64) << c.text;
  }
  int64_t v = 99;
  EXPECT_FALSE(TryParseInt64("x", v));
  EXPECT_EQ(v, 99);
  EXPECT_TRUE(TryParseInt64("0", v));
  EXPECT_EQ(v, 0);

  EXPECT_EQ(ParseStringZeroToEmpty(0), "");
  EXPECT_EQ(ParseStringZeroToEmpty(-5), "-5");
  const int16_t arr[] = {1, -2, 32767};
  EXPECT_EQ(ArrayInt16ToString(arr, ","), "1,-2,32767");
  EXPECT_EQ(ArrayInt16ToString({}, ","), "");
}

TEST(StringutilTest, FindIgnoreCase) {
  EXPECT_EQ(FindIgnoreCase("abcABC", "ABC"), 0u);
  EXPECT_EQ(FindIgnoreCase("abcABC", "ABC", 1), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("abc", "", 3), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "", 4), std::string_view::npos);
  EXPECT_TRUE(EqualsIgnoreCase("Vondle.StartTime", "vondle.starttime"));
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
}

TEST(StringutilTest, StringBuffer) {
  StringBuffer sb = NewStringBuffer();
  sb.Append("a").AppendLine("b").AppendFormat("%d-%s", 7, "x");
  EXPECT_EQ(sb.ToString(), "ab\n7-x");
  sb.SetIndent(2);
  sb.AppendLine("y");
  EXPECT_EQ(sb.ToString(), "ab\n7-x\t\ty\n");
  // Outside text passed as an argument is never interpreted.
  sb.Clear();
  EXPECT_EQ(sb.Indent(), 0);
  sb.AppendFormat("%s", "%n%s%d");
  EXPECT_EQ(sb.ToString(), "%n%s%d");
}

TEST(StringutilTest, HashCodeIsTheSharedOne) {
  // 31-hash of "ab" = 31*97 + 98.
  EXPECT_EQ(HashCode("ab"), 31 * 97 + 98);
}

}  // namespace
}  // namespace vondle::stringutil
