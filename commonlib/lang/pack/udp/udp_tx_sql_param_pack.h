// UdpTxSqlParamPack (code 14): an SQL statement with its bind parameters.
//
// Body after the head: Dbc, Sql, Param, ErrorType, ErrorMessage, Stack; F10
// from 10111 Fetch. Process as for UdpTxSqlPack.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxSqlParamPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_SQL_PARAM;

  std::string Dbc;
  std::string Sql;
  std::string Param;
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;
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
