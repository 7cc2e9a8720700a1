/*
 * Carries an error's type, message and, in two families, its stack. Read and Write pass through
 * the same Body, so the layouts cannot drift apart, and Process leaves the fields as they were
 * read.
 */
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"

namespace vondle::udp {

template <class F>
void UdpTxErrorPack::Body(F& f) {
  f.Text(ErrorType);
  f.Text(ErrorMessage);
  const Family fam = FamilyOf(Ver);
  // In the other families Stack is neither read nor written, so a reused pack needs Clear to drop
  // an old one.
  if (fam == Family::F20 || fam == Family::F30) f.Text(Stack);
}

void UdpTxErrorPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxErrorPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxErrorPack::Process() {
  // Nothing to derive.
}

void UdpTxErrorPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(ErrorType);
  ResetText(ErrorMessage);
  ResetText(Stack);
  Flush = false;
}

std::string UdpTxErrorPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",ErrorType=";
  s += ErrorType;
  s += ",ErrorMessage=";
  s += ErrorMessage;
  s += ",Stack=";
  s += Stack;
  return s;
}

}  // namespace vondle::udp
