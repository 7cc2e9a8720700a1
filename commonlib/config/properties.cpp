/*
 * Turns properties text into logical lines, keeps the entries in a keyed store that remembers
 * their order, expands references on reading and writes edits back into the text. SplitLines cuts
 * the text into views and ScanSplit joins continuations and undoes escapes; Parse and Rewrite both
 * rest on that pair. Values stay as written until Get or CheckReferences runs an Expander, which
 * holds the key stack and limits for one value. A malformed Unicode escape throws, while a bad
 * reference is only recorded and stays literal. The line views point into the caller's text, which
 * must outlive them.
 */
#include "commonlib/config/properties.h"

#include <algorithm>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/utf8.h"

namespace vondle::config {

namespace {

// Reference steps one Get may take; beyond it the value stays unexpanded
// (a file of references that fan out cannot keep the reader busy).
constexpr size_t kMaxReferenceSteps = 1 << 16;

// Line ends are not listed because SplitLines has already removed them.
bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view SkipBlanks(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// Letters count on from ten in either case: 'b' gives 98 - 97 + 10 = 11. The result -1 marks a
// character that is no hex digit.
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at s[p..p+4); -1 when they are not there.
int32_t ReadHex4(std::string_view s, size_t p) noexcept {
  // Checked before any digit is read, so an escape cut off by the end of the text fails instead of
  // reading past it. Valid results lie in 0..0xFFFF, which keeps -1 unambiguous; "00e9" gives 14 *
  // 16 + 9 = 233.
  if (p + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int d = HexDigit(s[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Never returns, so callers may use the value they tested right after the call. The message holds
// the line number and none of the text.
[[noreturn]] void Malformed(int line) {
  throw ParseError(line, "malformed \\u escape at line " + std::to_string(line));
}

// s[p] is the character after a backslash. Appends what the escape stands
// for and moves p past it.
void AppendEscape(std::string_view s, size_t& p, std::string& out, int line) {
  const char c = s[p];
  switch (c) {
    case 't':
      out += '\t';
      ++p;
      return;
    case 'n':
      out += '\n';
      ++p;
      return;
    case 'r':
      out += '\r';
      ++p;
      return;
    case 'f':
      out += '\f';
      ++p;
      return;
    case 'u': {
      const int32_t hi = ReadHex4(s, p + 1);
      if (hi < 0) Malformed(line);
      // Skips the 'u' and its four digits.
      p += 5;
      char32_t cp = static_cast<char32_t>(hi);
      if (hi >= 0xD800 && hi <= 0xDBFF) {
        // A pair written as two escapes is one character.
        if (p + 1 < s.size() && s[p] == '\\' && s[p + 1] == 'u') {
          const int32_t lo = ReadHex4(s, p + 2);
          if (lo < 0) Malformed(line);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Each half supplies ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) +
                 (static_cast<char32_t>(lo) - 0xDC00);
            p += 6;
          } else {
            // p stays on the second escape, which the caller then decodes on its own: D83D
            // followed by 0041 yields the error rune and then "A".
            cp = stringutil::kRuneError;
          }
        } else {
          cp = stringutil::kRuneError;
        }
      } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
        cp = stringutil::kRuneError;
      }
      stringutil::AppendRune(out, cp);
      return;
    }
    // Only the backslash is dropped. For a multi-byte character the first byte is copied here and
    // the caller copies the rest as ordinary bytes.
    default:
      out += c;
      ++p;
      return;
  }
}

std::string Unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  size_t p = 0;
  while (p < s.size()) {
    if (s[p] == '\\') {
      ++p;
      // A lone backslash at the very end has nothing to escape and disappears.
      if (p < s.size()) AppendEscape(s, p, out, line);
    } else {
      out += s[p++];
    }
  }
  return out;
}

// The parity of this count tells whether a line continues: with two, the first escapes the second
// and the line ends; with three, one is left over and joins the next line.
size_t TrailingBackslashes(std::string_view s) noexcept {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n;
}

std::vector<LogicalLine> ScanSplit(std::span<const std::string_view> lines) {
  std::vector<LogicalLine> out;
  const size_t n = lines.size();
  size_t i = 0;
  while (i < n) {
    LogicalLine l;
    // Line numbers start at 1, so users of first_line subtract 1 to index the split lines.
    l.first_line = static_cast<int>(i + 1);
    std::string_view cur = SkipBlanks(lines[i]);
    if (cur.empty() || cur[0] == '#' || cur[0] == '!') {
      // Handled before the continuation check, so a comment that ends in a backslash does not pull
      // in the next line.
      l.kind = cur.empty() ? LogicalLine::Kind::kBlank : LogicalLine::Kind::kComment;
      out.push_back(std::move(l));
      ++i;
      continue;
    }
    std::string logical;
    size_t count = 1;
    while (true) {
      if (TrailingBackslashes(cur) % 2 == 1) {
        // Removes just the continuing backslash; earlier ones stay in the text for the escape
        // handling below.
        logical.append(cur.substr(0, cur.size() - 1));
        // A continuation on the last physical line has nothing to join, so the entry simply ends
        // there.
        if (i + count < n) {
          // The next line is taken as text whatever it starts with, so a '#' line or an empty one
          // after a continuation belongs to the entry.
          cur = SkipBlanks(lines[i + count]);
          ++count;
          continue;
        }
        break;
      }
      logical.append(cur);
      break;
    }
    l.kind = LogicalLine::Kind::kEntry;
    l.line_count = static_cast<int>(count);
    const std::string_view s(logical);
    size_t p = 0;
    while (p < s.size()) {
      const char c = s[p];
      // Escapes are resolved before the separator test, so an escaped separator becomes part of
      // the key: "a\=b=c" has the key "a=b" and the value "c".
      if (c == '\\') {
        ++p;
        if (p < s.size()) AppendEscape(s, p, l.key, l.first_line);
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      l.key += c;
      ++p;
    }
    while (p < s.size() && IsBlank(s[p])) ++p;
    // At most one separator is consumed, so "k == v" has the value "= v", and "k v" works with
    // none.
    if (p < s.size() && (s[p] == '=' || s[p] == ':')) ++p;
    while (p < s.size() && IsBlank(s[p])) ++p;
    // An error inside a continuation is reported under the first line of its entry.
    l.value = Unescape(s.substr(p), l.first_line);
    out.push_back(std::move(l));
    i += count;
  }
  return out;
}

// Expands one value by recursion over a stack of the keys being expanded. Limits and the first
// problem carry over from one Run to the next, so callers create a new object for each value. A
// null map means that names are looked up in the environment only.
class Expander {
 public:
  explicit Expander(const std::map<std::string, std::string, std::less<>>* values)
      : values_(values) {}

  // The expansion of `raw`, the value of `key`; `raw` itself when the
  // expansion grows too large or takes too many steps.
  std::string Run(std::string_view key, std::string_view raw) {
    stack_.clear();
    // The starting key is on the stack from the outset, so a value that refers to its own key is
    // caught as a cycle. The empty key passed by ExpandEnv cannot match, since empty names are
    // turned away earlier.
    stack_.push_back(key);
    std::string out;
    if (raw.find("${") == std::string_view::npos) return std::string(raw);
    Expand(raw, out);
    if (overflow_) {
      Note(ReferenceProblem::kTooLong);
      // A partial expansion is discarded, so the caller gets either the full result or the text as
      // written.
      return std::string(raw);
    }
    return out;
  }

  std::optional<ReferenceProblem> Problem() const noexcept { return problem_; }

 private:
  void Note(ReferenceProblem p) noexcept {
    // Keeps the first problem; later ones in the same value do not replace it.
    if (!problem_) problem_ = p;
  }

  void Expand(std::string_view raw, std::string& out) {
    size_t pos = 0;
    while (pos < raw.size()) {
      // Size limits the output, and steps limit the work when many references expand to little or
      // nothing. Both cover the whole recursion, not one level.
      if (out.size() > kMaxExpandedSize || steps_ > kMaxReferenceSteps) {
        overflow_ = true;
        return;
      }
      const size_t s = raw.find("${", pos);
      if (s == std::string_view::npos) {
        out.append(raw.substr(pos));
        break;
      }
      out.append(raw.substr(pos, s - pos));
      const size_t e = raw.find('}', s + 2);
      if (e == std::string_view::npos) {
        Note(ReferenceProblem::kUnclosed);
        // Without a closing brace the rest of this value is copied as it stands.
        out.append(raw.substr(s));
        break;
      }
      ++steps_;
      // For "${ab}" at s = 0 the brace is at e = 4, so the name is the 2 characters from 2 and the
      // literal is all 5.
      const std::string_view name = raw.substr(s + 2, e - s - 2);
      const std::string_view literal = raw.substr(s, e + 1 - s);
      pos = e + 1;
      if (name.empty()) {
        Note(ReferenceProblem::kEmptyName);
        out.append(literal);
        continue;
      }
      // With a=${b} and b=${a}, reading a pushes b, finds a already on the stack and returns the
      // text "${a}".
      if (std::find(stack_.begin(), stack_.end(), name) != stack_.end()) {
        Note(ReferenceProblem::kCycle);
        out.append(literal);
        continue;
      }
      if (values_ == nullptr) {
        // Environment text is appended directly, so any "${" inside it is not expanded.
        out.append(envutil::GetenvIgnoreCase(name));
        continue;
      }
      auto it = values_->find(name);
      if (it == values_->end()) {
        out.append(envutil::GetenvIgnoreCase(name));
        continue;
      }
      // The stack also holds the starting key, so the test lets 32 nested references through and
      // refuses the 33rd. It comes after the environment lookup, so names missing from the map
      // resolve at any depth.
      if (stack_.size() > static_cast<size_t>(kMaxReferenceDepth)) {
        Note(ReferenceProblem::kTooDeep);
        out.append(literal);
        continue;
      }
      stack_.push_back(it->first);
      Expand(it->second, out);
      stack_.pop_back();
      // Unwinds every level at once, as Run will discard the output anyway.
      if (overflow_) return;
    }
    // The check in the loop sees the size before a piece is added; this one catches the last
    // piece.
    if (out.size() > kMaxExpandedSize) overflow_ = true;
  }

  const std::map<std::string, std::string, std::less<>>* values_;
  // Views into the map's keys or the caller's key, so the map must not change during a Run.
  std::vector<std::string_view> stack_;
  std::optional<ReferenceProblem> problem_;
  size_t steps_ = 0;
  bool overflow_ = false;
};

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      out.push_back(text.substr(start, i - start));
      // Consumes the second half of "\r\n", which would otherwise count as an extra empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Only an unterminated rest is added here: "a\n" is one line, "a\n\nb" is three.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<LogicalLine> ScanLines(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  return ScanSplit(lines);
}

std::string_view ReferenceProblemText(ReferenceProblem p) noexcept {
  switch (p) {
    case ReferenceProblem::kCycle:
      return "circular reference";
    case ReferenceProblem::kTooDeep:
      return "references nested too deep";
    case ReferenceProblem::kUnclosed:
      return "unclosed reference";
    case ReferenceProblem::kEmptyName:
      return "empty reference";
    case ReferenceProblem::kTooLong:
      return "expansion too large";
  }
  return "reference";
}

Properties Properties::Parse(std::string_view text) {
  Properties p;
  for (LogicalLine& l : ScanLines(text)) {
    // A line such as "=x" is an entry with an empty key and is dropped.
    if (l.kind != LogicalLine::Kind::kEntry || l.key.empty()) continue;
    p.Set(l.key, l.value);
  }
  return p;
}

std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A new Expander for each call gives every read its own limits and leaves no shared state
  // between threads.
  Expander ex(&values_);
  return ex.Run(it->first, it->second);
}

std::optional<std::string_view> Properties::GetRaw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // The view points into the stored string, so a later Set of the same key can invalidate it.
  return std::string_view(it->second);
}

void Properties::Set(std::string_view key, std::string_view raw_value) {
  auto it = values_.find(key);
  if (it != values_.end()) {
    // Leaves order_ untouched, which is how a redefined key keeps its first place. Both containers
    // must hold the same keys, because CheckReferences looks up each ordered key without testing
    // the result.
    it->second.assign(raw_value);
    return;
  }
  values_.emplace(std::string(key), std::string(raw_value));
  order_.emplace_back(key);
}

std::vector<std::pair<std::string, ReferenceProblem>> Properties::CheckReferences() const {
  std::vector<std::pair<std::string, ReferenceProblem>> out;
  for (const std::string& k : order_) {
    auto it = values_.find(k);
    Expander ex(&values_);
    // Only the recorded problem matters and the text is thrown away. A key that refers to a faulty
    // value is reported as well as the faulty key itself.
    ex.Run(it->first, it->second);
    if (auto p = ex.Problem()) out.emplace_back(k, *p);
  }
  return out;
}

std::string ExpandEnv(std::string_view text) {
  Expander ex(nullptr);
  return ex.Run(std::string_view(), text);
}

std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    // C:\dir is written as C:\\dir, which also keeps a final backslash from continuing the line.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {
bool ValidUtf8(std::string_view s) noexcept {
  size_t p = 0;
  while (p < s.size()) {
    const stringutil::Rune r = stringutil::DecodeRune(s, p);
    if (!r.valid) return false;
    p += r.width;
  }
  return true;
}

// Covers tab, form feed and both line ends. The unsigned parameter keeps bytes from 0x80 up, which
// belong to UTF-8 sequences, from comparing as negative.
bool IsControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }
}  // namespace

