/*
 * Carries a connection text, a statement and a fetch number. Read and Write share Body, which has
 * no version test, and Process masks Dbc in place.
 */
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/udp/dbc_mask.h"

namespace vondle::udp {

template <class F>
void UdpTxResultSetPack::Body(F& f) {
  f.Text(Dbc);
  f.Text(Sql);
  f.Num32(Fetch);
}

void UdpTxResultSetPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxResultSetPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxResultSetPack::Process() { MaskDbcPassword(Dbc); }

void UdpTxResultSetPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Dbc);
  ResetText(Sql);
  Fetch = 0;
  Flush = false;
}

std::string UdpTxResultSetPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",dbc=";
  // ToString is const and may run before Process, so it masks a copy and leaves the field alone.
  s += MaskedCopy(Dbc);
  s += ",sql=";
  s += Sql;
  s += ",fetch=";
  s += fmt::format("{}", Fetch);
  return s;
}

}  // namespace vondle::udp
