/*
 * Cuts text into tokens once, at construction, and rebuilds it later with values put in. ParamKV
 * splits at a separator and divides each piece through ToPair; token_list_ keeps the order and
 * kv_map_ the values, so a replaced value appears when ToString walks the tokens. ParamText splits
 * a template into literal text and brace references. Its rendering leaves the object unchanged,
 * whereas ParamKV keeps replaced values for later calls. Key marks match in either ASCII case,
 * separators only exactly.
 */
#include "commonlib/util/paramtext/paramtext.h"

#include <algorithm>
#include <cstdint>

namespace vondle::paramtext {
namespace {

constexpr size_t npos = std::string_view::npos;

// Bytes outside A to Z, including those of UTF-8 sequences, pass unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of `needle` in `hay` at or after `from`, ASCII letter
// case ignored.
size_t FindFold(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && LowerAscii(hay[i + k]) == LowerAscii(needle[k])) ++k;
    // An empty needle matches at `from` itself, so an empty key mark gives ToPair an empty key.
    if (k == needle.size()) return i;
  }
  return npos;
}

// The byte length of the white-space character at the start of `s`, 0 if
// there is none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]);
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<uint8_t>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<uint8_t>(s[1]);
    const auto b2 = static_cast<uint8_t>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The same at the end of `s`.
size_t TrailingSpace(std::string_view s) {
  // The match must span exactly n bytes. For a text ending in E3 80 80, the tails 80 and 80 80 are
  // no space, but all three bytes are U+3000.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

// In quote-aware mode: where the token that begins at `start` ends, when
// its value is quoted; npos when the token is cut as in plain mode. Each
// search stays within the token or the quoted value, so that a long text of
// many tokens is cut in linear time.
size_t QuotedTokenEnd(std::string_view text, size_t start, std::string_view separate,
                      std::string_view kv_pipe) {
  const size_t sep_at = text.find(separate, start);
  // The key mark is sought only up to the next separator, so a token without one does not borrow
  // the mark of a later token.
  const size_t pipe_at =
      FindFold(text.substr(0, sep_at == npos ? text.size() : sep_at), kv_pipe, start);
  if (pipe_at == npos) return npos;
  size_t v = pipe_at + kv_pipe.size();
  // The separator may itself be a blank or a tab, so the skipping stops where one begins.
  while (v < text.size() && (text[v] == ' ' || text[v] == '\t') &&
         text.compare(v, separate.size(), separate) != 0) {
    ++v;
  }
  if (v >= text.size() || (text[v] != '\'' && text[v] != '"')) return npos;
  const char quote = text[v];
  size_t close = v + 1;
  for (;;) {
    close = text.find(quote, close);
    if (close == npos) return npos;  // unterminated: not a quoted value
    // In k='a;b''c';n=1 with separator ";", the two quotes after b are skipped, the one after c
    // closes the value, and the token ends at the ";" before n.
    if (close + 1 < text.size() && text[close + 1] == quote) {
      close += 2;  // a doubled quote inside the value
      continue;
    }
    break;
  }
  // Only blanks and tabs may stand between the closing quote and the separator. The separator must
  // not be empty, as it would match at once; the constructor sees to that.
  for (size_t k = close + 1;; ++k) {
    if (k == text.size()) return k;
    if (text.compare(k, separate.size(), separate) == 0) return k;
    if (text[k] != ' ' && text[k] != '\t') return npos;  // the value goes on: not quoted
  }
}

}  // namespace

