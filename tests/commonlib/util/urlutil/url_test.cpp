#include "commonlib/util/urlutil/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vondle::urlutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct SplitCase {
  std::string_view text;
  std::string_view protocol, host, raw_port;
  int64_t port;
  std::string_view raw_path, path, raw_query, query, file;
  std::string_view host_port;
};

TEST(URLTest, SplitTable) {
  const SplitCase cases[] = {
      {"", "", "", "", 80, "", "", "", "", "", ""},
      {"http://h", "http", "h", "", 80, "", "", "", "", "/h", "h"},
      {"https://h", "https", "h", "", 443, "", "", "", "", "/h", "h"},
      {"HTTPS://h", "HTTPS", "h", "", 80, "", "", "", "", "/h", "h"},
      {"h:8080/a/b.jsp?x=1", "", "h", "8080", 8080, "/a/b.jsp", "/a/b.jsp", "x=1", "x=1", "/b.jsp",
       "h:8080"},
      {"https://h:443/x", "https", "h", "443", 443, "/x", "/x", "", "", "/x", "h"},
      {"h:abc", "", "h", "abc", 0, "", "", "", "", "", "h"},
      {"h:/x", "", "h", "", 0, "/x", "/x", "", "", "/x", "h"},
      {"/a/b?x", "", "", "", 80, "/a/b", "/a/b", "x", "x", "/b", ""},
      {"a?b?c", "", "a", "", 80, "", "", "b?c", "b?c", "", "a"},
      {"h/p?q=a+b%20c", "", "h", "", 80, "/p", "/p", "q=a+b%20c", "q=a b c", "/p", "h"},
      {"h/x%zz", "", "h", "", 80, "/x%zz", "/x%zz", "", "", "/x%zz", "h"},
      {"h/a%2Fb+c", "", "h", "", 80, "/a%2Fb+c", "/a/b+c", "", "", "/a%2Fb+c", "h"},
      {"h/p?x=%", "", "h", "", 80, "/p", "/p", "x=%", "x=%", "/p", "h"},
      // Port numbers: sign allowed, out of range saturates.
      {"h:-5/", "", "h", "-5", -5, "/", "/", "", "", "/", "h"},
      {"h:99999999999999999999/", "", "h", "99999999999999999999", INT64_MAX, "/", "/", "", "", "/",
       "h:9223372036854775807"},
      {"h:/", "", "h", "", 0, "/", "/", "", "", "/", "h"},
      // Bracketed IPv6 literals keep their brackets and take the port after "]:".
      {"[::1]:8080/x", "", "[::1]", "8080", 8080, "/x", "/x", "", "", "/x", "[::1]:8080"},
      {"http://[fe80::1]/x", "http", "[fe80::1]", "", 80, "/x", "/x", "", "", "/x", "[fe80::1]"},
      {"https://[::1]", "https", "[::1]", "", 443, "", "", "", "", "/[::1]", "[::1]"},
      // An unclosed bracket is split at the first colon.
      {"[::1/x", "", "[", ":1", 0, "/x", "/x", "", "", "/x", "["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URLPtr u = NewURL(c.text);
    EXPECT_EQ(u->Url, c.text);
    EXPECT_EQ(u->Protocol, c.protocol);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->RawPort, c.raw_port);
    EXPECT_EQ(u->Port, c.port);
    EXPECT_EQ(u->RawPath, c.raw_path);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.raw_query);
    EXPECT_EQ(u->Query, c.query);
    EXPECT_EQ(u->File, c.file);
    EXPECT_EQ(u->HostPort(), c.host_port);
  }
}

TEST(URLTest, DerivedForms) {
  const URLPtr u = NewURL("h:8080/a/b.jsp?x=1");
  EXPECT_EQ(u->String(), "h:8080/a/b.jsp?x=1");
  EXPECT_EQ(u->DomainPath(), "h:8080/a/b.jsp");
  EXPECT_EQ(u->Domain(), "h");

  const URLPtr v = NewURL("https://shop.example:8443/a%20b?q=1+2");
  EXPECT_EQ(v->String(), "https://shop.example:8443/a b?q=1 2");
  EXPECT_EQ(v->Domain(), "https://shop.example");
  EXPECT_EQ(v->DomainPath(), "https://shop.example:8443/a b");
  EXPECT_EQ(v->HostPort(), "shop.example:8443");
}

