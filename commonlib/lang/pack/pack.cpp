/*
 * Reads and writes the common header in two layouts told apart by the first byte: up to 8 it is
 * the length of the Pcode decimal, above that it marks the long form with Okind and Onode.
 */
#include "commonlib/lang/pack/pack.h"

#include <fmt/format.h>

namespace vondle::pack {

void AbstractPack::Read(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b > 8) {
    Pcode = in.ReadDecimal();
    Oid = in.ReadInt();
    Okind = in.ReadInt();
    Onode = in.ReadInt();
  } else {
    // The length byte is already consumed, so only the decimal's digits follow. Okind and Onode
    // keep what they held, 0 in a new pack.
    Pcode = in.ReadDecimalLen(b);
    Oid = in.ReadInt();
  }
  Time = in.ReadLong();
}

void AbstractPack::Write(io::DataOutputX& out) {
  if (Okind == 0 && Onode == 0) {
    out.WriteDecimal(Pcode).WriteInt(Oid);
  } else {
    out.WriteByte(9).WriteDecimal(Pcode).WriteInt(Oid).WriteInt(Okind).WriteInt(Onode);
  }
  out.WriteLong(Time);
}

std::string AbstractPack::ToString() const {
  return fmt::format("\nPcode= {} ,Oid= {} ,Okind= {} ,ONode= {} ,Time= {}\n", Pcode, Oid, Okind,
                     Onode, Time);
}

}  // namespace vondle::pack
