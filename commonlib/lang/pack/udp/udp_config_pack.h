// UdpConfigPack (code 230): a configuration text of key=value lines.
//
// Body (no head): Data. Process reads Data line by line (a carriage return
// before the line feed is dropped; reading stops at a line longer than
// kMaxConfigLine) and puts every line that holds "=" into MapData: the text
// before the first "=" as key, the rest as value, untrimmed; a later line
// replaces an earlier value. The pool makes new packs with Flush true;
// Clear sets it false.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "commonlib/lang/pack/udp/abstract_pack.h"

namespace vondle::udp {

inline constexpr size_t kMaxConfigLine = 64 * 1024;

using ConfigMap = std::map<std::string, std::string, std::less<>>;

class UdpConfigPack final : public AbstractPack {
 public:
  static constexpr uint8_t kPackType = CONFIG_INFO;

  std::string Data;
  ConfigMap MapData;

  void Clear() noexcept override;
  uint8_t GetPackType() const override { return kPackType; }
  void Process() override;
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::string ToString() const override;

  // Data becomes "key=value\n" for every entry, in the map's order.
  void Set(const ConfigMap& m);
};

}  // namespace vondle::udp
