// The properties format of the agent's configuration file: a reader, the
// expansion of ${name} references, and an editor that rewrites chosen keys
// while leaving every other line as it was.
//
// Format (UTF-8 text): physical lines end at "\r\n", "\n" or "\r". Leading
// blanks (space, tab, form feed) are skipped; an empty line is blank; a line
// whose first other character is "#" or "!" is a comment. Otherwise the line
// is an entry: the key runs to the first unescaped "=", ":" or blank; blanks,
// then one "=" or ":", then blanks separate it from the value, which is the
// rest of the line. A line that ends in an odd number of backslashes
// continues on the next one (whose leading blanks are skipped). Escapes in
// keys and values: \t \n \r \f, \uXXXX (UTF-16, pairs combined), and a
// backslash before any other character stands for that character. A
// malformed \u escape is a parse error that names the line.
//
// References: "${" name "}" inside a value is replaced, when the value is
// read (Get), by the value of that key in the same text (expanded in turn)
// or, when the text has no such key, by the environment variable of that
// name (any letter case; empty when unset). A reference nested deeper than
// kMaxReferenceDepth, one that refers back to a key being expanded, "${}"
// and a "${" without a closing "}" stay literal text; a value whose expansion
// would exceed kMaxExpandedSize bytes is returned unexpanded. None of this
// raises: CheckReferences lists the keys concerned so the caller can log
// them once.
//
// Thread safety: a Properties is a value; const operations may run on many
// threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondle::config {

inline constexpr int kMaxReferenceDepth = 32;
inline constexpr size_t kMaxExpandedSize = 1 << 20;

// A text that is not in the properties format. The message names the line,
// never its content.
class ParseError : public std::runtime_error {
 public:
  ParseError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
  int Line() const noexcept { return line_; }

 private:
  int line_;
};

// One logical line: a blank or comment line, or an entry with the physical
// lines it spans (continuations included).
struct LogicalLine {
  enum class Kind { kBlank, kComment, kEntry };
  Kind kind = Kind::kBlank;
  int first_line = 0;  // 1-based
  int line_count = 1;
  std::string key;    // entries only, unescaped
  std::string value;  // entries only, unescaped, references as written
};

// The physical lines of `text`, without their line ends.
std::vector<std::string_view> SplitLines(std::string_view text);

// The logical lines of `text`. Throws ParseError.
std::vector<LogicalLine> ScanLines(std::string_view text);

// Why a reference stayed literal.
enum class ReferenceProblem { kCycle, kTooDeep, kUnclosed, kEmptyName, kTooLong };
std::string_view ReferenceProblemText(ReferenceProblem p) noexcept;

class Properties {
 public:
  Properties() = default;

  // Throws ParseError. A key defined twice keeps its later value and its
  // first place in the key order.
  static Properties Parse(std::string_view text);

  // The value with references expanded, or nullopt for an absent key.
  std::optional<std::string> Get(std::string_view key) const;
  // The value as written (escapes undone, references kept).
  std::optional<std::string_view> GetRaw(std::string_view key) const;
  bool Contains(std::string_view key) const { return values_.find(key) != values_.end(); }
  // Sets a raw value; a new key goes to the end of the key order.
  void Set(std::string_view key, std::string_view raw_value);
  // Keys in the order of their first appearance, then of their addition.
  const std::vector<std::string>& Keys() const noexcept { return order_; }
  size_t Size() const noexcept { return order_.size(); }
  bool Empty() const noexcept { return order_.empty(); }

  // Every key whose expansion leaves a reference literal, with the first
  // problem met; in key order.
  std::vector<std::pair<std::string, ReferenceProblem>> CheckReferences() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> order_;
};

// `text` with its references replaced from the environment only (paths).
std::string ExpandEnv(std::string_view text);

// How a value is written after "key=": every backslash doubled, nothing else
// changed. The reader gives the value back only when it does not begin with
// a blank and holds no line end, which the caller checks (WritableValue).
std::string EscapeValue(std::string_view value);
// Whether a key can be written as it stands: not empty, and without blanks,
// "=", ":", "#", "!", backslashes or control characters.
bool WritableKey(std::string_view key) noexcept;
// Whether `value` reads back unchanged once written by EscapeValue: valid
// UTF-8, no leading blank, no control character.
bool WritableValue(std::string_view value) noexcept;

// Rewrites `text`: every logical line that defines a key of `edits` becomes
// the single line key "=" EscapeValue(value); every other line keeps its
// text; keys that no line defines are appended in the order given. Each line
// of the result ends with "\n". Throws ParseError when `text` does not parse.
// REQUIRES: every key passes WritableKey and every value WritableValue.
std::string Rewrite(std::string_view text,
                    std::span<const std::pair<std::string, std::string>> edits);

}  // namespace vondle::config