bool WritableKey(std::string_view key) noexcept {
  if (key.empty() || !ValidUtf8(key)) return false;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    // '#' and '!' would matter to the reader only as the first character, but are refused anywhere
    // in a key.
    if (IsControl(c) || c == ' ' || c == '=' || c == ':' || c == '#' || c == '!' || c == '\\') {
      return false;
    }
  }
  return true;
}

bool WritableValue(std::string_view value) noexcept {
  if (!ValidUtf8(value)) return false;
  // Testing for a space is enough, since the loop below rejects the other two blanks as control
  // characters.
  if (!value.empty() && value.front() == ' ') return false;
  for (char ch : value) {
    if (IsControl(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

std::string Rewrite(std::string_view text,
                    std::span<const std::pair<std::string, std::string>> edits) {
  const std::vector<std::string_view> lines = SplitLines(text);
  // Scans the vector split above, so first_line and line_count index exactly these lines.
  const std::vector<LogicalLine> logical = ScanSplit(lines);
  std::map<std::string_view, size_t, std::less<>> index;  // key -> its last edit
  // A later edit of the same key overwrites the earlier index. The map holds views of the keys, so
  // edits must stay alive and unchanged.
  for (size_t i = 0; i < edits.size(); ++i) index[edits[i].first] = i;
  std::vector<bool> seen(edits.size(), false);
  std::string out;
  out.reserve(text.size() + 64);
  auto write_entry = [&out](const std::pair<std::string, std::string>& e) {
    out += e.first;
    out += '=';
    out += EscapeValue(e.second);
    out += '\n';
  };
  for (const LogicalLine& l : logical) {
    if (l.kind == LogicalLine::Kind::kEntry) {
      if (auto it = index.find(l.key); it != index.end()) {
        // Every line that defines the key is replaced, so repeated definitions all end up with the
        // new value, and a continued entry shrinks to one line.
        write_entry(edits[it->second]);
        seen[it->second] = true;
        continue;
      }
    }
    for (int j = 0; j < l.line_count; ++j) {
      // Copies the physical lines, not the unescaped key and value, so escapes and continuations
      // survive; only the line end is normalized.
      out.append(lines[static_cast<size_t>(l.first_line - 1 + j)]);
      out += '\n';
    }
  }
  // A last entry that continues past the end of the text would take the
  // first appended line as its own; an empty line ends it as the end of the
  // text did.
  const bool appending = std::find(seen.begin(), seen.end(), false) != seen.end();
  if (appending && !logical.empty() && logical.back().kind == LogicalLine::Kind::kEntry &&
      TrailingBackslashes(lines.back()) % 2 == 1) {
    out += '\n';
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    // Skips keys already written in place and edits overridden by a later one. For new keys,
    // (a,1), (b,2), (a,3) append b=2 and then a=3.
    if (seen[i] || index[edits[i].first] != i) continue;
    write_entry(edits[i]);
    seen[i] = true;
  }
  return out;
}

}  // namespace vondle::config
