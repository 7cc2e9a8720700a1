// A description of a collection server. Alone among the packs it sends no
// common header: its body follows the type code directly. The header fields
// exist (the pack answers the header operations) but never travel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::pack {

class ServerInfoPack final : public AbstractPack {
 public:
  // Travels as a signed 24-bit number; values outside that range are sent
  // as its nearest end.
  int32_t Version = 0;
  std::string Host;  // held only, never written
  int64_t Port = 0;
  std::string ServerName;
  int64_t UpTime = 0;
  // Absent only after reading a body whose attribute field was not a map.
  std::shared_ptr<value::MapValue> Attr = std::make_shared<value::MapValue>();
  int64_t KeepTime = 10000;

  int16_t GetPackType() const override { return PACK_SERVERINFO; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;
  std::string ToString() const;
};

// UpTime is the agent clock's Now.
std::unique_ptr<ServerInfoPack> NewServerInfoPack();

}  // namespace vondle::pack
