/*
 * Merges, encodes and decodes the figures of one outbound call target, leaving the arithmetic and
 * the layout of the shared call figures to the helpers of stat_arith.h.
 */
#include "commonlib/lang/pack/httpc_rec.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_arith.h"

namespace vondle::pack {

void HttpcRec::Merge(const HttpcRec& other) noexcept { MergeCallFigures(*this, other); }

double HttpcRec::GetDeviation() const noexcept {
  return StatDeviation(CountTotal, TimeSum, TimeStd);
}

void HttpcRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Url).WriteInt(Host).WriteInt(Port);
  WriteCallFigures(out, *this);
  out.WriteDecimal(Service);
}

HttpcRec& HttpcRec::Read(io::DataInputX& in) {
  Url = in.ReadInt();
  Host = in.ReadInt();
  Port = in.ReadInt();
  const int32_t marker = ReadCallFigures(in, *this);
  // A negative marker says that Service follows. With the older body nothing more is read, and
  // Service keeps the value it had before.
  if (marker < 0) Service = Low32(in.ReadDecimal());
  return *this;
}

std::string HttpcRec::ToString() const {
  return fmt::format(
      "HttpRec url={}, host={}, port={}, countTotal={}, countError={}, timeSum={}, timeStd={}, "
      "timeMin={}, timeMax={}, service={}",
      Url, Host, Port, CountTotal, CountError, TimeSum, TimeStd, TimeMin, TimeMax, Service);
}

}  // namespace vondle::pack
