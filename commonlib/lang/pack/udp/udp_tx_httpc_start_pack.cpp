#include "commonlib/lang/pack/udp/udp_tx_httpc_start_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/util/hash/hash.h"

namespace vondle::udp {

template <class F>
void UdpTxHttpcStartPack::Body(F& f) {
  f.Text(Url);
}

void UdpTxHttpcStartPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxHttpcStartPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

// The hash is of the masked text, as the call pack's URL is masked too.
void UdpTxHttpcStartPack::Process() {
  MaskDbcPassword(Url);
  UrlHash = hash::HashStr(Url);
}

void UdpTxHttpcStartPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Url);
  UrlHash = 0;
  Flush = false;
}

std::string UdpTxHttpcStartPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",Url=";
  s += MaskedCopy(Url);
  return s;
}

}  // namespace vondle::udp
