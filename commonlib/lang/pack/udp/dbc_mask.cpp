#include "commonlib/lang/pack/udp/dbc_mask.h"

#include <algorithm>
#include <string_view>

namespace vondle::udp {
namespace {

constexpr char kMask = '#';

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// "?" and "&" let a key begin a URL query parameter ("...?user=u&password=p").
bool IsBoundary(char c) {
  return c == ';' || c == ':' || c == ',' || c == '?' || c == '&' || IsSpace(c);
}

// Quotes that open a value: ' and ", and the braces of ODBC-style texts
// ("PWD={a;b}"), which hide separators the same way.
bool IsOpenQuote(char c) { return c == '"' || c == '\'' || c == '{'; }
char CloseOf(char open) { return open == '{' ? '}' : open; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool MatchesAt(std::string_view s, size_t i, std::string_view lower_word) {
  if (s.size() - i < lower_word.size()) return false;
  for (size_t k = 0; k < lower_word.size(); ++k) {
    if (Lower(s[i + k]) != lower_word[k]) return false;
  }
  return true;
}

// Replaces s[begin, end) by the mask unless it already is the mask.
bool MaskRange(std::string& s, size_t begin, size_t end) {
  if (end - begin == 1 && s[begin] == kMask) return false;
  s.replace(begin, end - begin, 1, kMask);
  return true;
}

// End of a quoted value that opens at q (one past its closing quote).
size_t QuotedEnd(std::string_view s, size_t q) {
  const char quote = CloseOf(s[q]);
  for (size_t i = q + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

// Whether settings are separated by ";": a ";" outside quoted values.
bool SemicolonSeparated(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ';') return true;
    if (s[i] == '=') {
      size_t v = i + 1;
      while (v < s.size() && IsSpace(s[v])) ++v;
      if (v < s.size() && IsOpenQuote(s[v])) i = QuotedEnd(s, v) - 1;
    }
  }
  return false;
}

// End of an unquoted value that begins at v (trailing blanks excluded when
// settings are ";"-separated).
size_t PlainEnd(std::string_view s, size_t v, bool semicolons) {
  size_t end;
  if (semicolons) {
    end = s.find(';', v);
    if (end == std::string_view::npos) end = s.size();
    while (end > v && IsSpace(s[end - 1])) --end;
  } else {
    end = v;
    while (end < s.size() && !IsSpace(s[end])) ++end;
  }
  return end;
}

// End of a URL query parameter's value that begins at v: the next "&", ";"
// or white space.
size_t QueryValueEnd(std::string_view s, size_t v) {
  size_t end = v;
  while (end < s.size() && s[end] != '&' && s[end] != ';' && !IsSpace(s[end])) ++end;
  return end;
}

bool MaskKeyValues(std::string& s, bool quotes) {
  const bool semicolons = s.find(';') != std::string::npos && (!quotes || SemicolonSeparated(s));
  bool changed = false;
  size_t i = 0;
  while (i < s.size()) {
    // Both keys begin with "p": jump from candidate to candidate.
    const size_t lower = s.find('p', i);
    const size_t upper = s.find('P', i);
    i = std::min(lower, upper);
    if (i == std::string::npos) break;
    if (i > 0 && !IsBoundary(s[i - 1])) {
      ++i;
      continue;
    }
    size_t key_len = 0;
    if (MatchesAt(s, i, "password")) {
      key_len = 8;
    } else if (MatchesAt(s, i, "pwd")) {
      key_len = 3;
    } else {
      ++i;
      continue;
    }
    size_t k = i + key_len;
    while (k < s.size() && IsSpace(s[k])) ++k;
    if (k >= s.size() || s[k] != '=') {
      i += key_len;
      continue;
    }
    const bool query = i > 0 && (s[i - 1] == '?' || s[i - 1] == '&');
    const auto plain_end = [&](size_t from) {
      return query ? QueryValueEnd(s, from) : PlainEnd(s, from, semicolons);
    };
    size_t v = k + 1;
    while (v < s.size() && IsSpace(s[v]) && s[v] != '\n') ++v;
    size_t end;
    if (v < s.size() && IsOpenQuote(s[v])) {
      // Whatever follows the closing quote up to the separator belongs to
      // the value too, so the mask always ends where a setting ends.
      const size_t closed = QuotedEnd(s, v);
      end = std::max(closed, plain_end(closed));
    } else {
      end = plain_end(v);
    }
    if (end > v) {
      changed |= MaskRange(s, v, end);
      i = v + 1;
    } else {
      i = v;
    }
  }
  return changed;
}

// Masks the secret of "user:secret@" in the authority [begin, end).
bool MaskUserInfo(std::string& s, size_t begin, size_t end) {
  const std::string_view auth = std::string_view(s).substr(begin, end - begin);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return false;
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return false;
  return MaskRange(s, begin + colon + 1, begin + at);
}

size_t AuthorityEnd(std::string_view s, size_t begin) {
  size_t e = begin;
  while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#' && s[e] != ';' &&
         !IsSpace(s[e])) {
    ++e;
  }
  return e;
}

bool MaskUrls(std::string& s) {
  bool changed = false;
  bool any_scheme = false;
  size_t from = 0;
  while (true) {
    const size_t p = s.find("://", from);
    if (p == std::string::npos) break;
    any_scheme = true;
    const size_t begin = p + 3;
    changed |= MaskUserInfo(s, begin, AuthorityEnd(s, begin));
    from = begin;
  }
  if (!any_scheme && s.find('=') == std::string::npos) {
    // A bare "user:secret@host/..." text.
    size_t begin = 0;
    while (begin < s.size() && IsSpace(s[begin])) ++begin;
    changed |= MaskUserInfo(s, begin, AuthorityEnd(s, begin));
  }
  return changed;
}

}  // namespace

bool MaskDbcPassword(std::string& text) {
  if (text.empty()) return false;
  // Masking a quoted value can change how the rest of a malformed text
  // reads (an unclosed quote that disappears turns a ";" into a separator),
  // so texts with quotes run to the fixed point: every round that changes
  // something shrinks the text or turns one more byte into the mask.
  // Without quotes one round is already the fixed point.
  const bool quotes = text.find('\'') != std::string::npos || text.find('"') != std::string::npos ||
                      text.find('{') != std::string::npos;
  bool changed = false;
  while (true) {
    bool round = MaskUrls(text);
    round |= MaskKeyValues(text, quotes);
    if (!round) return changed;
    changed = true;
    if (!quotes) return true;
  }
}

}  // namespace vondle::udp
