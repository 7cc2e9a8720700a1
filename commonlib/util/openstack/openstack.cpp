/*
 * Fetches one URL over a plain TCP connection and decides from the returned text whether this is a
 * KIC instance. GetStringContents has ParseUrl split and check the address before a socket is
 * opened, then sends the request and gathers the reply in one buffer until the announced length
 * has arrived or the peer closes. StatusCode and ContentLength read the header block once it is
 * complete. Failures travel as text in HttpResult::error, and IsKIC turns them into false.
 */
#include "commonlib/util/openstack/openstack.h"

#include <arpa/inet.h>

#include <cstdint>
#include <span>

#include "commonlib/util/stringutil/stringutil.h"
#include "platform/socket/tcp_connection.h"

namespace vondle::openstack {
namespace {

struct Url {
  std::string host;  // without brackets
  uint16_t port = 80;
  std::string path = "/";
};

bool ParseUrl(std::string_view url, Url& out, std::string& error) {
  constexpr std::string_view kScheme = "http://";
  std::string scheme(url.substr(0, std::min(url.size(), kScheme.size())));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (scheme != kScheme) {
    error = "unsupported metadata address (http only)";
    return false;
  }
  // The scheme matched in full, so `url` has at least seven characters and substr cannot throw.
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    const size_t frag = path.find('#');
    path = path.substr(0, frag);
    // A query directly after the host needs a slash in front: "?a=1" becomes "/?a=1", and a lone
    // fragment leaves "/".
    out.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  }
  if (authority.find('@') != std::string_view::npos) {
    error = "metadata address must not carry credentials";
    return false;
  }
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "malformed metadata address";
      return false;
    }
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        error = "malformed metadata address";
        return false;
      }
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits off the port; with no colon, substr(0, npos) takes the whole authority
    // as the host.
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    const int32_t p = stringutil::ParseInt32(port_text);
    if (p <= 0 || p > 65535) {
      error = "malformed port in metadata address";
      return false;
    }
    out.port = static_cast<uint16_t>(p);
  }
  // Sixteen bytes hold an address of either family; the bytes are dropped, as only the validity
  // counts here.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, out.host.c_str(), buf) != 1 &&
      ::inet_pton(AF_INET6, out.host.c_str(), buf) != 1) {
    error = "metadata host must be a numeric address: " + out.host;
    return false;
  }
  // The path goes into the request line verbatim, where a blank or a line break would split it.
  for (char c : out.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      error = "malformed path in metadata address";
      return false;
    }
  }
  return true;
}

// The status code of "HTTP/1.x NNN ...", or 0.
int StatusCode(std::string_view line) {
  // The shortest line with a code, "HTTP/1.0 200", has 12 characters.
  if (!line.starts_with("HTTP/") || line.size() < 12) return 0;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The Content-Length header's value, or -1 when there is none.
int64_t ContentLength(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const auto [name, value] = stringutil::ToPair(line, ":");
    if (name.size() == 14) {
      std::string lower = name;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (lower == "content-length") {
        const int64_t n = stringutil::ParseInt64(value);
        // A negative length counts as none, so the body then runs to the end of the stream.
        return n >= 0 ? n : -1;
      }
    }
    pos = end + 2;
  }
  return -1;
}

}  // namespace

HttpResult GetStringContents(std::string_view url, std::chrono::milliseconds deadline_after) {
  HttpResult r;
  Url u;
  if (!ParseUrl(stringutil::TrimEmptyView(url), u, r.error)) return r;
  // One fixed point in time: the connect gets what is left of it, and the send and reads share it.
  const socket::Deadline deadline = socket::SteadyClock::now() + deadline_after;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - socket::SteadyClock::now());
  if (left.count() <= 0) {
    r.error = "i/o timeout";
    return r;
  }
  socket::DialResult dial = socket::Connect(u.host, u.port, left);
  if (!dial.conn) {
    r.error = dial.error;
    return r;
  }
  socket::TcpConnection& conn = *dial.conn;
  conn.SetDeadline(deadline);
  // A numeric host with a colon is IPv6, which the Host header needs in brackets again.
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string host_header = v6 ? "[" + u.host + "]" : u.host;
  if (u.port != 80) host_header += ":" + std::to_string(u.port);
  const std::string request = "GET " + u.path + " HTTP/1.0\r\nHost: " + host_header +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const socket::IoResult w = conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!w.Ok()) {
    r.error = "write: " + w.Message();
    return r;
  }

  std::string data;
  size_t head_end = std::string::npos;
  int64_t length = -1;
  uint8_t buf[4096];
  for (;;) {
    // Tested before each read, so a body that is already complete, or has length zero, does not
    // wait for the peer to close.
    if (head_end != std::string::npos && length >= 0 &&
        data.size() - head_end >= static_cast<uint64_t>(length)) {
      break;
    }
    const socket::IoResult rd = conn.Read(std::span<uint8_t>(buf, sizeof buf));
    if (rd.status == socket::IoStatus::kEof) break;
    if (!rd.Ok()) {
      r.error = "read: " + rd.Message();
      return r;
    }
    data.append(reinterpret_cast<const char*>(buf), rd.n);
    if (head_end == std::string::npos) {
      // The whole buffer is searched again because the blank line may straddle two reads.
      const size_t at = data.find("\r\n\r\n");
      if (at == std::string::npos) {
        if (data.size() > kMaxHead) {
          r.error = "reply header too long";
          return r;
        }
        continue;
      }
      head_end = at + 4;
      const std::string_view head = std::string_view(data).substr(0, at);
      r.status = StatusCode(head.substr(0, head.find("\r\n")));
      if (r.status == 0) {
        r.error = "malformed reply status line";
        return r;
      }
      length = ContentLength(head);
      if (length > static_cast<int64_t>(kMaxBody)) {
        r.error = "reply body too long";
        return r;
      }
    }
    // Bounds a reply that announces no length, which would otherwise grow the buffer until EOF or
    // the deadline.
    if (data.size() - head_end > kMaxBody) {
      r.error = "reply body too long";
      return r;
    }
  }
  conn.Close();
  if (head_end == std::string::npos) {
    r.error = "reply ended before its header";
    return r;
  }
  r.body = data.substr(head_end);
  // Too few bytes mean that the peer closed early; surplus bytes are cut off. The status stays set
  // on this failure, so callers must test Ok().
  if (length >= 0) {
    if (r.body.size() < static_cast<uint64_t>(length)) {
      r.error = "unexpected EOF";
      r.body.clear();
      return r;
    }
    r.body.resize(static_cast<size_t>(length));
  }
  return r;
}

bool IsKIC(std::string_view url) {
  const std::string_view u = stringutil::TrimEmptyView(url);
  if (u.empty()) return false;
  // OR with 0x20 lowers an ASCII letter, 'O' (0x4F) to 'o' (0x6F), without a copy.
  if (u.size() == 3 && (u[0] | 0x20) == 'o' && (u[1] | 0x20) == 'f' && (u[2] | 0x20) == 'f') {
    return false;
  }
  const HttpResult r = GetStringContents(u);
  return r.Ok() && std::string_view(r.body).starts_with("kr-central-1");
}

}  // namespace vondle::openstack
