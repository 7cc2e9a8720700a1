/*
 * Folds one service record into another and prints the result. Merge walks pairs of pointers, one
 * to this record's field and one to the other's, and adds through WrapAdd, while the extremes, the
 * flag and the two maps have rules of their own. The other record is taken by const reference and
 * Hash is left alone, so the caller must pair records of the same service.
 */
#include "commonlib/lang/pack/service_rec.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_arith.h"

namespace vondle::pack {

void ServiceRec::Merge(const ServiceRec& o) {
  // The first pair fixes the element type of the list, so this loop can hold int32_t fields only.
  // The sums wrap: 2147483647 plus 1 gives -2147483648.
  for (auto [mine, theirs] : {std::pair{&Count, &o.Count},
                              {&Error, &o.Error},
                              {&Actived, &o.Actived},
                              {&SqlCount, &o.SqlCount},
                              {&SqlFetch, &o.SqlFetch},
                              {&SqlUpdateRecord, &o.SqlUpdateRecord},
                              {&SqlCommitCount, &o.SqlCommitCount},
                              {&SqlSelect, &o.SqlSelect},
                              {&SqlUpdate, &o.SqlUpdate},
                              {&SqlDelete, &o.SqlDelete},
                              {&SqlInsert, &o.SqlInsert},
                              {&SqlOthers, &o.SqlOthers},
                              {&HttpcCount, &o.HttpcCount},
                              {&Status200, &o.Status200},
                              {&Status300, &o.Status300},
                              {&Status400, &o.Status400},
                              {&Status500, &o.Status500}}) {
    *mine = WrapAdd(*mine, *theirs);
  }
  // The int64_t fields need a loop of their own, which also selects the 64-bit WrapAdd.
  for (auto [mine, theirs] : {std::pair{&TimeSum, &o.TimeSum},
                              {&TimeStd, &o.TimeStd},
                              {&SqlTime, &o.SqlTime},
                              {&SqlFetchTime, &o.SqlFetchTime},
                              {&HttpcTime, &o.HttpcTime},
                              {&MallocSum, &o.MallocSum},
                              {&CpuSum, &o.CpuSum}}) {
    *mine = WrapAdd(*mine, *theirs);
  }
  // Extremes are compared, not added: maxima of 40 and 70 leave 70.
  TimeMax = std::max(TimeMax, o.TimeMax);
  TimeMin = std::min(TimeMin, o.TimeMin);
  Profiled = Profiled || o.Profiled;
  MergeTimeCountMap(SqlMap, o.SqlMap.get());
  MergeTimeCountMap(HttpcMap, o.HttpcMap.get());
}

// The maps appear as sizes, and an absent map prints 0 just as an empty one does.
std::string ServiceRec::ToString() const {
  return fmt::format(
      "ServiceRec [hash={}, profiled={}, count={}, error={}, actived={}, timeSum={}, timeStd={}, "
      "timeMin={}, timeMax={}, sqlCount={}, sqlTime={}, sqlFetch={}, sqlFetchTime={}, "
      "sqlUpdateRecord={}, sqlCommitCount={}, sqlSelect={}, sqlUpdate={}, sqlDelete={}, "
      "sqlInsert={}, sqlOthers={}, httpcCount={}, httpcTime={}, mallocSum={}, cpuSum={}, "
      "status200={}, status300={}, status400={}, status500={}, sqlMap={}, httpcMap={}]",
      Hash, Profiled, Count, Error, Actived, TimeSum, TimeStd, TimeMin, TimeMax, SqlCount, SqlTime,
      SqlFetch, SqlFetchTime, SqlUpdateRecord, SqlCommitCount, SqlSelect, SqlUpdate, SqlDelete,
      SqlInsert, SqlOthers, HttpcCount, HttpcTime, MallocSum, CpuSum, Status200, Status300,
      Status400, Status500, SqlMap ? TimeCountMapSize(*SqlMap) : 0,
      HttpcMap ? TimeCountMapSize(*HttpcMap) : 0);
}

}  // namespace vondle::pack
