#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"

namespace vondle::udp {

template <class F>
void UdpTxMessagePack::Body(F& f) {
  f.Text(Hash, HTTP_HOST_MAX_SIZE);
  f.Text(Value);
  f.Text(Desc, PACKET_MESSAGE_MAX_SIZE);
}

void UdpTxMessagePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxMessagePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxMessagePack::Process() {
  // Nothing to derive.
}

void UdpTxMessagePack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Hash);
  ResetText(Value);
  ResetText(Desc);
  Flush = false;
}

std::string UdpTxMessagePack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",hash=";
  s += Hash;
  s += ",value=";
  s += Value;
  s += ",desc=";
  s += Desc;
  return s;
}

void UdpTxMessagePack::SetHeader(const HeaderMap& headers) {
  Desc = ParseHeader(headers, HTTP_HEADER_MAX_COUNT, HTTP_HEADER_KEY_MAX_SIZE,
                     HTTP_HEADER_VALUE_MAX_SIZE);
}

}  // namespace vondle::udp
