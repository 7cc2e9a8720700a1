/*
 * Writes and reads a ServerInfoPack body field by field, in one fixed order that Write and Read
 * must share because nothing on the wire names the fields.
 */
#include "commonlib/lang/pack/server_info_pack.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/io/bytes.h"
#include "commonlib/util/dateutil/dateutil.h"

namespace vondle::pack {

void ServerInfoPack::Write(io::DataOutputX& out) {
  // A Version of 9000000 is sent as 8388607, the top of the signed 24-bit range.
  out.WriteInt3(std::clamp(Version, io::INT3_MIN_VALUE, io::INT3_MAX_VALUE));
  out.WriteDecimal(Port);
  out.WriteDecimal(UpTime);
  out.WriteDecimal(KeepTime);
  out.WriteText(ServerName);
  if (Attr) {
    value::WriteMapValue(out, *Attr);
  } else {
    // An absent Attr goes out as an empty map, a type byte and a zero count, so the body keeps its
    // last field.
    out.WriteByte(value::VALUE_MAP).WriteDecimal(0);
  }
}

void ServerInfoPack::Read(io::DataInputX& in) {
  Version = in.ReadInt3();
  Port = in.ReadDecimal();
  UpTime = in.ReadDecimal();
  KeepTime = in.ReadDecimal();
  in.ReadTextInto(ServerName);
  Attr = value::ReadMapValue(in);
}

std::string ServerInfoPack::ToString() const {
  return fmt::format(
      "ServerInfoPack version={} host={} port={} serverName={} upTime={} "
      "keepTime={} attr={}",
      Version, Host, Port, ServerName, UpTime, KeepTime, Attr ? Attr->String() : "null");
}

std::unique_ptr<ServerInfoPack> NewServerInfoPack() {
  auto p = std::make_unique<ServerInfoPack>();
  p->UpTime = dateutil::Now();
  return p;
}

}  // namespace vondle::pack
