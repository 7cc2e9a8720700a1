#include "commonlib/lang/pack/udp/dbc_mask.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace vondle::udp {
namespace {

constexpr char kMask = '#';
constexpr size_t kNone = static_cast<size_t>(-1);
// Quoted values of other settings are scanned as texts of their own down to
// this depth; deeper quotes are read as plain bytes.
constexpr int kMaxDepth = 4;

enum : uint8_t {
  kKey = 1,    // part of a key name
  kBlank = 2,  // white space inside a line
  kLine = 4,   // line break
  kLook = 8,   // the main loop stops here: ";" "=" ":" and white space
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kKey;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kKey;
  for (int c = '0'; c <= '9'; ++c) t[c] = kKey;
  t['_'] = kKey;
  for (char c : {' ', '\t', '\f', '\v'}) t[static_cast<uint8_t>(c)] = kBlank | kLook;
  for (char c : {'\r', '\n'}) t[static_cast<uint8_t>(c)] = kLine | kLook;
  for (char c : {';', '=', ':'}) t[static_cast<uint8_t>(c)] = kLook;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline uint8_t ClassOf(char c) { return kClass[static_cast<uint8_t>(c)]; }
inline bool IsKey(char c) { return (ClassOf(c) & kKey) != 0; }
inline bool IsBlank(char c) { return (ClassOf(c) & kBlank) != 0; }
inline bool IsLine(char c) { return (ClassOf(c) & kLine) != 0; }
inline bool IsSpace(char c) { return (ClassOf(c) & (kBlank | kLine)) != 0; }
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the key k of n bytes ends in word (lower case letters). Key bytes
// are letters, digits and "_", so setting the 0x20 bit lowers the letters
// and cannot turn another key byte into one.
bool EndsWithWord(const char* k, size_t n, std::string_view word) {
  if (n < word.size()) return false;
  const char* tail = k + n - word.size();
  for (size_t i = 0; i < word.size(); ++i) {
    if ((tail[i] | 0x20) != word[i]) return false;
  }
  return true;
}

// Every password word ends in "d".
bool IsPasswordKey(const char* k, size_t n) {
  return EndsWithWord(k, n, "password") || EndsWithWord(k, n, "pwd") ||
         EndsWithWord(k, n, "passwd");
}

bool StartsWithNoCase(const char* p, size_t n, std::string_view lower_word) {
  if (n < lower_word.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    if (Lower(p[i]) != lower_word[i]) return false;
  }
  return true;
}

// How the setting that a key begins is separated from its neighbours.
enum class Form {
  kFirst,  // nothing tells: the first setting, or one after another boundary
  kSemi,   // a ";"-separated list
  kBlank,  // a blank-separated (libpq style) list
  kQuery,  // a URL query parameter
};

// What stands before a position of a text: the last ";" or "=" (or the
// start of the region), and whether white space came after it.
struct Seps {
  enum Kind : uint8_t { kNothing, kSemi, kEquals };
  Kind last = kNothing;
  bool ws = false;
};

// A position that look-backs stop at (a region's start, the end of a masked
// value or of a quoted value), with what stood before it.
struct Floor {
  size_t at = 0;
  Seps seps;
};

struct Closed {
  size_t end;  // one past the closing quote, or the region's end
  bool closed;
};

// One pass over a text. Bytes are read at r >= w and written at w, so a
// pass needs no second buffer: input bytes at or after copied_ are intact,
// and every look-back stops there.
class Pass {
 public:
  Pass(char* p, size_t n) : p_(p), n_(n) { has_at_ = Find(0, n, '@') < n; }

  // Returns the new length.
  size_t Run() {
    Scan(0, n_, 0);
    if (changed_) {
      std::memmove(p_ + w_, p_ + copied_, n_ - copied_);
      return w_ + (n_ - copied_);
    }
    return n_;
  }
  bool changed() const { return changed_; }
  // Whether a decision of this pass looked at bytes that a later mask
  // replaced: only then can another pass read the text differently.
  bool dirty() const { return dirty_; }

