/*
 * Splits a URL text into a record of views and rebuilds texts from it. NewURL allocates the record
 * with spare bytes behind it through TailAllocator; the constructor copies the text there without
 * its user information, and process slices that copy and decodes path and query into the bytes
 * that follow. The fields therefore point into the record's own block and live as long as it does.
 * String, Domain and DomainPath join the split fields again, while ParseQuery starts from the raw
 * query.
 */
#include "commonlib/util/urlutil/url.h"

#include <string.h>

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace vondle::urlutil {
namespace {

// Allocates the shared record together with `extra` bytes behind it and
// reports where those bytes start, so a record and its texts share one block.
template <class T>
struct TailAllocator {
  using value_type = T;
  size_t extra;
  // Points at a local variable of the code that calls allocate_shared. The stored copy of the
  // allocator outlives that variable, so deallocate must not write through it.
  char** tail;

  TailAllocator(size_t e, char** t) : extra(e), tail(t) {}
  // allocate_shared rebinds the allocator to its own internal node type; this conversion carries
  // extra and tail over to it.
  template <class U>
  TailAllocator(const TailAllocator<U>& o) : extra(o.extra), tail(o.tail) {}

  T* allocate(size_t n) {
    const size_t head = n * sizeof(T);
    void* p = ::operator new(head + extra);
    *tail = static_cast<char*>(p) + head;
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

  template <class U>
  bool operator==(const TailAllocator<U>& o) const {
    return extra == o.extra && tail == o.tail;
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes at most in.size() bytes. On failure out may hold a partial result and *n is not set.
bool Unescape(std::string_view in, bool plus_is_blank, char* out, size_t* n) {
  size_t o = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;  // fewer than two digits follow
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out[o++] = static_cast<char>(hi << 4 | lo);
      // Steps over both digits, so decoded bytes are not decoded again: "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out[o++] = ' ';
    } else {
      out[o++] = c;
    }
  }
  *n = o;
  return true;
}

// Decodes in into out and returns the view of the decoded text; returns in
// itself when decoding changes nothing or the text holds a malformed escape.
std::string_view DecodeInto(std::string_view in, bool plus_is_blank, char*& out) {
  if (in.find('%') == std::string_view::npos &&
      (!plus_is_blank || in.find('+') == std::string_view::npos)) {
    return in;
  }
  size_t n = 0;
  // On failure out has not moved, so the next call overwrites the partial bytes.
  if (!Unescape(in, plus_is_blank, out, &n)) return in;
  std::string_view v(out, n);
  out += n;
  return v;
}

// The range of the user information ("user:secret@") in the authority of a
// text without its query, as [begin, end); begin == end when there is none.
std::pair<size_t, size_t> UserInfoRange(std::string_view w) {
  if (w.find('@') == std::string_view::npos) return {0, 0};  // the common case
  size_t begin = 0;
  if (const size_t p = w.find("://"); p != std::string_view::npos) begin = p + 3;
  size_t end = w.find('/', begin);
  if (end == std::string_view::npos) end = w.size();
  const std::string_view authority = w.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {begin, begin + at + 1};
}

}  // namespace

namespace {
std::optional<std::string> UnescapeString(std::string_view in, bool plus_is_blank) {
  std::string s(in.size(), '\0');
  size_t n = 0;
  if (!Unescape(in, plus_is_blank, s.data(), &n)) return std::nullopt;
  s.resize(n);
  return s;
}
}  // namespace

std::optional<std::string> QueryUnescape(std::string_view in) { return UnescapeString(in, true); }
std::optional<std::string> PathUnescape(std::string_view in) { return UnescapeString(in, false); }

int64_t ParseInt64Saturating(std::string_view s) noexcept {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return 0;
    // The scan goes on after an overflow because a later non-digit must still turn the result into
    // 0.
    if (overflow) continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Equivalent to v * 10 + d > limit, but cannot wrap. At v = 922337203685477580 the positive
    // limit allows d up to 7.
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

HostAndPort ParsePort(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = h.substr(close + 1);
      if (rest.empty()) return {h, {}, false};
      if (rest[0] == ':') return {h.substr(0, close + 1), rest.substr(1), true};
    }
  }
  const size_t colon = h.find(':');
  if (colon == std::string_view::npos) return {h, {}, false};
  return {h.substr(0, colon), h.substr(colon + 1), true};
}

URLPtr NewURL(std::string_view text) {
  if (text.empty()) {
    // The pointer object is never deleted, so the shared record stays valid through static
    // destruction. An empty text writes nothing to the tail, so no extra bytes are asked for.
    static const URLPtr* const empty = [] {
      char* tail = nullptr;
      auto* p = new URLPtr(std::allocate_shared<URL>(TailAllocator<URL>(0, &tail), URL::Key{},
                                                     std::string_view{}, tail));
      return p;
    }();
    return *empty;
  }
  // Room for the text (at most its own length once user information is
  // removed) and for the decoded path and query (each no longer than raw).
  char* tail = nullptr;
  // tail is forwarded by reference and read only when the constructor is called, after allocate
  // has set it; a copy taken earlier would still be null.
  return std::allocate_shared<URL>(TailAllocator<URL>(2 * text.size(), &tail), URL::Key{}, text,
                                   tail);
}

URL::URL(Key, std::string_view text, char* tail) {
  // tail was filled in by the allocator before this constructor runs.
  const size_t q = text.find('?');
  const auto [ub, ue] =
      UserInfoRange(text.substr(0, q == std::string_view::npos ? text.size() : q));
  char* p = tail;
  if (!text.empty()) {
    // Copies the pieces on both sides of [ub, ue); without user information the first is empty and
    // the second is the whole text.
    std::memcpy(p, text.data(), ub);
    std::memcpy(p + ub, text.data() + ue, text.size() - ue);
  }
  const size_t n = text.size() - (ue - ub);
  process(std::string_view(p, n), p + n);
}

void URL::process(std::string_view t, char* tail) {
  Url = t;
  std::string_view w = t;
  std::string_view query;
  if (const size_t q = t.find('?'); q != std::string_view::npos) {
    query = t.substr(q + 1);
    w = t.substr(0, q);
  }
  // memrchr: rfind walks byte by byte.
  if (const void* s = w.empty() ? nullptr : ::memrchr(w.data(), '/', w.size())) {
    File = w.substr(static_cast<size_t>(static_cast<const char*>(s) - w.data()));
  }
  if (const size_t p = w.find("://"); p != std::string_view::npos) {
    Protocol = w.substr(0, p);
    w = w.substr(p + 3);
  }
  std::string_view h = w;
  std::string_view path;
  if (const size_t s = w.find('/'); s != std::string_view::npos) {
    path = w.substr(s);
    h = w.substr(0, s);
  }
  const HostAndPort hp = ParsePort(h);
  Host = hp.host;
  if (hp.found) {
    RawPort = hp.port;
    // A separator with nothing or no number after it gives Port 0, not the protocol's default.
    Port = ParseInt64Saturating(hp.port);
  } else {
    Port = Protocol == "https" ? 443 : 80;
  }
  RawPath = path;
  // tail is advanced by reference, so the decoded query lands behind the decoded path. A '+' stays
  // in the path but becomes a blank in the query.
  Path = DecodeInto(path, false, tail);
  RawQuery = query;
  Query = DecodeInto(query, true, tail);
}

// Joins decoded text, so "/a%3Fb" comes out as "/a?b" and may split differently when parsed again;
// Url keeps the escapes.
std::string URL::String() const {
  std::string s = DomainPath();
  if (!Query.empty()) {
    s += '?';
    s += Query;
  }
  return s;
}

std::string URL::Domain() const {
  std::string s;
  if (!Protocol.empty()) {
    s += Protocol;
    s += "://";
  }
  s += Host;
  return s;
}

std::string URL::DomainPath() const {
  std::string s = Domain();
  if (!RawPort.empty()) {
    s += ':';
    s += RawPort;
  }
  s += Path;
  return s;
}

std::string URL::HostPort() const {
  // Tests the number, not its spelling: "h:0080" gives "h", while "h:8080" keeps its port.
  if (Port <= 0 || Port == 80 || Port == 443) return std::string(Host);
  return fmt::format("{}:{}", Host, Port);
}

QueryValues URL::ParseQuery() const {
  QueryValues out;
  if (RawQuery.empty()) return out;
  size_t pairs = 1;
  // Counted before any decoding, so an oversized query is turned down without building strings.
  // Empty pairs count too.
  for (char c : RawQuery) pairs += c == '&';
  if (pairs > kMaxQueryPairs) return out;
  std::string_view rest = RawQuery;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      if (pair.find(';') != std::string_view::npos) return {};
      const size_t eq = pair.find('=');
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      // Decoding follows the splitting, so an escaped "%26" or "%3D" stays inside its name or
      // value. "a=1&b&a=2" gives a the values "1" and "2" and b one empty value.
      std::optional<std::string> n = QueryUnescape(name);
      std::optional<std::string> v = QueryUnescape(value);
      if (!n || !v) return {};
      auto it = out.find(*n);
      if (it == out.end()) it = out.emplace(std::move(*n), std::vector<std::string>{}).first;
      it->second.push_back(std::move(*v));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace vondle::urlutil
