// UdpTxWebSocketPack (code 16): a socket step.
//
// Body after the head: IpAddr, Port, Elapsed, Error. The body's Elapsed is
// the socket step's own duration and hides the head's (AbstractPack::Elapsed,
// read from the head); the tracer takes the body's.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxWebSocketPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_WEB_SOCKET;

  std::string IpAddr;
  int32_t Port = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;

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
