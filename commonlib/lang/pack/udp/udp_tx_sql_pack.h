// UdpTxSqlPack (code 4): an SQL statement step.
//
// Body after the head: Dbc, Sql, then F60 Fetch | F50 ErrorType,
// ErrorMessage, Stack | F40 nothing | F30 ErrorType, ErrorMessage, Stack |
// F20 from 20102 Fetch | F10 from 10105 ErrorType, ErrorMessage, Stack, from
// 10111 Fetch.
// Process masks the secrets of Dbc in every family, and of ErrorMessage,
// which may quote it; in F50 and F10 it marks a statement of
// UDP_PACKET_SQL_MAX_SIZE bytes or more as too long.
#pragma once

#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpTxSqlPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = TX_SQL;

  std::string Dbc;
  std::string Sql;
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
