#include "commonlib/lang/pack/sql_rec.h"

#include <algorithm>

#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/util/bitutil/bitutil.h"

namespace vondle::pack {

int64_t SqlRec::Key() const noexcept { return bitutil::Composite64(Dbc, Sql); }

void SqlRec::Merge(const SqlRec& other) noexcept {
  CountTotal = WrapAdd(CountTotal, other.CountTotal);
  CountError = WrapAdd(CountError, other.CountError);
  TimeSum = WrapAdd(TimeSum, other.TimeSum);
  TimeStd = WrapAdd(TimeStd, other.TimeStd);
  FetchCount = WrapAdd(FetchCount, other.FetchCount);
  FetchTime = WrapAdd(FetchTime, other.FetchTime);
  UpdateCount = WrapAdd(UpdateCount, other.UpdateCount);
  TimeMax = std::max(TimeMax, other.TimeMax);
  TimeMin = std::min(TimeMin, other.TimeMin);
  if (Service == 0) Service = other.Service;
}

double SqlRec::GetDeviation() const noexcept { return StatDeviation(CountTotal, TimeSum, TimeStd); }

void SqlRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Dbc).WriteInt(Sql).WriteByte(SqlCrud);
  out.WriteDecimal(CountTotal).WriteDecimal(CountError).WriteDecimal(-1);
  out.WriteDecimal(TimeSum).WriteDecimal(TimeStd).WriteDecimal(TimeMin).WriteDecimal(TimeMax);
  out.WriteDecimal(FetchCount).WriteDecimal(FetchTime).WriteDecimal(UpdateCount);
  out.WriteDecimal(Service);
}

SqlRec& SqlRec::Read(io::DataInputX& in) {
  Dbc = in.ReadInt();
  Sql = in.ReadInt();
  SqlCrud = in.ReadByte();
  CountTotal = Low32(in.ReadDecimal());
  CountError = Low32(in.ReadDecimal());
  const int32_t marker = Low32(in.ReadDecimal());
  TimeSum = in.ReadDecimal();
  TimeStd = in.ReadDecimal();
  TimeMin = Low32(in.ReadDecimal());
  TimeMax = Low32(in.ReadDecimal());
  FetchCount = in.ReadDecimal();
  FetchTime = in.ReadDecimal();
  UpdateCount = in.ReadDecimal();
  if (marker < 0) Service = Low32(in.ReadDecimal());
  return *this;
}

}  // namespace vondle::pack
