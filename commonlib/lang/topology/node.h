// The topology node of this host: its attributes, the addresses it listens
// on and the remote ends of its outgoing connections. The server reads the
// node's bytes (ToBytes) from the topology answer.
//
// Addresses are resolved through the node's NameResolver, so that tests
// answer from a table and never ask the network.
//
// Thread safety: a node has no lock of its own (its link sets lock each
// operation); it is built and serialised by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/topology/link.h"
#include "commonlib/lang/topology/resolver.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/util/hmap/linked_set.h"
#include "commonlib/util/hmap/string_set.h"

namespace vondle::topology {

class NODE {
 public:
  using LinkSet = hmap::LinkedSet<LINK>;

  // REQUIRES: resolver outlives the node.
  explicit NODE(const NameResolver& resolver = SystemResolver()) : resolver_(&resolver) {}

  std::shared_ptr<value::MapValue> Attr = std::make_shared<value::MapValue>();
  std::unique_ptr<LinkSet> listen = std::make_unique<LinkSet>();
  std::unique_ptr<LinkSet> outter = std::make_unique<LinkSet>();

  // Adds the links of a listening address ("ip:port"): nothing for
  // 127.0.0.1; one link per local address for a wildcard ("*", "0.0.0.0",
  // "::"); else the link of the address.
  void AddListen(const hmap::StringSet& local_ips, std::string_view address);
  // Adds the remote end of an outgoing IPv4 connection; accepted
  // connections (the local end is a listening link) and loopback or IPv6
  // remotes add nothing.
  void AddOutter(std::string_view local, std::string_view remote);
  // True when some listening link includes k.
  bool IsAttachable(const LINK& k) const;

  io::Bytes ToBytes() const;
  // Replaces the attributes and links by those read. Malformed bytes raise
  // io::DecodeError (counts are checked against the bytes left).
  NODE& ToObject(io::ByteSpan b);
  std::string ToString() const;

  // The links of a set in order.
  static std::vector<LINK> Links(const LinkSet& s) { return s.KeyArray(); }

 private:
  bool hasListen(const IPO& ipo) const;
  static void toLinkBytes(io::DataOutputX& out, const LinkSet& s);
  static std::unique_ptr<LinkSet> toLinkObject(io::DataInputX& in);
  static std::string toString(const LinkSet& s);

  const NameResolver* resolver_;
};

inline std::unique_ptr<NODE> NewNODE(const NameResolver& resolver = SystemResolver()) {
  return std::make_unique<NODE>(resolver);
}

}  // namespace vondle::topology
