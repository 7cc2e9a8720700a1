/*
 * Moves a per-service statistics block between the pack and the wire, and defines how one
 * ServiceRec is laid out inside it. SetRecords in the header encodes records through WriteRec
 * ahead of time, so Write just copies finished bytes behind the base pack's part, and Read takes
 * them back in the same order without decoding them.
 */
#include "commonlib/lang/pack/stat_service_pack.h"

#include <fmt/format.h>

namespace vondle::pack {

void StatServicePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  WriteRecordBlock(out, Records, RecordCount);
}

void StatServicePack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  ReadRecordBlock(in, Records, RecordCount);
}

// The body has no field tags and no length, so a value is known by its position alone: adding,
// dropping or moving one shifts what follows it and the next record too.
void StatServicePack::WriteRec(io::DataOutputX& out, const ServiceRec& r) {
  out.WriteInt(r.Hash).WriteBool(r.Profiled);
  // The braces widen the narrower fields to int64_t, since the list needs a single element type.
  for (int64_t v : {int64_t{r.Count},
                    int64_t{r.Error},
                    int64_t{r.Actived},
                    r.TimeSum,
                    r.TimeStd,
                    int64_t{r.TimeMin},
                    int64_t{r.TimeMax},
                    int64_t{r.SqlCount},
                    r.SqlTime,
                    int64_t{r.SqlFetch},
                    r.SqlFetchTime,
                    int64_t{r.SqlUpdateRecord},
                    int64_t{r.SqlCommitCount},
                    int64_t{r.SqlSelect},
                    int64_t{r.SqlUpdate},
                    int64_t{r.SqlDelete},
                    int64_t{r.SqlInsert},
                    int64_t{r.SqlOthers},
                    int64_t{r.HttpcCount},
                    r.HttpcTime,
                    r.MallocSum,
                    r.CpuSum,
                    int64_t{r.Status200},
                    int64_t{r.Status300},
                    int64_t{r.Status400},
                    int64_t{r.Status500}}) {
    out.WriteDecimal(v);
  }
  WriteTimeCountMap(out, r.SqlMap.get());
  WriteTimeCountMap(out, r.HttpcMap.get());
}

std::string StatServicePack::ToString() const {
  return fmt::format("StatService {},records={},bytes={}", AbstractPack::ToString(), RecordCount,
                     Records ? Records->size() : 0);
}

}  // namespace vondle::pack
