// UdpTxMethodPack (code 12): a method call step.
//
// Body after the head: Method, Stack.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxMethodPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_METHOD;

  std::string Method;
  std::string Stack;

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
