// UdpTxStartPack (code 1): a request starts.
//
// Body after the head: Host, Uri, Ipaddr, UAgent, Ref, WClientId, then
//   F60 IsStaticContents, HttpMethod | F50 HttpMethod | F40 nothing |
//   F30 IsStaticContents | F20 IsStaticContents, from 20104 HttpMethod |
//   F10 from 10103 HttpMethod.
// Process masks connection-text secrets in Host and Ref, then derives
// ServiceURL (Host and Uri), RefererURL (Ref) and IsStatic.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

class UdpTxStartPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_START;

  std::string Host;
  std::string Uri;
  std::string Ipaddr;
  std::string UAgent;
  std::string Ref;
  std::string WClientId;
  std::string HttpMethod;
  std::string IsStaticContents;
  urlutil::URLPtr ServiceURL;
  urlutil::URLPtr RefererURL;
  bool IsStatic = false;

  UdpTxStartPack() { Flush = true; }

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
