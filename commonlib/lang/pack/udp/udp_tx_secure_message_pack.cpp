#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"

namespace vondle::udp {

template <class F>
void UdpTxSecureMessagePack::Body(F& f) {
  f.Text(Hash);
  f.Text(Value);
  f.Text(Desc);
}

void UdpTxSecureMessagePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxSecureMessagePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxSecureMessagePack::Process() {
  // Nothing to derive.
}

void UdpTxSecureMessagePack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Hash);
  ResetText(Value);
  ResetText(Desc);
  Flush = false;
}

std::string UdpTxSecureMessagePack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",hash=";
  s += Hash;
  s += ",value=";
  s += Value;
  s += ",desc=";
  s += Desc;
  return s;
}

void UdpTxSecureMessagePack::SetParameter(const HeaderMap& params) {
  Desc = ParseParameter(params, HTTP_PARAM_MAX_COUNT, HTTP_PARAM_KEY_MAX_SIZE,
                        HTTP_PARAM_VALUE_MAX_SIZE);
}

}  // namespace vondle::udp