// Returns a view into `s`, which must outlive it. Multi-byte spaces are removed whole, and a text
// of nothing but spaces becomes empty.
std::string_view TrimSpace(std::string_view s) {
  for (size_t n; (n = LeadingSpace(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = TrailingSpace(s)) > 0;) s.remove_suffix(n);
  return s;
}

// The first mark decides: "a=b=c" at "=" gives key "a" and value "b=c". Without a mark both parts
// are empty, which ParamKV takes as a plain token.
Pair ToPair(std::string_view s, std::string_view sep) {
  const size_t at = FindFold(s, sep);
  if (at == npos) return {};
  return {std::string(TrimSpace(s.substr(0, at))),
          std::string(TrimSpace(s.substr(at + sep.size())))};
}

ParamKV::ParamKV(std::string_view text, std::string_view separate, std::string_view kv_pipe,
                 QuoteMode mode)
    : separate_(separate), kv_pipe_(kv_pipe), origin_(text) {
  std::vector<std::string_view> tokens;
  if (separate.empty()) {
    tokens.push_back(text);  // nothing to cut at
  } else {
    size_t start = 0;
    for (;;) {
      size_t end =
          mode == QuoteMode::kQuoteAware ? QuotedTokenEnd(text, start, separate, kv_pipe) : npos;
      if (end == npos) end = text.find(separate, start);
      // A quoted value may end exactly at the end of the text; going on from there would put
      // `start` past it and make substr throw.
      if (end == npos || end == text.size()) {  // the last token
        // A text that ends in the separator, as "a=1;", leaves an empty last token, which ToString
        // needs to give the final ";" back.
        tokens.push_back(text.substr(start));
        break;
      }
      tokens.push_back(text.substr(start, end - start));
      start = end + separate.size();
    }
  }
  token_list_.reserve(tokens.size());
  for (std::string_view t : tokens) {
    Pair p = ToPair(t, kv_pipe);
    // The key is copied into the map before the next line moves it away. A repeated key keeps its
    // last value, so "a=1;a=2" is rebuilt as "a=2;a=2".
    if (!p.key.empty()) kv_map_.insert_or_assign(p.key, std::move(p.value));
    token_list_.push_back(Token{std::string(t), std::move(p.key)});
  }
}

// Keyed tokens are rebuilt from trimmed parts, so "a = 1" comes back as "a=1"; tokens without a
// key return verbatim.
std::string ParamKV::ToString() const {
  std::string out;
  for (size_t i = 0; i < token_list_.size(); ++i) {
    if (i > 0) out += separate_;
    const Token& t = token_list_[i];
    if (t.key.empty()) {
      out += t.text;
    } else {
      out += t.key;
      out += kv_pipe_;
      // The lookup cannot miss, as the constructor enters each non-empty token key in the map.
      out += kv_map_.find(t.key)->second;
    }
  }
  return out;
}

// The new value stays for later calls. An unknown key changes nothing and adds no token.
std::string ParamKV::ToStringStr(std::string_view key, std::string_view value) {
  if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  return ToString();
}

std::string ParamKV::ToStringMap(const TextMap& values) {
  for (const auto& [key, value] : values) {
    if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  }
  return ToString();
}

bool ParamKV::ExistsKey(std::string_view key) const { return kv_map_.find(key) != kv_map_.end(); }

// An absent key and an empty value look alike here; ExistsKey tells them apart.
std::string ParamKV::GetValue(std::string_view key) const {
  auto it = kv_map_.find(key);
  return it == kv_map_.end() ? std::string() : it->second;
}

// Keys come in the map's order, and one that repeats in the text is listed once.
std::vector<std::string> ParamKV::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(kv_map_.size());
  for (const auto& kv : kv_map_) keys.push_back(kv.first);
  return keys;
}

ParamKV NewParamKVSeperate(std::string_view text, std::string_view separate,
                           std::string_view kv_pipe, QuoteMode mode) {
  return ParamKV(text, separate, kv_pipe, mode);
}

ParamText::ParamText(std::string_view tmpl, std::string_view start_brace,
                     std::string_view end_brace)
    : start_brace_(start_brace), end_brace_(end_brace), origin_(tmpl) {
  // An empty brace would match everywhere, so the whole template becomes one literal.
  if (start_brace.empty() || end_brace.empty()) {
    if (!tmpl.empty()) token_list_.push_back(Token{false, std::string(tmpl)});
    return;
  }
  size_t pos = 0;
  // With "${" and "}", "Hi ${ name }!" gives the literal "Hi ", the reference "name" and the
  // literal "!".
  while (pos < tmpl.size()) {
    const size_t s = tmpl.find(start_brace, pos);
    if (s == npos) {
      token_list_.push_back(Token{false, std::string(tmpl.substr(pos))});
      break;
    }
    if (s > pos) token_list_.push_back(Token{false, std::string(tmpl.substr(pos, s - pos))});
    const size_t key_at = s + start_brace.size();
    const size_t e = tmpl.find(end_brace, key_at);
    // An opening brace that is never closed is literal text, together with all that follows it.
    if (e == npos) {
      token_list_.push_back(Token{false, std::string(tmpl.substr(s))});
      break;
    }
    std::string key(TrimSpace(tmpl.substr(key_at, e - key_at)));
    // A key used twice is listed twice, in template order.
    key_list_.push_back(key);
    token_list_.push_back(Token{true, std::move(key)});
    pos = e + end_brace.size();
  }
}

std::string ParamText::ToStringMap(const TextMap* values) const {
  std::string out;
  for (const Token& t : token_list_) {
    if (!t.ref) {
      out += t.text;
      continue;
    }
    // A null map is allowed: the placeholder iterator is then never compared, and each reference
    // is written back in its braces, "${ x }" as "${x}".
    auto it = values != nullptr ? values->find(t.text) : TextMap::const_iterator();
    if (values != nullptr && it != values->end()) {
      out += it->second;
    } else {
      out += start_brace_;
      out += t.text;
      out += end_brace_;
    }
  }
  return out;
}

// Puts the same value in place of every reference, whatever its key.
std::string ParamText::ToStringStr(std::string_view value) const {
  std::string out;
  for (const Token& t : token_list_) out += t.ref ? value : std::string_view(t.text);
  return out;
}

ParamText NewParamTextBrace(std::string_view tmpl, std::string_view start_brace,
                            std::string_view end_brace) {
  return ParamText(tmpl, start_brace, end_brace);
}

}  // namespace vondle::paramtext
