/*
 * Merges, keys and serialises one SQL statement record, leaving the figures it shares with other
 * call records to the helpers in stat_arith.h.
 */
#include "commonlib/lang/pack/sql_rec.h"

#include "commonlib/lang/pack/stat_arith.h"
#include "commonlib/util/bitutil/bitutil.h"

namespace vondle::pack {

// Dbc 1 with Sql -1 gives 8589934591, the low half being 0xFFFFFFFF.
int64_t SqlRec::Key() const noexcept { return bitutil::Composite64(Dbc, Sql); }

// Dbc, Sql and SqlCrud are neither compared nor changed, so the caller must match keys first.
void SqlRec::Merge(const SqlRec& other) noexcept {
  MergeCallFigures(*this, other);
  FetchCount = WrapAdd(FetchCount, other.FetchCount);
  FetchTime = WrapAdd(FetchTime, other.FetchTime);
  UpdateCount = WrapAdd(UpdateCount, other.UpdateCount);
}

double SqlRec::GetDeviation() const noexcept { return StatDeviation(CountTotal, TimeSum, TimeStd); }

void SqlRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Dbc).WriteInt(Sql).WriteByte(SqlCrud);
  WriteCallFigures(out, *this);
  out.WriteDecimal(FetchCount).WriteDecimal(FetchTime).WriteDecimal(UpdateCount);
  out.WriteDecimal(Service);
}

SqlRec& SqlRec::Read(io::DataInputX& in) {
  Dbc = in.ReadInt();
  Sql = in.ReadInt();
  SqlCrud = in.ReadByte();
  const int32_t marker = ReadCallFigures(in, *this);
  FetchCount = in.ReadDecimal();
  FetchTime = in.ReadDecimal();
  UpdateCount = in.ReadDecimal();
  // An older body ends before this field, so reading on would run into whatever follows; Service
  // then keeps its earlier value.
  if (marker < 0) Service = Low32(in.ReadDecimal());
  return *this;
}

}  // namespace vondle::pack
