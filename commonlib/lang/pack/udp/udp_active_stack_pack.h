// UdpActiveStackPack (code 40): a stack answer as one text.
//
// Body (no head): Data, "<x>, <txid>, <stack>". Process splits it at most
// twice at ", ": TxId from the second part when it is a number, Stack the
// rest of the text, commas included (stack lines of .NET hold ", " in their
// parameter lists). Fewer than three parts raise io::DecodeError (after
// TxId is set when there are two).
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpActiveStackPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = ACTIVE_STACK;

  std::string Data;
  int64_t TxId = 0;
  std::string Stack;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;
};

}  // namespace vondle::udp
