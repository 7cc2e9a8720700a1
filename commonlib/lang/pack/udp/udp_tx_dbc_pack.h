// UdpTxDbcPack (code 2): a database connection step.
//
// Body after the head: Dbc; F50, F30 and F10 from 10105: ErrorType,
// ErrorMessage, Stack. Process masks the secrets of Dbc in every family, and
// of ErrorMessage, which may quote it.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxDbcPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_DB_CONN;

  std::string Dbc;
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
