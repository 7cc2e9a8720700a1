/*
 * Carries a parameter answer as three texts and turns them into typed data. Read and Write list
 * the fields separately, so their order must be kept equal by hand; Process then derives ParamPack
 * and StrDatas.
 */
#include "commonlib/lang/pack/udp/udp_tx_param_pack.h"

#include "commonlib/util/dateutil/dateutil.h"
#include "commonlib/util/stringutil/stringutil.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

void UdpTxParamPack::Read(io::DataInputX& in) {
  // The base Read is not called, as this pack has no head.
  in.ReadTextShortLengthInto(ParamId);
  in.ReadTextShortLengthInto(ParamResponse);
  in.ReadTextShortLengthInto(Data);
}

void UdpTxParamPack::Write(io::DataOutputX& out) {
  out.WriteTextShortLength(ParamId);
  out.WriteTextShortLength(ParamResponse);
  out.WriteTextShortLength(Data);
}

void UdpTxParamPack::Process() {
  // Each call makes a new record; a ParamId of "4294967297" gives Id 1.
  auto p = std::make_shared<pack::ParamPack>();
  p->Time = dateutil::Now();
  // The id keeps the low 32 bits of the (saturated) 64-bit number.
  p->Id = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(urlutil::ParseInt64Saturating(ParamId))));
  p->Response = urlutil::ParseInt64Saturating(ParamResponse);
  ParamPack = std::move(p);
  // A comma without a space does not split: "a,b, c" gives "a,b" and "c".
  StrDatas = stringutil::Split(Data, ", ");
}

void UdpTxParamPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(ParamId);
  ResetText(ParamResponse);
  ResetText(Data);
  ResetVector(StrDatas);
  ParamPack.reset();
  Flush = false;
}

std::string UdpTxParamPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",id=";
  s += ParamId;
  s += ",resp=";
  s += ParamResponse;
  s += ",data=";
  s += Data;
  return s;
}

}  // namespace vondle::udp
