/*
 * Moves a run of bytes without parsing it. The count comes from the pack and not from the body,
 * and decoding waits for a separate call that leaves Data unchanged.
 */
#include "commonlib/lang/pack/udp/udp_relay_pack.h"

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"

namespace vondle::udp {

void UdpRelayPack::Read(io::DataInputX& in) {
  if (Len < 0 || Len > in.Remaining()) {
    throw io::DecodeError(
        fmt::format("relay pack: length {} with {} bytes left", Len, in.Remaining()));
  }
  Data = in.ReadBytesExact(Len);
}

void UdpRelayPack::Write(io::DataOutputX& out) { out.WriteBytes(Data); }

pack::PackPtr UdpRelayPack::ToServerPack() const { return pack::ToPack(Data); }

void UdpRelayPack::Clear() noexcept {
  AbstractPack::Clear();
  RelayType = 0;
  Len = 0;
  ResetVector(Data);
  Flush = false;
}

std::string UdpRelayPack::ToString() const {
  // Prints the bytes held, not Len: a new pack with Len 10 shows len=0 until Read.
  return AbstractPack::ToString() + fmt::format(",relay Type={},len={}", RelayType, Data.size());
}

}  // namespace vondle::udp
