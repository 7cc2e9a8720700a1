/*
 * Keeps HTTP-call records as one encoded block. SetRecordsList encodes them on the spot, and
 * GetRecords decodes the block again on each call, so changing a returned vector does not change
 * the pack.
 */
#include "commonlib/lang/pack/stat_httpc_pack.h"

#include <fmt/format.h>

#include "commonlib/lang/pack/stat_record_block.h"

namespace vondle::pack {
namespace {
// Three Ints and seven one-byte Decimals: the shortest body.
constexpr size_t kMinHttpcBody = 19;
}  // namespace

void StatHttpcPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  WriteRecordBlock(out, Records, RecordCount);
}

void StatHttpcPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  ReadRecordBlock(in, Records, RecordCount);
}

StatHttpcPack& StatHttpcPack::SetRecordsList(std::span<const HttpcRec> items) {
  // Throws before either member is assigned, which keeps block and count in step.
  CheckRecordCount(static_cast<int64_t>(items.size()), kMaxRecordsUnsigned, "StatHttpcPack");
  Records =
      EncodeRecords<HttpcRec>(items, [](io::DataOutputX& o, const HttpcRec& r) { r.Write(o); });
  RecordCount = static_cast<int32_t>(items.size());
  return *this;
}

std::vector<HttpcRec> StatHttpcPack::GetRecords() const {
  if (!Records) return {};
  io::DataInputX in(*Records);
  // Read unsigned, so a count of 40000 stays 40000 and does not become -25536; RecordCount is not
  // consulted.
  const int64_t n = in.ReadUShort();
  return DecodeRecords<HttpcRec>(in, n, kMinHttpcBody, [](io::DataInputX& i) {
    HttpcRec r;
    r.Read(i);
    return r;
  });
}

std::string StatHttpcPack::ToString() const {
  return fmt::format("StatHttpc {},records={},bytes={}", AbstractPack::ToString(), RecordCount,
                     Records ? Records->size() : 0);
}

}  // namespace vondle::pack
