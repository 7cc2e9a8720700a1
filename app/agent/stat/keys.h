// The composite keys of the statistics tables: HTTPC (the HTTP-call table)
// and MtraceKEY (the caller table). Both are value keys of hmap::LinkedMap:
// a probe is built on the stack, so a lookup allocates nothing.
//
// Thread safety: a key is not changed once a table holds it. MtraceKEY
// caches its hash in a mutable field; a table hashes only the probe it is
// handed (under its lock) and keeps the stored key's hash beside it.
#pragma once

#include <cstdint>
#include <string>

#include "commonlib/util/hmap/linked_key.h"

namespace vondle::stat {

// The called URL hash, host hash and port of an outbound HTTP call.
class HTTPC final : public hmap::LinkedKey {
 public:
  HTTPC() = default;
  HTTPC(int32_t url_hash, int32_t host_hash, int32_t port_number)
  noexcept : url(url_hash), host(host_hash), port(port_number) {}

  int32_t url = 0;
  int32_t host = 0;
  int32_t port = 0;

  // (host x 31 + port) x 31 + url + 29791 over the sign-extended fields.
  uint64_t Hash() const noexcept override;
  bool Equals(const HTTPC& other) const noexcept {
    return host == other.host && port == other.port && url == other.url;
  }
  // Another key type is logged (KX521) and counts as a different key.
  bool Equals(const hmap::LinkedKey& other) const noexcept override;
  std::string ToString() const override;
};

// The calling agent and the called service of a distributed transaction.
class MtraceKEY final : public hmap::LinkedKey {
 public:
  MtraceKEY() = default;
  MtraceKEY(int64_t caller_pcode, int32_t caller_okind, int32_t caller_spec, int32_t caller_url,
            int32_t url) noexcept
      : CallerPcode(caller_pcode),
        CallerOkind(caller_okind),
        CallerSpec(caller_spec),
        CallerUrl(caller_url),
        Url(url) {}
  MtraceKEY(const MtraceKEY&) = default;
  MtraceKEY& operator=(const MtraceKEY&) = default;

  int64_t CallerPcode = 0;
  int32_t CallerOkind = 0;
  int32_t CallerSpec = 0;
  int32_t CallerUrl = 0;
  int32_t Url = 0;

  // h = 1, then h = 31 h + v (32-bit, wrapping) over the low half of
  // CallerPcode ^ (CallerPcode >>> 32), CallerOkind, CallerSpec, CallerUrl
  // and Url; sign-extended. Cached unless it is 0, which is computed again.
  uint64_t Hash() const noexcept override;
  bool Equals(const MtraceKEY& other) const noexcept {
    return CallerPcode == other.CallerPcode && CallerOkind == other.CallerOkind &&
           CallerSpec == other.CallerSpec && CallerUrl == other.CallerUrl && Url == other.Url;
  }
  // Another key type raises std::invalid_argument.
  bool Equals(const hmap::LinkedKey& other) const override;
  std::string ToString() const override;

 private:
  mutable int32_t hash_ = 0;
};

}  // namespace vondle::stat
