// UdpTxHttpcStartPack (code 8): the start of an outgoing HTTP call.
//
// Body after the head: Url. Process masks the secrets of Url, as the call
// pack does, and sets UrlHash to the text hash of the masked Url.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxHttpcStartPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_HTTPC_START;

  std::string Url;
  int32_t UrlHash = 0;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

 private:
  template <class F>
  void Body(F& f);
};

}  // namespace vondle::udp
