// UdpRelayPack (code 244): the bytes of a ready server pack, relayed by a
// profiler.
//
// Read takes exactly Len bytes into Data (nothing sets Len, so a pack from
// its pool reads none unless its holder set Len first); a negative Len, or
// one beyond the bytes that remain, raises io::DecodeError. Write emits the
// bytes of Data without a length.
#pragma once

#include <cstdint>
#include <string>

#include "commonlib/io/bytes.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

class UdpRelayPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = RELAY_PACK;

  int16_t RelayType = 0;
  int32_t Len = 0;
  io::Bytes Data;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override {}
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  // The relayed server pack (type code, then the pack), decoded with the
  // limits of the pack framework (nesting, lengths). Bad bytes raise
  // io::DecodeError.
  pack::PackPtr ToServerPack() const;
};

}  // namespace vondle::udp
