/*
 * Converts IPv4 addresses between bytes, integers and dotted text, and lists the host's own
 * addresses. ToString and ToInt answer an empty span with zero and pass the rest through
 * CheckLength before reading it, while ToBytes answers malformed text with zeros instead of
 * raising. GetIPsToString combines two system lists: the interface index sets the order and
 * getifaddrs supplies the addresses, which IsLoopback filters and AddressText formats.
 */
#include "commonlib/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"

namespace vondle::iputil {
namespace {

void CheckLength(io::ByteSpan ip, const char* what) {
  if (ip.size() < 4) {
    throw io::DecodeError(fmt::format("{} needs 4 address bytes, got {}", what, ip.size()));
  }
}

// A decimal integer with an optional sign and nothing else, in 64-bit range.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes bound or wraps. Without a minus sign, v =
    // 922337203685477580 still accepts the digit 7 but rejects 8.
    if (v > (bound - d) / 10) return false;
    v = v * 10 + d;
  }
  // Unsigned negation also handles 2^63, which has no positive int64_t form.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Requires an IPv4 or IPv6 address: any family but AF_INET is read as IPv6, so the caller filters
// families first.
bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (inet_ntop(sa->sa_family, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The interface an address belongs to: an IPv4 alias label "eth0:1" counts
// as "eth0".
std::string_view BaseName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(0, colon);
}

}  // namespace

std::string ToString(io::ByteSpan ip) {
  if (ip.empty()) return "0.0.0.0";
  CheckLength(ip, "ToString");
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string ToStringFrInt(int32_t ip) {
  // Unsigned, so the shift brings in zeros: -1062731775 is 0xC0A80001 and gives 192.168.0.1.
  const uint32_t u = static_cast<uint32_t>(ip);
  return fmt::format("{}.{}.{}.{}", u >> 24, (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff);
}

io::Bytes ToBytes(std::string_view ip) {
  io::Bytes out(4, 0);
  if (ip.empty()) return out;
  std::string_view pieces[4];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = ip.find('.', start);
    // Checked before the store, so a fifth piece can't overrun the array; the trailing dot in
    // "1.2.3.4." makes an empty fifth piece.
    if (n == 4) return io::Bytes(4, 0);  // more than four pieces
    pieces[n++] = ip.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 4) return out;
  for (size_t i = 0; i < 4; ++i) {
    int64_t v = 0;
    // "1.2.300.-1" gives 1, 2, 44, 255.
    if (ParseDecimal(pieces[i], v)) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v));
  }
  return out;
}

int32_t ToInt(io::ByteSpan ip) {
  if (ip.empty()) return 0;
  CheckLength(ip, "ToInt");
  return io::DecodeInt(ip.data());
}

std::string GetIPsToString() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Interfaces in index order, as the system lists them.
  std::vector<std::string> names;
  if (struct if_nameindex* idx = if_nameindex(); idx != nullptr) {
    for (struct if_nameindex* i = idx; i->if_index != 0 && i->if_name != nullptr; ++i) {
      names.emplace_back(i->if_name);
    }
    // The names were copied into strings, so the index can go now.
    if_freenameindex(idx);
  }
  // Interfaces that carry addresses but are missing from the index follow.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    const std::string_view base = BaseName(a->ifa_name);
    bool known = false;
    for (const auto& n : names) known = known || n == base;
    if (!known) names.emplace_back(base);
  }
  std::string out;
  for (const auto& name : names) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface entry may have no address, so the null test must precede every read of
      // ifa_addr.
      if (a->ifa_addr == nullptr || BaseName(a->ifa_name) != name) continue;
      if ((a->ifa_flags & IFF_UP) == 0) continue;
      const int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      if (IsLoopback(a->ifa_addr)) continue;
      const std::string text = AddressText(a->ifa_addr);
      if (text.empty()) continue;
      if (!out.empty()) out += ',';
      out += text;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vondle::iputil
