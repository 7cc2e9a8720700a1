// UdpTxStartEndPack (code 254): a whole short transaction in one pack.
//
// Body after the head: Host, Uri, Ipaddr, UAgent, Ref, WClientId, then
//   F60, F50: HttpMethod, Mtid, Mdepth, McallerTxid, McallerPcode,
//     McallerSpec, McallerUrl, McallerPoidKey; from 50100 Status; from 50101
//     McallerStepId, XTraceId
//   F40: nothing
//   F30: IsStaticContents, Mtid, Mdepth, Mcaller
//   F20: IsStaticContents, Mtid, Mdepth, McallerTxid, McallerPcode,
//     McallerSpec, McallerUrl, McallerPoidKey
//   F10: as F50 through McallerPoidKey; from 10107 Status; from 10108
//     McallerStepId, XTraceId; from 10110 PeakMem, ElapsedUserCPUTime,
//     ElapsedSystemCPUTime, EFuncCount, ProfEFuncCount, IFuncCount,
//     ProfIFuncCount; from 10111 LoginId.
// The writer emits the same layout in every family (F60 included).
// Process masks connection-text secrets in Host and Ref before it makes
// their URL records.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

class UdpTxStartEndPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_START_END;

  std::string Host;
  std::string Uri;
  std::string Ipaddr;
  std::string UAgent;
  std::string Ref;
  std::string WClientId;
  std::string HttpMethod;
  std::string IsStaticContents;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;
  std::string McallerPoidKey;
  int32_t Status = 0;
  int64_t McallerStepId = 0;
  std::string XTraceId;
  int64_t PeakMem = 0;
  int32_t ElapsedUserCPUTime = 0;
  int32_t ElapsedSystemCPUTime = 0;
  int32_t EFuncCount = 0;
  int32_t ProfEFuncCount = 0;
  int32_t IFuncCount = 0;
  int32_t ProfIFuncCount = 0;
  std::string LoginId;
  urlutil::URLPtr ServiceURL;
  urlutil::URLPtr RefererURL;
  bool IsStatic = false;
  int32_t McallerUrlHash = 0;

  UdpTxStartEndPack() { Flush = true; }

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  void SetStaticContents(bool b);

 private:
  template <class F>
  void Body(F& f);
};

}  // namespace vondle::udp
