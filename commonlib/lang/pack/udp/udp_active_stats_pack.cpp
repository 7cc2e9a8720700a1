/*
 * Converts between a comma-joined text and five 16-bit counts. Read only stores the text and
 * Process parses it afterwards, while Write rebuilds it from the vector, replacing Data in the
 * pack itself.
 */
#include "commonlib/lang/pack/udp/udp_active_stats_pack.h"

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::udp {

void UdpActiveStatsPack::Read(io::DataInputX& in) { in.ReadTextShortLengthInto(Data); }

void UdpActiveStatsPack::Write(io::DataOutputX& out) {
  if (!ActiveStats.empty()) Data = stringutil::ArrayInt16ToString(ActiveStats, ",");
  out.WriteTextShortLength(Data);
}

void UdpActiveStatsPack::Process() {
  constexpr size_t kParts = 5;
  std::string_view parts[kParts];
  size_t n = 0;
  std::string_view rest = Data;
  while (true) {
    const size_t comma = rest.find(',');
    // Tested before the store, so a sixth part cannot write past the array. "1,2,3,4,5," ends here
    // too, since its last comma opens an empty sixth part.
    if (n == kParts) return;  // more than five parts
    parts[n++] = rest.substr(0, comma);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (n != kParts) return;
  ActiveStats.resize(kParts);
  for (size_t i = 0; i < kParts; ++i) {
    // The unsigned casts keep the low 16 bits: 70000 becomes 4464 and 40000 becomes -25536.
    ActiveStats[i] = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint32_t>(stringutil::ParseInt32(parts[i]))));
  }
}

void UdpActiveStatsPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Data);
  ResetVector(ActiveStats);
  Flush = false;
}

std::string UdpActiveStatsPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",data=";
  s += Data;
  s += ",active_stats=";
  s += fmt::format("[{}]", fmt::join(ActiveStats, " "));
  return s;
}

}  // namespace vondle::udp
