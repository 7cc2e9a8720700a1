/*
 * Moves the start-of-request pack between its wire form and its members. Body names the fields
 * once, and Read and Write run it with a reader or a writer after the base class's part, so both
 * directions share one order. Process is a separate step on fields already filled: it computes the
 * members that Body does not carry.
 */
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/tx_common.h"

namespace vondle::udp {

template <class F>
void UdpTxStartPack::Body(F& f) {
  f.Text(Host, HTTP_HOST_MAX_SIZE);
  f.Text(Uri, HTTP_URI_MAX_SIZE);
  f.Text(Ipaddr, HTTP_IP_MAX_SIZE);
  f.Text(UAgent, HTTP_UA_MAX_SIZE);
  f.Text(Ref, HTTP_REF_MAX_SIZE);
  f.Text(WClientId, HTTP_USERID_MAX_SIZE);
  switch (FamilyOf(Ver)) {
    case Family::F60:
      f.Text(IsStaticContents);
      f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
    case Family::F50:
      f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
    case Family::F40:
      break;
    case Family::F30:
      f.Text(IsStaticContents);
      break;
    case Family::F20:
      f.Text(IsStaticContents);
      // Peers below 20104 end the body after IsStaticContents, so reading on would take bytes that
      // are not there: 20103 stops here, 20104 continues.
      if (Ver >= 20104) f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
    case Family::F10:
      if (Ver >= 10103) f.Text(HttpMethod, HTTP_METHOD_MAX_SIZE);
      break;
  }
}

void UdpTxStartPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxStartPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxStartPack::Process() {
  // Masking comes first because both URLs are built from these texts and would otherwise carry the
  // secret along.
  MaskDbcPassword(Host);
  MaskDbcPassword(Ref);
  ServiceURL = MakeServiceURL(Host, Uri);
  RefererURL = urlutil::NewURL(Ref);
  ParseStaticFlag(IsStaticContents, IsStatic);
}

void UdpTxStartPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Host);
  ResetText(Uri);
  ResetText(Ipaddr);
  ResetText(UAgent);
  ResetText(Ref);
  ResetText(WClientId);
  ResetText(HttpMethod);
  ResetText(IsStaticContents);
  ServiceURL.reset();
  RefererURL.reset();
  IsStatic = false;
  // Matches what the constructor sets, so a reused pack behaves like a new one.
  Flush = true;
}

void UdpTxStartPack::SetStaticContents(bool b) {
  IsStatic = b;
  // Body sends only this text, so it changes together with the flag: true gives "1".
  IsStaticContents.assign(1, b ? '1' : '0');
}

std::string UdpTxStartPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",host=";
  // Masks a copy, since this method is const and may run before Process.
  s += MaskedCopy(Host);
  s += ",uri=";
  s += Uri;
  return s;
}

}  // namespace vondle::udp
