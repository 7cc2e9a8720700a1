/*
 * Packs a list of SqlRec into one encoded block and decodes it again on request. Write and Read
 * carry the block unopened, so a pack can be forwarded without parsing its records.
 */
#include "commonlib/lang/pack/stat_sql_pack.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {
namespace {
// Int, Int, Byte and ten one-byte Decimals: the shortest body.
constexpr size_t kMinSqlBody = 19;
}  // namespace

void StatSqlPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  WriteRecordBlock(out, Records, RecordCount);
}

void StatSqlPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  ReadRecordBlock(in, Records, RecordCount);
}

StatSqlPack& StatSqlPack::SetRecordsList(std::span<const SqlRec> items) {
  // Must precede the encoding, which casts the size to 16 bits: 65536 records would be announced
  // as 0.
  CheckRecordCount(static_cast<int64_t>(items.size()), kMaxRecordsUnsigned, "StatSqlPack");
  Records = EncodeRecords<SqlRec>(items, [](io::DataOutputX& o, const SqlRec& r) { r.Write(o); });
  RecordCount = static_cast<int32_t>(items.size());
  return *this;
}

std::vector<SqlRec> StatSqlPack::GetRecords() const {
  if (!Records) return {};
  io::DataInputX in(*Records);
  // The block's own leading count drives the decode; RecordCount travels separately and is not
  // consulted.
  const int64_t n = in.ReadUShort();
  return DecodeRecords<SqlRec>(in, n, kMinSqlBody, [](io::DataInputX& i) {
    SqlRec r;
    r.Read(i);
    return r;
  });
}

std::string StatSqlPack::ToString() const {
  return fmt::format("StatSql {},records={},bytes={}", AbstractPack::ToString(), RecordCount,
                     Records ? Records->size() : 0);
}

}  // namespace vondle::pack
