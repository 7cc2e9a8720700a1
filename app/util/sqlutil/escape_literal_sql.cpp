#include "app/util/sqlutil/escape_literal_sql.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vondle::sqlutil {

namespace {

// What a byte means to the scanner. The two application-type choices are two
// tables, chosen once per scan.
enum Cls : uint8_t {
  kLetter,  // A-Z, a-z, _
  kOther,
  kDigit,
  kColon,
  kDot,
  kStar,
  kSlash,
  kDash,
  kSQuote,
  kDQuote,  // PHP types only; otherwise kOther
  kBSlash,  // PHP types only; otherwise kOther
};

constexpr std::array<Cls, 256> MakeTable(bool php) {
  std::array<Cls, 256> t{};
  for (int c = 0; c < 256; ++c) {
    Cls k = kOther;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') k = kLetter;
    if (c >= '0' && c <= '9') k = kDigit;
    if (c == ':') k = kColon;
    if (c == '.') k = kDot;
    if (c == '*') k = kStar;
    if (c == '/') k = kSlash;
    if (c == '-') k = kDash;
    if (c == '\'') k = kSQuote;
    if (php && c == '"') k = kDQuote;
    if (php && c == '\\') k = kBSlash;
    t[c] = k;
  }
  return t;
}

constexpr std::array<Cls, 256> kPlain = MakeTable(false);
constexpr std::array<Cls, 256> kPhp = MakeTable(true);

uint8_t KindOf(uint8_t c) noexcept {
  switch (c) {
    case 'D':
    case 'd':
      return 'D';
    case 'I':
    case 'i':
      return 'I';
    case 'S':
    case 's':
      return 'S';
    case 'U':
    case 'u':
      return 'U';
    default:
      return '*';
  }
}

}  // namespace

EscapeLiteralSQL::EscapeLiteralSQL(std::string_view sql_text, int32_t app_type) noexcept
    : sql(sql_text), php_(QuotesAreLiteralSyntax(app_type)) {}

EscapeLiteralSQL& EscapeLiteralSQL::Setsubstitute(std::string_view text) {
  substitute = std::string(text);
  return SetSubstituteStringMode(substitute_str_mode);
}

