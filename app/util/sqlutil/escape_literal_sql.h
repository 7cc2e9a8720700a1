// The SQL literal scanner: one pass over a statement that copies its shape
// into the normalised text T, with every string literal replaced by '#' and
// every number by #, moves the literals themselves into the parameter text P
// (comma-separated), and finds the statement's kind from its first word.
//
// The scanner never fails: any byte sequence is a statement. Unterminated
// literals and comments run to the end (their bytes go to P, respectively to
// T when comments are included). With the default substitutes T and P are
// each at most twice the statement's length ('' becomes '#').
//
// Double quotes and backslashes are literal syntax only for the PHP
// application types (4 and 21); elsewhere they are ordinary bytes.
//
// Thread safety: a scanner is used by one thread; the buffers passed to
// ProcessInto belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::sqlutil {

// Scanner states.
inline constexpr uint8_t NORMAL = 1;
inline constexpr uint8_t COMMENT = 2;
inline constexpr uint8_t ALPABET = 3;  // inside an identifier or keyword
inline constexpr uint8_t NUMBER = 4;
inline constexpr uint8_t QUTATION = 5;   // inside a single-quoted literal
inline constexpr uint8_t COLON = 6;      // after ":"
inline constexpr uint8_t DQUTATION = 7;  // inside a double-quoted literal

// Whether the application type treats double quotes and backslashes as
// literal syntax.
constexpr bool QuotesAreLiteralSyntax(int32_t app_type) noexcept {
  return app_type == 4 || app_type == 21;
}

class EscapeLiteralSQL {
 public:
  // A scanner of `sql` (not copied: it must outlive the scanner) with the
  // default substitutes, comments included, state NORMAL.
  EscapeLiteralSQL(std::string_view sql, int32_t app_type) noexcept;

  EscapeLiteralSQL& SetIncludeComment(bool on) noexcept {
    inclueComment = on;
    return *this;
  }
  // Sets the literal substitute and derives the number substitute from it.
  EscapeLiteralSQL& Setsubstitute(std::string_view text);
  // In string mode a number is replaced by the substitute in single quotes.
  EscapeLiteralSQL& SetSubstituteStringMode(bool on);

  // Scans the whole statement into the scanner's own buffers.
  EscapeLiteralSQL& Process();
  std::string_view GetParsedSql() const noexcept { return parsedSql; }
  std::string_view GetParameter() const noexcept { return param; }

  // Scans into caller-owned buffers, which are replaced (their capacity is
  // reused). Sets SqlType. May be called more than once.
  void ProcessInto(std::string& t, std::string& p);

  // 'D', 'I', 'S', 'U', '*', or 0 when the statement has no leading word.
  uint8_t SqlType = 0;

 private:
  std::string substitute = "#";
  std::string substitute_num = "#";
  bool substitute_str_mode = false;
  std::string_view sql;
  bool php_ = false;
  bool inclueComment = true;
  std::string parsedSql;
  std::string param;
};

}  // namespace vondle::sqlutil
