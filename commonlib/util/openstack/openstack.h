// The cloud instance-metadata request: is the agent on a KIC instance?
//
// GetStringContents is a small HTTP/1.0 GET of our own over the platform's
// non-blocking TCP connection: one deadline covers connect, send and the
// whole reply, so a server that drips its answer cannot hold the caller
// past it (per-phase time-outs would let each byte restart the clock). No
// proxy is consulted, redirects are not followed, and the body is read up
// to kMaxBody bytes. The host must be a numeric address: a name lookup
// would wait on the resolver, outside the deadline.
//
// The address comes from the configuration (`cloud_metadata_url`); tests
// point it at a loopback stub. "off" makes IsKIC false without a request.
//
// Thread safety: the functions share no state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vondle::openstack {

inline constexpr std::string_view kDefaultMetadataUrl =
    "http://169.254.169.254/latest/meta-data/placement/availability-zone";
inline constexpr std::chrono::milliseconds kRequestDeadline{1000};
inline constexpr size_t kMaxBody = 64 * 1024;
// Longest status line and headers accepted.
inline constexpr size_t kMaxHead = 16 * 1024;

struct HttpResult {
  int status = 0;  // the reply's status code, 0 when none was read
  std::string body;
  std::string error;  // empty on success
  bool Ok() const noexcept { return error.empty(); }
};

// One GET of "http://host[:port][/path]"; the body whatever the status code.
HttpResult GetStringContents(std::string_view url,
                             std::chrono::milliseconds deadline = kRequestDeadline);

// True when the metadata service at `url` answers (any status) with a body
// that begins with "kr-central-1". False for "off" (any letter case, blanks
// around it ignored), an empty address, or any failure.
bool IsKIC(std::string_view url);

}  // namespace vondle::openstack
