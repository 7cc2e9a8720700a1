/*
 * Exercises two text parsers: one cuts key-value texts such as connection strings into tokens, the
 * other finds references between an opening and a closing mark. Both are rebuilt into text with
 * values replaced, and the tests compare that text as well as the keys found. Mask chains two
 * key-value parses, so what the first pass writes is what the second one reads. ToPair is tested
 * by itself, as the split of a single token into key and value.
 */
#include "commonlib/util/paramtext/paramtext.h"

#include <gtest/gtest.h>

namespace vondle::paramtext {
namespace {

// The two masking passes of a connection text, as the step profiler runs
// them: blanks first, then ";", with every key that reads "password" in
// any letter case set to "#".
std::string Mask(std::string_view dbc, QuoteMode mode) {
  // The text is copied because each pass replaces it with its own rebuilt form.
  std::string text(dbc);
  // In plain mode "host=h password='p w' user=u" is cut at the blanks, so only 'p is replaced and
  // w' remains. The ";" pass then sees one token with the key "host" and changes nothing.
  for (const char* sep : {" ", ";"}) {
    ParamKV kv = NewParamKVSeperate(text, sep, "=", mode);
    for (const std::string& key : kv.GetKeys()) {
      std::string lower = key;
      // The cast keeps bytes above 127 from reaching tolower as negative values, which is
      // undefined where char is signed.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The key goes in with its own spelling, since lookups respect letter case. The returned
      // text is dropped; the call matters for the value it leaves in kv, which ToString writes out
      // below.
      if (lower == "password") kv.ToStringStr(key, "#");
    }
    text = kv.ToString();
  }
  return text;
}

// Without a separator both parts are empty, so "Server db1" does not become a key with no value.
// Later separators stay in the value: "a=b=c" gives "a" and "b=c".
TEST(ToPairTest, SplitsAtTheFirstSeparatorIgnoringCase) {
  const struct {
    const char* s;
    const char* sep;
    const char* key;
    const char* value;
  } cases[] = {
      {"Server = db1", "=", "Server", "db1"},
      {"Server db1", "=", "", ""},
      {"a=b=c", "=", "a", "b=c"},
      {"=v", "=", "", "v"},
      {"NameANDvalue", "and", "Name", "value"},
      {"\xC2\xA0k\t=\xE3\x80\x80v ", "=", "k", "v"},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) {
    const Pair p = ToPair(c.s, c.sep);
    EXPECT_EQ(p.key, c.key) << c.s;
    EXPECT_EQ(p.value, c.value) << c.s;
  }
}

TEST(ParamKVTest, ReplacesOnlyTheExactKey) {
  ParamKV kv = NewParamKVSeperate("Server=db;User Id=sa;password=secret", ";", "=");
  EXPECT_EQ(kv.ToStringStr("password", "#"), "Server=db;User Id=sa;password=#");
  ParamKV other = NewParamKVSeperate("Server=db;User Id=sa;Password=secret", ";", "=");
  EXPECT_EQ(other.ToStringStr("password", "#"), "Server=db;User Id=sa;Password=secret");
  EXPECT_EQ(other.GetOriginal(), "Server=db;User Id=sa;Password=secret");
}

TEST(ParamKVTest, RebuildsTokensTrimmed) {
  EXPECT_EQ(NewParamKVSeperate("a = b;c", ";", "=").ToString(), "a=b;c");
  EXPECT_EQ(NewParamKVSeperate(";;x= ;=y;", ";", "=").ToString(), ";;x=;=y;");
  // Both tokens look up one value by key, so a text with duplicate keys is not rebuilt as it was.
  ParamKV dup = NewParamKVSeperate("k=1;k=2", ";", "=");
  EXPECT_EQ(dup.GetValue("k"), "2");  // the later token wins, for both tokens
  EXPECT_EQ(dup.ToString(), "k=2;k=2");
}

// A token without "=" is no key, yet it survives the rebuild. A missing key reads as an empty
// string, so only ExistsKey tells it from an empty value.
TEST(ParamKVTest, KeysValuesAndMaps) {
  ParamKV kv = NewParamKVSeperate("host=a port=1 flag", " ", "=");
  EXPECT_TRUE(kv.ExistsKey("host"));
  EXPECT_FALSE(kv.ExistsKey("flag"));
  EXPECT_FALSE(kv.ExistsKey("HOST"));
  EXPECT_EQ(kv.GetValue("port"), "1");
  EXPECT_EQ(kv.GetValue("none"), "");
  EXPECT_EQ(kv.GetKeys(), (std::vector<std::string>{"host", "port"}));
  // The map key "other" does not occur in the text and is ignored, not appended.
  EXPECT_EQ(kv.ToStringMap({{"port", "2"}, {"other", "x"}}), "host=a port=2 flag");
}

TEST(ParamKVTest, QuoteAwareModeKeepsQuotedValuesWhole) {
  const struct {
    const char* dbc;
    const char* plain;
    const char* quoted;
  } cases[] = {
      {"Server=db;User Id=sa;Password=secret", "Server=db;User Id=sa;Password=#",
       "Server=db;User Id=sa;Password=#"},
      // A separator inside quotes leaks the rest of the password in plain mode.
      {"Server=db;Password='a;b';User=x", "Server=db;Password=#;b';User=x",
       "Server=db;Password=#;User=x"},
      {"Server=db;Password=\"a;b c\";User=x", "Server=db;Password=#;b c\";User=x",
       "Server=db;Password=#;User=x"},
      {"host=h password='p w' user=u", "host=h password=# w' user=u", "host=h password=# user=u"},
      {"Server=db;Password='a;b'", "Server=db;Password=#;b'", "Server=db;Password=#"},
      // A doubled quote stands for one quote inside the value.
      {"Server=db;Password='it''s;x';User=x", "Server=db;Password=#;x';User=x",
       "Server=db;Password=#;User=x"},
      // Unterminated or not followed by a separator: cut as in plain mode.
      {"Server=db;Password='a;b", "Server=db;Password=#;b", "Server=db;Password=#;b"},
      {"Server=db;Name=O'Brien;Password=x", "Server=db;Name=O'Brien;Password=#",
       "Server=db;Name=O'Brien;Password=#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mask(c.dbc, QuoteMode::kPlain), c.plain) << c.dbc;
    EXPECT_EQ(Mask(c.dbc, QuoteMode::kQuoteAware), c.quoted) << c.dbc;
  }
  // A blank between the closing quote and the separator does not spoil the quoting, and the value
  // keeps its quotes.
  ParamKV kv = NewParamKVSeperate("a='x;y' ;b=2", ";", "=", QuoteMode::kQuoteAware);
  EXPECT_EQ(kv.GetValue("a"), "'x;y'");
  EXPECT_EQ(kv.GetValue("b"), "2");
}

TEST(ParamTextTest, BraceTemplate) {
  // Blanks inside the braces are trimmed from the key, so a rebuild writes "{ip2}" while
  // GetOriginal still has "{ ip2 }".
  ParamText t = NewParamTextBrace("{type}-{ ip2 }-{ip3}", "{", "}");
  EXPECT_EQ(t.GetKeys(), (std::vector<std::string>{"type", "ip2", "ip3"}));
  // A reference whose key the map lacks is written back with its braces.
  EXPECT_EQ(t.ToStringMap({{"type", "web"}, {"ip2", "1.2"}}), "web-1.2-{ip3}");
  EXPECT_EQ(t.ToStringMap(nullptr), "{type}-{ip2}-{ip3}");
  EXPECT_EQ(t.ToStringStr("*"), "*-*-*");
  EXPECT_EQ(t.GetOriginal(), "{type}-{ ip2 }-{ip3}");
}

// The first closing mark after an opening one ends the reference, so "{{a}" has the key "{a".
// Marks left without a partner are literal text, and "{}" is a reference with an empty key.
TEST(ParamTextTest, LiteralsAndUnclosedBraces) {
  const struct {
    const char* tmpl;
    std::vector<std::string> keys;
    const char* filled;  // every reference as "*"
  } cases[] = {
      {"a{b", {}, "a{b"},           {"", {}, ""},          {"plain", {}, "plain"},
      {"{a}{a}", {"a", "a"}, "**"}, {"x{}y", {""}, "x*y"}, {"{a}}{", {"a"}, "*}{"},
      {"{{a}", {"{a"}, "*"},
  };
  for (const auto& c : cases) {
    ParamText t = NewParamTextBrace(c.tmpl, "{", "}");
    EXPECT_EQ(t.GetKeys(), c.keys) << c.tmpl;
    EXPECT_EQ(t.ToStringStr("*"), c.filled) << c.tmpl;
    EXPECT_EQ(t.ToStringMap(nullptr), c.tmpl == std::string("{{a}") ? "{{a}" : c.tmpl);
  }
  ParamText multi = NewParamTextBrace("<<k>>-<<", "<<", ">>");
  EXPECT_EQ(multi.ToStringMap({{"k", "v"}}), "v-<<");
  // An empty opening mark finds no references, so the whole template is literal.
  EXPECT_EQ(NewParamTextBrace("a{b}", "", "}").ToStringStr("*"), "a{b}");
}

}  // namespace
}  // namespace vondle::paramtext
