// UdpTxErrorPack (code 10): an error raised in a transaction.
//
// Body after the head: ErrorType, ErrorMessage; F20 and F30: Stack.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxErrorPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_ERROR;

  std::string ErrorType;
  std::string ErrorMessage;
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
