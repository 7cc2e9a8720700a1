/*
 * Carries the request, its caller chain and its closing figures together. Read and Write run the
 * base part and then the shared Body, which selects the fields by Ver. Process masks Host and Ref
 * and derives the URL records, the static flag and the caller hash, none of which Body transfers
 * itself.
 */
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/tx_common.h"

namespace vondle::udp {

template <class F>
void UdpTxStartEndPack::Body(F& f) {
  f.Text(Host);
  f.Text(Uri);
  f.Text(Ipaddr);
  f.Text(UAgent);
  f.Text(Ref);
  f.Text(WClientId);
  // Mcaller is absent from this chain; only the F30 layout, which does not use the lambda, carries
  // it.
  const auto caller_chain = [&] {
    f.Num64(Mtid);
    f.Num32(Mdepth);
    f.Num64(McallerTxid);
    f.Num64(McallerPcode);
    f.Text(McallerSpec);
    f.Text(McallerUrl);
    f.Text(McallerPoidKey);
  };
  switch (FamilyOf(Ver)) {
    case Family::F60:
    case Family::F50:
      f.Text(HttpMethod);
      caller_chain();
      // F60 shares this case, and its version numbers lie above both limits, so it carries Status,
      // McallerStepId and XTraceId without a test of its own.
      if (Ver >= 50100) f.Num32(Status);
      if (Ver >= 50101) {
        f.Num64(McallerStepId);
        f.Text(XTraceId);
      }
      break;
    case Family::F40:
      break;
    case Family::F30:
      f.Text(IsStaticContents);
      f.Num64(Mtid);
      f.Num32(Mdepth);
      f.Num64(Mcaller);
      break;
    case Family::F20:
      f.Text(IsStaticContents);
      caller_chain();
      break;
    case Family::F10:
      f.Text(HttpMethod);
      caller_chain();
      // The tests add up: 10107 ends at Status, 10109 at XTraceId, 10110 at ProfIFuncCount.
      if (Ver >= 10107) f.Num32(Status);
      if (Ver >= 10108) {
        f.Num64(McallerStepId);
        f.Text(XTraceId);
      }
      if (Ver >= 10110) {
        f.Num64(PeakMem);
        f.Num32(ElapsedUserCPUTime);
        f.Num32(ElapsedSystemCPUTime);
        f.Num32(EFuncCount);
        f.Num32(ProfEFuncCount);
        f.Num32(IFuncCount);
        f.Num32(ProfIFuncCount);
      }
      if (Ver >= 10111) f.Text(LoginId);
      break;
  }
}

void UdpTxStartEndPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxStartEndPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxStartEndPack::Process() {
  // Both masks must run before the URL records are made, or the records would hold the unmasked
  // text.
  MaskDbcPassword(Host);
  MaskDbcPassword(Ref);
  ServiceURL = MakeServiceURL(Host, Uri);
  RefererURL = urlutil::NewURL(Ref);
  // IsStaticContents is the wire form and IsStatic the parsed one; Body reads just the text, so
  // the flag is stale until this runs.
  ParseStaticFlag(IsStaticContents, IsStatic);
  switch (FamilyOf(Ver)) {
    case Family::F60:
    case Family::F50:
    case Family::F20:
      ParseCallerUrlHash(McallerUrl, McallerUrlHash);
      break;
    case Family::F10:
      if (Ver >= 10102) ParseCallerUrlHash(McallerUrl, McallerUrlHash);
      break;
    case Family::F40:
    // The F30 layout has no McallerUrl, so there is nothing to parse.
    case Family::F30:
      break;
  }
}

void UdpTxStartEndPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Host);
  ResetText(Uri);
  ResetText(Ipaddr);
  ResetText(UAgent);
  ResetText(Ref);
  ResetText(WClientId);
  ResetText(HttpMethod);
  ResetText(IsStaticContents);
  Mtid = 0;
  Mdepth = 0;
  Mcaller = 0;
  McallerTxid = 0;
  McallerPcode = 0;
  ResetText(McallerSpec);
  ResetText(McallerUrl);
  ResetText(McallerPoidKey);
  Status = 0;
  McallerStepId = 0;
  ResetText(XTraceId);
  PeakMem = 0;
  ElapsedUserCPUTime = 0;
  ElapsedSystemCPUTime = 0;
  EFuncCount = 0;
  ProfEFuncCount = 0;
  IFuncCount = 0;
  ProfIFuncCount = 0;
  ResetText(LoginId);
  ServiceURL.reset();
  RefererURL.reset();
  IsStatic = false;
  McallerUrlHash = 0;
  // Same value as the constructor sets, so a reused pack behaves like a new one.
  Flush = true;
}

void UdpTxStartEndPack::SetStaticContents(bool b) {
  // The flag and its text are set together, since Body writes the text: true goes out as "1",
  // false as "0".
  IsStatic = b;
  IsStaticContents.assign(1, b ? '1' : '0');
}

std::string UdpTxStartEndPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",host=";
  s += MaskedCopy(Host);
  s += ",uri=";
  s += Uri;
  return s;
}

}  // namespace vondle::udp
