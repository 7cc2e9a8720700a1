#include "platform/perfquery/counter_path.h"

#include <gtest/gtest.h>

#include "platform/perfquery/pdh_types.h"

namespace vondle::perfquery {
namespace {

TEST(CounterPathTest, Parts) {
  struct Case {
    std::string_view path;
    std::string_view machine, object, instance;
    bool has_instance;
    std::string_view counter;
  } cases[] = {
      {"\\Memory\\Available Bytes", "", "Memory", "", false, "Available Bytes"},
      {"\\Processor(_Total)\\% Idle Time", "", "Processor", "_Total", true, "% Idle Time"},
      {"\\\\host1\\Paging File(_Total)\\% Usage", "host1", "Paging File", "_Total", true,
       "% Usage"},
      {"\\LogicalDisk(/var/lib)\\Avg. Disk sec/Read", "", "LogicalDisk", "/var/lib", true,
       "Avg. Disk sec/Read"},
      {"\\Process(php-fpm#1)\\ID Process", "", "Process", "php-fpm#1", true, "ID Process"},
  };
  for (const Case& c : cases) {
    CounterPath p;
    ASSERT_EQ(ParseCounterPath(c.path, p), PDH_CSTATUS_VALID_DATA) << c.path;
    EXPECT_EQ(p.machine, c.machine);
    EXPECT_EQ(p.object, c.object);
    EXPECT_EQ(p.instance, c.instance);
    EXPECT_EQ(p.has_instance, c.has_instance);
    EXPECT_EQ(p.counter, c.counter);
  }
  for (std::string_view bad : {"", "\\", "\\\\", "\\\\h", "\\\\h\\", "x\\y", "\\a\\", "\\(b)\\c",
                               "\\a(b\\c", "\\a)b\\c", "\\a()\\c", "\\a(b\\x)\\c"}) {
    CounterPath p;
    EXPECT_EQ(ParseCounterPath(bad, p), PDH_CSTATUS_BAD_COUNTERNAME) << bad;
  }
}

TEST(CounterPathTest, FoldAndGlob) {
  EXPECT_TRUE(EqualsFold("Processor", "pROCESSOR"));
  EXPECT_FALSE(EqualsFold("Processor", "Processo"));
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"php*", "PHP-fpm#1", true},
      {"*fpm", "php-fpm", true},
      {"*fpm", "php-fpm#1", false},
      {"p?p*", "php", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "x", false},
      {"**x", "abx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatchFold(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
  }
}

TEST(CounterPathTest, Utf16RoundTrip) {
  for (std::string_view s :
       {"", "\\Process(x)\\ID", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80 emoji"}) {
    std::u16string w;
    AppendUtf16(s, w);
    std::string back;
    AppendUtf8(w, back);
    EXPECT_EQ(back, s);
  }
  std::u16string w;
  AppendUtf16("\xf0\x9f\x98\x80", w);
  EXPECT_EQ(w, u"\U0001F600");
  EXPECT_EQ(w.size(), 2u);
  w.clear();
  AppendUtf16("a\xff", w);  // invalid byte
  EXPECT_EQ(w, u"a\uFFFD");
  std::string out;
  AppendUtf8(std::u16string(1, char16_t(0xD800)), out);  // lone surrogate
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace vondle::perfquery