EscapeLiteralSQL& EscapeLiteralSQL::SetSubstituteStringMode(bool on) {
  substitute_str_mode = on;
  substitute_num = on ? "'" + substitute + "'" : substitute;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::Process() {
  ProcessInto(parsedSql, param);
  return *this;
}

void EscapeLiteralSQL::ProcessInto(std::string& t, std::string& p) {
  const size_t n = sql.size();
  const size_t lit_len = substitute.size() + 2;
  // No byte writes more than `per` bytes to T, nor more than 2 to P (a
  // separator and itself), so the buffers are sized once and written through
  // pointers.
  const size_t per = std::max({size_t{1}, lit_len, substitute_num.size()});
  t.resize(n * per);
  p.resize(2 * n);
  char* T = t.data();
  char* P = p.data();
  char* const p0 = P;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(sql.data());
  const Cls* cls = php_ ? kPhp.data() : kPlain.data();
  const char* sub = substitute.data();
  const size_t sub_len = substitute.size();
  const char* subn = substitute_num.data();
  const size_t subn_len = substitute_num.size();
  const bool comments = inclueComment;

  uint8_t st = NORMAL;
  uint8_t kind = 0;
  size_t i = 0;

  auto sep = [&] {
    if (P != p0) *P++ = ',';
  };
  auto put = [&](const char* src, size_t len) {
    std::memcpy(T, src, len);
    T += len;
  };

  // The NORMAL column, which the other states share for several bytes. The
  // byte is s[i]; a handler that consumes the next byte advances i.
  auto normal = [&](uint8_t c, Cls k) {
    switch (k) {
      case kLetter:
        st = ALPABET;
        if (kind == 0) kind = KindOf(c);
        *T++ = static_cast<char>(c);
        break;
      case kOther:
        st = NORMAL;
        *T++ = static_cast<char>(c);
        break;
      case kDigit:
        sep();
        *P++ = static_cast<char>(c);
        put(subn, subn_len);
        st = NUMBER;
        break;
      case kColon:
        *T++ = ':';
        st = COLON;
        break;
      case kDot:
      case kStar:
        *T++ = static_cast<char>(c);
        st = NORMAL;
        break;
      case kSlash:
        if (i + 1 < n && s[i + 1] == '*') {
          if (comments) {
            *T++ = '/';
            *T++ = '*';
          }
          ++i;
          st = COMMENT;
        } else {
          *T++ = '/';
          st = NORMAL;
        }
        break;
      case kDash:
        if (i + 1 < n && s[i + 1] == '-') {
          // A line comment up to and including its line end.
          const void* nl = std::memchr(s + i, '\n', n - i);
          const size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - s) : n - 1;
          if (comments) put(reinterpret_cast<const char*>(s + i), end - i + 1);
          i = end;
        } else {
          *T++ = '-';
        }
        st = NORMAL;
        break;
      case kSQuote:
        sep();
        *P++ = '\'';
        st = QUTATION;
        break;
      case kDQuote:
        sep();
        *P++ = '"';
        st = DQUTATION;
        break;
      case kBSlash:
        if (i + 1 < n && s[i + 1] != 0) {
          const uint8_t next = s[++i];
          if (next == '"') {
            *P++ = '"';
            st = DQUTATION;
          } else if (next == '\'') {
            *P++ = '\'';
            st = QUTATION;
          } else {
            *T++ = static_cast<char>(next);
            st = NORMAL;
          }
        }
        break;
    }
  };

  while (i < n) {
    const uint8_t c = s[i];
    const Cls k = cls[c];
    switch (st) {
      case NORMAL:
        normal(c, k);
        break;

      case COLON:
        // Digits and colons continue a bind name; everything else, quotes
        // and dots included, reads as it does outside a bind name.
        if (k == kDigit || k == kColon) {
          *T++ = static_cast<char>(c);
        } else {
          normal(c, k);
        }
        break;

      case ALPABET:
        switch (k) {
          case kLetter:
          case kDigit:
            *T++ = static_cast<char>(c);
            break;
          case kOther:
          case kDot:
          case kStar:
            *T++ = static_cast<char>(c);
            st = NORMAL;
            break;
          case kColon:
            *T++ = ':';
            st = COLON;
            break;
          case kSQuote:
            *T++ = '\'';
            st = QUTATION;
            break;
          case kDQuote:
            *T++ = '"';
            st = DQUTATION;
            break;
          default:  // "/", "-", backslash
            normal(c, k);
            break;
        }
        break;

      case NUMBER:
        switch (k) {
          case kDigit:
          case kDot:
            *P++ = static_cast<char>(c);
            break;
          case kLetter:
          case kOther:
          case kStar:
            *T++ = static_cast<char>(c);
            st = NORMAL;
            break;
          case kColon:
            *T++ = ':';
            st = COLON;
            break;
          case kSQuote:
            *T++ = '\'';
            st = QUTATION;
            break;
          case kDQuote:
            *T++ = '"';
            st = DQUTATION;
            break;
          default:  // "/", "-", backslash
            normal(c, k);
            break;
        }
        break;

      case COMMENT:
        if (k == kStar && i + 1 < n && s[i + 1] == '/') {
          if (comments) {
            *T++ = '*';
            *T++ = '/';
          }
          ++i;
          st = NORMAL;
        } else if (comments) {
          *T++ = static_cast<char>(c);
        }
        break;

      case QUTATION:
        if (k == kSQuote) {
          *P++ = '\'';
          if (i + 1 < n && s[i + 1] == '\'') {
            *P++ = '\'';
            ++i;
          } else {
            *T++ = '\'';
            put(sub, sub_len);
            *T++ = '\'';
            st = NORMAL;
          }
        } else if (k == kBSlash && i + 1 < n && s[i + 1] != 0) {
          *P++ = '\\';
          *P++ = static_cast<char>(s[++i]);
        } else {
          *P++ = static_cast<char>(c);
        }
        break;

      case DQUTATION:
        if (k == kDQuote) {
          *P++ = '"';
          put(sub, sub_len);
          st = NORMAL;
        } else if (k == kBSlash && i + 1 < n && s[i + 1] != 0) {
          *P++ = '\\';
          *P++ = static_cast<char>(s[++i]);
        } else {
          *P++ = static_cast<char>(c);
        }
        break;
    }
    ++i;
  }

  t.resize(static_cast<size_t>(T - t.data()));
  p.resize(static_cast<size_t>(P - p0));
  SqlType = kind;
}

}  // namespace vondle::sqlutil
