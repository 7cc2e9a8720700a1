/*
 * Moves a connection text and its error fields between a datagram and the object. Read and Write
 * share the one Body template, so both directions keep the same field order; Process masks in
 * place, and Clear blanks the pack.
 */
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"

namespace vondle::udp {

template <class F>
void UdpTxDbcPack::Body(F& f) {
  f.Text(Dbc);
  const Family fam = FamilyOf(Ver);
  // Ver must be final before Body runs: 10104 stops after Dbc, 10105 goes on.
  if (fam == Family::F50 || fam == Family::F30 || (fam == Family::F10 && Ver >= 10105)) {
    f.Text(ErrorType);
    f.Text(ErrorMessage);
    f.Text(Stack);
  }
}

void UdpTxDbcPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxDbcPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxDbcPack::Process() { MaskDbcAndMessage(Dbc, ErrorMessage); }

void UdpTxDbcPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Dbc);
  ResetText(ErrorType);
  ResetText(ErrorMessage);
  ResetText(Stack);
  Flush = false;
}

std::string UdpTxDbcPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",dbc=";
  s += MaskedCopy(Dbc);
  return s;
}

}  // namespace vondle::udp
