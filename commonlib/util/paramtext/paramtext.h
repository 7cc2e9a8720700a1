// Key=value lists whose values can be rewritten (ParamKV: the masking of
// database passwords in connection texts) and brace templates (ParamText:
// the agent-name pattern).
//
// Thread safety: the functions may be called from any thread; a ParamKV or
// ParamText object is used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::paramtext {

using TextMap = std::map<std::string, std::string, std::less<>>;

struct Pair {
  std::string key;
  std::string value;
};

// The key and the value around the first occurrence of `sep` (letter case
// ignored), both trimmed of white space; two empty texts when `sep` does not
// occur.
Pair ToPair(std::string_view s, std::string_view sep);

// The text without leading and trailing white space (Unicode white space).
std::string_view TrimSpace(std::string_view s);

enum class QuoteMode {
  // Tokens are cut at every separator.
  kPlain,
  // A value that begins (after white space) with a single or double quote
  // whose closing quote is followed by a separator or the end of the text
  // (white space allowed between) is kept whole, separators inside it
  // included; a doubled quote inside it stands for one quote. Anything else
  // (no closing quote, or more text after it) is cut as in kPlain. This keeps a quoted password
  // that holds the
  // separator from leaking past the masking.
  kQuoteAware,
};

class ParamKV {
 public:
  ParamKV(std::string_view text, std::string_view separate, std::string_view kv_pipe,
          QuoteMode mode = QuoteMode::kPlain);

  // Each token that holds kvPipe after a non-empty key is written as the
  // trimmed key, kvPipe and the key's current value; every other token as
  // it stands; tokens joined by the separator.
  std::string ToString() const;
  // Sets the key's value when the key is present (exact, letter-case
  // sensitive), then ToString.
  std::string ToStringStr(std::string_view key, std::string_view value);
  // Sets each of the map's keys that is present, then ToString.
  std::string ToStringMap(const TextMap& values);

  bool ExistsKey(std::string_view key) const;
  // Empty text when absent.
  std::string GetValue(std::string_view key) const;
  std::vector<std::string> GetKeys() const;
  const std::string& GetOriginal() const { return origin_; }

 private:
  struct Token {
    std::string text;
    std::string key;  // empty when the token holds no key
  };
  std::string separate_;
  std::string kv_pipe_;
  std::vector<Token> token_list_;
  TextMap kv_map_;
  std::string origin_;
};

ParamKV NewParamKVSeperate(std::string_view text, std::string_view separate,
                           std::string_view kv_pipe, QuoteMode mode = QuoteMode::kPlain);

class ParamText {
 public:
  // Walks the template for startBrace ... endBrace references; a start brace
  // without an end brace after it begins a literal that runs to the end.
  // With an empty brace the whole template is one literal.
  ParamText(std::string_view tmpl, std::string_view start_brace, std::string_view end_brace);

  // Every reference replaced by the map's value for its key; a key that the
  // map lacks (every key when `values` is null) is written back as
  // startBrace, key and endBrace.
  std::string ToStringMap(const TextMap* values) const;
  std::string ToStringMap(const TextMap& values) const { return ToStringMap(&values); }
  // Every reference replaced by `value`.
  std::string ToStringStr(std::string_view value) const;
  // The references' keys in order of appearance, repeats kept.
  const std::vector<std::string>& GetKeys() const { return key_list_; }
  const std::string& GetOriginal() const { return origin_; }

 private:
  struct Token {
    bool ref;          // a reference to fill in, else a literal
    std::string text;  // the key of a reference, or the literal
  };
  std::string start_brace_;
  std::string end_brace_;
  std::vector<Token> token_list_;
  std::vector<std::string> key_list_;
  std::string origin_;
};

ParamText NewParamTextBrace(std::string_view tmpl, std::string_view start_brace,
                            std::string_view end_brace);

}  // namespace vondle::paramtext
