/*
 * Collects the listening and outgoing links of a host and converts them to and from bytes. Address
 * texts are split by getIPPORT and resolved by CreateLINK before they enter a set, so lookups
 * compare address bytes and not spellings. Listening addresses have to be added before outgoing
 * ones, because AddOutter consults the listen set to recognise accepted connections.
 */
#include "commonlib/lang/topology/node.h"

#include <fmt/format.h>

#include "commonlib/io/decode_budget.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/util/castutil/castutil.h"

namespace vondle::topology {
namespace {

// Blob length byte plus the Int port.
constexpr int64_t kMinLinkBytes = 5;

bool IsWildcard(std::string_view ip) { return ip == "*" || ip == "0.0.0.0" || ip == "::"; }

}  // namespace

void NODE::AddListen(const hmap::StringSet& local_ips, std::string_view address) {
  const std::optional<IPO> ipo = getIPPORT(address);
  if (!ipo || ipo->IsLocal127()) return;
  const int32_t port = castutil::CInt(ipo->Port);
  if (IsWildcard(ipo->IP)) {
    // A wildcard is expanded into concrete addresses because later lookups compare the address
    // bytes exactly.
    auto it = local_ips.Keys();
    while (it->HasMoreElements()) listen->Put(CreateLINK(it->NextString(), port, *resolver_));
    return;
  }
  listen->Put(CreateLINK(ipo->IP, port, *resolver_));
}

bool NODE::hasListen(const IPO& ipo) const {
  return listen->Contains(CreateLINK(ipo.IP, castutil::CInt(ipo.Port), *resolver_));
}

void NODE::AddOutter(std::string_view local, std::string_view remote) {
  const std::optional<IPO> l = getIPPORT(local);
  if (!l || l->IsIPv6()) return;
  // A local end that is a listening link means the peer connected to this host, so its address is
  // not an outgoing target.
  if (hasListen(*l)) return;
  const std::optional<IPO> r = getIPPORT(remote);
  if (!r || r->IsIPv6() || r->IsLocal127()) return;
  outter->Put(CreateLINK(r->IP, castutil::CInt(r->Port), *resolver_));
}

bool NODE::IsAttachable(const LINK& k) const {
  for (const LINK& l : listen->KeyArray()) {
    // Include, unlike the exact match in hasListen, lets a listening link with port 0 accept every
    // port.
    if (l.Include(k)) return true;
  }
  return false;
}

void NODE::toLinkBytes(io::DataOutputX& out, const LinkSet& s) {
  // One snapshot, so that the count matches the links behind it.
  const std::vector<LINK> links = s.KeyArray();
  out.WriteDecimal(static_cast<int64_t>(links.size()));
  for (const LINK& l : links) l.ToBytes(out);
}

std::unique_ptr<NODE::LinkSet> NODE::toLinkObject(io::DataInputX& in) {
  const int64_t n = in.ReadDecimal();
  // Checked before the loop, so that a huge count fails at once. With 14 bytes left, 14 / 5 allows
  // 2 links and a count of 3 is refused. Dividing avoids the overflow that n * 5 could have.
  if (n > in.Remaining() / kMinLinkBytes) {
    throw io::DecodeError(fmt::format("link count {} beyond the bytes left", n));
  }
  io::DecodeBudget::Charge(
      io::kUniqueCost<LinkSet> +
      io::kSharedCost<
          hmap::detail::LinkedCore<hmap::detail::LinkedKeyTraits<LINK>, hmap::detail::NoValue>>);
  auto s = std::make_unique<LinkSet>();
  for (int64_t i = 0; i < n; ++i) {
    LINK l;
    l.ToObject(in);
    s->Put(l);
  }
  return s;
}

io::Bytes NODE::ToBytes() const {
  io::DataOutputX out;
  // Format byte, which ToObject reads and ignores.
  out.WriteByte(0);
  value::WriteMapValue(out, *Attr);
  toLinkBytes(out, *listen);
  toLinkBytes(out, *outter);
  return out.TakeBytes();
}

NODE& NODE::ToObject(io::ByteSpan b) {
  // Must be open before toLinkObject runs, which charges its sets to it.
  io::DecodeBudget budget(static_cast<int64_t>(b.size()));
  io::DataInputX in(b);
  in.ReadByte();  // format
  in.ReadByte();  // value code
  auto attr = std::make_shared<value::MapValue>();
  attr->Read(in);
  auto l = toLinkObject(in);
  auto o = toLinkObject(in);
  // The members change only after everything has been decoded, so a throw above leaves the node as
  // it was.
  Attr = std::move(attr);
  listen = std::move(l);
  outter = std::move(o);
  return *this;
}

std::string NODE::toString(const LinkSet& s) {
  std::string out;
  for (const LINK& l : s.KeyArray()) {
    out += "\t\t";
    out += l.ToString();
    out += '\n';
  }
  return out;
}

std::string NODE::ToString() const {
  return fmt::format("{} \nlisten\n {} \noutter\n {}", Attr->String(), toString(*listen),
                     toString(*outter));
}

}  // namespace vondle::topology