TEST(URLTest, UserInformationIsRemovedEverywhere) {
  struct Case {
    std::string_view text, url, host, raw_port, file;
  } cases[] = {
      {"http://user:secret@db.local:8080/a?x=1", "http://db.local:8080/a?x=1", "db.local", "8080",
       "/a"},
      // No path: File would otherwise carry the credentials.
      {"http://user:secret@h", "http://h", "h", "", "/h"},
      {"user:secret@h:81/p", "h:81/p", "h", "81", "/p"},
      // The last "@" of the authority ends the user information.
      {"ftp://a@b:c@h/x", "ftp://h/x", "h", "", "/x"},
      // An "@" in the path or the query is not user information.
      {"http://h/a@b?m=x@y", "http://h/a@b?m=x@y", "h", "", "/a@b"},
      {"http://u:p@[::1]:9/x", "http://[::1]:9/x", "[::1]", "9", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URLPtr u = NewURL(c.text);
    EXPECT_EQ(u->Url, c.url);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->RawPort, c.raw_port);
    EXPECT_EQ(u->File, c.file);
    EXPECT_EQ(u->String().find("secret"), std::string::npos);
  }
}

TEST(URLTest, RecordOutlivesItsSourceText) {
  std::string text = "http://h:1/p%20q?a=b";
  const URLPtr u = NewURL(text);
  text.assign(text.size(), 'z');
  EXPECT_EQ(u->Url, "http://h:1/p%20q?a=b");
  EXPECT_EQ(u->Path, "/p q");
  EXPECT_EQ(u->Query, "a=b");
}

TEST(URLTest, EmptyTextSharesOneRecord) {
  EXPECT_EQ(NewURL("").get(), NewURL(std::string_view()).get());
  EXPECT_EQ(NewURL("")->Port, 80);
}

TEST(ParsePortTest, Forms) {
  struct Case {
    std::string_view in, host, port;
    bool found;
  } cases[] = {
      {"h", "h", "", false},         {"h:80", "h", "80", true},
      {"h:", "h", "", true},         {"a:b:c", "a", "b:c", true},
      {"[::1]", "[::1]", "", false}, {"[::1]:8", "[::1]", "8", true},
      {"", "", "", false},           {"[::1]x:8", "[", ":1]x:8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const HostAndPort hp = ParsePort(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(hp.found, c.found);
  }
}

TEST(ParseQueryTest, PairsInOrder) {
  const QueryValues q = NewURL("/p?a=1&b=2&a=3")->ParseQuery();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_THAT(q.at("a"), ElementsAre("1", "3"));
  EXPECT_THAT(q.at("b"), ElementsAre("2"));
}

TEST(ParseQueryTest, DecodesOnce) {
  // "%26" is an escaped "&" inside one value, and "%2525" stays "%25".
  const QueryValues q = NewURL("/p?k=a%26b&m=%2525&n=x+y&flag&&")->ParseQuery();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_THAT(q.at("k"), ElementsAre("a&b"));
  EXPECT_THAT(q.at("m"), ElementsAre("%25"));
  EXPECT_THAT(q.at("n"), ElementsAre("x y"));
  EXPECT_THAT(q.at("flag"), ElementsAre(""));
  const QueryValues e = NewURL("/p?a%3Db=c")->ParseQuery();
  EXPECT_THAT(e.at("a=b"), ElementsAre("c"));
}

TEST(ParseQueryTest, FaultsGiveEmptyMap) {
  EXPECT_THAT(NewURL("/p?a=1;b=2")->ParseQuery(), IsEmpty());
  EXPECT_THAT(NewURL("/p?a=1&b=%zz")->ParseQuery(), IsEmpty());
  EXPECT_THAT(NewURL("/p?a=1&b%")->ParseQuery(), IsEmpty());
  EXPECT_THAT(NewURL("/p")->ParseQuery(), IsEmpty());

  std::string many = "/p?";
  for (size_t i = 0; i < kMaxQueryPairs - 1; ++i) many += "a=1&";
  many += "a=1";  // exactly the limit
  EXPECT_EQ(NewURL(many)->ParseQuery().at("a").size(), kMaxQueryPairs);
  many += "&";  // one pair more, even though it is empty
  EXPECT_THAT(NewURL(many)->ParseQuery(), IsEmpty());
}

TEST(UnescapeTest, Modes) {
  EXPECT_EQ(QueryUnescape("a+b%41"), "a bA");
  EXPECT_EQ(PathUnescape("a+b%41"), "a+bA");
  EXPECT_EQ(QueryUnescape("%4"), std::nullopt);
  EXPECT_EQ(PathUnescape("%g0"), std::nullopt);
}

}  // namespace
}  // namespace vondle::urlutil