 private:
  // Replaces the input bytes [b, e) by the mask.
  void Mask(size_t b, size_t e) {
    if (e <= b) return;
    if (e - b == 1 && p_[b] == kMask) return;
    if (b < committed_) dirty_ = true;
    if (w_ != copied_) std::memmove(p_ + w_, p_ + copied_, b - copied_);
    w_ += b - copied_;
    p_[w_++] = kMask;
    copied_ = e;
    changed_ = true;
  }

  // Look-aheads report the end of what they read; a decision starts by
  // committing what earlier decisions read, so that its own masks, which
  // cover what it read itself, do not count against it.
  void Seen(size_t x) const {
    if (x > seen_) seen_ = x;
  }
  void Commit() {
    if (seen_ > committed_) committed_ = seen_;
  }

  // The first c in [i, e), or e. Texts are short, so this beats a call.
  size_t Find(size_t i, size_t e, char c) const {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i want = _mm_set1_epi8(c);
    for (; e - i >= 16; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, want)));
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    }
#endif
    while (i < e && p_[i] != c) ++i;
    return i;
  }

  // The first byte in [i, e) that is c or no greater than the blank (white
  // space and control bytes), or e.
  size_t FindStop(size_t i, size_t e, char c) const {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i want = _mm_set1_epi8(c);
    const __m128i blank = _mm_set1_epi8(' ');
    for (; e - i >= 16; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
      const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, blank), blank);
      const unsigned m =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, want))));
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    }
#endif
    while (i < e && p_[i] != c && static_cast<uint8_t>(p_[i]) > ' ') ++i;
    return i;
  }

  // The end of the run of bytes from i on that the main loop passes over:
  // it stops at "=" only, unless the text holds an "@" and so may hold user
  // information or the slash form.
  size_t Skip(size_t i, size_t e) const {
    if (!has_at_) return Find(i, e, '=');
#if defined(__SSE2__) || defined(_M_X64)
    // 16 bytes at a time: the loop stops at the blank and the bytes below
    // it (white space, control bytes) and at ":" to "=" (":", ";", "<",
    // "="); the caller passes over the few that it does not look at.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i span = _mm_set1_epi8('=' - ':');
    while (e - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
      const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, blank), blank);  // x <= ' '
      const __m128i d = _mm_sub_epi8(x, colon);
      const __m128i sep = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);  // x - ':' <= 3
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, sep)));
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
      i += 16;
    }
