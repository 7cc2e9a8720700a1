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

constexpr uint32_t Bit(Cls k) noexcept { return uint32_t{1} << k; }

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

bool IsHexDigit(uint8_t c) noexcept {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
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
  // With one-byte substitutes T stays within 2n: only a closing quote writes
  // more than one byte, and it closes a literal that began with a byte of
  // its own.
  const size_t per = (substitute.size() == 1 && substitute_num.size() == 1)
                         ? 2
                         : std::max({size_t{1}, lit_len, substitute_num.size()});
  t.resize(n * per);
  p.resize(2 * n);
  char* T = t.data();
  char* P = p.data();
  char* const p0 = P;
  const char* const src = sql.data();
  const uint8_t* const s = reinterpret_cast<const uint8_t*>(src);
  const Cls* const cls = php_ ? kPhp.data() : kPlain.data();
  const char* const sub = substitute.data();
  const size_t sub_len = substitute.size();
  const char* const subn = substitute_num.data();
  const size_t subn_len = substitute_num.size();
  const bool comments = inclueComment;

  // Class sets for the runs that each state copies in one go.
  constexpr uint32_t kWord = Bit(kLetter) | Bit(kDigit);
  constexpr uint32_t kPlainRun = Bit(kOther) | Bit(kDot) | Bit(kStar);
  constexpr uint32_t kNumberRun = Bit(kDigit) | Bit(kDot);
  constexpr uint32_t kColonRun = Bit(kDigit) | Bit(kColon);
  constexpr uint32_t kQuoteStop = Bit(kSQuote) | Bit(kBSlash);
  constexpr uint32_t kDQuoteStop = Bit(kDQuote) | Bit(kBSlash);
  // The end of the run of bytes whose classes are in `set`, from j.
  auto run_end = [cls, s, n](size_t j, uint32_t set) {
    while (j < n && (Bit(cls[s[j]]) & set) != 0) ++j;
    return j;
  };
  auto run_until = [cls, s, n](size_t j, uint32_t stop) {
    while (j < n && (Bit(cls[s[j]]) & stop) == 0) ++j;
    return j;
  };

  uint8_t st = NORMAL;
  uint8_t kind = 0;
  size_t i = 0;

  // Each state handles the byte at i and moves i past what it consumed.
  // "As NORMAL" is a jump to the NORMAL handler with the same byte, since
  // NORMAL's handling of a byte does not depend on the state it came from.
  while (i < n) {
    switch (st) {
      case COLON: {
        // Digits and colons continue a bind name; everything else, quotes
        // and dots included, reads as it does outside a bind name.
        const size_t j = run_end(i, kColonRun);
        if (j > i) {
          std::memcpy(T, src + i, j - i);
          T += j - i;
          i = j;
          break;
        }
        goto normal;
      }

      case ALPABET: {
        const uint8_t c = s[i];
        switch (cls[c]) {
          case kLetter:
          case kDigit: {
            const size_t j = run_end(i, kWord);
            std::memcpy(T, src + i, j - i);
            T += j - i;
            i = j;
            break;
          }
          case kOther:
          case kDot:
          case kStar:
            *T++ = static_cast<char>(c);
            st = NORMAL;
            ++i;
            break;
          case kColon:
            *T++ = ':';
            st = COLON;
            ++i;
            break;
          case kSQuote:
            *T++ = '\'';
            st = QUTATION;
            ++i;
            break;
          case kDQuote:
            *T++ = '"';
            st = DQUTATION;
            ++i;
            break;
          default:  // "/", "-", backslash
            goto normal;
        }
        break;
      }

      case NUMBER: {
        const uint8_t c = s[i];
        switch (cls[c]) {
          case kDigit:
          case kDot: {
            const size_t j = run_end(i, kNumberRun);
            std::memcpy(P, src + i, j - i);
            P += j - i;
            i = j;
            break;
          }
          case kLetter:
            *T++ = static_cast<char>(c);
            st = NORMAL;
            ++i;
            break;
          case kOther:
          case kStar: {
            // This byte and the plain ones after it, as NORMAL copies them.
            const size_t j = run_end(i + 1, kPlainRun);
            std::memcpy(T, src + i, j - i);
            T += j - i;
            i = j;
            st = NORMAL;
            break;
          }
          case kColon:
            *T++ = ':';
            st = COLON;
            ++i;
            break;
          case kSQuote:
            *T++ = '\'';
            st = QUTATION;
            ++i;
            break;
          case kDQuote:
            *T++ = '"';
            st = DQUTATION;
            ++i;
            break;
          default:  // "/", "-", backslash
            goto normal;
        }
        break;
      }

      case COMMENT: {
        // Up to the next "*/", or the end.
        size_t j = i;
        while (true) {
          const void* star = std::memchr(src + j, '*', n - j);
          if (star == nullptr) {
            j = n;
            break;
          }
          j = static_cast<size_t>(static_cast<const char*>(star) - src);
          if (j + 1 < n && s[j + 1] == '/') break;
          ++j;
        }
        const size_t end = j < n ? j + 2 : n;
        if (comments) {
          std::memcpy(T, src + i, end - i);
          T += end - i;
        }
        i = end;
        if (j < n) st = NORMAL;
        break;
      }

      case QUTATION: {
        const size_t j = run_until(i, kQuoteStop);
        std::memcpy(P, src + i, j - i);
        P += j - i;
        i = j;
        if (i == n) break;
        if (s[i] == '\'') {
          *P++ = '\'';
          if (i + 1 < n && s[i + 1] == '\'') {
            *P++ = '\'';
            i += 2;
          } else {
            *T++ = '\'';
            std::memcpy(T, sub, sub_len);
            T += sub_len;
            *T++ = '\'';
            st = NORMAL;
            ++i;
          }
        } else if (i + 1 < n && s[i + 1] != 0) {  // backslash and what it escapes
          *P++ = '\\';
          *P++ = static_cast<char>(s[i + 1]);
          i += 2;
        } else {
          *P++ = '\\';
          ++i;
        }
        break;
      }

      case DQUTATION: {
        const size_t j = run_until(i, kDQuoteStop);
        std::memcpy(P, src + i, j - i);
        P += j - i;
        i = j;
        if (i == n) break;
        if (s[i] == '"') {
          *P++ = '"';
          std::memcpy(T, sub, sub_len);
          T += sub_len;
          st = NORMAL;
          ++i;
        } else if (i + 1 < n && s[i + 1] != 0) {
          *P++ = '\\';
          *P++ = static_cast<char>(s[i + 1]);
          i += 2;
        } else {
          *P++ = '\\';
          ++i;
        }
        break;
      }

      case NORMAL:
      normal : {
        const uint8_t c = s[i];
        switch (cls[c]) {
          case kLetter: {
            if (kind == 0) kind = KindOf(c);
            const size_t j = run_end(i + 1, kWord);
            std::memcpy(T, src + i, j - i);
            T += j - i;
            i = j;
            st = ALPABET;
            break;
          }
          case kOther:
          case kDot:
          case kStar: {
            const size_t j = run_end(i + 1, kPlainRun);
            std::memcpy(T, src + i, j - i);
            T += j - i;
            i = j;
            st = NORMAL;
            break;
          }
          case kDigit: {
            // The number's digits and dots go to P at once. A hex number
            // (0x1F) goes whole: its letters are digits too, and left in T
            // they would carry the value into the hashed text.
            if (P != p0) *P++ = ',';
            size_t j = run_end(i + 1, kNumberRun);
            if (c == '0' && j == i + 1 && i + 2 < n && (s[i + 1] | 0x20) == 'x' &&
                IsHexDigit(s[i + 2])) {
              j = i + 3;
              while (j < n && IsHexDigit(s[j])) ++j;
            }
            std::memcpy(P, src + i, j - i);
            P += j - i;
            std::memcpy(T, subn, subn_len);
            T += subn_len;
            i = j;
            st = NUMBER;
            break;
          }
          case kColon:
            *T++ = ':';
            st = COLON;
            ++i;
            break;
          case kSlash:
            if (i + 1 < n && s[i + 1] == '*') {
              if (comments) {
                *T++ = '/';
                *T++ = '*';
              }
              i += 2;
              st = COMMENT;
            } else {
              *T++ = '/';
              st = NORMAL;
              ++i;
            }
            break;
          case kDash:
            if (i + 1 < n && s[i + 1] == '-') {
              // A line comment up to and including its line end.
              const void* nl = std::memchr(src + i, '\n', n - i);
              const size_t end =
                  nl ? static_cast<size_t>(static_cast<const char*>(nl) - src) + 1 : n;
              if (comments) {
                std::memcpy(T, src + i, end - i);
                T += end - i;
              }
              i = end;
            } else {
              *T++ = '-';
              ++i;
            }
            st = NORMAL;
            break;
          case kSQuote:
            if (P != p0) *P++ = ',';
            *P++ = '\'';
            st = QUTATION;
            ++i;
            break;
          case kDQuote:
            if (P != p0) *P++ = ',';
            *P++ = '"';
            st = DQUTATION;
            ++i;
            break;
          case kBSlash:
            if (i + 1 < n && s[i + 1] != 0) {
              const uint8_t next = s[i + 1];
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
              i += 2;
            } else {
              ++i;  // a lone backslash is dropped
            }
            break;
        }
        break;
      }
    }
  }

  t.resize(static_cast<size_t>(T - t.data()));
  p.resize(static_cast<size_t>(P - p0));
  SqlType = kind;
}

}  // namespace vondle::sqlutil
