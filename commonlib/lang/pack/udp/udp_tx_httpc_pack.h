// UdpTxHttpcPack (code 7): an outgoing HTTP call.
//
// Body after the head: Url, then F60 StepId, from 60102 Driver | F50 StepId,
// ErrorType, ErrorMessage, Stack | F40 nothing | F30 as F50 | F20 StepId,
// from 20105 Driver | F10 from 10102 StepId, from 10105 also ErrorType,
// ErrorMessage, Stack. Process masks the secrets of Url (user information,
// password parameters) and makes HttpcURL from the masked text.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/util/urlutil/url.h"

namespace vondle::udp {

class UdpTxHttpcPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_HTTPC;

  std::string Url;
  int64_t StepId = 0;
  std::string Driver;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
  urlutil::URLPtr HttpcURL;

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
