// Topology links and address texts.
//
// A LINK is one IPv4 address with a port; its byte form (Blob address, Int
// port) is read by the collection server. An IPO is an address text split
// into its IP and port texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/topology/resolver.h"
#include "commonlib/util/hmap/linked_key.h"

namespace vondle::topology {

class LINK final : public hmap::LinkedKey {
 public:
  // 4 bytes for a link made here; a link read from the wire holds whatever
  // length its Blob carried.
  io::Bytes IP{0, 0, 0, 0};
  int64_t Port = 0;

  LINK() = default;
  LINK(io::Bytes ip, int64_t port) : IP(std::move(ip)), Port(port) {}

  // Same address bytes and the same port.
  bool Equals(const LINK& other) const noexcept { return IP == other.IP && Port == other.Port; }
  // As above; another kind of key raises std::invalid_argument.
  bool Equals(const hmap::LinkedKey& other) const override;
  // CRC-32 of the address bytes OR-ed with the port, as int32.
  int32_t HashCode() const noexcept;
  // HashCode sign-extended to 64 bits and taken as unsigned.
  uint64_t Hash() const noexcept override {
    return static_cast<uint64_t>(static_cast<int64_t>(HashCode()));
  }
  // Same address and this link's port is 0 (any port) or equals k's.
  bool Include(const LINK& k) const noexcept { return IP == k.IP && (Port == 0 || Port == k.Port); }

  io::DataOutputX& ToBytes(io::DataOutputX& out) const;
  LINK& ToObject(io::DataInputX& in);
  // "a.b.c.d:port"; "0.0.0.0:port" when the address is not 4 bytes.
  std::string ToString() const override;

  friend bool operator==(const LINK& a, const LINK& b) noexcept { return a.Equals(b); }
};

// The link of an address text: the first address the resolver gives, in its
// IPv4 form (an IPv4-mapped IPv6 address gives its last four bytes, any
// other IPv6 address 0.0.0.0), with `port`. A name that does not resolve
// gives 0.0.0.0 with port 0.
LINK CreateLINK(std::string_view address, int64_t port,
                const NameResolver& resolver = SystemResolver());

struct IPO {
  std::string IP;
  std::string Port;

  bool IsIPv6() const noexcept { return !IP.empty() && IP.find(':') != std::string::npos; }
  bool IsLocal127() const noexcept { return IP == "127.0.0.1"; }
};

// Splits "ip:port" at its last ':'; without any ':' at its last '.'; with
// neither there is no IPO.
std::optional<IPO> getIPPORT(std::string_view address);

}  // namespace vondle::topology