#endif
    while (i < e && (ClassOf(p_[i]) & kLook) == 0) ++i;
    return i;
  }

  // The byte before input position i, as the output holds it (the mask for
  // a position right after a masked range); 0 at the region's start.
  char Before(size_t i, size_t b) const {
    if (i <= b) return 0;
    if (i == copied_ && changed_) return kMask;
    return p_[i - 1];
  }

  // What stands before x, looking back no further than f. Floors follow
  // each other, and a look-back stops at the first ";" or "=", so look-backs
  // read each byte a bounded number of times.
  Seps SepsAt(size_t x, const Floor& f) const {
    bool ws = false;
    for (size_t k = x; k > f.at; --k) {
      const char c = p_[k - 1];
      if (c == ';') return {Seps::kSemi, ws};
      if (c == '=') return {Seps::kEquals, ws};
      ws |= IsSpace(c);
    }
    return {f.seps.last, f.seps.ws || ws};
  }

  Form FormOf(size_t key_begin, size_t b, const Floor& f) const {
    const char before = Before(key_begin, b);
    if (before == '?' || before == '&') return Form::kQuery;
    const Seps seps = SepsAt(key_begin, f);
    if (seps.last == Seps::kSemi) return Form::kSemi;
    if (seps.last == Seps::kEquals && seps.ws) return Form::kBlank;
    return Form::kFirst;
  }

  void Scan(size_t b, size_t e, int depth) {
    Floor f{b, {}};
    size_t i = b;
    if (has_at_) {
      i = LeadingUserInfo(b, e, f);
      i = SlashForm(i, e, f);
    }
    while (i < e) {
      i = Skip(i, e);
      if (i >= e) break;
      const char c = p_[i];
      if (c == '=') {
        i = OnEquals(i, b, e, depth, f);
      } else if (c == ':') {
        i = e - i > 2 && p_[i + 1] == '/' && p_[i + 2] == '/' ? Authority(i, e, f) : i + 1;
      } else if (c == ';' || IsSpace(c)) {
        i = SlashForm(i + 1, e, f);
      } else {
        ++i;
      }
    }
  }

  // At the "=" at i: masks the value when the key before it names a
  // password, or scans a quoted value of another key as a text of its own.
  // Returns where the scan goes on.
  size_t OnEquals(size_t i, size_t b, size_t e, int depth, Floor& f) {
    Commit();
    size_t j = i;
    while (j > f.at && IsBlank(p_[j - 1])) --j;
    if (j > f.at && (p_[j - 1] == '"' || p_[j - 1] == '\'')) --j;
    const size_t key_end = j;
    const auto key_begin = [&] {
      size_t k = key_end;
      while (k > f.at && IsKey(p_[k - 1])) --k;
      return k;
    };
    // Every password word ends in "d": most keys are told apart without
    // walking back over them.
    if (key_end > f.at && (p_[key_end - 1] | 0x20) == 'd') {
      const size_t k = key_begin();
      if (IsPasswordKey(p_ + k, key_end - k)) {
        const size_t end = MaskValue(i + 1, e, FormOf(k, b, f));
        f = {end, {Seps::kEquals, false}};
        return end;
      }
    }
    size_t v = i + 1;
    while (v < e && IsBlank(p_[v])) ++v;
    Seen(v + 1);
    if (v < e && depth < kMaxDepth && (p_[v] == '"' || p_[v] == '\'' || p_[v] == '{')) {
      const Closed q = QuotedEnd(v, e, FormOf(key_begin(), b, f));
      Scan(v + 1, q.closed ? q.end - 1 : e, depth + 1);
      f = {q.end, {Seps::kEquals, false}};
      return q.end;
    }
    return has_at_ ? SlashForm(v, e, f) : v;
  }

  // After a mask that other bytes than a value's (user information, the
  // slash form) ran up to `at`, from a decision taken at x: look-backs stop
  // at `at` and see what stood before x.
  void MoveFloor(size_t x, size_t at, Floor& f) const { f = {at, SepsAt(x, f)}; }

  // Whether a setting ("key=", a command-line "--key=" too) begins at x.
  bool StartsSetting(size_t x, size_t e) const {
    while (x < e && p_[x] == '-') ++x;
    size_t k = x;
    while (k < e && IsKey(p_[k])) ++k;
    if (k == x) {
      Seen(k + 1);
      return false;
    }
    while (k < e && IsBlank(p_[k])) ++k;
    Seen(k + 1);
    return k < e && p_[k] == '=';
  }

  size_t TrimEnd(size_t v, size_t x) const {
    while (x > v && IsBlank(p_[x - 1])) --x;
    return x;
  }

  // End of a value that begins at v, scanning from `from` (past a quoted
  // part). semi: ";" ends it; escapes: a backslash takes the next byte into
  // the value. *semi_at gets the position of the ";" that ended it.
  size_t PlainEnd(size_t v, size_t from, size_t e, bool semi, bool escapes, size_t* semi_at) const {
    const char stop = semi ? ';' : escapes ? '\\' : ' ';
    size_t x = from;
    while (x < e) {
      x = FindStop(x, e, stop);
      if (x >= e) break;
      const char c = p_[x];
      if (IsBlank(c)) {
        size_t y = x + 1;
        while (y < e && IsBlank(p_[y])) ++y;
        if (y >= e || StartsSetting(y, e)) {
          Seen(y + 1);
          return x;
        }
        x = y;
      } else if (IsLine(c)) {
        Seen(x + 1);
        return TrimEnd(v, x);
      } else if (c == ';' && semi) {
        Seen(x + 1);
        if (semi_at != nullptr) *semi_at = x;
        return TrimEnd(v, x);
      } else if (c == '\\' && escapes) {
        x = e - x > 2 ? x + 2 : e;
      } else {
        ++x;
      }
    }
    Seen(e);
    return e;
  }

  size_t QueryEnd(size_t v, size_t from, size_t e) const {
    size_t x = from;
    while (x < e && p_[x] != '&' && p_[x] != '#' && !IsLine(p_[x])) ++x;
    Seen(x + 1);
    return TrimEnd(v, x);
  }

  // Whether the setting that begins at x (after a ";") holds, after its
  // first "=", white space followed by another "key=": then that ";" stood
  // inside a blank-separated value.
  // A blank between two other bytes of the key text [b, e).
  bool HasInnerBlank(size_t b, size_t e) const {
    while (b < e && IsBlank(p_[b])) ++b;
    while (e > b && IsBlank(p_[e - 1])) --e;
    for (size_t i = b; i < e; ++i) {
      if (IsBlank(p_[i])) return true;
    }
    return false;
  }

  // The keys with blanks that ";"-separated connection texts use (ADO.NET,
  // ODBC, OLE DB and the common database drivers), compared ignoring case and
  // with runs of blanks as one.
  bool IsSpacedListKey(size_t b, size_t e) const {
    static constexpr std::string_view kKeys[] = {
        "data source",
        "initial catalog",
        "user id",
        "integrated security",
        "persist security info",
        "connect timeout",
        "connection timeout",
        "connection lifetime",
        "command timeout",
        "default command timeout",
        "min pool size",
        "max pool size",
        "multiple active result sets",
        "trust server certificate",
        "application name",
        "application intent",
        "workstation id",
        "packet size",
        "network library",
        "network address",
        "attach db filename",
        "attachdb filename",
        "extended properties",
        "server spn",
        "failover partner",
        "current language",
        "load balance timeout",
        "ssl mode",
        "column encryption setting",
        "multi subnet failover",
        "user instance",
        "transaction binding",
        "type system version",
        "connect retry count",
        "connect retry interval",
        "character set",
        "allow user variables",
        "convert zero datetime",
        "allow zero datetime",
        "treat tiny as boolean",
        "search path",
        "root certificate",
        "client encoding",
        "include error detail",
        "server compatibility mode",
        "jet oledb:database password",
        "jet oledb:engine type",
        "ole db services",
        "user name",
        "pool size",
        "database name",
        "server name",
        "host name",
        "port number",
    };
    while (b < e && IsBlank(p_[b])) ++b;
    while (e > b && IsBlank(p_[e - 1])) --e;
    char norm[48];
    size_t n = 0;
    for (size_t i = b; i < e; ++i) {
      const char c = p_[i];
      if (IsBlank(c)) {
        if (n > 0 && norm[n - 1] == ' ') continue;
        if (n == sizeof norm) return false;
        norm[n++] = ' ';
      } else {
        if (n == sizeof norm) return false;
        norm[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
    }
    const std::string_view key(norm, n);
    for (std::string_view k : kKeys) {
      if (k == key) return true;
    }
    return false;
  }

  bool NextSettingIsBlankList(size_t x, size_t e) const {
    const size_t key_start = x;
    while (x < e && p_[x] != '=' && p_[x] != ';' && !IsLine(p_[x])) ++x;
    Seen(x + 1);
    if (x >= e || p_[x] != '=') return false;
    // "a;b c=d" after a first value reads two ways: a ";" list whose next key
    // has a blank in it ("Data Source"), or a blank list whose first value
    // holds a ";". Only the known spaced keys of ";" lists take the first
    // reading; anything else is a blank list, so the whole value is masked.
    if (HasInnerBlank(key_start, x) && !IsSpacedListKey(key_start, x)) return true;
    ++x;
    while (x < e) {
      const char c = p_[x];
      if (c == ';' || IsLine(c)) {
        Seen(x + 1);
        return false;
      }
      if (IsBlank(c)) {
        size_t y = x + 1;
        while (y < e && IsBlank(p_[y])) ++y;
        if (StartsSetting(y, e)) return true;
        x = y;
      } else {
        ++x;
      }
    }
    Seen(e);
    return false;
  }

  // End of the value of a first setting that begins at v.
  size_t FirstEnd(size_t v, size_t from, size_t e) const {
    size_t semi = kNone;
    const size_t end = PlainEnd(v, from, e, true, false, &semi);
    if (semi == kNone) return end;
    bool blank_list;
    if (end == v) {
      // An empty value before ";": kept when a setting (or nothing) follows.
      size_t y = semi + 1;
      while (y < e && IsBlank(p_[y])) ++y;
      Seen(y + 1);
      blank_list = !(y >= e || p_[y] == ';' || IsLine(p_[y]) || StartsSetting(y, e));
    } else {
      blank_list = NextSettingIsBlankList(semi + 1, e);
    }
    return blank_list ? PlainEnd(v, from, e, false, true, nullptr) : end;
  }

  static bool Quotes(char c, Form form) {
    if (c == '\'') return true;
    if (c == '"') return form != Form::kBlank;
    if (c == '{') return form != Form::kBlank && form != Form::kQuery;
    return false;
  }

  Closed DoublingClose(size_t v, size_t e, char close) const {
    size_t x = v + 1;
    while (x < e) {
      const void* f = std::memchr(p_ + x, close, e - x);
      if (f == nullptr) break;
      x = static_cast<size_t>(static_cast<const char*>(f) - p_);
      Seen(x + 2);
      if (x + 1 < e && p_[x + 1] == close) {
        x += 2;
        continue;
      }
      return {x + 1, true};
    }
    Seen(e);
    return {e, false};
  }

  Closed BackslashClose(size_t v, size_t e, char close) const {
    for (size_t x = v + 1; x < e; ++x) {
      if (p_[x] == '\\') {
        ++x;
      } else if (p_[x] == close) {
        Seen(x + 1);
        return {x + 1, true};
      }
    }
    Seen(e);
    return {e, false};
  }

  // The quoted value that opens at v.
  Closed QuotedEnd(size_t v, size_t e, Form form) const {
    const char open = p_[v];
    if (open == '{') return DoublingClose(v, e, '}');
    if (form == Form::kBlank) return BackslashClose(v, e, open);
    const Closed doubled = DoublingClose(v, e, open);
    if (form == Form::kSemi || !doubled.closed) return doubled;
    // Nothing tells which escapes the text uses: take the longer reading.
    const Closed escaped = BackslashClose(v, e, open);
    return escaped.closed && escaped.end > doubled.end ? escaped : doubled;
  }

  // Masks the value of a password key whose "=" ends before v.
  size_t MaskValue(size_t v, size_t e, Form form) {
    // Blanks after "=" do not belong to the value; what follows them does,
    // also when it looks like a setting ("password= port=5" holds the
    // password "port=5" in a blank-separated list).
    while (v < e && IsBlank(p_[v])) ++v;
    if (v >= e) return v;
    size_t from = v;
    if (Quotes(p_[v], form)) {
      const Closed q = QuotedEnd(v, e, form);
      if (!q.closed) {
        Mask(v, e);
        return e;
      }
      from = q.end;
    }
    // A value ends where its setting ends, also after a closing quote.
    size_t end;
    switch (form) {
      case Form::kQuery:
        end = QueryEnd(v, from, e);
        break;
      case Form::kSemi:
        end = PlainEnd(v, from, e, true, false, nullptr);
        break;
      case Form::kBlank:
        end = PlainEnd(v, from, e, false, true, nullptr);
        break;
      default:
        end = FirstEnd(v, from, e);
        break;
    }
    if (from == v + 2 && end == from) return end;  // '' stays empty
    Mask(v, end);
    return end;
  }

  // "user:secret@" at the start of the region [b, e), before any "=", ";",
  // "/" or white space.
  size_t LeadingUserInfo(size_t b, size_t e, Floor& f) {
    Commit();
    size_t x = b;
    while (x < e && IsBlank(p_[x])) ++x;
    // "jdbc:oracle:thin:@db1:1521:ORCL" names a driver, not a user.
    Seen(x + 5);
    if (StartsWithNoCase(p_ + x, e - x, "jdbc:")) return b;
    size_t colon = kNone;
    size_t at = kNone;
    for (; x < e; ++x) {
      const char c = p_[x];
      if (c == '=' || c == ';' || c == '/' || IsSpace(c)) break;
      if (c == ':') {
        if (colon == kNone) colon = x;
      } else if (c == '@') {
        at = x;
      }
    }
    Seen(x + 1);
    if (at != kNone && colon != kNone && colon + 1 < at) {
      MoveFloor(b, at, f);
      Mask(colon + 1, at);
      return at;
    }
    return b;
  }

  // The authority after the "://" at i: up to the first "/" or
  // white space; the secret runs from its first ":" to its last "@", so it
  // may hold ";", "?", "#" and "@".
  size_t Authority(size_t i, size_t e, Floor& f) {
    Commit();
    const size_t a = i + 3;
    size_t colon = kNone;
    size_t at = kNone;
    size_t x = a;
    for (; x < e; ++x) {
      const char c = p_[x];
      if (c == '/' || IsSpace(c)) break;
      // A user name holds no "?" or "#": there the query or fragment of a
      // URL without user information begins.
      if ((c == '?' || c == '#') && colon == kNone) break;
      if (c == ':') {
        if (colon == kNone) colon = x;
      } else if (c == '@') {
        at = x;
      }
    }
    Seen(x + 1);
    if (at != kNone && colon != kNone && colon + 1 < at) {
      MoveFloor(i, at, f);
      Mask(colon + 1, at);
      return at;
    }
    return a;
  }

  static bool EndsSlashUser(char c) {
    return IsSpace(c) || c == '/' || c == '@' || c == '=' || c == ';' || c == ':';
  }

  // The last "@" from z on before white space, ";" or "=".
  size_t LastAtBefore(size_t z, size_t e) const {
    size_t at = kNone;
    for (; z < e; ++z) {
      const char c = p_[z];
      if (IsSpace(c) || c == ';' || c == '=') break;
      if (c == '@') at = z;
    }
    Seen(z + 1);
    return at;
  }

  // "user/secret@db" at a setting start x.
  size_t SlashForm(size_t x, size_t e, Floor& f) {
    Commit();
    size_t s = x;
    Seen(x + 12);
    if (StartsWithNoCase(p_ + s, e - s, "jdbc:oracle:")) {
      size_t y = s + 12;
      while (y < e && IsKey(p_[y])) ++y;
      Seen(y + 1);
      if (y >= e || p_[y] != ':') return x;
      s = y + 1;
    }
    size_t y = s;
    while (y < e && !EndsSlashUser(p_[y])) ++y;
    Seen(y + 2);
    if (y == s || y >= e || p_[y] != '/') return x;
    size_t at = LastAtBefore(y + 1, e);
    if (e - y > 2 && p_[y + 1] == '"') {
      // A quoted secret may hold blanks, ";" and "=".
      const void* q = std::memchr(p_ + y + 2, '"', e - y - 2);
      Seen(q == nullptr ? e : static_cast<size_t>(static_cast<const char*>(q) - p_) + 1);
      if (q != nullptr) {
        const size_t quoted =
            LastAtBefore(static_cast<size_t>(static_cast<const char*>(q) - p_), e);
        if (quoted != kNone && (at == kNone || quoted > at)) at = quoted;
      }
    }
    if (at == kNone || at == y + 1) return x;
    MoveFloor(x, at, f);
    Mask(y + 1, at);
    return at;
  }

  char* p_;
  size_t n_;
  size_t w_ = 0;             // end of the output
  size_t copied_ = 0;        // input before this is in the output (or masked)
  mutable size_t seen_ = 0;  // end of what look-aheads have read
  size_t committed_ = 0;     // end of what earlier decisions read
  bool changed_ = false;
  bool dirty_ = false;
  bool has_at_ = false;
};

}  // namespace

