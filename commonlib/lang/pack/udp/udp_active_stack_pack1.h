// UdpActiveStackPack1 (code 39): the stack of a running transaction, with
// the head (Txid, Time, Index, Parent are what the tracer takes from it).
//
// Body: the head, then Stack (lines separated by line feeds).
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpActiveStackPack1 final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = ACTIVE_STACK_1;

  std::string Stack;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override {}
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;
};

}  // namespace vondle::udp
