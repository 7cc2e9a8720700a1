// UdpTxEndPack (code 255): a request ends.
//
// Body after the head:
//   F60: Host, Uri, Mtid, Mdepth, McallerTxid, McallerPcode, McallerSpec,
//     McallerUrl, Status; from 60102 McallerPoidKey, IsLlm, McallerStepId
//   F50: Host .. McallerUrl, McallerPoidKey; from 50100 Status; from 50101
//     McallerStepId, XTraceId
//   F40: nothing
//   F30: Host, Uri, Mtid, Mdepth, McallerTxid; from 30102 McallerPcode,
//     McallerSpec, McallerUrl, McallerPoidKey; from 30103 Status,
//     McallerStepId, XTraceId
//   F20: as F50 through McallerPoidKey; from 20104 Status; from 20105 IsLlm;
//     from 20106 McallerStepId
//   F10: from 10102 as F50 through McallerPoidKey; from 10107 Status; from
//     10108 McallerStepId, XTraceId; from 10110 PeakMem .. ProfIFuncCount;
//     from 10111 LoginId.
// No layout carries Mcaller.
#pragma once

#include <memory>
#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

class UdpTxEndPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_END;

  std::string Host;
  std::string Uri;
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
  int32_t IsLlm = 0;
  std::string LoginId;
  urlutil::URLPtr ServiceURL;  // absent unless Host and Uri are both set
  int32_t McallerUrlHash = 0;

  UdpTxEndPack() { Flush = true; }

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  void SetMcallerUrlHash(int32_t v);

 private:
  template <class F>
  void Body(F& f);
};

// A new end pack outside the pools (Ver UDP_PACK_VERSION, Flush true), for
// code that builds one itself instead of reading it from a datagram.
std::unique_ptr<UdpTxEndPack> NewUdpTxEndPack();

}  // namespace vondle::udp
