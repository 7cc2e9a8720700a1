// URL: a URL text split once into protocol, host, port, path, query and file.
//
// A record is made by NewURL and never changed afterwards, so it is shared
// freely (a profiler pack that made it and the tracer that keeps it hold the
// same record). All text fields are views into storage owned by the record
// itself: one heap block holds the record and its texts, so a record costs
// one allocation, and the empty text's record is a shared constant that
// costs none.
//
// The splitter never fails: any text yields a record.
//
// Credentials: user information in the authority ("user:secret@host") is
// removed before anything else is split and is kept nowhere, not even in
// `Url`, because these records travel into profiles and statistics.
//
// Thread safety: a record is immutable; share it between threads at will.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::urlutil {

// Query parameters: each name with its values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// More "&"-separated pairs than this make ParseQuery give up.
inline constexpr size_t kMaxQueryPairs = 10000;

class URL;
using URLPtr = std::shared_ptr<const URL>;

URLPtr NewURL(std::string_view text);

class URL {
 public:
  // The text the record was made from, user information removed.
  std::string_view Url;
  std::string_view Protocol;
  std::string_view Host;
  std::string_view RawPath;
  std::string_view Path;  // percent-decoded
  std::string_view RawPort;
  int64_t Port = 0;
  std::string_view RawQuery;  // without the "?"
  std::string_view Query;     // percent-decoded, "+" as blank
  std::string_view File;      // last path segment with its leading "/"

  URL(const URL&) = delete;
  URL& operator=(const URL&) = delete;

  // Protocol "://" Host [":" RawPort] Path ["?" Query], decoded forms.
  std::string String() const;
  // Protocol "://" Host.
  std::string Domain() const;
  // String without the query.
  std::string DomainPath() const;
  // Host alone for the ports 0 or less, 80 and 443, else "host:port".
  std::string HostPort() const;
  // The raw query split at "&" and "=", each name and value decoded once.
  // A pair holding ";", a malformed escape or more than kMaxQueryPairs pairs
  // give an empty result.
  QueryValues ParseQuery() const;

 private:
  struct Key {};

 public:
  // For NewURL only (the key is private); tail holds the record's texts.
  URL(Key, std::string_view text, char* tail);

 private:
  friend URLPtr NewURL(std::string_view text);
  void process(std::string_view stripped, char* tail);
};

struct HostAndPort {
  std::string_view host;
  std::string_view port;
  bool found = false;  // whether a port separator was found
};

// Splits a host text at its first ":". A bracketed IPv6 literal ("[::1]" or
// "[::1]:8080") keeps its brackets in the host and takes the port after "]:".
HostAndPort ParsePort(std::string_view h);

// A base-10 integer with an optional sign; 0 when the text is not one (also
// when empty), the nearest bound when it is out of the 64-bit range.
int64_t ParseInt64Saturating(std::string_view s) noexcept;

// Percent-decoding of a query component ("+" becomes a blank); nullopt for a
// "%" not followed by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view in);
// The same for a path segment ("+" stays).
std::optional<std::string> PathUnescape(std::string_view in);

}  // namespace vondle::urlutil