namespace {

// Masks the n bytes at p to the fixed point; returns the new count.
size_t MaskToFixedPoint(char* p, size_t n, bool& changed) {
  // A pass can change how the rest of a text reads where a look-ahead saw
  // bytes that a later mask replaced (a quote or separator inside a masked
  // value), so such passes repeat to the fixed point. Each pass that changes
  // something shrinks the text or turns one more byte into the mask, and
  // every pass is linear. A pass whose masks touched nothing that an
  // earlier decision had read is already the fixed point.
  changed = false;
  while (true) {
    Pass pass(p, n);
    const size_t m = pass.Run();
    if (!pass.changed()) return n;
    changed = true;
    n = m;
    if (!pass.dirty()) return n;
  }
}

}  // namespace

size_t MaskDbcPassword(char* p, size_t n) {
  bool changed;
  return MaskToFixedPoint(p, n, changed);
}

bool MaskDbcPassword(std::string& text) {
  bool changed;
  text.resize(MaskToFixedPoint(text.data(), text.size(), changed));
  return changed;
}

void MaskDbcAndMessage(std::string& dbc, std::string& message) {
  if (message.empty()) {
    MaskDbcPassword(dbc);
    return;
  }
  // The text as it came, kept per thread so that masking allocates nothing
  // once the scratch has grown.
  thread_local std::string raw;
  raw.assign(dbc);
  if (MaskDbcPassword(dbc) && !raw.empty()) {
    // Every quote of the raw text takes the masked form, in place: the
    // masked text is never longer. memmem's search is linear.
    char* p = message.data();
    size_t n = message.size();
    size_t r = 0;
    size_t w = 0;
    while (r < n) {
      const void* f = memmem(p + r, n - r, raw.data(), raw.size());
      const size_t at = f == nullptr ? n : static_cast<size_t>(static_cast<const char*>(f) - p);
      std::memmove(p + w, p + r, at - r);
      w += at - r;
      if (at == n) break;
      std::memcpy(p + w, dbc.data(), dbc.size());
      w += dbc.size();
      r = at + raw.size();
    }
    message.resize(w);
  }
  if (raw.capacity() > 64 * 1024) std::string().swap(raw);
  MaskDbcPassword(message);
}

std::string MaskedCopy(std::string_view text) {
  std::string s(text);
  MaskDbcPassword(s);
  return s;
}

bool MaskDbcFields(std::string& text, char sep) {
  char* p = text.data();
  const size_t n = text.size();
  size_t r = 0;
  size_t w = 0;
  bool any = false;
  while (true) {
    const void* f = std::memchr(p + r, sep, n - r);
    const size_t end = f == nullptr ? n : static_cast<size_t>(static_cast<const char*>(f) - p);
    bool changed;
    const size_t len = MaskToFixedPoint(p + r, end - r, changed);
    any |= changed;
    std::memmove(p + w, p + r, len);
    w += len;
    if (end == n) break;
    p[w++] = sep;
    r = end + 1;
  }
  text.resize(w);
  return any;
}

}  // namespace vondle::udp
