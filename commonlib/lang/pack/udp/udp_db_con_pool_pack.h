// UdpDBConPoolPack (code 42): states of database connection pools.
//
// Body (no head): Data, records "pid|url|active|idle" joined by ",".
// Process masks the connection-text secrets of every "|" field of Data,
// then takes the last record of exactly four fields into the pack's own
// Pid (which hides the head's), Url, ActCnt and InactCnt; numbers that are
// not numbers give 0, numbers out of range the nearest int32 bound.
#pragma once

#include <cstdint>
#include <string>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpDBConPoolPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = DBCONN_POOL;

  std::string Data;
  int32_t Pid = 0;
  std::string Url;
  int32_t ActCnt = 0;
  int32_t InactCnt = 0;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;
};

}  // namespace vondle::udp
