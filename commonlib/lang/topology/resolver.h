// Name resolution for topology links, behind an interface so that tests can
// answer from a table instead of asking the platform's resolver.
//
// Thread safety: implementations are called from any thread and must be
// safe for concurrent use; SystemResolver() is.
#pragma once

#include <string_view>
#include <vector>

#include "commonlib/io/bytes.h"

namespace vondle::topology {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Fills `out` with the addresses of `host` in the resolver's order, each
  // 4 bytes (IPv4) or 16 bytes (IPv6); an IP literal resolves to itself.
  // Returns false when the name does not resolve.
  virtual bool Resolve(std::string_view host, std::vector<io::Bytes>& out) const = 0;
};

// The platform resolver (getaddrinfo). Never destroyed.
const NameResolver& SystemResolver();

}  // namespace vondle::topology
