/*
 * Splits, trims, cuts, searches and parses text held in string views. The tokenizer, the trimming
 * and TruncateRune walk the text with the decoders of utf8.h and so move by whole characters,
 * while the case-insensitive searches fold single ASCII bytes. Substring and ToPair find their cut
 * points with FindIgnoreCase and pass the pieces through TrimEmpty, and the integer parsers share
 * ParseSigned. No state is kept between calls, so they may come in any order.
 */
#include "commonlib/util/stringutil/stringutil.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "commonlib/util/stringutil/utf8.h"

namespace vondle::stringutil {

namespace {

inline char LowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes out only on success. The magnitude is built in the unsigned type because the smallest
// value of T has no positive counterpart in T.
template <typename T>
bool ParseSigned(std::string_view text, T& out) noexcept {
  if (text.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  // Digits only: from_chars would take a second sign after our '+'.
  using U = std::make_unsigned_t<T>;
  U mag = 0;
  const U limit = neg ? static_cast<U>(std::numeric_limits<T>::max()) + 1
                      : static_cast<U>(std::numeric_limits<T>::max());
  // Fewer digits than the type's maximum cannot overflow: no bound check.
  if (text.size() - i < static_cast<size_t>(std::numeric_limits<T>::digits10)) {
    for (; i < text.size(); ++i) {
      // A byte below '0' wraps to a huge unsigned value, so the one test against 9 rejects both
      // sides of the digit range.
      const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      if (d > 9) return false;
      mag = static_cast<U>(mag * 10 + d);
    }
    out = neg ? static_cast<T>(U{0} - mag) : static_cast<T>(mag);
    return true;
  }
  // The bound is split once so that the digit loop divides nothing.
  const U limit_div = limit / 10;
  const U limit_mod = limit % 10;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const U d = static_cast<U>(c - '0');
    // Tests before multiplying, as mag * 10 + d could wrap. For int32_t, "2147483648" reaches mag
    // 214748364 with d 8, above limit_mod 7, and fails; after a '-' limit_mod is 8 and it passes.
    if (mag > limit_div || (mag == limit_div && d > limit_mod)) return false;
    mag = static_cast<U>(mag * 10 + d);
  }
  out = neg ? static_cast<T>(U{0} - mag) : static_cast<T>(mag);
  return true;
}

}  // namespace

size_t FindIgnoreCase(std::string_view hay, std::string_view needle, size_t pos) noexcept {
  if (pos > hay.size()) return std::string_view::npos;
  if (needle.empty()) return pos;
  if (needle.size() > hay.size() - pos) return std::string_view::npos;
  const char first = LowerAscii(needle[0]);
  // The last offset where needle still fits: 7 for 10 bytes and a needle of 3. The size checks
  // above keep this subtraction from wrapping.
  const size_t last = hay.size() - needle.size();
  for (size_t i = pos; i <= last; ++i) {
    if (LowerAscii(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && LowerAscii(hay[i + k]) == LowerAscii(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Tokenizer(std::string_view src, std::string_view delim) {
  if (src.empty() || delim.empty()) return {std::string(src)};
  std::u32string set;
  for (size_t i = 0; i < delim.size();) {
    Rune r = DecodeRune(delim, i);
    set.push_back(r.cp);
    i += r.width;
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < src.size();) {
    Rune r = DecodeRune(src, i);
    if (set.find(r.cp) != std::u32string::npos) {
      // Neighbouring separators leave i equal to start, which drops the empty piece: ",a,,b" cut
      // at "," gives "a" and "b".
      if (i > start) out.emplace_back(src.substr(start, i - start));
      start = i + r.width;
    }
    i += r.width;
  }
  if (start < src.size()) out.emplace_back(src.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // start may equal text.size() here, which substr accepts; "a,b," cut at "," therefore ends with
  // an empty third piece.
  out.emplace_back(text.substr(start));
  return out;
}

std::string_view TrimEmptyView(std::string_view text) noexcept {
  size_t b = 0;
  while (b < text.size()) {
    Rune r = DecodeRune(text, b);
    if (!r.valid || !IsSpace(r.cp)) break;
    b += r.width;
  }
  size_t e = text.size();
  // Stopping at b gives an empty view for an all-blank text and keeps e above 0, as DecodeLastRune
  // requires.
  while (e > b) {
    Rune r = DecodeLastRune(text, e);
    if (!r.valid || !IsSpace(r.cp)) break;
    e -= r.width;
  }
  return text.substr(b, e - b);
}

std::string TrimEmpty(std::string_view text) { return std::string(TrimEmptyView(text)); }

std::string Truncate(std::string_view text, int64_t n) {
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string TruncateRune(std::string_view str, int64_t sz) {
  std::string out;
  if (sz <= 0 || str.empty()) return out;
  const uint64_t limit = static_cast<uint64_t>(sz);
  // Valid characters are copied in runs; only an invalid byte (written as
  // the 3-byte U+FFFD) makes the output differ from the input.
  size_t run = 0;   // start of the pending run of valid bytes
  size_t i = 0;     // next input byte
  size_t used = 0;  // output bytes so far, pending run included
  while (i < str.size()) {
    const unsigned char b = static_cast<unsigned char>(str[i]);
    if (b < 0x80) {
      if (used + 1 > limit) break;
      ++i, ++used;
      continue;
    }
    Rune r = DecodeRune(str, i);
    // An invalid byte takes 1 byte of input but 3 of output. With sz 4, the bytes 'a', 0xFF, 'b'
    // give 'a' and U+FFFD, 4 bytes in all, and 'b' no longer fits.
    const size_t w = r.valid ? r.width : RuneLen(kRuneError);
    if (used + w > limit) break;
    if (!r.valid) {
      out.append(str.substr(run, i - run));
      AppendRune(out, kRuneError);
      run = i + 1;
    }
    i += r.width;
    used += w;
  }
  out.append(str.substr(run, i - run));
  return out;
}

std::string Substring(std::string_view s, std::string_view from, std::string_view to) {
  const size_t at = FindIgnoreCase(s, from);
  if (at == std::string_view::npos) return {};
  const size_t start = at + from.size();
  size_t end = s.size();
  if (!to.empty()) {
    // Searching from start keeps the closing text from matching inside the opening one. "Key: v;
    // x" with "key:" and ";" has start 4 and end 6, and " v" is trimmed to "v".
    const size_t t = FindIgnoreCase(s, to, start);
    if (t != std::string_view::npos) end = t;
  }
  return TrimEmpty(s.substr(start, end - start));
}

std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep) {
  const size_t at = FindIgnoreCase(s, sep);
  if (at == std::string_view::npos) return {};
  // Only the first separator cuts: "a=b=c" at "=" gives "a" and "b=c". An empty sep matches at 0,
  // giving an empty key and the whole trimmed text as value.
  return {TrimEmpty(s.substr(0, at)), TrimEmpty(s.substr(at + sep.size()))};
}

std::string CutLastString(std::string_view text, std::string_view sep) {
  if (sep.empty()) return std::string(text);
  // Matches bytes exactly, without case folding, and the result is not trimmed; a text ending in
  // sep gives an empty one.
  const size_t at = text.rfind(sep);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(at + sep.size()));
}

namespace {
template <typename List>
bool InArrayImpl(std::string_view str, const List& list) noexcept {
  const std::string_view key = TrimEmptyView(str);
  for (const auto& item : list) {
    if (EqualsIgnoreCase(key, TrimEmptyView(item))) return true;
  }
  return false;
}
}  // namespace

bool InArray(std::string_view str, std::span<const std::string> list) noexcept {
  return InArrayImpl(str, list);
}
bool InArray(std::string_view str, std::span<const std::string_view> list) noexcept {
  return InArrayImpl(str, list);
}
bool InArray(std::string_view str, std::initializer_list<std::string_view> list) noexcept {
  return InArrayImpl(str, list);
}

std::string ArrayInt16ToString(std::span<const int16_t> a, std::string_view sep) {
  std::string out;
  // The longest value, "-32768", has 6 characters, so to_chars cannot run out of room. It writes
  // no terminator, hence the append up to res.ptr.
  char buf[8];
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out.append(sep);
    auto res = std::to_chars(buf, buf + sizeof buf, a[i]);
    out.append(buf, res.ptr);
  }
  return out;
}

int32_t ParseInt32(std::string_view text) noexcept {
  int32_t v = 0;
  return ParseSigned(text, v) ? v : 0;
}

int64_t ParseInt64(std::string_view text) noexcept {
  int64_t v = 0;
  return ParseSigned(text, v) ? v : 0;
}

bool TryParseInt64(std::string_view text, int64_t& out) noexcept {
  int64_t v = 0;
  if (!ParseSigned(text, v)) return false;
  // Reached only after a full parse, so a failure leaves the caller's value as it was.
  out = v;
  return true;
}

std::string ParseStringZeroToEmpty(int64_t v) {
  if (v == 0) return {};
  return std::to_string(v);
}

}  // namespace vondle::stringutil
