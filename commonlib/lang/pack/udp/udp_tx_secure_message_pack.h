// UdpTxSecureMessagePack (code 13): a message whose description carries
// request parameters.
//
// Body after the head: Hash, Value, Desc.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

class UdpTxSecureMessagePack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_SECURE_MSG;

  std::string Hash;
  std::string Value;
  std::string Desc;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  // Desc becomes ParseParameter of the parameters (20 entries, names of 255
  // and values of 256 bytes at most).
  void SetParameter(const HeaderMap& params);

 private:
  template <class F>
  void Body(F& f);
};

}  // namespace vondle::udp
