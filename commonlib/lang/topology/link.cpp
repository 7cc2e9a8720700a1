/*
 * Builds links from address texts, compares and hashes them as set keys, and converts them to and
 * from bytes. CreateLINK reduces what the resolver gives to four address bytes, so that links to
 * the same IPv4 address compare equal however it was spelled.
 */
#include "commonlib/lang/topology/link.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "commonlib/util/hash/hash.h"

namespace vondle::topology {

bool LINK::Equals(const hmap::LinkedKey& other) const {
  const auto* l = dynamic_cast<const LINK*>(&other);
  if (l == nullptr) throw std::invalid_argument("LINK compared with another kind of key");
  return Equals(*l);
}

int32_t LINK::HashCode() const noexcept {
  const uint32_t h = static_cast<uint32_t>(hash::Hash(IP));
  // OR can only set bits: an address hash of 0x12340001 with port 80 (0x50) gives 0x12340051.
  // Different ports may therefore share a hash, and Equals has to tell them apart.
  return static_cast<int32_t>(h | static_cast<uint32_t>(static_cast<int32_t>(Port)));
}

io::DataOutputX& LINK::ToBytes(io::DataOutputX& out) const {
  out.WriteBlob(IP);
  out.WriteInt(static_cast<int32_t>(Port));
  return out;
}

LINK& LINK::ToObject(io::DataInputX& in) {
  in.ReadBlobInto(IP);
  Port = in.ReadInt();
  return *this;
}

std::string LINK::ToString() const {
  // Guards the four index accesses below.
  if (IP.size() != 4) return fmt::format("0.0.0.0:{}", Port);
  return fmt::format("{}.{}.{}.{}:{}", IP[0], IP[1], IP[2], IP[3], Port);
}

LINK CreateLINK(std::string_view address, int64_t port, const NameResolver& resolver) {
  LINK link;
  std::vector<io::Bytes> addrs;
  if (!resolver.Resolve(address, addrs)) return link;
  if (!addrs.empty()) {
    const io::Bytes& a = addrs.front();
    if (a.size() == 4) {
      link.IP = a;
    } else if (a.size() == 16) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (std::memcmp(a.data(), kMapped, sizeof kMapped) == 0) {
        link.IP.assign(a.begin() + 12, a.end());
      }
    }
  }
  link.Port = port;
  return link;
}

std::optional<IPO> getIPPORT(std::string_view address) {
  size_t at = address.rfind(':');
  if (at == std::string_view::npos) at = address.rfind('.');
  if (at == std::string_view::npos) return std::nullopt;
  return IPO{std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

}  // namespace vondle::topology
