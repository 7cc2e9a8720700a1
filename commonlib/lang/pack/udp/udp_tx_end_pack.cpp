/*
 * Carries the closing record of a request, with its caller chain and, in later layouts, resource
 * counters. Read and Write run the base part first and then the shared Body, which picks the
 * fields by Ver. Process works on the fields already read: it masks Host, then derives ServiceURL
 * and McallerUrlHash, neither of which Body transfers.
 */
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "commonlib/lang/pack/udp/tx_common.h"

namespace vondle::udp {

template <class F>
void UdpTxEndPack::Body(F& f) {
  // The order of calls in these lambdas is the wire order for reader and writer alike, so moving
  // one line changes both.
  const auto head_of_chain = [&] {
    f.Text(Host);
    f.Text(Uri);
    f.Num64(Mtid);
    f.Num32(Mdepth);
    f.Num64(McallerTxid);
  };
  const auto caller = [&] {
    f.Num64(McallerPcode);
    f.Text(McallerSpec);
    f.Text(McallerUrl);
  };
  switch (FamilyOf(Ver)) {
    case Family::F60:
      head_of_chain();
      caller();
      f.Num32(Status);
      // Status comes before McallerPoidKey in this family, while the others that carry both put it
      // after, so the tail cannot be shared.
      if (Ver >= 60102) {
        f.Text(McallerPoidKey);
        f.Num32(IsLlm);
        f.Num64(McallerStepId);
      }
      break;
    case Family::F50:
      head_of_chain();
      caller();
      f.Text(McallerPoidKey);
      if (Ver >= 50100) f.Num32(Status);
      if (Ver >= 50101) {
        f.Num64(McallerStepId);
        f.Text(XTraceId);
      }
      break;
    case Family::F40:
      break;
    case Family::F30:
      head_of_chain();
      // Version 30101 stops after McallerTxid, and 30102 adds the caller fields but still no
      // Status.
      if (Ver >= 30102) {
        caller();
        f.Text(McallerPoidKey);
      }
      if (Ver >= 30103) {
        f.Num32(Status);
        f.Num64(McallerStepId);
        f.Text(XTraceId);
      }
      break;
    case Family::F20:
      head_of_chain();
      caller();
      f.Text(McallerPoidKey);
      if (Ver >= 20104) f.Num32(Status);
      if (Ver >= 20105) f.Num32(IsLlm);
      if (Ver >= 20106) f.Num64(McallerStepId);
      break;
    case Family::F10:
      // The tests below add up: 10101 has no body, and 10108 runs through XTraceId but carries
      // neither counters nor LoginId.
      if (Ver < 10102) break;
      head_of_chain();
      caller();
      f.Text(McallerPoidKey);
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

void UdpTxEndPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxEndPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxEndPack::Process() {
  // Masking has to come first, because ServiceURL is built from Host.
  MaskDbcPassword(Host);
  // With either text empty, ServiceURL is left as it was, so it is absent only if the pack was new
  // or cleared.
  if (!Host.empty() && !Uri.empty()) ServiceURL = MakeServiceURL(Host, Uri);
  // The hash is parsed just for the versions whose Body carries McallerUrl; elsewhere
  // McallerUrlHash keeps its value.
  switch (FamilyOf(Ver)) {
    case Family::F60:
    case Family::F50:
    case Family::F20:
      ParseCallerUrlHash(McallerUrl, McallerUrlHash);
      break;
    case Family::F30:
      if (Ver >= 30102) ParseCallerUrlHash(McallerUrl, McallerUrlHash);
      break;
    case Family::F10:
      if (Ver >= 10102) ParseCallerUrlHash(McallerUrl, McallerUrlHash);
      break;
    case Family::F40:
      break;
  }
}

void UdpTxEndPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Host);
  ResetText(Uri);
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
  IsLlm = 0;
  ResetText(LoginId);
  ServiceURL.reset();
  McallerUrlHash = 0;
  // Matches the constructor, so a cleared pack flushes like a new one.
  Flush = true;
}

void UdpTxEndPack::SetMcallerUrlHash(int32_t v) {
  // Both forms are set together because Body sends only the text: -5 is written as "-5".
  McallerUrlHash = v;
  McallerUrl = fmt::format("{}", v);
}

std::unique_ptr<UdpTxEndPack> NewUdpTxEndPack() { return std::make_unique<UdpTxEndPack>(); }

std::string UdpTxEndPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",host=";
  s += MaskedCopy(Host);
  s += ",uri=";
  s += Uri;
  s += ",elapsed=";
  s += fmt::format("{}", Elapsed);
  return s;
}

}  // namespace vondle::udp
