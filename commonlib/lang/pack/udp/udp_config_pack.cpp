/*
 * Keeps a configuration as text for the wire and as a map for lookups. Process adds to the map
 * without emptying it, and Set rewrites only the text, so the two agree only after Clear or on a
 * new pack.
 */
#include "commonlib/lang/pack/udp/udp_config_pack.h"

namespace vondle::udp {

void UdpConfigPack::Read(io::DataInputX& in) { in.ReadTextShortLengthInto(Data); }

void UdpConfigPack::Write(io::DataOutputX& out) { out.WriteTextShortLength(Data); }

void UdpConfigPack::Process() {
  std::string_view rest = Data;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Entries from earlier lines stay in the map. The length still counts a trailing carriage
    // return.
    if (line.size() > kMaxConfigLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      // "a=b=c" gives key "a" and value "b=c".
      MapData.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
}

void UdpConfigPack::Set(const ConfigMap& m) {
  Data.clear();
  for (const auto& [k, v] : m) {
    Data += k;
    Data += '=';
    Data += v;
    Data += '\n';
  }
}

void UdpConfigPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Data);
  MapData.clear();
  Flush = false;
}

std::string UdpConfigPack::ToString() const { return "UdpConfigPack,data=" + Data; }

}  // namespace vondle::udp
