// UdpTxParamPack (code 30): a profiler's answer to a parameter request.
//
// Body (no head): ParamId, ParamResponse, Data. Process builds ParamPack
// (Id from ParamId, Response from ParamResponse, Time from the agent clock)
// and StrDatas (Data split at every ", ").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxParamPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_PARAM;

  std::string ParamId;
  std::string ParamResponse;
  std::string Data;
  std::vector<std::string> StrDatas;
  std::shared_ptr<pack::ParamPack> ParamPack;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;
};

}  // namespace vondle::udp
