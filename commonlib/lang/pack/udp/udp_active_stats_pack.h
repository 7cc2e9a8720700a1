// UdpActiveStatsPack (code 41): counts of active transactions.
//
// Body (no head): Data, five numbers joined by ",". Process fills
// ActiveStats (each number's low 16 bits, 0 for a part that is not a
// number) when Data has exactly five parts, and leaves it alone otherwise.
// Write first sets Data from ActiveStats when ActiveStats holds values (a
// pack read from a body that set none writes its Data as read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpActiveStatsPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = ACTIVE_STATS;

  std::string Data;
  std::vector<int16_t> ActiveStats;  // empty when absent

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;
};

}  // namespace vondle::udp
