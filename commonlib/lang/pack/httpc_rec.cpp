#include "commonlib/lang/pack/httpc_rec.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_arith.h"

namespace vondle::pack {

void HttpcRec::Merge(const HttpcRec& other) noexcept {
  CountTotal = WrapAdd(CountTotal, other.CountTotal);
  CountError = WrapAdd(CountError, other.CountError);
  TimeSum = WrapAdd(TimeSum, other.TimeSum);
  TimeStd = WrapAdd(TimeStd, other.TimeStd);
  TimeMax = std::max(TimeMax, other.TimeMax);
  TimeMin = std::min(TimeMin, other.TimeMin);
  if (Service == 0) Service = other.Service;
}

double HttpcRec::GetDeviation() const noexcept {
  return StatDeviation(CountTotal, TimeSum, TimeStd);
}

void HttpcRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Url).WriteInt(Host).WriteInt(Port);
  out.WriteDecimal(CountTotal).WriteDecimal(CountError).WriteDecimal(-1);
  out.WriteDecimal(TimeSum).WriteDecimal(TimeStd).WriteDecimal(TimeMin).WriteDecimal(TimeMax);
  out.WriteDecimal(Service);
}

HttpcRec& HttpcRec::Read(io::DataInputX& in) {
  Url = in.ReadInt();
  Host = in.ReadInt();
  Port = in.ReadInt();
  CountTotal = Low32(in.ReadDecimal());
  CountError = Low32(in.ReadDecimal());
  const int32_t marker = Low32(in.ReadDecimal());
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = Low32(in.ReadDecimal());
  TimeMax = Low32(in.ReadDecimal());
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
