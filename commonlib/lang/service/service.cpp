/*
 * Reads and writes the legacy service records and maps HTTP methods to one-byte codes. ToObject
 * takes the type byte, creates the matching record and lets its virtual Read consume the rest.
 * WasService runs the base part first and puts its web fields behind it. The order of calls in
 * each Read and Write pair is the wire format, so the two must change together.
 */
#include "commonlib/lang/service/service.h"

#include <array>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"

namespace vondle::service {
namespace {

// Keeps the low 32 bits of the decimal: 4294967301 becomes 5.
int32_t Dec32(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

// The index is the code, so reordering entries would change the meaning of codes already stored.
constexpr std::array<std::string_view, 9> kMethods = {"",      "GET",     "POST", "PUT",  "DELETE",
                                                      "PATCH", "OPTIONS", "HEAD", "TRACE"};

}  // namespace

// Follows the wire order, not the declaration order: Malloc comes behind the SQL fields here,
// while TxRecord has it in front of them.
void AbstractService::Read(io::DataInputX& in) {
  Seq = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = Dec32(in);
  Elapsed = Dec32(in);
  Error = in.ReadDecimal();
  CpuTime = Dec32(in);
  SqlCount = Dec32(in);
  SqlTime = Dec32(in);
  SqlFetchCount = Dec32(in);
  SqlFetchTime = Dec32(in);
  Malloc = in.ReadDecimal();
  HttpcCount = Dec32(in);
  HttpcTime = Dec32(in);
  Active = in.ReadBool();
  Steps_data_pos = in.ReadDecimal();
}

// Does not emit the type byte; output meant for ToObject needs GetServiceType() written in front.
void AbstractService::Write(io::DataOutputX& out) const {
  out.WriteLong(Seq)
      .WriteDecimal(EndTime)
      .WriteDecimal(Service)
      .WriteDecimal(Elapsed)
      .WriteDecimal(Error)
      .WriteDecimal(CpuTime)
      .WriteDecimal(SqlCount)
      .WriteDecimal(SqlTime)
      .WriteDecimal(SqlFetchCount)
      .WriteDecimal(SqlFetchTime)
      .WriteDecimal(Malloc)
      .WriteDecimal(HttpcCount)
      .WriteDecimal(HttpcTime)
      .WriteBool(Active)
      .WriteDecimal(Steps_data_pos);
}

void WasService::Read(io::DataInputX& in) {
  AbstractService::Read(in);
  IpAddr = in.ReadInt();
  // The value is dropped, but it has to be consumed or WClientId and all later fields would shift
  // by one.
  in.ReadDecimal();  // a slot that writers fill with 0
  WClientId = in.ReadDecimal();
  UserAgent = Dec32(in);
  Referer = Dec32(in);
  Status = Dec32(in);
  Mtid = in.ReadDecimal();
  Mdepth = Dec32(in);
  Mcaller = in.ReadDecimal();
}

void WasService::Write(io::DataOutputX& out) const {
  AbstractService::Write(out);
  out.WriteInt(IpAddr)
      .WriteDecimal(0)
      .WriteDecimal(WClientId)
      .WriteDecimal(UserAgent)
      .WriteDecimal(Referer)
      .WriteDecimal(Status)
      .WriteDecimal(Mtid)
      .WriteDecimal(Mdepth)
      .WriteDecimal(Mcaller);
}

ServicePtr ToObject(io::DataInputX& in) {
  const uint8_t type = in.ReadByte();
  ServicePtr s;
  switch (type) {
    case SERVICE_WAS:
      s = std::make_unique<WasService>();
      break;
    case SERVICE_APP:
      s = std::make_unique<AppService>();
      break;
    case SERVICE_WAS2:
      // Inherits Read and Write from WasService, so only the type byte tells the two apart.
      s = std::make_unique<WasService2>();
      break;
    default:
      throw io::DecodeError(fmt::format("unknown service type: {}", type));
  }
  s->Read(in);
  return s;
}

uint8_t WebMethodName(std::string_view method) {
  // Starts at 1 because slot 0 holds the empty text and 0 is the answer for no match; "PUT" gives
  // 3.
  for (size_t i = 1; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<uint8_t>(i);
  }
  return 0;
}

std::string_view WebMethodValue(uint8_t code) {
  // The bound check covers codes past the table: 9 gives the empty text, just as 0 does.
  return code < kMethods.size() ? kMethods[code] : std::string_view();
}

}  // namespace vondle::service
