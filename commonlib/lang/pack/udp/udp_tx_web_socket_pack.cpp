/*
 * Moves a socket-step pack to and from the wire through a single field list, Body, which Read and
 * Write both run after the base class's part, so the order cannot differ between the two
 * directions.
 */
#include "commonlib/lang/pack/udp/udp_tx_web_socket_pack.h"

#include <fmt/format.h>

namespace vondle::udp {

template <class F>
void UdpTxWebSocketPack::Body(F& f) {
  f.Text(IpAddr);
  f.Num32(Port);
  f.Num32(Elapsed);
  f.Num64(Error);
}

void UdpTxWebSocketPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxWebSocketPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxWebSocketPack::Process() {
  // Nothing to derive.
}

void UdpTxWebSocketPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(IpAddr);
  Port = 0;
  // Sets this class's member only; the base member it hides is left to the base Clear above.
  Elapsed = 0;
  Error = 0;
  Flush = false;
}

std::string UdpTxWebSocketPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",ip=";
  s += IpAddr;
  s += ",port=";
  s += fmt::format("{}", Port);
  s += ",elapsed=";
  s += fmt::format("{}", Elapsed);
  s += ",error=";
  s += fmt::format("{}", Error);
  return s;
}

}  // namespace vondle::udp
