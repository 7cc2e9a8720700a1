/*
 * Carries a method text and its stack, with the same two fields in every version. Read and Write
 * share Body, so a field added there changes both directions at once, and Process changes nothing.
 */
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"

namespace vondle::udp {

template <class F>
void UdpTxMethodPack::Body(F& f) {
  f.Text(Method);
  f.Text(Stack);
}

void UdpTxMethodPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxMethodPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxMethodPack::Process() {
  // Nothing to derive.
}

void UdpTxMethodPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Method);
  ResetText(Stack);
  Flush = false;
}

std::string UdpTxMethodPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",method=";
  s += Method;
  s += ",stack=";
  s += Stack;
  return s;
}

}  // namespace vondle::udp
