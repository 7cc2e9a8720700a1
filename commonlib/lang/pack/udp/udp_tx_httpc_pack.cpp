/*
 * Carries the URL of an outgoing call, with a step id, driver or error fields as the version
 * allows. Read and Write share Body; Process then masks Url and derives HttpcURL, which is not
 * sent. Clear drops that record along with the texts.
 */
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/udp/dbc_mask.h"

namespace vondle::udp {

template <class F>
void UdpTxHttpcPack::Body(F& f) {
  f.Text(Url);
  // The three error fields travel as a block, in this order, wherever a layout has them.
  const auto error = [&] {
    f.Text(ErrorType);
    f.Text(ErrorMessage);
    f.Text(Stack);
  };
  switch (FamilyOf(Ver)) {
    case Family::F60:
      f.Num64(StepId);
      if (Ver >= 60102) f.Text(Driver);
      break;
    case Family::F50:
    case Family::F30:
      f.Num64(StepId);
      error();
      break;
    case Family::F40:
      break;
    case Family::F20:
      f.Num64(StepId);
      if (Ver >= 20105) f.Text(Driver);
      break;
    case Family::F10:
      // The two tests add up: 10104 carries Url and StepId, and 10105 appends the error block.
      if (Ver >= 10102) f.Num64(StepId);
      if (Ver >= 10105) error();
      break;
  }
}

void UdpTxHttpcPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  BodyReader r(in);
  Body(r);
}

void UdpTxHttpcPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  BodyWriter w(out);
  Body(w);
}

void UdpTxHttpcPack::Process() {
  // The URL record is made from the masked text, so that no field of it
  // carries user information's secret either.
  MaskDbcPassword(Url);
  HttpcURL = urlutil::NewURL(Url);
}

void UdpTxHttpcPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Url);
  StepId = 0;
  ResetText(Driver);
  ResetText(ErrorType);
  ResetText(ErrorMessage);
  ResetText(Stack);
  HttpcURL.reset();
  Flush = false;
}

std::string UdpTxHttpcPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",Url=";
  // Masks a copy, so the text is covered even when Process has not run and Url itself stays
  // unchanged.
  s += MaskedCopy(Url);
  s += ",Callee=";
  s += fmt::format("{}", StepId);
  return s;
}

}  // namespace vondle::udp
