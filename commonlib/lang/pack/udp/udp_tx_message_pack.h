// UdpTxMessagePack (code 11): a message step.
//
// Body after the head: Hash, Value, Desc. The writer cuts Hash to
// HTTP_HOST_MAX_SIZE and Desc to PACKET_MESSAGE_MAX_SIZE bytes.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

class UdpTxMessagePack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_MSG;

  std::string Hash;
  std::string Value;
  std::string Desc;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  // Desc becomes ParseHeader of the headers (20 entries, names of 255 and
  // values of 256 bytes at most).
  void SetHeader(const HeaderMap& headers);

 private:
  template <class F>
  void Body(F& f);
};

}  // namespace vondle::udp
