// Well-formed connection texts of every form the masker knows, built around
// a secret token, for the masker's fuzz target and its seeded unit test.
//
// Tokens are drawn mostly from letters and digits that no template uses
// (kTokenOnly), mixed with the punctuation that the form lets a secret hold.
// So any three bytes of the output that hold one of those letters came from
// the token: Leaks() looks for such a window of the token in a masked text.
//
// Src is anything with `uint32_t Pick(uint32_t n)`, a number below n.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::string_view kTokenOnly = "QXZJK789";

struct ConnText {
  std::string form;     // for messages
  std::string text;     // the connection text
  std::string token;    // the secret as it stands in text, quotes included
  std::string message;  // an error message that quotes text ("" for none)
};

// Whether masked still holds three bytes in a row of the token that include
// a token-only letter.
inline bool Leaks(std::string_view masked, std::string_view token) {
  for (size_t i = 0; i + 3 <= token.size(); ++i) {
    const std::string_view w = token.substr(i, 3);
    if (w.find_first_of(kTokenOnly) == std::string_view::npos) continue;
    if (masked.find(w) != std::string_view::npos) return true;
  }
  return false;
}

namespace gen_detail {

template <class Src>
const char* OneOf(Src& src, const std::vector<const char*>& v) {
  return v[src.Pick(static_cast<uint32_t>(v.size()))];
}

// A token of token-only letters with some of the bytes in extra; it never
// begins or ends with a blank, and never begins with a byte of no_start.
template <class Src>
std::string Token(Src& src, std::string_view extra, std::string_view no_start = "") {
  const size_t n = 3 + src.Pick(18);
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    const bool plain = extra.empty() || src.Pick(10) < 7 || i == 0 || i + 1 == n;
    char c = plain ? kTokenOnly[src.Pick(kTokenOnly.size())]
                   : extra[src.Pick(static_cast<uint32_t>(extra.size()))];
    if (i == 0 && no_start.find(c) != std::string_view::npos) c = 'Q';
    t += c;
  }
  return t;
}

template <class Src>
std::string PasswordKey(Src& src) {
  return OneOf(src, {"password", "Password", "PASSWORD", "pwd", "PWD", "Pwd", "passwd",
                     "sslpassword", "OldPassword", "MyPwd", "db_password"});
}

// A byte run before a key that cannot belong to it.
template <class Src>
std::string OddBoundary(Src& src) {
  switch (src.Pick(10)) {
    case 0:
      return "(";
    case 1:
      return "--";
    case 2:
      return ".";
    case 3:
      return std::string(1, '\0');
    case 4:
      return "\xC2\xA0";
    case 5:
      return "\xEF\xBB\xBF";
    case 6:
      return "spring.datasource.";
    default:
      return "";
  }
}

template <class Src>
std::string Equals(Src& src) {
  return OneOf(src, {"=", "=", "=", " = ", "= ", " ="});
}

template <class Src>
ConnText SemiList(Src& src) {
  const std::vector<const char*> others = {
      "Server=db1",   "Database=shop",       "User Id=app",   "Encrypt=yes",
      "Pooling=true", "Driver={SQL Server}", "Data Source=.", "Application Name=web"};
  ConnText c;
  switch (src.Pick(4)) {
    case 0:
      c.form = "semi plain";
      c.token = Token(src, " !$%^*()-+.,/?:@&#~", "{\"'");
      break;
    case 1: {
      c.form = "semi braced";
      std::string raw = Token(src, " ;=!'\"{}@:/");
      c.token = "{";
      for (char ch : raw) c.token += ch == '}' ? std::string("}}") : std::string(1, ch);
      c.token += "}";
      break;
    }
    default: {
      const char q = src.Pick(2) == 0 ? '"' : '\'';
      c.form = q == '"' ? "semi double-quoted" : "semi single-quoted";
      std::string raw = Token(src, " ;=!'\"{}\\@:/");
      c.token = q;
      for (char ch : raw) c.token += ch == q ? std::string(2, q) : std::string(1, ch);
      c.token += q;
      break;
    }
  }
  std::string key = OddBoundary(src);
  const bool quoted_key = src.Pick(8) == 0;
  key += quoted_key ? "\"" + PasswordKey(src) + "\"" : PasswordKey(src);
  const std::string setting = key + Equals(src) + c.token;
  const size_t before = src.Pick(4);
  const size_t after = src.Pick(4);
  std::vector<std::string> parts;
  for (size_t i = 0; i < before; ++i) parts.push_back(OneOf(src, others));
  parts.push_back(setting);
  for (size_t i = 0; i < after; ++i) parts.push_back(OneOf(src, others));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) c.text += src.Pick(3) == 0 ? "; " : ";";
    c.text += parts[i];
  }
  if (src.Pick(3) == 0) c.text += ";";
  return c;
}

