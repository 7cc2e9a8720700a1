/*
 * Adds up, prints and serialises the statistics of a transaction record. Merge builds on
 * MergeForStat for the numbers and then joins the two breakdown maps. WriteTransactionRec and
 * ReadTransactionRec must keep the same field order, since the fields carry no tags; the version
 * byte after the hash tells the reader which trailing fields follow.
 */
#include "commonlib/lang/pack/transaction_rec.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/stat_arith.h"

namespace vondle::pack {

// Counts and sums add up while the maximum is compared: TimeSum 200 and 50 with TimeMax 120 and 50
// give 250 and 120. Hash stays that of this record.
void TransactionRec::MergeForStat(const TransactionRec& o) noexcept {
  Count = WrapAdd(Count, o.Count);
  Error = WrapAdd(Error, o.Error);
  TimeSum = WrapAdd(TimeSum, o.TimeSum);
  TimeMax = std::max(TimeMax, o.TimeMax);
  SqlCount = WrapAdd(SqlCount, o.SqlCount);
  SqlTime = WrapAdd(SqlTime, o.SqlTime);
  SqlFetch = WrapAdd(SqlFetch, o.SqlFetch);
  SqlFetchTime = WrapAdd(SqlFetchTime, o.SqlFetchTime);
  HttpcCount = WrapAdd(HttpcCount, o.HttpcCount);
  HttpcTime = WrapAdd(HttpcTime, o.HttpcTime);
  MallocSum = WrapAdd(MallocSum, o.MallocSum);
  CpuSum = WrapAdd(CpuSum, o.CpuSum);
}

void TransactionRec::Merge(const TransactionRec& o) {
  MergeForStat(o);
  Profiled = Profiled || o.Profiled;
  MergeTimeCountMap(SqlMap, o.SqlMap.get());
  MergeTimeCountMap(HttpcMap, o.HttpcMap.get());
}

// The breakdowns appear by size alone, with 0 for an absent map as for an empty one.
std::string TransactionRec::ToString() const {
  return fmt::format(
      "TransactionRec [hash={}, profiled={}, count={}, error={}, timeSum={}, timeMax={}, "
      "sqlCount={}, sqlTime={}, sqlFetch={}, sqlFetchTime={}, httpcCount={}, httpcTime={}, "
      "mallocSum={}, cpuSum={}, sqlMap={}, httpcMap={}, apdexSatisfied={}, apdexTolerated={}, "
      "timeMin={}, timeStd={}]",
      Hash, Profiled, Count, Error, TimeSum, TimeMax, SqlCount, SqlTime, SqlFetch, SqlFetchTime,
      HttpcCount, HttpcTime, MallocSum, CpuSum, SqlMap ? TimeCountMapSize(*SqlMap) : 0,
      HttpcMap ? TimeCountMapSize(*HttpcMap) : 0, ApdexSatisfied, ApdexTolerated, TimeMin, TimeStd);
}

void WriteTransactionRec(io::DataOutputX& out, const TransactionRec& r, uint8_t version) {
  if (version < 2) {
    throw std::invalid_argument(
        fmt::format("TransactionRec: version {} cannot be read back (at least 2)", version));
  }
  // Profiled is not part of the layout, so a record read back has it false.
  out.WriteInt(r.Hash).WriteByte(version);
  out.WriteDecimal(r.Count).WriteDecimal(r.Error).WriteDecimal(r.TimeSum).WriteDecimal(r.TimeMax);
  out.WriteDecimal(r.SqlCount).WriteDecimal(r.SqlTime).WriteDecimal(r.SqlFetch);
  out.WriteDecimal(r.SqlFetchTime).WriteDecimal(r.HttpcCount).WriteDecimal(r.HttpcTime);
  out.WriteDecimal(r.MallocSum).WriteDecimal(r.CpuSum);
  // An absent and an empty map both go out as count 0, and both come back as null.
  WriteTimeCountMap(out, r.SqlMap.get());
  WriteTimeCountMap(out, r.HttpcMap.get());
  if (version >= 3) out.WriteDecimal(r.ApdexSatisfied).WriteDecimal(r.ApdexTolerated);
  if (version >= 4) out.WriteDecimal(r.TimeMin).WriteDecimal(r.TimeStd);
}

TransactionRec ReadTransactionRec(io::DataInputX& in) {
  TransactionRec r;
  r.Hash = in.ReadInt();
  const uint8_t version = in.ReadByte();
  // Checked before the body, whose layout is known here only from version 2 on.
  if (version < 2) throw io::DecodeError("not supported for a old version");
  r.Count = Low32(in.ReadDecimal());
  r.Error = Low32(in.ReadDecimal());
  r.TimeSum = in.ReadDecimal();
  r.TimeMax = Low32(in.ReadDecimal());
  r.SqlCount = Low32(in.ReadDecimal());
  r.SqlTime = in.ReadDecimal();
  r.SqlFetch = Low32(in.ReadDecimal());
  r.SqlFetchTime = in.ReadDecimal();
  r.HttpcCount = Low32(in.ReadDecimal());
  r.HttpcTime = in.ReadDecimal();
  r.MallocSum = in.ReadDecimal();
  r.CpuSum = in.ReadDecimal();
  r.SqlMap = ReadTimeCountMap(in);
  r.HttpcMap = ReadTimeCountMap(in);
  // Fields that the version lacks keep their zero defaults: a version 3 record fills both apdex
  // counts and leaves TimeMin and TimeStd at 0.
  if (version >= 3) {
    r.ApdexSatisfied = Low32(in.ReadDecimal());
    r.ApdexTolerated = Low32(in.ReadDecimal());
  }
  if (version >= 4) {
    r.TimeMin = Low32(in.ReadDecimal());
    r.TimeStd = in.ReadDecimal();
  }
  return r;
}

}  // namespace vondle::pack
