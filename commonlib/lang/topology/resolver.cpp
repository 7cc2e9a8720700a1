/*
 * Resolves host names through getaddrinfo and hands the addresses on as raw bytes in network
 * order, the first octet first.
 */
#include "commonlib/lang/topology/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vondle::topology {
namespace {

class GetAddrInfoResolver final : public NameResolver {
 public:
  bool Resolve(std::string_view host, std::vector<io::Bytes>& out) const override {
    out.clear();
    // An embedded NUL would end the C string early, and a shorter, different name would be looked
    // up.
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc;
    // A lookup interrupted by a signal is repeated.
    do {
      rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    } while (rc == EAI_SYSTEM && errno == EINTR);
    if (rc != 0) return false;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
        out.emplace_back(p, p + 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
        out.emplace_back(p, p + 16);
      }
    }
    ::freeaddrinfo(res);
    return true;
  }
};

}  // namespace

const NameResolver& SystemResolver() {
  // Left allocated on purpose, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const auto* r = new GetAddrInfoResolver();
  return *r;
}

}  // namespace vondle::topology
