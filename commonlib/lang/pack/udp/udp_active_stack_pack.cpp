#include "commonlib/lang/pack/udp/udp_active_stack_pack.h"

#include <string_view>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::udp {

void UdpActiveStackPack::Read(io::DataInputX& in) { in.ReadTextShortLengthInto(Data); }

void UdpActiveStackPack::Write(io::DataOutputX& out) { out.WriteTextShortLength(Data); }

void UdpActiveStackPack::Process() {
  constexpr std::string_view kSep = ", ";
  const std::string_view d = Data;
  const size_t first = d.find(kSep);
  if (first == std::string_view::npos) {
    throw io::DecodeError(fmt::format("active stack: malformed answer of {} bytes", d.size()));
  }
  const size_t second = d.find(kSep, first + kSep.size());
  const std::string_view id = d.substr(first + kSep.size(), second == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : second - first - kSep.size());
  int64_t v = 0;
  if (stringutil::TryParseInt64(id, v)) TxId = v;
  if (second == std::string_view::npos) {
    throw io::DecodeError(fmt::format("active stack: no stack for txid {}", TxId));
  }
  Stack.assign(d.substr(second + kSep.size()));
}

void UdpActiveStackPack::Clear() noexcept {
  AbstractPack::Clear();
  ResetText(Data);
  TxId = 0;
  ResetText(Stack);
  Flush = false;
}

std::string UdpActiveStackPack::ToString() const {
  std::string s = AbstractPack::ToString();
  s += ",data=";
  s += Data;
  return s;
}

}  // namespace vondle::udp
