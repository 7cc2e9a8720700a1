// UdpTxResultSetPack (code 15): a fetch over a result set.
//
// Body after the head: Dbc, Sql, Fetch in every family. Process masks the
// password in Dbc.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxResultSetPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_RESULT_SET;

  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;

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
