/*
 * Splits counter paths into their parts and supplies the text helpers used around them: ASCII case
 * folding, wildcard matching and conversion between UTF-8 and UTF-16. The parser works from both
 * ends, taking the machine off the front and the counter off the back, and what remains is the
 * object with its optional instance. The Append functions add to the output without clearing it,
 * so a caller that reuses a buffer must clear it first.
 */
#include "platform/perfquery/counter_path.h"

#include "commonlib/util/stringutil/utf8.h"
#include "platform/perfquery/pdh_types.h"

namespace vondle::perfquery {
namespace {
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

uint32_t ParseCounterPath(std::string_view path, CounterPath& out) {
  // Later failures can leave some fields filled, so out is only meaningful when the result is
  // PDH_CSTATUS_VALID_DATA.
  out = CounterPath{};
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[0] == '\\' && rest[1] == '\\') {
    rest.remove_prefix(2);
    const size_t end = rest.find('\\');
    if (end == 0 || end == std::string_view::npos) return PDH_CSTATUS_BAD_COUNTERNAME;
    out.machine = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (rest.empty() || rest[0] != '\\') return PDH_CSTATUS_BAD_COUNTERNAME;
  rest.remove_prefix(1);
  // The last backslash ends the head: "\Process(a)\ID Process" leaves "Process(a)" and the counter
  // "ID Process".
  const size_t last = rest.rfind('\\');
  if (last == std::string_view::npos) return PDH_CSTATUS_BAD_COUNTERNAME;
  out.counter = rest.substr(last + 1);
  std::string_view head = rest.substr(0, last);
  if (out.counter.empty() || head.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
  const size_t open = head.find('(');
  if (open == std::string_view::npos) {
    if (head.find(')') != std::string_view::npos || head.find('\\') != std::string_view::npos) {
      return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    out.object = head;
    return PDH_CSTATUS_VALID_DATA;
  }
  if (head.back() != ')' || open == 0) return PDH_CSTATUS_BAD_COUNTERNAME;
  out.object = head.substr(0, open);
  // The final ")" lies after open, so the length cannot go below zero. In "Process(a)" open is 7
  // and the size 10, which takes one character.
  out.instance = head.substr(open + 1, head.size() - open - 2);
  out.has_instance = true;
  if (out.instance.empty() || out.object.find(')') != std::string_view::npos ||
      out.instance.find('\\') != std::string_view::npos) {
    return PDH_CSTATUS_BAD_COUNTERNAME;
  }
  return PDH_CSTATUS_VALID_DATA;
}

bool EqualsFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void AppendLowerAscii(std::string_view s, std::string& out) {
  for (char c : s) out.push_back(Lower(c));
}

bool HasWildcard(std::string_view s) noexcept {
  return s.find('*') != std::string_view::npos || s.find('?') != std::string_view::npos;
}

bool GlobMatchFold(std::string_view p, std::string_view t) noexcept {
  // Iterative matcher with one backtrack point: linear in practice.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Lower(p[pi]) == Lower(t[ti])))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Remembers the latest "*" and first lets it match nothing. On a later mismatch it takes one
      // more character and matching resumes after it: "a*c" on "abbc" ends with the star holding
      // "bb".
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

void AppendUtf16(std::string_view utf8, std::u16string& out) {
  size_t i = 0;
  while (i < utf8.size()) {
    const stringutil::Rune r = stringutil::DecodeRune(utf8, i);
    i += r.width;
    char32_t cp = r.cp;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need two units: 0x1F600 less 0x10000 is 0xF600, which splits into
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

void AppendUtf8(std::u16string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Joins the two halves again, and the extra step of i skips the low one.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

}  // namespace vondle::perfquery