template <class Src>
ConnText BlankList(Src& src) {
  const std::vector<const char*> others = {"host=db1",           "port=5432",
                                           "dbname=shop",        "user=app",
                                           "sslmode=require",    "application_name=web",
                                           "connect_timeout=10", "options='-c search_path=a;b'"};
  ConnText c;
  const size_t before = src.Pick(4);
  const size_t after = src.Pick(4) + (before == 0 ? 1 : 0);
  const bool first = before == 0;
  if (src.Pick(3) == 0) {
    c.form = "blank quoted";
    std::string raw = Token(src, " ;='\\\"@:/");
    c.token = "'";
    for (char ch : raw) {
      if (ch == '\'' || ch == '\\') c.token += '\\';
      c.token += ch;
    }
    c.token += "'";
  } else if (first) {
    // A first setting is read as ";"-separated unless the ";" reading
    // leaves a blank list behind, so its value holds ";" only up front.
    c.form = "blank plain first";
    c.token = Token(src, "!$%^*()-+.,/?:@&#~", "'\"{");
    if (src.Pick(3) == 0) c.token.insert(0, ";");
  } else {
    c.form = "blank plain";
    std::string raw = Token(src, "!$%^*()-+.,/?:@&#~;= \\", "'\"{");
    // Blanks and backslashes travel escaped.
    c.token.clear();
    for (char ch : raw) {
      if (ch == ' ' || ch == '\\') c.token += '\\';
      c.token += ch;
    }
  }
  const std::string setting = OddBoundary(src) + PasswordKey(src) + Equals(src) + c.token;
  std::vector<std::string> parts;
  for (size_t i = 0; i < before; ++i) parts.push_back(OneOf(src, others));
  parts.push_back(setting);
  for (size_t i = 0; i < after; ++i) parts.push_back(OneOf(src, others));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) c.text += OneOf(src, {" ", " ", "  ", "\t"});
    c.text += parts[i];
  }
  return c;
}

template <class Src>
ConnText Url(Src& src) {
  ConnText c;
  c.form = "url";
  c.token = Token(src, "-._~!$&'()*+,;=:%?#@[]");
  const std::string scheme =
      OneOf(src, {"postgres", "postgresql", "mysql", "mongodb", "mongodb+srv", "redis", "amqp",
                  "jdbc:mysql", "jdbc:postgresql", "sqlserver", "https"});
  const std::string user = OneOf(src, {"app", "u", "", "admin", "app.user"});
  const std::string host = OneOf(src, {"db1", "db1:5432", "h1,h2", "cluster0.example.net"});
  const std::string path =
      OneOf(src, {"", "/", "/app", "/app?sslmode=require", "/?retryWrites=true&w=majority"});
  const std::string wrap = OneOf(src, {"", "", "Url=", "Server="});
  c.text = wrap + scheme + "://" + user + ":" + c.token + "@" + host + path;
  if (!wrap.empty() && src.Pick(2) == 0) c.text += ";Database=shop";
  return c;
}

template <class Src>
ConnText SchemelessUrl(Src& src) {
  ConnText c;
  c.form = "url without scheme";
  c.token = Token(src, "-._~!$&'()*+,:%?#@[]");
  const std::string user = OneOf(src, {"app", "root", "", "app_user"});
  const std::string rest =
      OneOf(src, {"tcp(db1:3306)/app?parseTime=true", "db1:5432/app?sslmode=require", "db1/orders",
                  "unix(/tmp/my.sock)/app", "db1"});
  c.text = std::string(src.Pick(4) == 0 ? " " : "") + user + ":" + c.token + "@" + rest;
  return c;
}

template <class Src>
ConnText Query(Src& src) {
  ConnText c;
  c.form = "query";
  if (src.Pick(4) == 0) {
    const char q = src.Pick(2) == 0 ? '"' : '\'';
    std::string raw = Token(src, "-._~!$()*+,;=:%?@/ &#");
    c.token = q;
    for (char ch : raw) c.token += ch == q ? std::string(2, q) : std::string(1, ch);
    c.token += q;
  } else {
    c.token = Token(src, "-._~!$()*+,;=:%?@/ ", "'\"");
  }
  c.text = OneOf(src, {"jdbc:postgresql://db1/shop?", "https://api.example.com/v1/login?",
                       "mongodb://db1/shop?", "db?", "mongodb://db1?"});
  if (src.Pick(2) == 0) c.text += OneOf(src, {"user=app&", "ssl=true&", "a=1&b=2&"});
  c.text += PasswordKey(src) + "=" + c.token;
  c.text += OneOf(src, {"", "&ssl=1", "#top", "&a=1&b=2"});
  return c;
}

template <class Src>
ConnText SlashForm(Src& src) {
  ConnText c;
  c.form = "slash";
  if (src.Pick(4) == 0) {
    c.token = "\"" + Token(src, " _$#!%^*()-+.,:?&/@;=") + "\"";
  } else {
    c.token = Token(src, "_$#!%^*()-+.,:?&/@", "\"");
  }
  const std::string prefix =
      OneOf(src, {"", "", "jdbc:oracle:thin:", "url=jdbc:oracle:thin:", "x=1;", "sqlplus ",
                  "jdbc:oracle:oci:"});
  const std::string user = OneOf(src, {"scott", "app_user", "sys"});
  const std::string host = OneOf(src, {"db1:1521/ORCL", "//db1:1521/svc", "db1", "db1:1521:ORCL"});
  c.text = prefix + user + "/" + c.token + "@" + host;
  return c;
}

}  // namespace gen_detail

template <class Src>
ConnText MakeConnText(Src& src) {
  using namespace gen_detail;
  ConnText c;
  switch (src.Pick(8)) {
    case 0:
    case 1:
      c = SemiList(src);
      break;
    case 2:
    case 3:
      c = BlankList(src);
      break;
    case 4:
      c = Url(src);
      break;
    case 5:
      c = SchemelessUrl(src);
      break;
    case 6:
      c = Query(src);
      break;
    default:
      c = SlashForm(src);
      break;
  }
  switch (src.Pick(4)) {
    case 0:
      c.message = "cannot open '" + c.text + "': connection refused";
      break;
    case 1:
      c.message = "error: " + c.text;
      break;
    default:
      break;
  }
  return c;
}

}  // namespace fuzz
